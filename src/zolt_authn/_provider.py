"""The token provider: refresh-token grant, caching, rotation and errors."""

import base64
import json
import logging
import math
import threading
import time
from urllib.parse import quote, urlsplit, urlunsplit

logger = logging.getLogger(__name__)

# Clocks, looked up at call time: tests drive them to move through a token's lifetime.
_monotonic = time.monotonic
_wall = time.time

DEFAULT_TIMEOUT = 10.0
DEFAULT_LEEWAY = 30.0
CLIENT_AUTH_METHODS = ("client_secret_basic", "client_secret_post")

_REDACTED = "[redacted]"
_MAX_SERVER_TEXT = 200


class TokenError(Exception):
    """A refresh of the access token failed.

    The message names the token endpoint (without credentials, query or fragment) and
    what went wrong: the HTTP status with the OAuth ``error`` code and
    ``error_description`` of the answer, a time-out, or a connection failure. It never
    holds a token or a secret. The same facts are available as attributes:
    ``endpoint``, ``status`` (``None`` without an HTTP answer), ``error`` and
    ``error_description`` (``None`` when the answer has none).
    """

    def __init__(self, message, endpoint=None, status=None, error=None, error_description=None):
        super().__init__(message)
        self.endpoint = endpoint
        self.status = status
        self.error = error
        self.error_description = error_description

    def _copy(self):
        return TokenError(
            str(self),
            endpoint=self.endpoint,
            status=self.status,
            error=self.error,
            error_description=self.error_description,
        )


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _check_timeout(timeout):
    values = timeout if isinstance(timeout, tuple) else (timeout,)
    if len(values) not in (1, 2) or not all(_is_number(v) for v in values):
        raise TypeError("timeout must be a number of seconds or a (connect, read) pair of numbers")
    if not all(v > 0 for v in values):
        raise ValueError("timeout must be greater than zero")
    return timeout


def _safe_url(url):
    """The URL as shown in messages: no user name, password, query or fragment."""
    parts = urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = "[" + host + "]"
    try:
        port = parts.port
    except ValueError:
        port = None
    netloc = host if port is None else "%s:%d" % (host, port)
    return urlunsplit((parts.scheme, netloc, parts.path, "", ""))


def _jwt_claims(token):
    """The claims of a signed JWT, read without checking the signature, else None.

    Used only to learn when the token expires; nothing here is trusted for access.
    """
    parts = token.split(".")
    if len(parts) != 3:
        return None
    payload = parts[1]
    try:
        raw = base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4))
        claims = json.loads(raw)
    except ValueError:  # binascii.Error, UnicodeDecodeError and JSONDecodeError
        return None
    return claims if isinstance(claims, dict) else None


def _parse_expires_in(value):
    """Seconds from ``expires_in`` (a number, or a numeric string), else None."""
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return None
    return float(value) if _is_number(value) else None


class TokenProvider:
    """Hands out current access tokens, obtained with an OAuth 2.0 refresh token.

    ``token()`` returns the cached access token, or first exchanges the refresh token
    at ``token_endpoint_url`` (a form-encoded POST with ``grant_type=refresh_token``,
    ``refresh_token`` and, unless it is ``None``, ``client_id``). Nothing is sent before
    the first call.

    Caching: the token's lifetime is the answer's ``expires_in``; without it, the
    ``exp`` claim when the access token is a JWT (read without verification, capped
    by ``exp - iat``). The token is refreshed ``leeway`` seconds before it expires, but
    never earlier than half-way through its lifetime. A token of unknown lifetime is
    not cached: every call refreshes (callers that were waiting while that refresh ran
    share its result). An ``expires_in`` that is not a number counts as absent.

    Rotation: a ``refresh_token`` in the answer replaces the current one, even when the
    rest of the answer is unusable; ``refresh_token`` shows the current one.

    Concurrency: one refresh at a time, under a lock. Callers that wait while a
    refresh runs take its outcome (the token, or the same ``TokenError``) instead of
    sending a request of their own.

    Sharing a login: a refresh token held by several processes (a login kept on
    the machine) must be used by one of them at a time, and each must go on with the
    newest one. ``refresh_guard(refresh_token)``, when given, returns a context
    manager that is held around each refresh (a lock those processes share); it is
    called with the refresh token the provider would send, and when the value of its
    ``__enter__`` is a non-empty str other than that one, the provider sends that
    instead: another holder rotated the token meanwhile. ``on_rotate(refresh_token)``
    is called inside the guard with each refresh token the server issues in place of
    the current one, right after the provider has taken it, so that a copy kept
    elsewhere stays current. Exceptions of either hook pass through ``token()``.

    Failures raise ``TokenError`` and are never retried: after a read time-out the
    server may already have spent (rotated) the refresh token, and resending it could
    revoke the whole token family; after a connection failure nothing is gained by an
    immediate second try. The next ``token()`` call tries again.

    ``client_secret`` (needs a ``client_id``) authenticates the client, with HTTP Basic
    (``client_auth="client_secret_basic"``, the default; ``client_id`` then travels in
    the header only) or as form fields (``"client_secret_post"``). ``timeout`` is the
    time limit of the request in seconds, or a (connect, read) pair. TLS certificates
    are verified and redirects are not followed.
    """

    def __init__(
        self,
        refresh_token,
        client_id,
        token_endpoint_url,
        *,
        client_secret=None,
        client_auth="client_secret_basic",
        timeout=DEFAULT_TIMEOUT,
        leeway=DEFAULT_LEEWAY,
        refresh_guard=None,
        on_rotate=None,
    ):
        if not isinstance(refresh_token, str):
            raise TypeError("refresh_token must be a str, not %s" % type(refresh_token).__name__)
        if not refresh_token:
            raise ValueError("refresh_token must not be empty")
        if client_id is not None and not isinstance(client_id, str):
            raise TypeError("client_id must be a str or None, not %s" % type(client_id).__name__)
        if not isinstance(token_endpoint_url, str):
            raise TypeError(
                "token_endpoint_url must be a str, not %s" % type(token_endpoint_url).__name__
            )
        parts = urlsplit(token_endpoint_url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError("token_endpoint_url must be an http or https URL with a host")
        if client_secret is not None:
            if not isinstance(client_secret, str):
                raise TypeError(
                    "client_secret must be a str or None, not %s" % type(client_secret).__name__
                )
            if client_id is None:
                raise ValueError("client_secret needs a client_id")
        if client_auth not in CLIENT_AUTH_METHODS:
            raise ValueError("client_auth must be one of %s" % ", ".join(CLIENT_AUTH_METHODS))
        if not _is_number(leeway):
            raise TypeError("leeway must be a number of seconds")
        if leeway < 0:
            raise ValueError("leeway must not be negative")
        if refresh_guard is not None and not callable(refresh_guard):
            raise TypeError("refresh_guard must be callable")
        if on_rotate is not None and not callable(on_rotate):
            raise TypeError("on_rotate must be callable")

        self._refresh_token = refresh_token
        self._client_id = client_id
        self._token_endpoint_url = token_endpoint_url
        self._endpoint_text = _safe_url(token_endpoint_url)
        self._client_secret = client_secret
        self._client_auth = client_auth
        self._timeout = _check_timeout(timeout)
        self._leeway = float(leeway)
        self._refresh_guard = refresh_guard
        self._on_rotate = on_rotate

        self._lock = threading.Lock()
        self._access_token = None
        self._refresh_after = None  # monotonic time; None: do not reuse the token
        self._expires_at = None  # wall-clock time, for callers
        self._attempts = 0  # finished refresh attempts
        self._last_outcome = None  # the last attempt's token or TokenError

    def __repr__(self):
        return "<%s.%s endpoint=%r client_id=%r expires_at=%r>" % (
            type(self).__module__.split(".")[0],
            type(self).__qualname__,
            self._endpoint_text,
            self._client_id,
            self._expires_at,
        )

    @property
    def refresh_token(self):
        """The current refresh token: the given one, or the last one the server issued."""
        return self._refresh_token

    @property
    def client_id(self):
        return self._client_id

    @property
    def token_endpoint_url(self):
        return self._token_endpoint_url

    @property
    def expires_at(self):
        """When the cached access token expires (seconds since the epoch), else None."""
        return self._expires_at

    def invalidate(self):
        """Forget the cached access token (a server refused it): the next
        :meth:`token` refreshes."""
        with self._lock:
            self._refresh_after = None

    def token(self):
        """Return a current access token, refreshing it first when needed."""
        seen = self._attempts
        with self._lock:
            if self._access_token is not None and self._refresh_after is not None:
                if _monotonic() < self._refresh_after:
                    return self._access_token
            if self._attempts != seen:
                # A refresh finished while this call waited for the lock: its outcome
                # is as recent as one of our own.
                outcome = self._last_outcome
                if isinstance(outcome, str):
                    return outcome
                if isinstance(outcome, TokenError):
                    raise outcome._copy()
            outcome = None
            try:
                outcome = self._refresh()
                return outcome
            except TokenError as exc:
                outcome = exc
                raise
            finally:
                self._last_outcome = outcome
                self._attempts += 1

    # The rest runs under the lock.

    def _error(self, detail, status=None, error=None, error_description=None):
        return TokenError(
            "Token refresh failed for the endpoint: " + self._endpoint_text + detail,
            endpoint=self._endpoint_text,
            status=status,
            error=error,
            error_description=error_description,
        )

    def _server_text(self, value, secrets):
        """Text from the server, fit for a message: no secret, printable, bounded."""
        if value is None:
            return None
        text = value if isinstance(value, str) else json.dumps(value)
        for secret in secrets:
            if secret:
                text = text.replace(secret, _REDACTED)
        text = "".join(c if c.isprintable() else "?" for c in text)
        if len(text) > _MAX_SERVER_TEXT:
            text = text[:_MAX_SERVER_TEXT] + "..."
        return text

    def _request(self):
        data = {"grant_type": "refresh_token", "refresh_token": self._refresh_token}
        headers = {
            "Accept": "application/json",
            "Content-Type": "application/x-www-form-urlencoded",
        }
        if self._client_id is not None:
            if self._client_secret is not None and self._client_auth == "client_secret_basic":
                # The id and secret are form-encoded before they are joined (RFC 6749 2.3.1).
                pair = quote(self._client_id, safe="") + ":" + quote(self._client_secret, safe="")
                headers["Authorization"] = "Basic " + base64.b64encode(pair.encode("ascii")).decode("ascii")
            else:
                data["client_id"] = self._client_id
                if self._client_secret is not None:
                    data["client_secret"] = self._client_secret
        return data, headers

    def _refresh(self):
        if self._refresh_guard is None:
            return self._exchange()
        with self._refresh_guard(self._refresh_token) as newest:
            if isinstance(newest, str) and newest and newest != self._refresh_token:
                self._refresh_token = newest
                logger.debug("Using the refresh token that another holder of this login rotated")
            return self._exchange()

    def _exchange(self):
        import requests

        data, headers = self._request()
        sent_refresh_token = self._refresh_token
        secrets = (sent_refresh_token, self._client_secret)
        read_timeout = self._timeout[1] if isinstance(self._timeout, tuple) else self._timeout
        connect_timeout = self._timeout[0] if isinstance(self._timeout, tuple) else self._timeout

        logger.debug("Refreshing the access token at " + self._endpoint_text)
        started, started_wall = _monotonic(), _wall()
        try:
            response = requests.post(
                self._token_endpoint_url,
                data=data,
                headers=headers,
                timeout=self._timeout,
                verify=True,
                allow_redirects=False,
            )
        except requests.exceptions.ConnectTimeout as exc:
            raise self._error(", no connection within %g s" % connect_timeout) from exc
        except requests.exceptions.ReadTimeout as exc:
            raise self._error(
                ", no answer within %g s; not retried, since the server may already have"
                " used the refresh token" % read_timeout
            ) from exc
        except requests.exceptions.SSLError as exc:
            raise self._error(", the TLS handshake or certificate check failed") from exc
        except requests.exceptions.ConnectionError as exc:
            raise self._error(", the connection failed") from exc
        except requests.exceptions.RequestException as exc:
            raise self._error(", the request failed (%s)" % type(exc).__name__) from exc

        status = response.status_code
        try:
            body = json.loads(response.content)
        except ValueError:
            body = None

        if status != 200:
            error = description = None
            if isinstance(body, dict):
                error = self._server_text(body.get("error"), secrets)
                description = self._server_text(body.get("error_description"), secrets)
            detail = ", status: %d" % status
            if error is not None:
                detail += ", error: " + error
            if description is not None:
                detail += ", error_description: " + description
            raise self._error(detail, status, error, description)

        if not isinstance(body, dict):
            raise self._error(", status: 200, the answer is not a JSON object", status)

        new_refresh_token = body.get("refresh_token")
        if new_refresh_token is not None:
            if not isinstance(new_refresh_token, str) or not new_refresh_token:
                raise self._error(", status: 200, the answer has an invalid refresh_token", status)
            if new_refresh_token != self._refresh_token:
                # Kept at once: the old one may already be void on the server.
                self._refresh_token = new_refresh_token
                logger.debug("The token endpoint " + self._endpoint_text + " rotated the refresh token")
                if self._on_rotate is not None:
                    self._on_rotate(new_refresh_token)

        access_token = body.get("access_token")
        if not isinstance(access_token, str) or not access_token:
            raise self._error(", status: 200, the answer has no access_token", status)

        lifetime, expires_at = self._lifetime(body, access_token, started, started_wall)
        self._access_token = access_token
        self._expires_at = expires_at
        if lifetime is not None and lifetime > 0:
            self._refresh_after = started + lifetime - min(self._leeway, lifetime / 2)
            logger.debug(
                "Access token refreshed at " + self._endpoint_text + ", valid for " + str(lifetime) + " s"
            )
        else:
            self._refresh_after = None
            logger.debug(
                "Access token refreshed at " + self._endpoint_text + ", lifetime unknown: not cached"
            )
        return access_token

    def _lifetime(self, body, access_token, started, started_wall):
        """Seconds the token lives from ``started``, and its wall-clock expiry; or Nones."""
        if body.get("expires_in") is not None:
            expires_in = _parse_expires_in(body["expires_in"])
            if expires_in is not None:
                return expires_in, started_wall + expires_in
            logger.debug("Ignoring an expires_in that is not a number from " + self._endpoint_text)
        claims = _jwt_claims(access_token)
        exp = claims.get("exp") if claims else None
        if not _is_number(exp):
            return None, None
        # Measured from now on our clock; exp - iat bounds it when our clock runs late.
        now_wall = _wall()
        remaining = exp - now_wall
        iat = claims.get("iat")
        if _is_number(iat) and iat < exp:
            remaining = min(remaining, exp - iat)
        return remaining + (_monotonic() - started), now_wall + remaining
