"""The native connection of the sending path: the answers it reads, the
connections it keeps, and the failures it reports as delivery classifies them."""

import gc
import gzip
import json
import os
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest
from mlflow.tracking import MlflowClient

from peers.loopback import serve
from zolt_experiment_tracking.tracking import server as delivery_server
from zolt_experiment_tracking.tracking.wire import ConnectError, Connection, exchange


class Scripted:
    """A loopback TCP server that answers each request it reads with the next of
    ``answers``: raw bytes, after which it closes the connection when they end in
    ``<close>``, or ``None``, no answer at all."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.threads = []
        self.accepting = threading.Thread(target=self._accept, daemon=True)
        self.accepting.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(thread)
            self.connections += 1
            thread.start()

    def _serve(self, conn):
        with conn:
            data = b""
            while self.answers:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                length = int(dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:]).get(b"Content-Length", 0))
                while len(data) < length:
                    data += conn.recv(65536)
                if len(self.requests) < 10:  # the first few, for the tests that look
                    self.requests.append((head, data[:length]))
                data = data[length:]
                answer = self.answers.pop(0)
                if answer is None:  # no answer: wait for the client to go
                    while conn.recv(65536):
                        pass
                    return
                close = answer.endswith(b"<close>")
                conn.sendall(answer[: -len(b"<close>")] if close else answer)
                if close:
                    return

    def close(self):
        self.listener.close()
        for thread in self.threads:
            thread.join(5)


@pytest.fixture
def scripted():
    servers = []

    def start(*answers):
        servers.append(Scripted(answers))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


def head(port, length):
    return b"POST /x HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n" % (port, length)


ANSWERS = {
    # name: (raw answer, status, content, connection kept)
    "length": (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, b"{}", True),
    "chunked, extensions and trailers": (
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"3;name=x\r\n{\"a\r\n4\r\n\": 1\r\n1\r\n}\r\n0\r\nX-Trailer: 1\r\n\r\n",
        200, b'{"a": 1}', True),
    "to the end of the stream": (b"HTTP/1.1 500 Oops\r\n\r\nno length<close>", 500, b"no length", False),
    "no content": (b"HTTP/1.1 204 No Content\r\n\r\n", 204, b"", True),
    "interim 100 first": (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, b"{}", True),
    "connection: close": (b"HTTP/1.1 429 Slow\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx<close>", 429, b"x", False),
    "HTTP/1.0": (b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}<close>", 200, b"{}", False),
    "HTTP/1.0 keep-alive": (b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}", 200, b"{}", True),
    "folded header": (b"HTTP/1.1 200 OK\r\nX-Long: a\r\n b\r\nContent-Length: 0\r\n\r\n", 200, b"", True),
}


@pytest.mark.parametrize("name", list(ANSWERS))
def test_answers_are_read_as_framed(name, scripted):
    raw, status, content, kept = ANSWERS[name]
    server = scripted(raw, b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnext")
    connection = Connection("127.0.0.1", server.port)
    got = connection.request(head(server.port, 4), b"body", 5.0)
    assert (got[0], got[3]) == (status, content)
    assert connection.open == kept
    if name == "folded header":
        assert ("X-Long", "a b") in got[2]
    # the next request: on the same connection when it was kept, else on a new one
    assert connection.request(head(server.port, 0), b"", 5.0)[3] == b"nex"
    assert connection.connects == (1 if kept else 2)
    assert server.requests[0] == (head(server.port, 4)[:-4], b"body")
    connection.close()


def test_a_connection_the_server_closed_while_idle_is_made_again(scripted):
    # The first connection is closed by the server after its answer, with no word
    # of it in the answer (an idle timeout): the next request must not fail.
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
    server = scripted(ok + b"<close>", ok)
    connection = Connection("127.0.0.1", server.port)
    assert connection.request(head(server.port, 0), b"", 5.0)[0] == 200
    deadline = time.monotonic() + 5
    while server.connections < 1 or server.threads[0].is_alive():
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert connection.open  # as far as the client knows
    assert connection.request(head(server.port, 0), b"", 5.0)[0] == 200
    assert (connection.connects, server.connections) == (2, 2)
    connection.close()


def refused_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


FAILURES = {
    # name: (answers, error class, sent: the request reached the server, timed out)
    "refused": (None, ConnectError, False, False),
    "no answer in time": ([None], socket.timeout, True, True),
    "cut in the body": ([b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}<close>"], ConnectionResetError, True, False),
    "cut before the answer": ([b"<close>"], ConnectionResetError, True, False),
    "not HTTP": ([b"SSH-2.0-OpenSSH\r\n\r\n"], ConnectionError, True, False),
    "bad chunk": ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"], ConnectionError, True, False),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_failures_are_raised_as_delivery_classifies_them(name, scripted):
    answers, error, sent, timed_out = FAILURES[name]
    if answers is None:
        port = refused_port()
    else:
        server = scripted(*answers)
        port = server.port
    connection = Connection("127.0.0.1", port)
    started = time.monotonic()
    with pytest.raises(error) as raised:
        connection.request(head(port, 2), b"{}", 0.5)
    assert time.monotonic() - started < 5
    assert not connection.open
    assert delivery_server._not_sent(raised.value) == (not sent)
    if sent:
        assert delivery_server._timed_out(raised.value) == timed_out


def test_requests_sent_together_are_answered_each_on_its_own(scripted):
    # All are written before any answer is read: the slow answer of the first does
    # not hold up the writing of the others, and a failure stays with its request.
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
    servers = [scripted(ok), scripted(b"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"),
               scripted(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}<close>"), scripted(ok)]
    ports = [server.port for server in servers[:3]] + [refused_port()]
    connections = [Connection("127.0.0.1", port) for port in ports]
    bodies = [b"[%d]" % i for i in range(4)]
    results = exchange([(c, head(c.port, 3), body) for c, body in zip(connections, bodies)], 5.0)
    assert results[0][::3] == (200, b"{}") and results[1][::3] == (503, b"")
    assert isinstance(results[2], ConnectionResetError) and isinstance(results[3], ConnectError)
    assert [c.open for c in connections] == [True, True, False, False]
    assert [server.requests[0][1] for server in servers[:3]] == bodies[:3]
    with pytest.raises(RuntimeError):  # one connection, one request at a time
        exchange([(connections[0], head(ports[0], 0), b""), (connections[0], head(ports[0], 0), b"")], 5.0)
    assert exchange([], 5.0) == []
    for connection in connections:
        connection.close()


def test_ctrl_c_ends_a_wait_in_the_main_thread(scripted):
    server = scripted(None)
    connection = Connection("127.0.0.1", server.port)
    # Python's own Ctrl-C handler, as in a terminal (a job started in the background inherits SIGINT ignored)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            connection.request(head(server.port, 0), b"", 30.0)
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert time.monotonic() - started < 10
    assert not connection.open


def test_bad_arguments_are_refused():
    with pytest.raises(ValueError):
        Connection("127.0.0.1", 0)
    connection = Connection("127.0.0.1", 1)
    with pytest.raises(TypeError):
        connection.request("POST / HTTP/1.1\r\n\r\n", b"", 1.0)
    with pytest.raises(ValueError):
        connection.request(b"POST / HTTP/1.1\r\n\r\n", b"", 0)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_requests_hold_on_to_nothing(scripted):
    # Answers and failures alike: the interpreter's blocks and the process's file
    # descriptors stay where they were.
    rounds = 3000
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
    server = scripted(*([ok] * (2 * rounds)))
    connection = Connection("127.0.0.1", server.port)
    refused = Connection("127.0.0.1", refused_port())
    request = head(server.port, 2)

    def one():
        connection.request(request, b"{}", 5.0)
        try:
            refused.request(request, b"{}", 5.0)
        except ConnectError:
            pass

    for _ in range(rounds // 2):
        one()
    gc.collect()
    blocks, fds = sys.getallocatedblocks(), open_fds()
    for _ in range(rounds):
        one()
    gc.collect()
    assert open_fds() == fds
    if os.environ.get("ZOLT_SANITIZED") != "1":  # malloc under the sanitizer: no block count
        assert sys.getallocatedblocks() - blocks < 100
    assert connection.connects == 1
    connection.close()


# -- through the sending path -------------------------------------------------------


class Site(BaseHTTPRequestHandler):
    """A server that gzips its error answers, sets a cookie and moves log-batch."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.seen.append((self.path, self.headers.get("Cookie"), body))
        if self.path == delivery_server.LOG_BATCH and self.server.moved:
            self.answer(307, b"", [("Location", "/moved" + delivery_server.LOG_BATCH)])
        elif self.server.errors:
            self.server.errors -= 1
            message = json.dumps({"error_code": "INVALID_PARAMETER_VALUE", "message": "bad key"}).encode()
            self.answer(400, gzip.compress(message), [("Content-Encoding", "gzip"), ("Content-Type", "application/json")])
        else:
            self.answer(200, b"{}", [("Set-Cookie", "lb=node-2; Path=/")])

    def answer(self, status, body, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


@pytest.fixture
def site(monkeypatch, tmp_path):
    for name in ("MLFLOW_TRACKING_TOKEN", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    with serve(Site, seen=[], moved=False, errors=0) as httpd:
        server = delivery_server.Server(MlflowClient("http://127.0.0.1:%d" % httpd.server_port))
        try:
            yield httpd, server
        finally:
            server.close()


def test_answers_reach_delivery_as_requests_gives_them(site):
    httpd, server = site
    httpd.errors = 1
    refused = server.post_log_batch(b'{"a": 1}')
    assert (refused.ok, refused.status, refused.reason, refused.error_code) == (
        False, 400, "bad key", "INVALID_PARAMETER_VALUE")  # the gzipped body, decoded
    assert server.post_log_batch(b'{"a": 2}').ok
    assert server.post_log_batch(b'{"a": 3}').ok
    # the cookie of the second answer goes with the third request, all on one connection
    assert [cookie for _, cookie, _ in httpd.seen] == [None, None, "lb=node-2"]
    (connection,) = server._wire_idle[next(iter(server._wire_idle))]
    assert (connection.connects, connection.requests) == (1, 3)


def test_a_redirect_is_followed_through_requests(site):
    httpd, server = site
    httpd.moved = True
    assert server.post_log_batch(b'{"a": 1}').ok
    assert server.post_log_batch(b'{"a": 2}').ok
    paths = [path for path, _, _ in httpd.seen]
    # the first request is answered 307 and sent again by requests; the second goes through requests only
    assert paths == [delivery_server.LOG_BATCH, delivery_server.LOG_BATCH, "/moved" + delivery_server.LOG_BATCH,
                     delivery_server.LOG_BATCH, "/moved" + delivery_server.LOG_BATCH]
    assert [body for _, _, body in httpd.seen][-1] == b'{"a": 2}'
