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
"""

import logging
import os

from zolt_experiment_tracking.constants import ENV_EXP_TRACKING_SERVER_URI, ENV_MLFLOW_TRACKING_TOKEN
from zolt_experiment_tracking.exception import ExperimentTrackingException

logger = logging.getLogger(__name__)

# (connect, read) time limits of the probe, in seconds.
PROBE_TIMEOUT = (3.05, 5)
HEALTH_PATH = "/health"
# MLflow's variable for the CA bundle that its client verifies the server with; the
# probe trusts the same certificates.
ENV_MLFLOW_TRACKING_SERVER_CERT_PATH = "MLFLOW_TRACKING_SERVER_CERT_PATH"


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

    from zolt_experiment_tracking.tracking.delivery import report_waiting_journals

    report_waiting_journals()
    headers = {}
    token = _bearer_token()
    if token:
        headers["Authorization"] = "Bearer " + token
    url = address + HEALTH_PATH
    verify = os.environ.get(ENV_MLFLOW_TRACKING_SERVER_CERT_PATH) or True
    try:
        response = requests.get(url, headers=headers, timeout=PROBE_TIMEOUT, allow_redirects=False, verify=verify)
    except requests.exceptions.SSLError as exc:
        raise ExperimentTrackingException(
            "The TLS certificate of the tracking server at '%s' could not be verified: %s"
            % (address, type(exc).__name__)
        ) from exc
    except requests.RequestException as exc:
        logger.debug("Tracking server check failed for " + url + ": " + type(exc).__name__)
        return False
    status = response.status_code
    response.close()
    logger.debug("Tracking server check of " + url + ": status " + str(status))
    if status in (401, 403):
        if token:
            text = (
                "The tracking server at '%s' refused the access token (status %d): log in again, "
                "or check that the login is meant for this server."
            )
        else:
            text = (
                "The tracking server at '%s' requires a login (status %d): pass an authenticator to "
                "init(), or configure one in the environment."
            )
        raise ExperimentTrackingException(text % (address, status))
    return status < 500
