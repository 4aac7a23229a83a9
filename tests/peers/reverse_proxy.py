"""What the loopback reverse proxies of the tests share (``AuthProxy``, ``SSOProxy``).

``ReverseProxy`` serves a ``ProxyHandler`` subclass on a free port of 127.0.0.1
with HTTP/1.1 keep-alive, like the tracking server, keeps the requests its
handlers record, and ``stop()`` closes open client connections, so no handler
thread outlives it. A handler reads the body with ``read_body()``, passes the
request on with ``forward(body)`` (without the ``Authorization`` header: the
upstream never sees a token) and answers with ``answer()``.
"""

import contextlib
import http.client
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler
from typing import Any, Iterable, List, Optional, Tuple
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

Headers = List[Tuple[str, str]]


class ProxyServer(LoopbackServer):
    owner: Any = None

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
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError, OSError)):
            return  # the client went away, or stop() closed the connection
        self.owner.handler_errors.append(exc)
        super().handle_error(request, client_address)


class ProxyHandler(BaseHTTPRequestHandler):
    """Subclasses implement ``proxy()``, called for every method."""

    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, format, *args):  # nothing to stderr: headers hold tokens
        pass

    def bearer_token(self) -> Optional[str]:
        authorization = self.headers.get("Authorization") or ""
        return authorization[7:].strip() if authorization[:7].lower() == "bearer " else None

    def read_body(self) -> bytes:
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

    def answer(self, status: int, body: bytes, headers: Iterable[Tuple[str, str]]) -> None:
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def answer_json(self, status: int, document: Any, headers: Iterable[Tuple[str, str]] = ()) -> None:
        self.answer(status, json.dumps(document).encode(), [("Content-Type", "application/json")] + list(headers))

    def forward(self, body: bytes) -> Tuple[int, Headers, bytes]:
        """The upstream's answer to this request: status, headers to pass on, body."""
        owner = self.server.owner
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
            reply_headers = [
                (name, value)
                for name, value in response.getheaders()
                if name.lower() not in HOP_BY_HOP and name.lower() != "content-length"
            ]
            return response.status, reply_headers, payload
        finally:
            connection.close()

    def proxy(self) -> None:
        raise NotImplementedError

    def _dispatch(self) -> None:
        self.proxy()

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _dispatch


class ReverseProxy:
    """Serves ``handler`` in front of ``upstream`` (an http URL)."""

    handler = ProxyHandler
    thread_name = "proxy"

    def __init__(self, upstream: Optional[str], timeout: float = 30.0) -> None:
        # upstream None: a proxy whose handler finds each request's server itself
        parts = urlsplit(upstream or "http://-")
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError("upstream must be an http URL")
        self.upstream_host = parts.hostname if upstream else None
        self.upstream_port = parts.port or 80
        self.timeout = timeout
        self.requests: List[Any] = []  # what the handler records, in order of completion
        self.handler_errors: List[BaseException] = []
        self._lock = threading.Lock()
        self._connections: set = set()
        self._httpd = None
        self._stack: Optional[contextlib.ExitStack] = None

    def start(self):
        if self._httpd is not None:
            raise RuntimeError("the proxy is already running")
        stack = contextlib.ExitStack()
        self._httpd = stack.enter_context(
            serve(self.handler, server_class=ProxyServer, name=self.thread_name, owner=self))
        self._stack = stack
        return self

    def stop(self) -> None:
        """Stop serving, close client connections, and join every thread."""
        stack = self._stack
        if stack is None:
            return
        self._httpd = self._stack = None
        stack.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d" % self._httpd.server_address[1]

    def _drop_connections(self) -> None:
        with self._lock:
            connections = list(self._connections)
        for sock in connections:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _record(self, request: Any) -> None:
        with self._lock:
            self.requests.append(request)

    def _track(self, sock: socket.socket, open_: bool) -> None:
        with self._lock:
            if open_:
                self._connections.add(sock)
            else:
                self._connections.discard(sock)
