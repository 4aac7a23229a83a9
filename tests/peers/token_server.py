"""A real local OAuth 2.0 token endpoint and user-info endpoint for the tests.

``TokenServer`` serves HTTP on 127.0.0.1 on a free port, on threads of its own:

- ``POST /token``: the refresh-token grant (form-encoded body; client identified by a
  ``client_id`` form field or HTTP Basic). Issues access tokens that live
  ``access_token_lifetime`` seconds, opaque or as HS256-signed JWTs, and rotates the
  refresh token when ``rotate_refresh_tokens`` is on (the old one then answers
  400 ``invalid_grant``).
- ``GET /userinfo``: needs ``Authorization: Bearer <valid, unexpired access token>``,
  answers ``userinfo`` as JSON, else 401 ``invalid_token``.

Every request is recorded (method, path, headers, raw body, decoded form) before it is
handled. ``set_delay`` holds answers back (for time-outs), ``enqueue_response`` scripts
the next answers of a path (failures, malformed JSON), ``is_valid_access_token``
lets other test servers accept this server's tokens.

    with TokenServer(access_token_lifetime=60) as server:
        refresh_token = server.issue_refresh_token()
        ... POST server.token_url ...
        assert server.count("/token") == 1
"""

import base64
import contextlib
import hashlib
import hmac
import json
import secrets
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, unquote, urlsplit

from peers.loopback import LoopbackServer, serve

TOKEN_PATH = "/token"
USERINFO_PATH = "/userinfo"

DEFAULT_USERINFO = {
    "sub": "user-0001",
    "preferred_username": "jdoe",
    "email": "jane.doe@example.com",
    "name": "Jane Doe",
}


class RecordedRequest:
    """One request as it reached the server."""

    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers  # list of (name, value), as sent
        self.body = body  # bytes, as sent
        self.time = time.time()

    def header(self, name):
        """The value of a header (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def form(self):
        """The body decoded as a form: name -> list of values."""
        return parse_qs(self.body.decode("utf-8", "replace"), keep_blank_values=True)

    def form_value(self, name):
        """The single value of a form field, or None when it is absent."""
        values = self.form.get(name)
        return values[0] if values else None

    def __repr__(self):
        return "<RecordedRequest %s %s>" % (self.method, self.path)


class _Response:
    def __init__(self, status, body=None, headers=None):
        self.status = status
        if body is None:
            self.body = b""
            self.content_type = None
        elif isinstance(body, (bytes, str)):
            self.body = body.encode("utf-8") if isinstance(body, str) else body
            self.content_type = "text/plain; charset=utf-8"
        else:
            self.body = json.dumps(body).encode("utf-8")
            self.content_type = "application/json"
        self.headers = dict(headers or {})


def _oauth_error(status, error, description=None, headers=None):
    body = {"error": error}
    if description is not None:
        body["error_description"] = description
    return _Response(status, body, headers)


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class _HTTPServer(LoopbackServer):
    owner = None

    def handle_error(self, request, client_address):
        import sys

        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError)):
            return  # the client went away (e.g. after its own time-out)
        self.owner.handler_errors.append(exc)
        super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    server_version = "TokenServer/1"
    timeout = 10  # a client that stalls does not hold stop() up longer than this

    def log_message(self, format, *args):  # request lines hold tokens: write none
        pass

    def _handle(self):
        owner = self.server.owner
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        request = RecordedRequest(self.command, parts.path, parts.query, list(self.headers.items()), body)
        response = owner._dispatch(request)
        owner._wait_delay(request.path)
        self.send_response(response.status)
        if response.content_type and not any(k.lower() == "content-type" for k in response.headers):
            self.send_header("Content-Type", response.content_type)
        self.send_header("Content-Length", str(len(response.body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in response.headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(response.body)

    do_GET = do_POST = do_PUT = do_DELETE = _handle


class TokenServer:
    """A platform OAuth endpoint on 127.0.0.1: ``/token`` and ``/userinfo``.

    Options, all changeable between requests as attributes:
    ``access_token_lifetime`` (seconds), ``rotate_refresh_tokens``,
    ``return_refresh_token`` (include ``refresh_token`` in the grant's answer; without
    rotation it is the same one), ``include_expires_in``, ``access_token_format``
    ("opaque" or "jwt"), ``userinfo`` (the user-info answer), ``client_id`` (when set,
    requests must identify as this client) and ``client_secret`` (when set, requests
    must also present it, by HTTP Basic or a ``client_secret`` form field).
    """

    def __init__(
        self,
        *,
        access_token_lifetime=300,
        rotate_refresh_tokens=True,
        return_refresh_token=True,
        include_expires_in=True,
        access_token_format="opaque",
        userinfo=None,
        client_id=None,
        client_secret=None,
    ):
        self.access_token_lifetime = access_token_lifetime
        self.rotate_refresh_tokens = rotate_refresh_tokens
        self.return_refresh_token = return_refresh_token
        self.include_expires_in = include_expires_in
        self.access_token_format = access_token_format
        self.userinfo = dict(DEFAULT_USERINFO if userinfo is None else userinfo)
        self.client_id = client_id
        self.client_secret = client_secret

        self.requests = []  # RecordedRequest, in arrival order
        self.handler_errors = []  # unexpected exceptions inside the handler
        self._lock = threading.Lock()
        self._refresh_tokens = set()
        self._access_tokens = {}  # token -> expiry, wall-clock seconds
        self._issued_access_tokens = []
        self._issued_refresh_tokens = []
        self._scripted = {}  # path -> list of _Response
        self._delays = {}  # path -> seconds
        self._signing_key = secrets.token_bytes(32)
        self._stopping = threading.Event()
        self._httpd = None
        self._stack = None

    # Life cycle.

    def start(self):
        if self._httpd is not None:
            raise RuntimeError("the token server is already running")
        self._stopping.clear()
        stack = contextlib.ExitStack()
        self._httpd = stack.enter_context(
            serve(_Handler, server_class=_HTTPServer, name="token-server", owner=self)
        )
        self._stack = stack
        return self

    def stop(self):
        """Stop serving, close the socket and join every thread of the server."""
        stack = self._stack
        if stack is None:
            return
        self._stopping.set()  # ends pending delays
        self._httpd = self._stack = None
        stack.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def token_url(self):
        return self.url + TOKEN_PATH

    @property
    def userinfo_url(self):
        return self.url + USERINFO_PATH

    # Tokens.

    def issue_refresh_token(self, value=None):
        """Make a refresh token valid (a random one unless ``value`` is given); return it."""
        token = value if value is not None else "rt-" + secrets.token_urlsafe(24)
        with self._lock:
            self._refresh_tokens.add(token)
            self._issued_refresh_tokens.append(token)
        return token

    def revoke_refresh_token(self, token):
        with self._lock:
            self._refresh_tokens.discard(token)

    def is_valid_refresh_token(self, token):
        with self._lock:
            return token in self._refresh_tokens

    def is_valid_access_token(self, token):
        """True for an access token this server issued that has not expired."""
        with self._lock:
            expiry = self._access_tokens.get(token)
        return expiry is not None and time.time() < expiry

    def expire_access_tokens(self):
        """Make every access token issued so far expired."""
        with self._lock:
            for token in self._access_tokens:
                self._access_tokens[token] = 0.0

    @property
    def issued_access_tokens(self):
        with self._lock:
            return list(self._issued_access_tokens)

    @property
    def issued_refresh_tokens(self):
        """Every refresh token made valid so far, in order (the latest is current)."""
        with self._lock:
            return list(self._issued_refresh_tokens)

    # Observing and steering.

    def requests_to(self, path):
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def count(self, path=TOKEN_PATH):
        return len(self.requests_to(path))

    def set_delay(self, path, seconds):
        """Hold each answer on ``path`` back for ``seconds`` (after the request took effect)."""
        with self._lock:
            if seconds:
                self._delays[path] = seconds
            else:
                self._delays.pop(path, None)

    def enqueue_response(self, path, status, body=None, headers=None):
        """Answer the next request on ``path`` with this, without handling it.

        ``body``: a dict or list is sent as JSON; str or bytes as they are (e.g. malformed
        JSON); None sends no body.
        """
        with self._lock:
            self._scripted.setdefault(path, []).append(_Response(status, body, headers))

    # Request handling (handler threads).

    def _wait_delay(self, path):
        with self._lock:
            seconds = self._delays.get(path)
        if seconds:
            self._stopping.wait(seconds)

    def _dispatch(self, request):
        with self._lock:
            self.requests.append(request)
            scripted = self._scripted.get(request.path)
            if scripted:
                return scripted.pop(0)
        if request.path == TOKEN_PATH:
            if request.method != "POST":
                return _Response(405, {"error": "invalid_request"}, {"Allow": "POST"})
            return self._grant(request)
        if request.path == USERINFO_PATH:
            if request.method != "GET":
                return _Response(405, {"error": "invalid_request"}, {"Allow": "GET"})
            return self._userinfo(request)
        return _Response(404, {"error": "not_found"})

    def _client(self, request, form):
        """Check the client; an error answer, or None when it may go on."""
        basic_id = basic_secret = None
        authorization = request.header("Authorization") or ""
        if authorization[:6].lower() == "basic ":
            try:
                pair = base64.b64decode(authorization[6:], validate=True).decode("utf-8")
                basic_id, basic_secret = (unquote(p) for p in pair.split(":", 1))
            except ValueError:
                return _oauth_error(401, "invalid_client", "malformed Basic credentials")
        client_id = basic_id if basic_id is not None else form.get("client_id", [None])[0]
        secret = basic_secret if basic_secret is not None else form.get("client_secret", [None])[0]
        challenge = {"WWW-Authenticate": 'Basic realm="token"'} if basic_id is not None else None
        if self.client_id is not None and client_id != self.client_id:
            return _oauth_error(401, "invalid_client", "unknown client", challenge)
        if self.client_secret is not None and not (
            secret is not None and hmac.compare_digest(secret.encode(), self.client_secret.encode())
        ):
            return _oauth_error(401, "invalid_client", "client authentication failed", challenge)
        return None

    def _grant(self, request):
        content_type = (request.header("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/x-www-form-urlencoded":
            return _oauth_error(400, "invalid_request", "the body must be form-encoded")
        try:
            form = parse_qs(request.body.decode("utf-8"), keep_blank_values=True, errors="strict")
        except ValueError:
            return _oauth_error(400, "invalid_request", "the body is not valid UTF-8")
        if any(len(values) > 1 for values in form.values()):
            return _oauth_error(400, "invalid_request", "a parameter is repeated")
        if form.get("grant_type", [None])[0] != "refresh_token":
            return _oauth_error(400, "unsupported_grant_type")
        failure = self._client(request, form)
        if failure is not None:
            return failure
        refresh_token = form.get("refresh_token", [None])[0]
        if not refresh_token:
            return _oauth_error(400, "invalid_request", "refresh_token is missing")
        with self._lock:
            if refresh_token not in self._refresh_tokens:
                return _oauth_error(400, "invalid_grant", "the refresh token is invalid, expired or revoked")
            if self.rotate_refresh_tokens:
                self._refresh_tokens.discard(refresh_token)
                refresh_token = "rt-" + secrets.token_urlsafe(24)
                self._refresh_tokens.add(refresh_token)
                self._issued_refresh_tokens.append(refresh_token)
            access_token, expiry = self._new_access_token()
            self._access_tokens[access_token] = expiry
            self._issued_access_tokens.append(access_token)
        body = {"access_token": access_token, "token_type": "Bearer"}
        if self.include_expires_in:
            body["expires_in"] = self.access_token_lifetime
        if self.return_refresh_token:
            body["refresh_token"] = refresh_token
        return _Response(200, body)

    def _new_access_token(self):
        now = time.time()
        if self.access_token_format == "opaque":
            return "at-" + secrets.token_urlsafe(24), now + self.access_token_lifetime
        if self.access_token_format != "jwt":
            raise ValueError("access_token_format must be 'opaque' or 'jwt'")
        iat = int(now)
        exp = iat + self.access_token_lifetime
        claims = {
            "iss": self.url,
            "sub": self.userinfo.get("sub", "user"),
            "iat": iat,
            "exp": exp,
            "jti": secrets.token_hex(8),
        }
        if self.client_id is not None:
            claims["aud"] = self.client_id
        signing_input = (
            _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
            + "."
            + _b64url(json.dumps(claims).encode())
        )
        signature = hmac.new(self._signing_key, signing_input.encode("ascii"), hashlib.sha256).digest()
        return signing_input + "." + _b64url(signature), float(exp)

    def _userinfo(self, request):
        authorization = request.header("Authorization") or ""
        challenge = {"WWW-Authenticate": 'Bearer error="invalid_token"'}
        if authorization[:7].lower() != "bearer ":
            return _Response(401, {"error": "invalid_token"}, {"WWW-Authenticate": "Bearer"})
        if not self.is_valid_access_token(authorization[7:].strip()):
            return _oauth_error(401, "invalid_token", "the access token is invalid or expired", challenge)
        return _Response(200, dict(self.userinfo))
