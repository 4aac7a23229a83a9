"""A loopback reverse proxy that admits only requests with a valid bearer token.

``AuthProxy`` serves HTTP on 127.0.0.1 on a free port and forwards every request
whose ``Authorization: Bearer <token>`` passes ``is_valid_token(token)`` to the
upstream server (for instance a real MLflow tracking server); any other request is
answered ``401`` with an MLflow-style JSON error and never reaches the upstream.
The ``Authorization`` header itself is not forwarded. Every request is recorded::

    with TokenServer(access_token_lifetime=3) as tokens, MLflowServer() as mlflow, \\
            AuthProxy(mlflow.uri, tokens.is_valid_access_token) as proxy:
        ... point the client at proxy.url ...
        assert proxy.rejected() == []

The proxy speaks HTTP/1.1 with keep-alive, like the tracking server, and ``stop()``
closes open client connections, so no handler thread outlives it.
"""

import contextlib
import http.client
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

from peers.loopback import LoopbackServer, serve

# Hop-by-hop headers (RFC 9110 7.6.1) are the proxy's own, never forwarded.
HOP_BY_HOP = {
    "connection",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "proxy-connection",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
}


class ProxiedRequest:
    """One request as the proxy saw it."""

    def __init__(self, method, path, token, admitted, status):
        self.time = time.time()
        self.method = method
        self.path = path
        self.token = token  # the bearer token presented, or None
        self.admitted = admitted
        self.status = status  # the status answered to the client

    def __repr__(self):
        return "<ProxiedRequest %s %s admitted=%s status=%s>" % (self.method, self.path, self.admitted, self.status)


class _HTTPServer(LoopbackServer):
    owner = None

    def process_request(self, request, client_address):
        self.owner._track(request, True)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        self.owner._track(request, False)
        super().shutdown_request(request)

    def server_close(self):
        # Idle keep-alive connections end their handler now: closing joins every handler.
        self.owner._drop_connections()
        super().server_close()

    def handle_error(self, request, client_address):
        import sys

        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError, OSError)):
            return  # the client went away, or stop() closed the connection
        self.owner.handler_errors.append(exc)
        super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AuthProxy/1"
    timeout = 30

    def log_message(self, format, *args):  # nothing to stderr: headers hold tokens
        pass

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _answer(self, status, body, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        owner = self.server.owner
        body = self._read_body()
        authorization = self.headers.get("Authorization") or ""
        token = authorization[7:].strip() if authorization[:7].lower() == "bearer " else None
        if token is None or not owner.is_valid_token(token):
            owner._record(ProxiedRequest(self.command, self.path, token, False, 401))
            message = "missing bearer token" if token is None else "invalid or expired bearer token"
            payload = json.dumps({"error_code": "UNAUTHENTICATED", "message": message}).encode()
            self._answer(
                401,
                payload,
                [("Content-Type", "application/json"), ("WWW-Authenticate", 'Bearer error="invalid_token"')],
            )
            return
        headers = {
            name: value
            for name, value in self.headers.items()
            if name.lower() not in HOP_BY_HOP and name.lower() not in ("authorization", "host", "content-length")
        }
        connection = http.client.HTTPConnection(owner.upstream_host, owner.upstream_port, timeout=owner.timeout)
        try:
            connection.request(self.command, self.path, body=body or None, headers=headers)
            response = connection.getresponse()
            payload = response.read()
            status = response.status
            reply_headers = [
                (name, value)
                for name, value in response.getheaders()
                if name.lower() not in HOP_BY_HOP and name.lower() != "content-length"
            ]
        finally:
            connection.close()
        owner._record(ProxiedRequest(self.command, self.path, token, True, status))
        self._answer(status, payload, reply_headers)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle


class AuthProxy:
    """Forwards to ``upstream`` (an http URL) what ``is_valid_token`` admits."""

    def __init__(self, upstream, is_valid_token, timeout=30.0):
        parts = urlsplit(upstream)
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError("upstream must be an http URL")
        self.upstream_host = parts.hostname
        self.upstream_port = parts.port or 80
        self.is_valid_token = is_valid_token
        self.timeout = timeout
        self.requests = []  # ProxiedRequest, in order of completion
        self.handler_errors = []
        self._lock = threading.Lock()
        self._connections = set()
        self._httpd = None
        self._stack = None

    def start(self):
        if self._httpd is not None:
            raise RuntimeError("the proxy is already running")
        stack = contextlib.ExitStack()
        self._httpd = stack.enter_context(serve(_Handler, server_class=_HTTPServer, name="auth-proxy", owner=self))
        self._stack = stack
        return self

    def stop(self):
        """Stop serving, close client connections, and join every thread."""
        stack = self._stack
        if stack is None:
            return
        self._httpd = self._stack = None
        stack.close()

    def _drop_connections(self):
        with self._lock:
            connections = list(self._connections)
        for sock in connections:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self._httpd.server_address[1]

    def admitted(self):
        with self._lock:
            return [r for r in self.requests if r.admitted]

    def rejected(self):
        with self._lock:
            return [r for r in self.requests if not r.admitted]

    def _record(self, request):
        with self._lock:
            self.requests.append(request)

    def _track(self, sock, open_):
        with self._lock:
            if open_:
                self._connections.add(sock)
            else:
                self._connections.discard(sock)
