"""A forward proxy on loopback, as ``HTTP_PROXY`` and ``HTTPS_PROXY`` name one.

``ForwardProxy`` serves on a free port of 127.0.0.1 both kinds of proxy request:

* absolute-URI requests (``POST http://host:port/path HTTP/1.1``), for http://
  addresses: each passed on to ``host:port`` and its answer sent back, with the
  client's connection kept open;
* ``CONNECT host:port``, for https:// addresses: a tunnel of bytes to ``host:port``
  (TLS stays between the client and the server) until either side closes it.

Each request and each tunnel is recorded (:class:`Passed`: its kind, ``host:port``
and, for a request, method and path), so that a test sees what went through it::

    with ForwardProxy() as proxy:
        monkeypatch.setenv("HTTPS_PROXY", proxy.url)
        ...
        assert proxy.targets("connect") == {"127.0.0.1:%d" % front.port}

A small Python peer rather than Debian's tinyproxy: it records what passed as it
happens (no log file to parse), needs no user to drop to when run by root, and
``stop()`` closes every client connection and tunnel and joins every thread.
"""

import http.client
import selectors
import socket
import threading
import time
from typing import Optional
from urllib.parse import urlsplit

from peers.reverse_proxy import HOP_BY_HOP, ProxyHandler, ReverseProxy

# Seconds a tunnel waits for bytes before it looks whether the proxy is stopping.
_TUNNEL_POLL = 0.2


class Passed:
    """One proxy request or tunnel."""

    def __init__(self, kind: str, target: str, method: str, path: Optional[str], status: Optional[int]):
        self.time = time.time()
        self.kind = kind  # "request" (absolute URI) or "connect" (a tunnel)
        self.target = target  # "host:port"
        self.method = method
        self.path = path  # the request's path; None for a tunnel
        self.status = status  # what the client was answered (200 for an opened tunnel)

    def __repr__(self):
        return "<Passed %s %s %s %s %s>" % (self.kind, self.method, self.target, self.path, self.status)


class _Handler(ProxyHandler):
    server_version = "ForwardProxy/1"

    def proxy(self) -> None:
        owner = self.server.owner
        parts = urlsplit(self.path)
        if parts.scheme != "http" or not parts.hostname:
            self.answer(400, b"a forward proxy takes absolute http:// URIs", [("Content-Type", "text/plain")])
            return
        body = self.read_body()
        target = "%s:%d" % (parts.hostname, parts.port or 80)
        path = parts.path + ("?" + parts.query if parts.query else "")
        headers = {
            name: value
            for name, value in self.headers.items()
            if name.lower() not in HOP_BY_HOP and name.lower() != "content-length"
        }
        connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=owner.timeout)
        try:
            connection.request(self.command, path or "/", body=body or None, headers=headers)
            response = connection.getresponse()
            payload = response.read()
            status = response.status
            reply = [(name, value) for name, value in response.getheaders()
                     if name.lower() not in HOP_BY_HOP and name.lower() != "content-length"]
        except (OSError, http.client.HTTPException) as exc:
            status, reply, payload = 502, [("Content-Type", "text/plain")], str(exc).encode()
        finally:
            connection.close()
        owner._record(Passed("request", target, self.command, path, status))
        self.answer(status, payload, reply)

    def do_CONNECT(self) -> None:
        owner = self.server.owner
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=owner.timeout)
        except (OSError, ValueError) as exc:
            owner._record(Passed("connect", self.path, "CONNECT", None, 502))
            self.answer(502, str(exc).encode(), [("Content-Type", "text/plain")])
            return
        try:
            owner._record(Passed("connect", self.path, "CONNECT", None, 200))
            self.send_response(200, "Connection established")
            self.end_headers()
            self.wfile.flush()
            self._tunnel(upstream)
        finally:
            upstream.close()
        self.close_connection = True

    def _tunnel(self, upstream: socket.socket) -> None:
        # The client waits for the 200 before it sends a byte: nothing is buffered.
        client = self.connection
        with selectors.DefaultSelector() as selector:
            selector.register(client, selectors.EVENT_READ, upstream)
            selector.register(upstream, selectors.EVENT_READ, client)
            while not self.server.owner._stopping.is_set():
                for key, _ in selector.select(_TUNNEL_POLL):
                    try:
                        data = key.fileobj.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    key.data.sendall(data)



class ForwardProxy(ReverseProxy):
    """An HTTP forward proxy and CONNECT proxy on 127.0.0.1; ``requests`` holds
    what went through (:class:`Passed`), in order."""

    handler = _Handler
    thread_name = "forward-proxy"

    def __init__(self, timeout: float = 30.0) -> None:
        super().__init__(None, timeout)
        self._stopping = threading.Event()

    def start(self) -> "ForwardProxy":
        self._stopping.clear()
        return super().start()

    def stop(self) -> None:
        """Stop serving, end every tunnel and close every client connection; join
        every thread."""
        self._stopping.set()
        super().stop()

    def targets(self, kind: Optional[str] = None) -> set:
        """The ``host:port`` of every request or tunnel (of ``kind``) so far."""
        with self._lock:
            return {p.target for p in self.requests if kind is None or p.kind == kind}
