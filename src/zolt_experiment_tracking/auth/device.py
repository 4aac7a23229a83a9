"""The device authorization grant (RFC 8628): a login for machines without a browser.

The machine asks the provider's device authorization endpoint for a pair of codes
(:func:`request_authorization`), shows the user the verification address and the
short user code, and polls the token endpoint (:func:`poll`) while the user enters
the code in a browser on any other device, signs in and approves. Polling keeps the
provider's ``interval`` (5 s when it names none) and adds 5 s for good on every
``slow_down``; ``authorization_pending`` goes on waiting, ``access_denied`` and
``expired_token`` end the login with a :class:`DeviceLoginError` that says so, and
so does the code's ``expires_in`` running out here. A connection failure, a
time-out or a 5xx answer while polling is tried again with a doubled wait (at most
60 s), still within the code's lifetime. Waiting is ``time.sleep``, so Ctrl-C
(``KeyboardInterrupt``) ends it at any moment.

The device code is a secret of the login: it goes into no log record, message or
``repr``. Every HTTP call has a time limit and verifies TLS certificates.
"""

import logging
import math
import time

import requests

from zolt_experiment_tracking.exception import ExperimentTrackingException

logger = logging.getLogger(__name__)

GRANT_TYPE = "urn:ietf:params:oauth:grant-type:device_code"
# Time limit of each HTTP call, in seconds: (connect, read).
HTTP_TIMEOUT = (10, 30)
DEFAULT_INTERVAL = 5
SLOW_DOWN_STEP = 5
MAX_RETRY_WAIT = 60
# How long a code is waited for when the provider does not say (RFC 8628 makes
# expires_in required; this is only a bound).
DEFAULT_EXPIRES_IN = 1800
MAX_PROVIDER_TEXT = 200


class DeviceLoginError(ExperimentTrackingException):
    """The device login ended without tokens. ``error`` is the OAuth error code
    (``access_denied``, ``expired_token``, ...) when the provider gave one."""

    def __init__(self, message, error=None):
        super().__init__(message)
        self.error = error


def provider_text(value):
    """A text from the provider, fit for a terminal or a message: printable
    characters only, at most ``MAX_PROVIDER_TEXT`` of them."""
    text = "".join(ch if ch.isprintable() else "?" for ch in str(value))
    return text if len(text) <= MAX_PROVIDER_TEXT else text[:MAX_PROVIDER_TEXT] + "..."


def _number(value, default):
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return default
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
        return default
    return value


class DeviceAuthorization:
    """The provider's answer to a device authorization request."""

    __slots__ = ("device_code", "user_code", "verification_uri", "verification_uri_complete", "expires_in",
                 "interval")

    def __init__(self, device_code, user_code, verification_uri, verification_uri_complete=None,
                 expires_in=DEFAULT_EXPIRES_IN, interval=DEFAULT_INTERVAL):
        self.device_code = device_code
        self.user_code = user_code
        self.verification_uri = verification_uri
        self.verification_uri_complete = verification_uri_complete
        self.expires_in = expires_in
        self.interval = interval

    def __repr__(self):
        return "<DeviceAuthorization verification_uri=%r expires_in=%r interval=%r>" % (
            self.verification_uri, self.expires_in, self.interval)


def _error_of(response, secrets=()):
    """(error, description) of an OAuth error answer, without ``secrets``; Nones
    when it has none."""
    try:
        body = response.json()
    except ValueError:
        return None, None
    if not isinstance(body, dict):
        return None, None

    def text(value):
        value = str(value)
        for secret in secrets:
            if secret:
                value = value.replace(secret, "[redacted]")
        return provider_text(value)

    error, description = body.get("error"), body.get("error_description")
    return (text(error) if error is not None else None, text(description) if description else None)


def _refused(what, response, secrets=()):
    error, description = _error_of(response, secrets)
    message = what + " answered with status " + str(response.status_code)
    if error:
        message += ": " + error
        if description:
            message += " (" + description + ")"
    return DeviceLoginError(message, error)


def request_authorization(endpoint, client_id, scope, timeout=HTTP_TIMEOUT):
    """Ask ``endpoint`` (the provider's ``device_authorization_endpoint``) for a
    device code and a user code for public client ``client_id``."""
    try:
        response = requests.post(
            endpoint,
            data={"client_id": client_id, "scope": scope},
            headers={"Accept": "application/json"},
            timeout=timeout,
            verify=True,
            allow_redirects=False,
        )
    except requests.RequestException as exc:
        raise DeviceLoginError(
            "The device authorization endpoint " + endpoint + " could not be reached (" + type(exc).__name__ + ")"
        ) from None
    if response.status_code != 200:
        raise _refused("The device authorization endpoint " + endpoint, response)
    try:
        body = response.json()
    except ValueError:
        body = None
    fields = ("device_code", "user_code", "verification_uri")
    if not isinstance(body, dict) or not all(isinstance(body.get(k), str) and body[k] for k in fields):
        raise DeviceLoginError("The device authorization endpoint " + endpoint
                               + " answered without a device code, user code and verification address")
    complete = body.get("verification_uri_complete")
    authorization = DeviceAuthorization(
        device_code=body["device_code"],
        user_code=body["user_code"],
        verification_uri=body["verification_uri"],
        verification_uri_complete=complete if isinstance(complete, str) and complete else None,
        expires_in=_number(body.get("expires_in"), DEFAULT_EXPIRES_IN),
        interval=_number(body.get("interval"), DEFAULT_INTERVAL),
    )
    logger.debug("Device authorization started at " + endpoint + ", the code expires in "
                 + str(authorization.expires_in) + " s, polling every " + str(authorization.interval) + " s")
    return authorization


def poll(token_endpoint, client_id, authorization, timeout=HTTP_TIMEOUT, sleep=time.sleep, clock=time.monotonic):
    """Poll ``token_endpoint`` until the user has approved the login; returns the
    token response (a dict with at least ``access_token``)."""
    interval = authorization.interval
    deadline = clock() + authorization.expires_in
    wait = interval
    expired = DeviceLoginError(
        "The code expired before the login was approved; run the login again", "expired_token")
    while True:
        if clock() >= deadline:
            raise expired
        sleep(wait)
        try:
            response = requests.post(
                token_endpoint,
                data={"grant_type": GRANT_TYPE, "device_code": authorization.device_code, "client_id": client_id},
                headers={"Accept": "application/json"},
                timeout=timeout,
                verify=True,
                allow_redirects=False,
            )
        except requests.RequestException as exc:
            wait = min(wait * 2, MAX_RETRY_WAIT)
            logger.debug("Polling " + token_endpoint + " failed (" + type(exc).__name__ + "); next try in "
                         + str(wait) + " s")
            continue
        status = response.status_code
        if status == 200:
            try:
                body = response.json()
            except ValueError:
                body = None
            if not isinstance(body, dict) or not isinstance(body.get("access_token"), str) \
                    or not body["access_token"]:
                raise DeviceLoginError("The token endpoint " + token_endpoint + " answered without an access token")
            logger.debug("The device login was approved")
            return body
        if status >= 500:
            wait = min(wait * 2, MAX_RETRY_WAIT)
            logger.debug("The token endpoint " + token_endpoint + " answered " + str(status) + "; next try in "
                         + str(wait) + " s")
            continue
        error, _ = _error_of(response, (authorization.device_code,))
        if error == "authorization_pending":
            wait = interval
        elif error == "slow_down":
            interval += SLOW_DOWN_STEP
            wait = interval
            logger.debug("The token endpoint asked to slow down; polling every " + str(interval) + " s")
        elif error == "access_denied":
            raise DeviceLoginError("The login was denied at the provider", error)
        elif error == "expired_token":
            raise expired
        else:
            raise _refused("The token endpoint " + token_endpoint, response, (authorization.device_code,))


def register_client(registration_endpoint, client_name, timeout=HTTP_TIMEOUT):
    """Register a public native client for the device grant and refresh tokens
    (dynamic registration, RFC 7591); returns its client id."""
    metadata = {
        "application_type": "native",
        "client_name": client_name,
        "grant_types": [GRANT_TYPE, "refresh_token"],
        "response_types": [],
        "redirect_uris": [],
        "token_endpoint_auth_method": "none",
    }
    try:
        response = requests.post(registration_endpoint, json=metadata, headers={"Accept": "application/json"},
                                 timeout=timeout, verify=True, allow_redirects=False)
    except requests.RequestException as exc:
        raise DeviceLoginError("The registration endpoint " + registration_endpoint + " could not be reached ("
                               + type(exc).__name__ + ")") from None
    if response.status_code not in (200, 201):
        raise _refused("The registration endpoint " + registration_endpoint, response)
    try:
        body = response.json()
    except ValueError:
        body = None
    if not isinstance(body, dict) or not isinstance(body.get("client_id"), str) or not body["client_id"]:
        raise DeviceLoginError("The registration endpoint " + registration_endpoint + " answered without a client id")
    if body.get("client_secret") or body.get("token_endpoint_auth_method", "none") != "none":
        raise DeviceLoginError(
            "The provider registered a confidential client, whose secret a login kept on this machine "
            "cannot use; log in with the --client-id of a public client"
        )
    return body["client_id"]
