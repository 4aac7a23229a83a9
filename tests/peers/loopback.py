"""Small HTTP servers on 127.0.0.1 for tests: the serving loop and one redirect listener.

``serve(Handler)`` runs a request handler class on a free loopback port in a thread
of its own; leaving the ``with`` block stops the loop, joins that thread, and closes
the socket (which joins every handler thread too)::

    with serve(Handler) as httpd:
        url = "http://127.0.0.1:%d" % httpd.server_port

``CallbackListener`` takes the one redirect a browser login ends with.
"""

import contextlib
import queue
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, Iterator, Optional, Type
from urllib.parse import parse_qs, urlsplit


class LoopbackServer(ThreadingHTTPServer):
    """A thread per request, every one of them joined when the server closes."""

    daemon_threads = False
    block_on_close = True


@contextlib.contextmanager
def serve(
    handler: Type[BaseHTTPRequestHandler],
    *,
    host: str = "127.0.0.1",
    server_class: Type[ThreadingHTTPServer] = LoopbackServer,
    ssl_context: Optional[ssl.SSLContext] = None,
    name: Optional[str] = None,
    **attributes: Any,
) -> Iterator[ThreadingHTTPServer]:
    """Serve ``handler`` on a port of ``host`` that the system picks, in a thread.

    ``attributes`` are set on the server before it serves (what its handlers
    reach through ``self.server``); ``ssl_context`` makes it HTTPS. On exit:
    ``shutdown()``, the serving thread joined, ``server_close()``, on every path.
    """
    httpd = server_class((host, 0), handler)
    try:
        if ssl_context is not None:
            httpd.socket = ssl_context.wrap_socket(httpd.socket, server_side=True)
        for key, value in attributes.items():
            setattr(httpd, key, value)
        thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, name=name)
        thread.start()
        try:
            yield httpd
        finally:
            httpd.shutdown()
            thread.join()
    finally:
        httpd.server_close()


class _CallbackHandler(BaseHTTPRequestHandler):
    timeout = 10  # a connection the browser opens and never uses does not hold the close up

    def do_GET(self) -> None:
        parts = urlsplit(self.path)
        if parts.path != "/callback":
            self.send_error(404)
            return
        self.server.received.put(  # type: ignore[attr-defined]
            {k: v[0] for k, v in parse_qs(parts.query).items()})
        body = b"<!doctype html><title>Signed in</title><p>You may close this window.</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Referrer-Policy", "no-referrer")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        pass  # request lines carry the code


class CallbackListener:
    """A loopback listener that takes a redirect on ``/callback``; other paths get 404.

    ``wait()`` returns the query parameters of the first callback. Use it as a
    context manager, or ``close()`` it.
    """

    def __init__(self, host: str = "127.0.0.1") -> None:
        self.host = host
        self._stack = contextlib.ExitStack()
        self._received: "queue.Queue[Dict[str, str]]" = queue.Queue()
        self._httpd = self._stack.enter_context(
            serve(_CallbackHandler, host=host, name="test-callback", received=self._received)
        )
        self.redirect_uri = "http://%s:%d/callback" % (host, self._httpd.server_port)

    def wait(self, timeout: float = 10.0) -> Dict[str, str]:
        return self._received.get(timeout=timeout)

    def close(self) -> None:
        self._stack.close()

    def __enter__(self) -> "CallbackListener":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()
