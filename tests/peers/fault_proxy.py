"""A loopback reverse proxy that injects network faults in front of a tracking server.

``FaultProxy`` serves HTTP/1.1 (keep-alive) on 127.0.0.1 and forwards requests to
an upstream server, normally a real MLflow tracking server. The test that owns it
changes its behaviour while a client, in this process or in a child process,
talks through it::

    with MLflowServer() as server, FaultProxy(server.uri) as proxy:
        ... point the client at proxy.url ...
        proxy.fail(503, times=2, path="runs/log-batch")  # two 503s, then ...
        proxy.cut(path="runs/log-batch")                 # ... one cut answer
        ...
        proxy.wait_for(3, path="runs/log-batch")
        proxy.refuse()                                   # ECONNREFUSED from now on
        proxy.accept()                                   # the same port serves again

Faults are rules, consulted in the order they were added; a request takes the
first rule whose ``path`` (a substring of the request path) matches, and a rule
whose ``times`` is used up is dropped. ``times=None`` keeps a rule until
``clear()``. The faults:

``fail``                answer ``status`` without forwarding
``fail_after_forward``  forward (the server does the work), answer ``status`` instead
``cut``                 forward, send the real status line and headers (with the real
                        Content-Length) and only part of the body, then close
``delay``               wait, then forward
``hang``                read the request and never answer; ``clear()`` closes the
                        connection

Every request the proxy read is recorded (:class:`ProxiedRequest`) once its outcome
is settled: answered, cut, or closed, and for ``hang`` as soon as it is held.
Every wait of the proxy has a time limit, and ``stop()`` closes the listening
socket and every connection and joins every thread it started.
"""

import copy
import errno
import http.client
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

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

FAULTS = ("fail", "fail_after_forward", "cut", "delay", "hang")


def error_body(status, message=None):
    """An MLflow-style JSON error for ``status``."""
    code = _ERROR_CODES.get(status, "BAD_REQUEST" if status < 500 else "INTERNAL_ERROR")
    if message is None:
        message = "%d %s (injected by FaultProxy)" % (status, http.client.responses.get(status, ""))
    return json.dumps({"error_code": code, "message": message}).encode()


class ProxiedRequest:
    """One request as the proxy saw it."""

    def __init__(self, connection, method, path, body):
        self.time = time.time()  # when its body had been read
        self.connection = connection  # serial number of the client connection, from 1
        self.method = method
        self.path = path
        self.body = body  # as forwarded: a chunked body is joined
        self.fault = None  # the name of the fault applied, None when passed through
        self.upstream_status = None  # what the server answered, None when not forwarded
        self.status = None  # the status sent to the client, None when none was

    def __repr__(self):
        return "<ProxiedRequest %s %s fault=%s status=%s>" % (self.method, self.path, self.fault, self.status)


class _Rule:
    def __init__(self, fault, times, path, **options):
        if times is not None and times < 1:
            raise ValueError("times must be None or at least 1")
        self.fault = fault
        self.times = times
        self.path = path
        self.options = options

    def matches(self, path):
        return self.path is None or self.path in path


class _Hold:
    """A handler waiting in a delay or a hang, until its time is up or released."""

    def __init__(self, fault):
        self.fault = fault
        self.event = threading.Event()
        self.closed = False  # released by refuse() or stop(): give up the request


class _Connection:
    """One client connection: its socket, the upstream socket while forwarding."""

    def __init__(self, sock, number):
        self.sock = sock
        self.number = number
        self.upstream = None
        self.closed = False
        self.thread = None


class _Listener:
    def __init__(self, sock, thread):
        self.sock = sock
        self.thread = thread
        self.stopping = threading.Event()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FaultProxy/1"
    timeout = 60  # an idle keep-alive connection ends after this

    def __init__(self, sock, address, owner, entry):
        self.connection_entry = entry  # self.server is the FaultProxy
        super().__init__(sock, address, owner)

    def log_message(self, format, *args):
        pass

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
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _forward(self, record):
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
                upstream.request(self.command, self.path, body=record.body, headers=headers)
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
        record = ProxiedRequest(self.connection_entry.number, self.command, self.path, self._read_body())
        rule = owner._take_rule(self.path)
        fault = record.fault = rule.fault if rule is not None else None
        options = rule.options if rule is not None else {}
        try:
            if fault == "fail":
                self._error(record, **options)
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
            forwarded = self._forward(record)
            if forwarded is None:
                self._drop()
                return
            status, headers, body = forwarded
            if fault == "fail_after_forward":
                self._error(record, **options)
            elif fault == "cut":
                self._cut(record, status, headers, body, options["keep"])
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

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle


class FaultProxy:
    """Forwards to ``upstream`` (an http URL), with the faults the test asks for.

    ``timeout`` bounds each exchange with the upstream, ``hang_limit`` how long a
    hung request is held at most, and ``stop_timeout`` how long ``refuse()`` and
    ``stop()`` wait for the proxy's threads.
    """

    def __init__(self, upstream, timeout=30.0, hang_limit=300.0, stop_timeout=10.0):
        parts = urlsplit(upstream)
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError("upstream must be an http URL")
        self.upstream_host = parts.hostname
        self.upstream_port = parts.port or 80
        self.timeout = timeout
        self.hang_limit = hang_limit
        self.stop_timeout = stop_timeout
        self.host = "127.0.0.1"
        self.port = None
        self.handler_errors = []  # unexpected exceptions of handler threads
        self.connections_accepted = 0
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._requests = []
        self._version = 0  # changes with every record
        self._rules = []
        self._holds = set()
        self._connections = set()
        self._listener = None
        self._running = False

    # -- where it is ---------------------------------------------------------

    @property
    def url(self):
        if self.port is None:
            raise RuntimeError("the proxy has not been started")
        return "http://%s:%d" % (self.host, self.port)

    @property
    def listening(self):
        return self._listener is not None

    # -- lifecycle -----------------------------------------------------------

    def start(self):
        if self._running:
            raise RuntimeError("the proxy is already running")
        self._running = True
        try:
            self._listen(0)
        except BaseException:
            self._running = False
            raise
        return self

    def stop(self):
        """Close the listening socket and every connection; join every thread."""
        if not self._running:
            return
        self._running = False
        with self._lock:
            self._rules = []
        self._close_all()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    # -- the listening socket ------------------------------------------------

    def refuse(self):
        """Stop listening: connecting fails with ECONNREFUSED and open connections
        are closed. Rules stay until ``accept()`` or ``clear()``."""
        self._require_running()
        self._close_all()

    def accept(self, timeout=5.0):
        """Listen again on the same port, forwarding everything (rules are cleared).
        Retries binding for up to ``timeout`` seconds."""
        self._require_running()
        self.clear()
        if self._listener is not None:
            return
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._listen(self.port)
                return
            except OSError as exc:
                if exc.errno != errno.EADDRINUSE or time.monotonic() >= deadline:
                    raise
            time.sleep(0.05)

    def _require_running(self):
        if not self._running:
            raise RuntimeError("the proxy is not running")

    def _listen(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((self.host, port))
            sock.listen(64)
            sock.settimeout(0.05)  # how often the accept loop looks whether to stop
            self.port = sock.getsockname()[1]
            listener = _Listener(sock, None)
            listener.thread = threading.Thread(
                target=self._accept_loop, args=(listener,), name="fault-proxy-accept-%d" % self.port, daemon=True
            )
            listener.thread.start()
        except BaseException:
            sock.close()
            raise
        self._listener = listener

    def _accept_loop(self, listener):
        while not listener.stopping.is_set():
            try:
                sock, address = listener.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                if listener.stopping.is_set():
                    return
                time.sleep(0.05)  # out of descriptors, say: try again
                continue
            sock.settimeout(None)
            self.connections_accepted += 1
            entry = _Connection(sock, self.connections_accepted)
            entry.thread = threading.Thread(
                target=self._serve, args=(entry, address), name="fault-proxy-connection", daemon=True
            )
            with self._lock:
                self._connections.add(entry)
            entry.thread.start()

    def _serve(self, entry, address):
        try:
            _Handler(entry.sock, address, self, entry)
        except (OSError, http.client.HTTPException):
            pass  # the client went away, sent a broken body, or the proxy closed the connection
        except Exception as exc:  # a fault of the proxy itself: kept for the test to see
            with self._lock:
                self.handler_errors.append(exc)
        finally:
            try:
                entry.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            entry.sock.close()
            with self._changed:
                self._connections.discard(entry)
                self._changed.notify_all()

    def _close_all(self):
        """Close the listening socket, release every hold, close every connection
        (and its upstream socket), and join their threads."""
        deadline = time.monotonic() + self.stop_timeout
        listener, self._listener = self._listener, None
        if listener is not None:
            listener.stopping.set()
            listener.thread.join(self.stop_timeout)
            listener.sock.close()
        with self._lock:
            for hold in self._holds:
                hold.closed = True
                hold.event.set()
            connections = list(self._connections)
            for entry in connections:
                entry.closed = True
                for sock in (entry.sock, entry.upstream):
                    if sock is not None:
                        try:
                            sock.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
        for entry in connections:
            entry.thread.join(max(0.0, deadline - time.monotonic()))
        left = [entry.thread for entry in connections if entry.thread.is_alive()]
        if listener is not None and listener.thread.is_alive():
            left.append(listener.thread)
        if left:
            raise RuntimeError("proxy threads still running after %.0f s: %r" % (self.stop_timeout, left))

    def _attach_upstream(self, entry, sock):
        with self._lock:
            if sock is not None and entry.closed:
                return False
            entry.upstream = sock
            return True

    # -- faults --------------------------------------------------------------

    def fail(self, status=503, times=None, path=None, retry_after=None, body=None, headers=None):
        """Answer ``status`` without forwarding. ``body`` (bytes, str or a dict sent
        as JSON) defaults to an MLflow-style JSON error; ``retry_after`` (seconds or
        an HTTP date) becomes a Retry-After header; ``headers`` are added."""
        self._add(_Rule("fail", times, path, status=status, retry_after=retry_after, body=body, headers=headers))

    def fail_after_forward(self, status=500, times=1, path=None, retry_after=None, body=None, headers=None):
        """Forward (the server stores what it is sent), then answer ``status`` as
        ``fail`` does instead of the server's answer."""
        self._add(
            _Rule("fail_after_forward", times, path, status=status, retry_after=retry_after, body=body, headers=headers)
        )

    def cut(self, times=1, path=None, keep=None):
        """Forward, then send the server's status line and headers, with the real
        Content-Length, and only ``keep`` bytes of its body (half by default, always
        fewer than all), and close the connection. An empty answer is cut before
        its status line: the connection closes with no answer at all."""
        self._add(_Rule("cut", times, path, keep=keep))

    def delay(self, seconds, times=None, path=None):
        """Wait ``seconds`` before forwarding. ``clear()`` ends the wait early."""
        self._add(_Rule("delay", times, path, seconds=seconds))

    def hang(self, path=None, times=None):
        """Read the request and answer nothing. ``clear()``, ``refuse()`` and
        ``stop()`` close hung connections, and so does ``hang_limit``."""
        self._add(_Rule("hang", times, path))

    def clear(self):
        """Drop every rule and close hung connections: plain forwarding again."""
        with self._lock:
            self._rules = []
            for hold in self._holds:
                hold.event.set()

    def _add(self, rule):
        with self._lock:
            self._rules.append(rule)

    def _take_rule(self, path):
        with self._lock:
            for rule in self._rules:
                if rule.matches(path):
                    if rule.times is not None:
                        rule.times -= 1
                        if rule.times == 0:
                            self._rules.remove(rule)
                    return rule
        return None

    def _hold(self, entry, fault, seconds):
        hold = _Hold(fault)
        with self._lock:
            if entry.closed:
                hold.closed = True
                return hold
            self._holds.add(hold)
        try:
            hold.event.wait(seconds)
        finally:
            with self._lock:
                self._holds.discard(hold)
        return hold

    # -- what passed ---------------------------------------------------------

    def _record(self, record):
        with self._changed:
            self._requests.append(record)
            self._version += 1
            self._changed.notify_all()

    @property
    def requests(self):
        """A snapshot of the requests recorded so far, in the order they settled."""
        with self._lock:
            return [copy.copy(record) for record in self._requests]

    @staticmethod
    def _select(records, path=None, fault=None):
        return [
            record
            for record in records
            if (path is None or path in record.path)
            and (fault is None or (record.fault is None if fault is False else record.fault == fault))
        ]

    def count(self, path=None, fault=None):
        """How many recorded requests have ``path`` in their path and had ``fault``
        (a fault's name; None: any, False: passed through)."""
        return len(self._select(self.requests, path, fault))

    def wait_for(self, predicate_or_count, timeout=10.0, path=None, fault=None):
        """Wait until ``count(path, fault)`` reaches a number, or until a predicate
        of the requests snapshot holds. Returns the snapshot; TimeoutError after
        ``timeout`` seconds."""
        if callable(predicate_or_count):
            predicate = predicate_or_count
        else:
            def predicate(records):
                return len(self._select(records, path, fault)) >= predicate_or_count

        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                seen = self._version
                records = [copy.copy(record) for record in self._requests]
            if predicate(records):  # outside the lock: it may call count()
                return records
            with self._changed:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(
                        "waited %.1f s for %r (path=%r, fault=%r); requests: %r"
                        % (timeout, predicate_or_count, path, fault, records)
                    )
                if self._version == seen:
                    self._changed.wait(remaining)
