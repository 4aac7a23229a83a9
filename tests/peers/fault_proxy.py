"""A loopback reverse proxy that injects network faults in front of a tracking server.

``FaultProxy`` serves HTTP/1.1 (keep-alive) on 127.0.0.1 and forwards requests to
an upstream server, normally a real MLflow tracking server; with ``certificate``
(the paths of a PEM certificate and its key) it serves HTTPS through Python's
``ssl``, so that every fault happens on the client's own TLS connection. The test
that owns it changes its behaviour while a client, in this process or in a child
process, talks through it::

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
``redirect``            answer ``307`` (or ``status``) to the same path under ``/moved``,
                        which the proxy forwards as the path without it: every request
                        is redirected once
``answer_as``           forward, then write the server's answer in an odd but legal
                        way: chunked, ``Connection: close``, after a 1xx interim answer,
                        or as HTTP/1.0 ended by closing (:mod:`peers.fault_handler`)

``idle_close = seconds`` makes the proxy close a connection that waits that long for
its next request, as servers close idle keep-alive connections.

Every request the proxy read is recorded (:class:`ProxiedRequest`) once its outcome
is settled: answered, cut, or closed, and for ``hang`` as soon as it is held.
Every wait of the proxy has a time limit, and ``stop()`` closes the listening
socket and every connection and joins every thread it started.
"""

import copy
import errno
import http.client
import socket
import ssl
import threading
import time
from urllib.parse import urlsplit

from peers.fault_handler import FAULTS, MOVED, ODD_ANSWERS, FaultHandler, ProxiedRequest, error_body

__all__ = ["FAULTS", "MOVED", "ODD_ANSWERS", "FaultProxy", "ProxiedRequest", "error_body"]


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


class FaultProxy:
    """Forwards to ``upstream`` (an http URL), with the faults the test asks for.

    ``timeout`` bounds each exchange with the upstream, ``hang_limit`` how long a
    hung request is held at most, and ``stop_timeout`` how long ``refuse()`` and
    ``stop()`` wait for the proxy's threads.
    """

    def __init__(self, upstream, timeout=30.0, hang_limit=300.0, stop_timeout=10.0, certificate=None):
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
        self.idle_close = None  # seconds a connection may wait for its next request
        self._tls = None
        if certificate is not None:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*certificate)
            self._tls.set_alpn_protocols(["http/1.1"])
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
        return "%s://%s:%d" % ("https" if self._tls is not None else "http", self.host, self.port)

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
            if self._tls is not None:
                self._handshake(entry)
            FaultHandler(entry.sock, address, self, entry)
        except (OSError, http.client.HTTPException):
            pass  # the client went away, sent a broken body, or the proxy closed the connection
        except Exception as exc:  # a fault of the proxy itself: kept for the test to see
            with self._lock:
                self.handler_errors.append(exc)
        finally:
            try:
                socket.socket.shutdown(entry.sock, socket.SHUT_RDWR)
            except OSError:
                pass
            entry.sock.close()
            with self._changed:
                self._connections.discard(entry)
                self._changed.notify_all()

    def _handshake(self, entry):
        """Wrap the connection in TLS (in its own thread: a client that never
        shakes hands holds up no one), where ``_close_all`` can reach it."""
        with self._lock:
            if entry.closed:
                raise ConnectionAbortedError("the proxy is closing")
            entry.sock = self._tls.wrap_socket(entry.sock, server_side=True, do_handshake_on_connect=False)
        entry.sock.settimeout(FaultHandler.timeout)
        entry.sock.do_handshake()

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
                            socket.socket.shutdown(sock, socket.SHUT_RDWR)  # TLS or not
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

    def redirect(self, status=307, times=None, path=None):
        """Answer ``status`` with a Location of the same path under ``/moved``, where
        the request is forwarded (without the prefix, and taking no rule)."""
        self._add(_Rule("redirect", times, path, status=status))

    def answer_as(self, style, times=None, path=None, interim=103):
        """Forward, then write the server's answer as ``style`` says: "chunked",
        "close", "interim" (a 1xx answer, ``interim``, first) or "http/1.0"."""
        if style not in ODD_ANSWERS:
            raise ValueError("style must be one of %s" % ", ".join(ODD_ANSWERS))
        if not 100 <= interim < 200 or interim == 101:
            raise ValueError("an interim answer's status is 1xx, not 101")
        self._add(_Rule("answer_as", times, path, style=style, interim=interim))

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

