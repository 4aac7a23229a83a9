"""A tracking server's refusals (401, 403) of the requests that start tracking,
told so that the user knows what to do.

``init``, ``Project.get_experiment``, ``Experiment.get_iteration`` and resuming or
attaching to a run make their requests through MLflow's client; a server behind a
company's sign-on refuses some of them. :func:`calling` makes such a call and turns
MLflow's error of a refusal into :class:`ExperimentTrackingException`:

* 401: the server does not take the login. With a login in use, the text gives the
  command that logs in again (``zolt-tracking login --issuer ...`` for a kept or a
  browser login); without one, it says that the server needs a login and how to
  log in.
* 403: the login is not allowed to do what was asked (``read experiment 'x'``,
  ``start a run in experiment 'x'``...): the text names it.

MLflow's error does not always carry the status: an answer whose JSON body is not
of MLflow's making (``{"detail": "Authentication required"}``) becomes an
``INTERNAL_ERROR``. So during the call the requests of the client's server pass
through the package's request-auth provider, which notes the status of each
answer on the calling thread (see ``auth.request_auth``); a provider that the
user chose stays in place, and then only what MLflow's error says is known.
Everything else MLflow raises leaves unchanged.
"""

import copy
import os
import re

from zolt_experiment_tracking.exception import ExperimentTrackingException

LOGIN_COMMAND = "zolt-tracking login --issuer URL"
# MLflow's text for an error answer that is not JSON.
_NOT_JSON_ERROR = re.compile(r"failed with error code (\d+) != \d+")
_REFUSAL_CODES = {"UNAUTHENTICATED": 401, "PERMISSION_DENIED": 403}
_REASON_LENGTH = 200


def login_in_use():
    """True when requests carry a login: a published authenticator, or a token in
    ``MLFLOW_TRACKING_TOKEN``."""
    from zolt_experiment_tracking.auth.request_auth import active_authenticator
    from zolt_experiment_tracking.constants import ENV_MLFLOW_TRACKING_TOKEN

    return active_authenticator() is not None or bool(os.environ.get(ENV_MLFLOW_TRACKING_TOKEN))


def login_refused_text(shown_uri, status=401, reason=None):
    """The text of a 401 (or of a 403 to every request, as the health check meets it)."""
    why = _why(status, reason)
    command = login_command_in_use()
    if command is not None:
        return "The tracking server at '%s' refused the login (%s): log in again with: %s" % (shown_uri, why, command)
    if login_in_use():
        return (
            "The tracking server at '%s' refused the access token (%s): log in again, "
            "or check that the login is meant for this server." % (shown_uri, why)
        )
    return (
        "The tracking server at '%s' requires a login (%s): log in with: %s, pass an authenticator "
        "to init(), or configure one in the environment." % (shown_uri, why, LOGIN_COMMAND)
    )


def login_command_in_use():
    """The command that logs in again when the login in use is a kept or a browser
    login, else ``None``."""
    from zolt_experiment_tracking.auth.request_auth import active_authenticator

    authenticator = active_authenticator()
    command = getattr(getattr(authenticator, "login", None), "login_command", None)
    if callable(command):
        return command()  # the login kept on this machine: its issuer and client
    from zolt_experiment_tracking.auth.authenticator import OIDCAuthenticator

    issuer = getattr(authenticator, "url", None)
    if isinstance(authenticator, OIDCAuthenticator) and isinstance(issuer, str) and issuer:
        return "zolt-tracking login --issuer " + issuer
    return None


def permission_refused_text(shown_uri, action, reason=None):
    """The text of a 403: the login may not do ``action`` (``read experiment 'x'``)."""
    return (
        "The login has no permission to %s on the tracking server at '%s' (%s): ask the server's "
        "administrators for it." % (action, shown_uri, _why(403, reason))
    )


def _why(status, reason):
    why = "status %d" % status
    if reason:
        reason = " ".join(str(reason).split())[:_REASON_LENGTH]
        why += ": " + reason
    return why


def calling(client, action, function, *args, **kwargs):
    """``function(*args, **kwargs)``, a call that makes requests through ``client``
    (MLflow's client, or the package's ``Client``) in order to ``action``
    (``"read experiment 'x'"``).

    :raises ExperimentTrackingException: when the server refused a request of the
        call with 401 or 403; MLflow's error is the cause.
    """
    from zolt_experiment_tracking.auth import request_auth

    mlflow_client = getattr(client, "mlflow_client", client)
    _watch(mlflow_client)
    previous = request_auth.watch_statuses()
    ended = False
    try:
        return function(*args, **kwargs)
    except Exception as exc:
        statuses = request_auth.watched_statuses(previous)
        ended = True
        status = refusal_status(exc, statuses)
        if status is None:
            raise
        raise _refusal(mlflow_client, action, status, exc) from exc
    finally:
        if not ended:
            request_auth.watched_statuses(previous)


def refusal_status(error, statuses=()):
    """401 or 403 when ``error`` (an error of MLflow's client) comes of that answer,
    else ``None``. ``statuses`` are those noted for the call's answers."""
    from mlflow.exceptions import MlflowException, RestException

    if not isinstance(error, MlflowException):
        return None
    if isinstance(error, RestException):
        json = getattr(error, "json", None)
        code = json.get("error_code") if isinstance(json, dict) else None
        if code in _REFUSAL_CODES:
            return _REFUSAL_CODES[code]
    else:
        found = _NOT_JSON_ERROR.search(str(error))
        if found:
            status = int(found.group(1))
            return status if status in (401, 403) else None
    # The last answer is the one MLflow's error is of.
    if statuses and statuses[-1] in (401, 403):
        return statuses[-1]
    return None


def _reason(error):
    from mlflow.exceptions import RestException

    if isinstance(error, RestException):
        json = getattr(error, "json", None)
        if isinstance(json, dict):
            for key in ("message", "detail", "error_description", "error"):
                if isinstance(json.get(key), str) and json[key]:
                    return json[key]
        return None
    text = str(error)
    body = text.partition("Response body: ")[2].strip().strip("'")
    return body or None


def _refusal(mlflow_client, action, status, error):
    from mlflow.protos.databricks_pb2 import PERMISSION_DENIED, UNAUTHENTICATED

    from zolt_experiment_tracking.utils.addresses import without_credentials

    shown = without_credentials(getattr(mlflow_client, "tracking_uri", None))
    if status == 401:
        return ExperimentTrackingException(login_refused_text(shown, 401, _reason(error)), UNAUTHENTICATED)
    return ExperimentTrackingException(permission_refused_text(shown, action, _reason(error)), PERMISSION_DENIED)


def _watch(mlflow_client):
    """Let the requests of ``mlflow_client``'s server carry the package's
    request-auth provider while their thread watches its answers (MLflow keeps one
    store per server, so this is done once per server)."""
    from zolt_experiment_tracking.tracking.server import host_creds_of

    store = getattr(getattr(mlflow_client, "_tracking_client", None), "store", None)
    get_host_creds = host_creds_of(mlflow_client)
    if get_host_creds is None or getattr(get_host_creds, "watched", False):
        return

    def watched_host_creds():
        from zolt_experiment_tracking.auth import request_auth

        creds = get_host_creds()
        if request_auth.watching() and not getattr(creds, "auth", None) and request_auth.provider_installed():
            creds = copy.copy(creds)
            creds.auth = request_auth.PROVIDER_NAME
        return creds

    watched_host_creds.watched = True
    store.get_host_creds = watched_host_creds
