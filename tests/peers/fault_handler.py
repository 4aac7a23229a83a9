"""What FaultProxy does with each request (:class:`FaultHandler`): read it, forward
it to the upstream server, and answer, break or bend the answer as the rule it
takes says (see :mod:`peers.fault_proxy` for the rules and the faults).

Odd but legal answers (``FaultProxy.answer_as``), written here byte by byte:

``chunked``    the body in chunks (``Transfer-Encoding: chunked``), no Content-Length
``close``      ``Connection: close`` with the answer, and the connection closed after it
``interim``    a 1xx interim answer (103 Early Hints by default) before the real one
``http/1.0``   an ``HTTP/1.0`` status line, no Content-Length, the body ended by
               closing the connection

A request under ``MOVED`` is one that ``FaultProxy.redirect`` sent there: it is
forwarded without the prefix and takes no rule.
"""

import http.client
import json
import socket
import time
from http.server import BaseHTTPRequestHandler

from peers.auth_proxy import HOP_BY_HOP

# Not forwarded either: the proxy sets Host and Content-Length itself, and answers
# "Expect: 100-continue" on its own before reading the body.
_NOT_FORWARDED = HOP_BY_HOP | {"host", "content-length", "expect"}

# MLflow's error codes for the statuses tests use most.
_ERROR_CODES = {
    400: "INVALID_PARAMETER_VALUE",
    401: "UNAUTHENTICATED",
    403: "PERMISSION_DENIED",
    404: "ENDPOINT_NOT_FOUND",
    409: "RESOURCE_ALREADY_EXISTS",
    429: "REQUEST_LIMIT_EXCEEDED",
    500: "INTERNAL_ERROR",
    502: "TEMPORARILY_UNAVAILABLE",
    503: "TEMPORARILY_UNAVAILABLE",
    504: "DEADLINE_EXCEEDED",
}

FAULTS = ("fail", "fail_after_forward", "cut", "delay", "hang", "redirect", "answer_as")
ODD_ANSWERS = ("chunked", "close", "interim", "http/1.0")

# Where redirected requests are sent again: the same path under this prefix.
MOVED = "/moved"


def error_body(status, message=None):
    """An MLflow-style JSON error for ``status``."""
    code = _ERROR_CODES.get(status, "BAD_REQUEST" if status < 500 else "INTERNAL_ERROR")
    if message is None:
        message = "%d %s (injected by FaultProxy)" % (status, http.client.responses.get(status, ""))
    return json.dumps({"error_code": code, "message": message}).encode()


class ProxiedRequest:
    """One request as the proxy saw it."""

    def __init__(self, connection, method, path, headers, body):
        self.time = time.time()  # when its body had been read
        self.connection = connection  # serial number of the client connection, from 1
        self.method = method
        self.path = path  # as the client sent it (under MOVED after a redirect)
        self.headers = headers  # the request's headers (an http.client.HTTPMessage)
        self.body = body  # as forwarded: a chunked body is joined
        self.fault = None  # the name of the fault applied, None when passed through
        self.upstream_status = None  # what the server answered, None when not forwarded
        self.status = None  # the status sent to the client, None when none was

    def __repr__(self):
        return "<ProxiedRequest %s %s fault=%s status=%s>" % (self.method, self.path, self.fault, self.status)


class FaultHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FaultProxy/1"
    timeout = 60  # an idle keep-alive connection ends after this

    def __init__(self, sock, address, owner, entry):
        self.connection_entry = entry  # self.server is the FaultProxy
        super().__init__(sock, address, owner)

    def log_message(self, format, *args):
        pass

    def handle_one_request(self):
        # Waiting for the next request: a connection idle longer than the proxy's
        # idle_close (when set) is closed by the proxy, as servers close idle ones.
        idle = self.server.idle_close
        self.connection.settimeout(idle if idle is not None else self.timeout)
        super().handle_one_request()

    def parse_request(self):
        parsed = super().parse_request()
        self.connection.settimeout(self.timeout)  # the request has come: no idle limit
        return parsed

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    raise ConnectionError("the client closed the connection inside a chunked body")
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise ConnectionError("a malformed chunk size: %r" % line) from None
                if size == 0:
                    while True:  # trailers, up to the blank line
                        line = self.rfile.readline(65537)
                        if line in (b"\r\n", b"\n"):
                            return b"".join(chunks)
                        if not line:
                            raise ConnectionError("the client closed the connection inside the trailers")
                chunk = self.rfile.read(size)
                if len(chunk) < size:
                    raise ConnectionError("the client closed the connection inside a chunk")
                chunks.append(chunk)
                self.rfile.readline()  # the CRLF after the chunk
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise ConnectionError("a malformed Content-Length") from None
        body = self.rfile.read(length) if length else b""
        if len(body) < length:
            raise ConnectionError("the client closed the connection inside the body")
        return body

    def _send_head(self, status, headers, length):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def _settle(self, record):
        """Record the request once its outcome is known, before the client can see
        it: a client that has its answer finds the request recorded."""
        if not getattr(record, "_settled", False):
            record._settled = True
            self.server._record(record)

    def _answer(self, record, status, body, headers):
        record.status = status
        self._settle(record)
        self._send_head(status, headers, len(body))
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def _error(self, record, status, message=None, retry_after=None, body=None, headers=None):
        if body is None:
            body = error_body(status, message)
        elif isinstance(body, dict):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        reply = {"Content-Type": "application/json"}
        if retry_after is not None:
            reply["Retry-After"] = str(retry_after)
        reply.update(headers or {})
        self._answer(record, status, body, list(reply.items()))

    def _drop(self):
        """End the connection without (further) answer."""
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            socket.socket.shutdown(self.connection, socket.SHUT_RDWR)  # a TLS socket: no close_notify
        except OSError:
            pass

    def _forward(self, record, target):
        """The upstream's answer: (status, headers, body); None when it could not
        be had, after answering 502 (or nothing, when the proxy is closing)."""
        owner, entry = self.server, self.connection_entry
        connection_names = {
            token.strip().lower() for token in (self.headers.get("Connection") or "").split(",") if token.strip()
        }
        headers = {
            name: value
            for name, value in self.headers.items()
            if name.lower() not in _NOT_FORWARDED and name.lower() not in connection_names
        }
        upstream = http.client.HTTPConnection(owner.upstream_host, owner.upstream_port, timeout=owner.timeout)
        try:
            try:
                upstream.connect()
                if not owner._attach_upstream(entry, upstream.sock):
                    return None  # closing: refuse() or stop()
                upstream.request(self.command, target, body=record.body, headers=headers)
                response = upstream.getresponse()
                body = response.read()
            except (OSError, http.client.HTTPException) as exc:
                if entry.closed:
                    return None
                self._error(record, 502, "the proxy could not reach the server: %s" % exc)
                return None
            finally:
                owner._attach_upstream(entry, None)
        finally:
            upstream.close()
        record.upstream_status = response.status
        connection_names = {
            token.strip().lower() for token in (response.getheader("Connection") or "").split(",") if token.strip()
        }
        reply_headers = [
            (name, value)
            for name, value in response.getheaders()
            if name.lower() not in HOP_BY_HOP
            and name.lower() != "content-length"
            and name.lower() not in connection_names
        ]
        return response.status, reply_headers, body

    def _handle(self):
        owner = self.server
        record = ProxiedRequest(self.connection_entry.number, self.command, self.path, self.headers, self._read_body())
        target = self.path
        if target.startswith(MOVED + "/"):
            target, rule = target[len(MOVED):], None  # sent here by a redirect
        else:
            rule = owner._take_rule(self.path)
        fault = record.fault = rule.fault if rule is not None else None
        options = rule.options if rule is not None else {}
        try:
            if fault == "fail":
                self._error(record, **options)
                return
            if fault == "redirect":
                self._answer(record, options["status"], b"", [("Location", MOVED + self.path)])
                return
            if fault == "hang":
                self._settle(record)
                owner._hold(self.connection_entry, "hang", owner.hang_limit)
                self._drop()
                return
            if fault == "delay":
                if owner._hold(self.connection_entry, "delay", options["seconds"]).closed:
                    self._drop()
                    return
            forwarded = self._forward(record, target)
            if forwarded is None:
                self._drop()
                return
            status, headers, body = forwarded
            if fault == "fail_after_forward":
                self._error(record, **options)
            elif fault == "cut":
                self._cut(record, status, headers, body, options["keep"])
            elif fault == "answer_as":
                self._answer_as(record, status, headers, body, **options)
            else:
                self._answer(record, status, body, headers)
        finally:
            self._settle(record)

    def _cut(self, record, status, headers, body, keep):
        if not body:
            self._drop()  # nothing to cut short: close before the status line
            return
        keep = len(body) // 2 if keep is None else max(0, min(keep, len(body) - 1))
        record.status = status
        self._settle(record)
        self._send_head(status, headers, len(body))
        self.wfile.write(body[:keep])
        self._drop()

    def _answer_as(self, record, status, headers, body, style, interim):
        """The answer written as ``style`` says (see the module's text)."""
        record.status = status
        self._settle(record)
        if style == "interim":
            self.wfile.write(b"HTTP/1.1 %d %s\r\n" % (interim, http.client.responses.get(interim, "").encode()))
            if interim == 103:
                self.wfile.write(b"Link: </static/app.css>; rel=preload; as=style\r\n")
            self.wfile.write(b"\r\n")
            self.wfile.flush()  # on its own, ahead of the answer
        version = "HTTP/1.0" if style == "http/1.0" else "HTTP/1.1"
        lines = ["%s %d %s" % (version, status, http.client.responses.get(status, ""))]
        lines += ["%s: %s" % (name, value) for name, value in headers]  # the server's Date and Server too
        if style == "chunked":
            lines.append("Transfer-Encoding: chunked")
            third = max(1, len(body) // 3)
            pieces = [body[i:i + third] for i in range(0, len(body), third)]
            payload = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces) + b"0\r\n\r\n"
        elif style == "http/1.0":
            payload = body  # its end is the connection's end
        else:
            lines.append("Content-Length: %d" % len(body))
            payload = body
        if style == "close":
            lines.append("Connection: close")
        self.close_connection = style in ("close", "http/1.0")
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + payload)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle

