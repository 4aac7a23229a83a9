"""Checks made when tracking starts: where the tracking server is, and whether it answers.

``is_cloud()`` tells the hosted deployment from a user's own machine: the hosted
deployment publishes its tracking server's address in the environment variable
named by ``constants.ENV_EXP_TRACKING_SERVER_URI`` (``ZOLT_EXP_TRACKING_SERVER_URI``).
When that variable holds an address, ``init`` takes the address from it and ignores
its ``tracking_uri`` argument.

``is_server_up(address)`` probes the tracking server once: a GET of
``address + "/health"`` (MLflow's health route, which MLflow's own authentication
leaves open) with short time limits, carrying the current access token as a bearer
token when a login published one. A server that answers, with anything but a server
error, is up. A server that answers 401 or 403 is up but refuses the caller, which
``init`` could not get past: that raises ``ExperimentTrackingException`` saying so,
rather than reporting the server as down. A failed TLS verification raises too: the
server is there, but cannot be trusted.

``check_address(address)`` refuses an address without a scheme (``localhost:5000``)
before anything is sent, and ``experiment_by_name(client, address, name)`` is the
experiment lookup of ``init``, which tells an answer that no MLflow tracking server
gives (an HTML page, a 404 of a web server) from MLflow's own errors.

``without_credentials(uri)`` (from ``utils.addresses``) is the address as it may be
shown, logged or written: a user name and password in it stay in memory only.
"""

import logging
import os
import re

from zolt_experiment_tracking.constants import ENV_EXP_TRACKING_SERVER_URI, ENV_MLFLOW_TRACKING_TOKEN
from zolt_experiment_tracking.exception import ExperimentTrackingException
from zolt_experiment_tracking.utils.addresses import without_credentials  # noqa: F401 (init takes it from here)

logger = logging.getLogger(__name__)

# (connect, read) time limits of the probe, in seconds.
PROBE_TIMEOUT = (3.05, 5)
HEALTH_PATH = "/health"
# MLflow's variable for the CA bundle that its client verifies the server with; the
# probe trusts the same certificates.
ENV_MLFLOW_TRACKING_SERVER_CERT_PATH = "MLFLOW_TRACKING_SERVER_CERT_PATH"

# "scheme://" at the start of an address (RFC 3986 scheme characters).
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
# MLflow's text for an error answer that is not its JSON, and for a success that is not JSON.
_NOT_JSON_ERROR = re.compile(r"failed with error code (\d+) != \d+")
_NOT_JSON_SUCCESS = "response body was not in a valid JSON format"


def is_cloud():
    """True in the hosted deployment.

    The hosted deployment is recognised by the server address it publishes in the
    environment variable named by ``ENV_EXP_TRACKING_SERVER_URI``
    (``ZOLT_EXP_TRACKING_SERVER_URI``): when it is set and not empty, that address is
    the tracking server's, whatever ``init`` is given.
    """
    return bool(os.environ.get(ENV_EXP_TRACKING_SERVER_URI))


def _bearer_token():
    """The access token of the current login, or ``None`` when nobody logged in."""
    from zolt_experiment_tracking.auth.request_auth import active_authenticator

    authenticator = active_authenticator()
    if authenticator is not None:
        return authenticator.token()  # current, refreshed when about to expire
    return os.environ.get(ENV_MLFLOW_TRACKING_TOKEN) or None


def is_server_up(address):
    """True when the tracking server at ``address`` answers its health check.

    One GET of ``address + "/health"`` with a time limit, carrying the current access
    token when there is one. Before it, one line on standard error mentions the
    journals of earlier runs that wait to be sent, if any. A connection failure, a time-out or a server error
    (5xx) means the server is not up.

    :param str address: The server's address, without trailing slashes.
    :raises ExperimentTrackingException: when the server answers 401 or 403 (it is
        up, but refuses the token, or asks for one when none was sent), or when its
        TLS certificate cannot be verified.
    """
    import requests

    from zolt_experiment_tracking.tracking.run_folder import report_waiting_journals

    report_waiting_journals()
    headers = {}
    token = _bearer_token()
    if token:
        headers["Authorization"] = "Bearer " + token
    url = address + HEALTH_PATH
    shown = without_credentials(address)
    verify = os.environ.get(ENV_MLFLOW_TRACKING_SERVER_CERT_PATH) or True
    try:
        response = requests.get(url, headers=headers, timeout=PROBE_TIMEOUT, allow_redirects=False, verify=verify)
    except requests.exceptions.SSLError as exc:
        raise ExperimentTrackingException(
            "The TLS certificate of the tracking server at '%s' could not be verified: %s"
            % (shown, type(exc).__name__)
        ) from exc
    except requests.RequestException as exc:
        logger.debug("Tracking server check failed for " + shown + HEALTH_PATH + ": " + type(exc).__name__)
        return False
    status = response.status_code
    response.close()
    logger.debug("Tracking server check of " + shown + HEALTH_PATH + ": status " + str(status))
    if status in (401, 403):
        from zolt_experiment_tracking.tracking.refusals import login_refused_text

        raise ExperimentTrackingException(login_refused_text(shown, status))
    return status < 500


def check_address(address):
    """Refuse a tracking server address without a scheme, such as ``localhost:5000``.

    Without ``http://`` or ``https://`` no request can be made to it; an empty or
    ``None`` address is left to the server check.

    :raises ExperimentTrackingException: with MLflow's ``INVALID_PARAMETER_VALUE`` code.
    """
    if not isinstance(address, str) or not address or _SCHEME.match(address):
        return
    from mlflow.protos.databricks_pb2 import INVALID_PARAMETER_VALUE

    raise ExperimentTrackingException(
        "The tracking server address '%s' has no scheme: add http:// (or https://), as in 'http://%s'."
        % (address, address.lstrip("/")),
        error_code=INVALID_PARAMETER_VALUE,
    )


def _not_mlflow_status(error):
    """The HTTP status of an answer that no MLflow tracking server gives, as MLflow's
    client reported it in ``error``: a success, a redirect, 404 or 405 without MLflow's
    JSON. ``None`` for every other error, among them the refusals and server errors
    that a proxy or MLflow's own authentication may answer in plain text."""
    from mlflow.exceptions import MlflowException, RestException

    if not isinstance(error, MlflowException) or isinstance(error, RestException):
        return None
    text = str(error)
    found = _NOT_JSON_ERROR.search(text)
    if found:
        status = int(found.group(1))
        return status if status < 400 or status in (404, 405) else None
    if _NOT_JSON_SUCCESS in text:
        return 200
    return None


def experiment_by_name(client, address, name):
    """``client.get_experiment_by_name(name)``: the experiment's record, or ``None``.

    :raises ExperimentTrackingException: when the server at ``address`` answered
        with something that is not MLflow's JSON (a web page, another service's
        404): it does not look like an MLflow tracking server; or when it refused
        the login or the permission (``refusals.calling``). MLflow's error is the
        cause.
    """
    from zolt_experiment_tracking.tracking.refusals import calling

    try:
        return calling(client, "read experiment '%s'" % (name,), client.get_experiment_by_name, name)
    except Exception as exc:
        status = _not_mlflow_status(exc)
        if status is None:
            raise
        raise ExperimentTrackingException(
            "The server at '%s' does not look like an MLflow tracking server: it answered the experiment "
            "lookup with HTTP %d, not with MLflow's JSON. Check the address and the port."
            % (without_credentials(address), status)
        ) from exc
