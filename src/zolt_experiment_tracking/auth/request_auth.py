"""Current access tokens on every request of MLflow's client.

A login publishes its access token in ``MLFLOW_TRACKING_TOKEN``, and MLflow's client
sends that value as a bearer token. An access token lives minutes, a training run
hours: the published value goes stale. MLflow lets a package add its own
authentication to every request it sends, through a request-auth provider chosen
by the ``MLFLOW_TRACKING_AUTH`` environment variable and registered under the entry
point group ``mlflow.request_auth_provider``. This package registers one under the
name ``PROVIDER_NAME`` (class ``zolt_experiment_tracking.auth.mlflow_auth.
ZoltRequestAuthProvider``); it puts ``Authorization: Bearer <current token>`` on
each request, asking the logged-in authenticator for the token at that moment, so
its token provider refreshes it whenever it is about to expire.

``check_authentication`` calls :func:`publish` after it has written the token to the
environment. From then on, requests carry a current token from that authenticator
as long as ``MLFLOW_TRACKING_TOKEN`` still holds the token it published; once the
variable is removed (a new login cleans it up) or given another value (by the
caller), requests carry what MLflow itself would send.

``publish`` also sets ``MLFLOW_TRACKING_AUTH`` to ``PROVIDER_NAME``, but only when
the variable is unset or empty and the package's provider is installed (the entry
point is registered). A value set by the caller is never replaced: that provider
then decides what MLflow sends.

While a thread watches its requests (:func:`watch_statuses`), the provider also notes
the HTTP status of every answer to that thread's requests: MLflow's errors do not
always say it (an answer with a JSON body of someone else's making becomes an
``INTERNAL_ERROR``), and a refusal (401, 403) is told to the user differently.

Importing this module does not import MLflow.
"""

import hashlib
import hmac
import os
import threading

from requests.auth import AuthBase

from zolt_experiment_tracking.constants import ENV_MLFLOW_TRACKING_TOKEN

# The name MLflow's MLFLOW_TRACKING_AUTH selects this package's provider by.
PROVIDER_NAME = "zolt_experiment_tracking"
ENV_MLFLOW_TRACKING_AUTH = "MLFLOW_TRACKING_AUTH"
ENTRY_POINT_GROUP = "mlflow.request_auth_provider"
PROVIDER_MODULE = "zolt_experiment_tracking.auth.mlflow_auth"

_lock = threading.Lock()
# (authenticator, SHA-256 of the token published with it); the token itself is kept
# only in the environment, where check_authentication put it.
_published = None
_installed = None
# The statuses answered to this thread's requests while it watches them, else no list.
_watching = threading.local()


def _digest(token):
    return hashlib.sha256(str(token).encode("utf-8", "surrogatepass")).digest()


def provider_installed():
    """True when the package's request-auth provider is registered as an entry point."""
    global _installed
    if _installed is None:
        from importlib import metadata

        entry_points = metadata.entry_points()
        if hasattr(entry_points, "select"):
            group = entry_points.select(group=ENTRY_POINT_GROUP)
        else:  # Python 3.8 and 3.9: a dict of groups
            group = entry_points.get(ENTRY_POINT_GROUP, ())
        _installed = any(
            ep.name == PROVIDER_NAME and ep.value.split(":")[0].strip() == PROVIDER_MODULE for ep in group
        )
    return _installed


def publish(authenticator, token):
    """Let MLflow's requests carry current tokens from ``authenticator``.

    :param authenticator: The logged-in authenticator whose token was just published.
    :param str token: The token written to ``MLFLOW_TRACKING_TOKEN``.
    """
    global _published
    with _lock:
        _published = (authenticator, _digest(token))
    if not os.environ.get(ENV_MLFLOW_TRACKING_AUTH) and provider_installed():
        os.environ[ENV_MLFLOW_TRACKING_AUTH] = PROVIDER_NAME


def active_authenticator():
    """The authenticator whose token stands in ``MLFLOW_TRACKING_TOKEN``, else ``None``."""
    with _lock:
        published = _published
    if published is None:
        return None
    token = os.environ.get(ENV_MLFLOW_TRACKING_TOKEN)
    if token is None or not hmac.compare_digest(_digest(token), published[1]):
        return None
    return published[0]


def forget():
    """Forget the published authenticator: requests carry what MLflow itself sends."""
    global _published
    with _lock:
        _published = None


def invalidate_token():
    """The server refused the current access token: the next request gets a fresh one."""
    authenticator = active_authenticator()
    provider = getattr(authenticator, "_Authenticator__token_provider", None)
    invalidate = getattr(provider, "invalidate", None)
    if invalidate is not None:
        invalidate()


def watch_statuses():
    """Start noting the status of each answer to this thread's requests that pass
    through :class:`BearerAuth`; returns what :func:`watched_statuses` takes back."""
    previous = getattr(_watching, "statuses", None)
    _watching.statuses = []
    return previous


def watching():
    """True while this thread notes the statuses of its answers."""
    return getattr(_watching, "statuses", None) is not None


def watched_statuses(previous):
    """Stop noting (back to what :func:`watch_statuses` returned); the statuses
    noted since, in the order of the answers."""
    statuses = getattr(_watching, "statuses", None) or []
    _watching.statuses = previous
    if previous is not None:
        previous.extend(statuses)
    return statuses


class BearerAuth(AuthBase):
    """Puts a current access token from the active authenticator on a request.

    Without an active authenticator the request is left as MLflow made it. While
    the thread watches its answers, their statuses are noted.
    """

    def __call__(self, request):
        authenticator = active_authenticator()
        if authenticator is not None:
            request.headers["Authorization"] = "Bearer " + authenticator.token()
        statuses = getattr(_watching, "statuses", None)
        if statuses is not None:

            def note(response, **_):
                statuses.append(response.status_code)

            request.register_hook("response", note)
        return request

    def __repr__(self):
        return "<BearerAuth>"
