"""A web server on 127.0.0.1 that is not an MLflow tracking server: what a user's
address may lead to by mistake (another service on the port, a web page)."""

import contextlib
from http.server import BaseHTTPRequestHandler

from peers.loopback import serve

PAGE = b"<!doctype html><html><head><title>Not Found</title></head><body><h1>Not Found</h1></body></html>"


@contextlib.contextmanager
def foreign_server(health=(404, PAGE), other=(404, PAGE)):
    """Serves ``(status, body)`` of ``health`` for ``GET /health`` and of ``other``
    for every other request, as HTML; yields its address, ``http://127.0.0.1:<port>``."""

    class Handler(BaseHTTPRequestHandler):
        def _answer(self):
            status, body = health if self.path.split("?")[0] == "/health" else other
            self.send_response(status)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        do_GET = do_POST = do_HEAD = _answer

        def log_message(self, format, *args):
            pass

    with serve(Handler) as httpd:
        yield "http://127.0.0.1:%d" % httpd.server_port
