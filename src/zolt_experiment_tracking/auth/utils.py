"""The local listener's request handler of the browser login.

``get_disposable_handler(client, state, queue, nonce=..., code_verifier=...)`` gives
the request handler class that serves the browser's redirect to ``/callback`` for one
login. The login's ``HTTPServer`` is built with it and serves on a thread of its own;
the handler talks to the login only through ``queue``.

What the handler does with a request:

* a path other than ``/callback`` (the browser's ``/favicon.ico``, say): 404, and the
  login goes on waiting;
* a ``Host`` header other than the host and port of the login's redirect URI (a page
  of another site that reaches the loopback port, DNS rebinding): 400, the wait goes
  on;
* a missing, repeated or wrong ``state`` (compared in constant time): 400, the wait
  goes on;
* the right ``state`` with ``error=...`` (the user denied, the provider refused): the
  login ends at once with an :class:`ExperimentTrackingException`;
* the right ``state`` with ``code=...``: the code is exchanged at the provider's token
  endpoint with the login's client and the PKCE ``code_verifier``; the ID token's
  signature, issuer, audience, expiry and ``nonce`` are checked (a token without a
  nonce is refused); the user's name is the ID token's ``preferred_username``, else
  its ``email``, else the same claims from the user-info endpoint.

A login ends with exactly one outcome in the queue: the refresh token and then the
user's name, or one ``ExperimentTrackingException`` saying why the login failed (the
caller raises it). The browser gets a small static page in both cases, and the
handler ends the serve loop. Every answer carries ``Cache-Control: no-store`` and
``Referrer-Policy: no-referrer``; whatever a page echoes is HTML-escaped. Nothing is
written to stderr (request lines hold the code), and no code, token or secret goes
into a log record, an exception text or a page.

The listener the login builds with that handler is
``zolt_experiment_tracking.auth.loopback.LoopbackHTTPServer`` (both loopback
addresses, a thread per connection, bounded waits); the handler's ``timeout`` bounds
a whole request, however slowly a client sends it.
"""

import base64
import binascii
import hmac
import html
import io
import json
import logging
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, quote, urlsplit

import requests
from oic.oic.message import IdToken

from zolt_experiment_tracking.exception import ExperimentTrackingException

logger = logging.getLogger(__name__)

CALLBACK_PATH = "/callback"
# Time limit of each HTTP call to the provider, in seconds: (connect, read).
HTTP_TIMEOUT = (10, 30)
# Seconds a connection to the listener may take to send its whole request (request
# line and headers), however slowly it sends them; also the limit of writing the answer.
REQUEST_TIMEOUT = 5
# Seconds of clock difference with the provider tolerated on the ID token's times.
CLOCK_SKEW = 120
# Longest provider-supplied text (an error description) taken into a message.
MAX_PROVIDER_TEXT = 200
# ID tokens are signed with RS256 unless the client registered another algorithm.
DEFAULT_ID_TOKEN_ALG = "RS256"

_PAGE = (
    "<!doctype html>\n"
    '<html lang="en"><head><meta charset="utf-8"><title>{title}</title></head>\n'
    "<body><h1>{title}</h1><p>{text}</p></body></html>\n"
)
_SECURITY_HEADERS = (
    ("Cache-Control", "no-store"),
    ("Pragma", "no-cache"),
    ("Referrer-Policy", "no-referrer"),
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    ("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"),
)


def get_disposable_handler(client, state, queue, *, nonce=None, code_verifier=None):
    """Return the request handler class of one browser login.

    :param client: The login's OpenID Connect client (``oic.oic.Client``), holding the
        provider configuration and the registration: the token endpoint, the client
        id and secret, the redirect URI and the provider's signing keys.
    :param str state: The login's ``state`` value, which the callback must carry.
    :param queue: The queue into which the handler puts the refresh token, then the
        user's name; or a single ``ExperimentTrackingException`` when the login failed.
    :param str nonce: The ``nonce`` of the authorization request, which the ID token
        must carry. Without it every ID token is refused.
    :param str code_verifier: The PKCE code verifier of the authorization request,
        sent with the code.
    """
    if not isinstance(state, str) or not state:
        raise ValueError("state must be a non-empty str")

    class DisposableCallbackHandler(_CallbackHandler):
        pass

    DisposableCallbackHandler.client = client
    DisposableCallbackHandler.state = state
    DisposableCallbackHandler.queue = queue
    DisposableCallbackHandler.nonce = nonce
    DisposableCallbackHandler.code_verifier = code_verifier
    # Connections are served concurrently: the first request with the right state
    # takes the login, so exactly one outcome reaches the queue.
    DisposableCallbackHandler.completion = threading.Lock()
    return DisposableCallbackHandler


class _LoginFailed(Exception):
    """Internal: ends the completion of a login with the given message."""


def _provider_text(value):
    """A text the provider sent (or a browser passed on), fit for a message: printable
    characters only, at most ``MAX_PROVIDER_TEXT`` of them."""
    text = "".join(ch if ch.isprintable() else "?" for ch in str(value))
    if len(text) > MAX_PROVIDER_TEXT:
        text = text[:MAX_PROVIDER_TEXT] + "..."
    return text


def _endpoint_text(url):
    """An endpoint URL as shown in messages: without credentials, query or fragment."""
    parts = urlsplit(str(url))
    host = parts.hostname or ""
    if ":" in host:
        host = "[" + host + "]"
    try:
        port = parts.port
    except ValueError:
        port = None
    netloc = host if port is None else host + ":" + str(port)
    return parts.scheme + "://" + netloc + parts.path


def _jwt_header(token):
    """The decoded header of a compact JWS, or None when ``token`` is not one."""
    parts = token.split(".") if isinstance(token, str) else []
    if len(parts) != 3:
        return None
    segment = parts[0]
    try:
        header = json.loads(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)))
    except (ValueError, binascii.Error):
        return None
    return header if isinstance(header, dict) else None


class IdTokenRejected(_LoginFailed):
    """An ID token failed a check of :func:`check_id_token`; the message says which."""


def check_id_token(id_token, keyjar, issuer, client_id, alg=DEFAULT_ID_TOKEN_ALG, nonce=None, nonce_required=True):
    """The claims of ``id_token`` once its signature (``alg``, with the issuer's keys
    in the pyoidc ``keyjar``), issuer, audience, authorized party, times and nonce
    are checked; raises :class:`IdTokenRejected` otherwise.

    With ``nonce_required`` (the browser login) a login without ``nonce``, or a token
    without one, is refused. A login whose request carried no nonce (the device
    login) passes ``nonce_required=False`` and no ``nonce``.
    """
    if not isinstance(id_token, str) or not id_token:
        raise IdTokenRejected("the token response carries no ID token")
    header = _jwt_header(id_token)
    if header is None:
        raise IdTokenRejected("the ID token is not a signed JWT")
    received_alg = header.get("alg")
    if received_alg != alg or received_alg == "none":
        raise IdTokenRejected(
            "the ID token is signed with '" + _provider_text(received_alg) + "', expected '" + alg + "'"
        )
    from zolt_experiment_tracking.auth.key_sets import quiet_key_sets

    quiet_key_sets(keyjar, issuer)
    try:
        claims = IdToken().from_jwt(id_token, keyjar=keyjar, algs={"sign": alg})
    except Exception as exc:
        failure = IdTokenRejected("the ID token's signature could not be verified (" + type(exc).__name__ + ")")
        failure.__cause__ = None
        raise failure
    claims = claims.to_dict()

    if claims.get("iss") != issuer:
        raise IdTokenRejected(
            "the ID token was issued by '" + _provider_text(claims.get("iss")) + "', not by " + issuer)
    audience = claims.get("aud")
    audience = [audience] if isinstance(audience, str) else audience
    if not isinstance(audience, list) or client_id not in audience:
        raise IdTokenRejected("the ID token is not meant for this client")
    if (len(audience) > 1 or "azp" in claims) and claims.get("azp") != client_id:
        raise IdTokenRejected("the ID token's authorized party is not this client")
    now = time.time()
    exp, iat = claims.get("exp"), claims.get("iat")
    if not isinstance(exp, (int, float)) or isinstance(exp, bool) or exp + CLOCK_SKEW < now:
        raise IdTokenRejected("the ID token has expired")
    if not isinstance(iat, (int, float)) or isinstance(iat, bool) or iat - CLOCK_SKEW > now:
        raise IdTokenRejected("the ID token's issue time is not valid")
    if nonce or nonce_required:
        if not nonce:
            raise IdTokenRejected("the login has no nonce to check the ID token against")
        received = claims.get("nonce")
        if not isinstance(received, str):
            raise IdTokenRejected("the ID token carries no nonce")
        if not hmac.compare_digest(received.encode("utf-8"), nonce.encode("utf-8")):
            raise IdTokenRejected("the ID token's nonce does not match the login's")
    return claims


def _end_serve_loop(server):
    stop = getattr(server, "stop_serving", None)
    if stop is not None:
        stop()
        return
    # A socketserver server: BaseServer.shutdown() sets this flag and then waits until
    # serve_forever() has returned, which would never happen while it runs on the
    # serving thread itself. Setting the flag alone ends the loop after this request.
    server._BaseServer__shutdown_request = True


class _DeadlineReader(io.RawIOBase):
    """Reads a connection until a fixed moment: each read waits only for the time
    left, so a client that sends a byte now and then cannot stretch its request."""

    def __init__(self, connection, deadline):
        super().__init__()
        self._connection = connection
        self._deadline = deadline

    def readable(self):
        return True

    def readinto(self, buffer):
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("the request did not arrive in time")
        self._connection.settimeout(left)
        return self._connection.recv_into(buffer)


class _CallbackHandler(BaseHTTPRequestHandler):
    """Serves the redirect of one login; ``get_disposable_handler`` sets the login's
    values on a subclass."""

    client = None
    state = None
    queue = None
    nonce = None
    code_verifier = None
    completion = None

    server_version = "zolt-login"
    sys_version = ""
    timeout = REQUEST_TIMEOUT

    # -- HTTP --------------------------------------------------------------

    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path != CALLBACK_PATH:
            self._answer(404, "Not found", "This address only takes the answer to a sign-in.")
            return
        if not self._host_matches():
            self._answer(400, "Bad request", "This request was not sent to the sign-in address.")
            return
        params = self._params(parts.query)
        if params is None or not self._state_matches(params.get("state")):
            self._answer(400, "Bad request", "This answer does not belong to the sign-in in progress.")
            return
        if not self.completion.acquire(blocking=False):
            self._answer(400, "Bad request", "This sign-in has already been answered.")
            return
        self._finish_login(params)

    def setup(self):
        super().setup()
        if self.timeout is not None:
            # The time limit holds for the whole request, not for each read of it.
            self.rfile.close()
            self.rfile = io.BufferedReader(_DeadlineReader(self.connection, time.monotonic() + self.timeout))

    def parse_request(self):
        parsed = super().parse_request()
        # The request is in; writing the answer gets a limit of its own.
        self.connection.settimeout(self.timeout)
        return parsed

    def handle(self):
        try:
            super().handle()
        except ConnectionError:
            # The browser went away before it had the whole answer; the login's
            # outcome does not depend on it.
            logger.debug("Login listener: the browser closed the connection")
        except socket.timeout:
            logger.debug("Login listener: a request did not arrive in time")

    def send_error(self, code, message=None, explain=None):
        # The standard error page echoes parts of the request: answer with a fixed page.
        self.close_connection = True
        self._answer(code, "Error", "The request could not be served.")

    def log_message(self, format, *args):
        # The request line holds the authorization code: nothing goes to stderr.
        pass

    def _answer(self, status, title, text):
        logger.debug("Login listener answered " + str(status))
        body = _PAGE.format(title=html.escape(title), text=html.escape(text)).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for name, value in _SECURITY_HEADERS:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    # -- checks of the request ---------------------------------------------

    def _host_matches(self):
        """The Host header names the host and port of the login's redirect URI."""
        host = self.headers.get("Host")
        try:
            expected = urlsplit(self.client.registration_response["redirect_uris"][0]).netloc
        except (AttributeError, KeyError, IndexError, TypeError):
            return False  # the login has not registered its redirect URI yet
        return isinstance(host, str) and bool(expected) and host.lower() == expected.lower()

    @staticmethod
    def _params(query):
        """The query's parameters, or None when one is given more than once."""
        params = {}
        for name, values in parse_qs(query, keep_blank_values=True).items():
            if len(values) != 1:
                return None
            params[name] = values[0]
        return params

    def _state_matches(self, received):
        if received is None:
            return False
        return hmac.compare_digest(received.encode("utf-8"), self.state.encode("utf-8"))

    # -- the login's outcome -----------------------------------------------

    def _finish_login(self, params):
        outcome = None
        try:
            outcome = self._complete(params)
            if isinstance(outcome, BaseException):
                self._answer(200, "Sign-in failed", self._failure_text(params))
            else:
                self._answer(200, "Signed in", "You are signed in. You may close this window.")
        finally:
            # Whatever became of the page, the login learns its outcome and the serve
            # loop ends with this request.
            if outcome is None:
                outcome = ExperimentTrackingException(
                    "The login failed: the sign-in answer could not be processed"
                )
            if isinstance(outcome, BaseException):
                self.queue.put(outcome)
            else:
                refresh_token, username = outcome
                self.queue.put(refresh_token)
                self.queue.put(username)
            _end_serve_loop(self.server)

    @staticmethod
    def _failure_text(params):
        if "error" in params:
            return "The sign-in was not completed (" + _provider_text(params["error"]) + ")."
        return "The sign-in could not be completed. See the application for details."

    def _complete(self, params):
        """(refresh token, user name), or the exception that ends the login."""
        try:
            issuer = self.client.provider_info["issuer"]
            if "iss" in params and params["iss"] != issuer:
                # RFC 9207: the answer names the issuer that sent it.
                raise _LoginFailed("the answer comes from '" + _provider_text(params["iss"]) + "', not from " + issuer)
            if "error" in params:
                message = "The login was not completed: the provider answered with error '"
                message += _provider_text(params["error"]) + "'"
                if params.get("error_description"):
                    message += " (" + _provider_text(params["error_description"]) + ")"
                return ExperimentTrackingException(message)
            code = params.get("code")
            if not code:
                raise _LoginFailed("the provider's answer carries no authorization code")
            tokens = self._exchange(code)
            claims = self._verify_id_token(tokens.get("id_token"))
            refresh_token = tokens.get("refresh_token")
            if not isinstance(refresh_token, str) or not refresh_token:
                raise _LoginFailed(
                    "the provider issued no refresh token; the client needs the "
                    "refresh_token grant and the offline_access scope"
                )
            return refresh_token, self._username(claims, tokens)
        except _LoginFailed as exc:
            error = ExperimentTrackingException("The login failed: " + str(exc))
            error.__cause__ = exc.__cause__
            return error
        except Exception as exc:  # handed to the login, which raises it
            error = ExperimentTrackingException(
                "The login failed while completing the sign-in: " + type(exc).__name__
            )
            error.__cause__ = exc
            return error

    # -- provider calls ----------------------------------------------------

    def _client_auth(self, form):
        """Adds the client's credentials to ``form``, or returns them for HTTP Basic."""
        client = self.client
        method = client.registration_response.get("token_endpoint_auth_method", "client_secret_basic")
        secret = client.client_secret
        if method == "none" or not secret:
            form["client_id"] = client.client_id
            return None
        if method == "client_secret_post":
            form["client_id"] = client.client_id
            form["client_secret"] = secret
            return None
        if method == "client_secret_basic":
            return (quote(client.client_id, safe=""), quote(secret, safe=""))
        raise _LoginFailed("the client authentication method '" + _provider_text(method) + "' is not supported")

    def _call(self, method, url, what, **kwargs):
        try:
            return requests.request(
                method, url, timeout=HTTP_TIMEOUT, verify=True, allow_redirects=False, **kwargs
            )
        except requests.RequestException as exc:
            failure = _LoginFailed(
                "the " + what + " " + _endpoint_text(url) + " could not be reached (" + type(exc).__name__ + ")"
            )
            failure.__cause__ = exc
            raise failure

    @staticmethod
    def _json_object(response, what, url):
        try:
            value = response.json()
        except ValueError:
            value = None
        if not isinstance(value, dict):
            raise _LoginFailed("the " + what + " " + _endpoint_text(url) + " did not answer with a JSON object")
        return value

    def _exchange(self, code):
        """The token response for ``code``."""
        url = self.client.provider_info["token_endpoint"]
        form = {
            "grant_type": "authorization_code",
            "code": code,
            "redirect_uri": self.client.registration_response["redirect_uris"][0],
        }
        if self.code_verifier:
            form["code_verifier"] = self.code_verifier
        auth = self._client_auth(form)
        response = self._call("POST", url, "token endpoint", data=form, auth=auth, headers={"Accept": "application/json"})
        if response.status_code != 200:
            message = "the token endpoint " + _endpoint_text(url) + " answered with status " + str(response.status_code)
            try:
                body = response.json()
            except ValueError:
                body = None
            if isinstance(body, dict) and body.get("error"):
                message += ": " + _provider_text(body["error"])
                if body.get("error_description"):
                    message += " (" + _provider_text(body["error_description"]) + ")"
            raise _LoginFailed(message)
        return self._json_object(response, "token endpoint", url)

    def _verify_id_token(self, id_token):
        """The claims of the ID token once its signature, issuer, audience, times and
        nonce are checked."""
        client = self.client
        expected_alg = client.registration_response.get("id_token_signed_response_alg") or DEFAULT_ID_TOKEN_ALG
        return check_id_token(id_token, client.keyjar, client.provider_info["issuer"], client.client_id,
                              alg=expected_alg, nonce=self.nonce)

    def _username(self, claims, tokens):
        """``preferred_username``, else ``email``: from the ID token, else from the
        user-info endpoint."""
        for name in ("preferred_username", "email"):
            if name in claims:
                return claims[name]
        url = self.client.provider_info.get("userinfo_endpoint")
        access_token = tokens.get("access_token")
        if url and isinstance(access_token, str) and access_token:
            response = self._call(
                "GET", url, "user-info endpoint",
                headers={"Authorization": "Bearer " + access_token, "Accept": "application/json"},
            )
            if response.status_code != 200:
                raise _LoginFailed(
                    "the user-info endpoint " + _endpoint_text(url) + " answered with status "
                    + str(response.status_code)
                )
            userinfo = self._json_object(response, "user-info endpoint", url)
            if userinfo.get("sub") != claims.get("sub"):
                raise _LoginFailed("the user-info endpoint answered for another subject than the ID token")
            for name in ("preferred_username", "email"):
                if name in userinfo:
                    return userinfo[name]
        raise _LoginFailed(
            "couldn't find 'preferred_username', 'email' attributes in the ID token or the userinfo "
            "response for the endpoint: " + _endpoint_text(url or "")
        )
