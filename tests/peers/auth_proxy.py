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

import time

from peers.reverse_proxy import HOP_BY_HOP, ProxyHandler, ReverseProxy

__all__ = ["AuthProxy", "HOP_BY_HOP", "ProxiedRequest"]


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


class _Handler(ProxyHandler):
    server_version = "AuthProxy/1"

    def proxy(self):
        owner = self.server.owner
        body = self.read_body()
        token = self.bearer_token()
        if token is None or not owner.is_valid_token(token):
            owner._record(ProxiedRequest(self.command, self.path, token, False, 401))
            message = "missing bearer token" if token is None else "invalid or expired bearer token"
            self.answer_json(
                401,
                {"error_code": "UNAUTHENTICATED", "message": message},
                [("WWW-Authenticate", 'Bearer error="invalid_token"')],
            )
            return
        status, reply_headers, payload = self.forward(body)
        owner._record(ProxiedRequest(self.command, self.path, token, True, status))
        self.answer(status, payload, reply_headers)


class AuthProxy(ReverseProxy):
    """Forwards to ``upstream`` (an http URL) what ``is_valid_token`` admits."""

    handler = _Handler
    thread_name = "auth-proxy"

    def __init__(self, upstream, is_valid_token, timeout=30.0):
        super().__init__(upstream, timeout)
        self.is_valid_token = is_valid_token

    def admitted(self):
        with self._lock:
            return [r for r in self.requests if r.admitted]

    def rejected(self):
        with self._lock:
            return [r for r in self.requests if not r.admitted]
