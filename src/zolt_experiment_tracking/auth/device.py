"""The device authorization grant (RFC 8628): a login for machines without a browser.

The machine asks the provider's device authorization endpoint for a pair of codes
(:func:`request_authorization`), shows the user the verification address and the
short user code, and polls the token endpoint (:func:`poll`) while the user enters
the code in a browser on any other device, signs in and approves. Polling keeps the
provider's ``interval`` (5 s when it names none) and adds 5 s for good on every
``slow_down``; ``authorization_pending`` goes on waiting, ``access_denied`` and
``expired_token`` end the login with a :class:`DeviceLoginError` that says so, and
so does the code's ``expires_in`` running out here. The lifetime counts from the
moment the authorization request went out, so it never ends later here than at the
provider, and no poll goes out once it has run out: when the next wait would reach
past it, the poller waits out the rest and ends the login. A connection failure, a
time-out or a 5xx answer while polling is tried again with a doubled wait (at most
60 s), still within the code's lifetime. Waiting is ``time.sleep``, so Ctrl-C
(``KeyboardInterrupt``) ends it at any moment.

The user's identity comes from the token response's ID token
(:func:`id_token_claims`): its signature is checked against the keys at the
provider's ``jwks_uri``, its issuer, audience and times as in the browser login.
Providers that bind access tokens to the tracking server refuse them at their own
userinfo endpoint, so the ID token is the one source that always works.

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
EXPIRED_TEXT = "The code expired before the login was approved; run the login again"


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
                 "interval", "requested_at")

    def __init__(self, device_code, user_code, verification_uri, verification_uri_complete=None,
                 expires_in=DEFAULT_EXPIRES_IN, interval=DEFAULT_INTERVAL, requested_at=None):
        self.device_code = device_code
        self.user_code = user_code
        self.verification_uri = verification_uri
        self.verification_uri_complete = verification_uri_complete
        self.expires_in = expires_in
        self.interval = interval
        # The poller's clock when the request for the code went out; None: when
        # polling starts.
        self.requested_at = requested_at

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


def request_authorization(endpoint, client_id, scope, timeout=HTTP_TIMEOUT, clock=time.monotonic):
    """Ask ``endpoint`` (the provider's ``device_authorization_endpoint``) for a
    device code and a user code for public client ``client_id``."""
    requested_at = clock()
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
        requested_at=requested_at,
    )
    logger.debug("Device authorization started at " + endpoint + ", the code expires in "
                 + str(authorization.expires_in) + " s, polling every " + str(authorization.interval) + " s")
    return authorization


def poll(token_endpoint, client_id, authorization, timeout=HTTP_TIMEOUT, sleep=time.sleep, clock=time.monotonic):
    """Poll ``token_endpoint`` until the user has approved the login; returns the
    token response (a dict with at least ``access_token``)."""
    interval = authorization.interval
    started = authorization.requested_at
    deadline = (clock() if started is None else started) + authorization.expires_in
    wait = interval
    while True:
        left = deadline - clock()
        if left <= wait:
            # The next poll would go out when the code is no longer valid: wait out
            # its lifetime (Ctrl-C still works) and end the login without it.
            if left > 0:
                sleep(left)
            raise DeviceLoginError(EXPIRED_TEXT, "expired_token")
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
        if error == "invalid_grant" and clock() >= deadline:
            # A poll that reached the provider after the code's end: providers that
            # drop expired codes call it unknown rather than expired.
            error = "expired_token"
        if error == "authorization_pending":
            wait = interval
        elif error == "slow_down":
            interval += SLOW_DOWN_STEP
            wait = interval
            logger.debug("The token endpoint asked to slow down; polling every " + str(interval) + " s")
        elif error == "access_denied":
            raise DeviceLoginError("The login was denied at the provider", error)
        elif error == "expired_token":
            raise DeviceLoginError(EXPIRED_TEXT, error)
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


def id_token_claims(id_token, issuer, jwks_uri, client_id, timeout=HTTP_TIMEOUT):
    """The claims of the ID token of a device login's token response, once its
    signature (with the provider's keys at ``jwks_uri``), issuer, audience (the
    client ``client_id``) and times are checked. The device authorization request
    carries no nonce, so none is asked of the token."""
    from oic.utils.keyio import KeyJar

    from zolt_experiment_tracking.auth import key_sets, utils

    try:
        bundle = key_sets.jwk_set_bundle_class()(source=jwks_uri, verify_ssl=True, timeout=timeout)
        bundle.update()
    except Exception as exc:  # pyoidc's UpdateFailed and KeyIOError; requests' errors
        raise DeviceLoginError("The provider's keys at " + jwks_uri + " could not be fetched ("
                               + type(exc).__name__ + ")") from None
    keyjar = KeyJar(verify_ssl=True, timeout=timeout)
    keyjar.add_kb(issuer, bundle)
    try:
        return utils.check_id_token(id_token, keyjar, issuer, client_id, nonce_required=False)
    except utils.IdTokenRejected as exc:
        raise DeviceLoginError("The login failed: " + str(exc)) from None
