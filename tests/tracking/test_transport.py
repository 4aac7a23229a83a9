"""libcurl's transfers of the sending path: the answers they read, the connections
they keep, the failures they report as delivery classifies them, and the request
they never send twice."""

import gc
import os
import signal
import socket
import sys
import threading
import time

import pytest

from zolt_experiment_tracking.tracking import server as delivery_server
from zolt_experiment_tracking.tracking.sending_path import libcurl_loaded
from zolt_experiment_tracking.tracking.transport import ConnectError, Transfers

if not libcurl_loaded():  # pragma: no cover
    pytest.skip("the system has no libcurl", allow_module_level=True)

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
NO_TLS = (True, None, None, None, None)


class Scripted:
    """A loopback TCP server that answers each request it reads with the next of
    ``answers``: raw bytes, after which it closes the connection when they end in
    ``<close>``, or ``None``, no answer at all. It counts connections and keeps
    the first requests it read."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = "http://127.0.0.1:%d/x" % self.port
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
                fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
                length = int(fields.get(b"Content-Length", 0))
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

    def wait_closed(self, connection):
        deadline = time.monotonic() + 5
        while self.connections <= connection or self.threads[connection].is_alive():
            assert time.monotonic() < deadline
            time.sleep(0.01)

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


@pytest.fixture
def transfers():
    made = Transfers()
    yield made
    made.close()


def exchange(transfers, url, bodies, timeout=5.0):
    return transfers.exchange(url, [b"Content-Type: application/json", b"Expect:"], bodies, timeout, "", NO_TLS)


ANSWERS = {
    # name: (raw answer, status, content, connection kept)
    "length": (OK, 200, b"{}", True),
    "chunked, extensions and trailers": (
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"3;name=x\r\n{\"a\r\n4\r\n\": 1\r\n1\r\n}\r\n0\r\nX-Trailer: 1\r\n\r\n",
        200, b'{"a": 1}', True),
    "to the end of the stream": (b"HTTP/1.1 500 Oops\r\n\r\nno length<close>", 500, b"no length", False),
    "no content": (b"HTTP/1.1 204 No Content\r\n\r\n", 204, b"", True),
    "interim 100 first": (b"HTTP/1.1 100 Continue\r\n\r\n" + OK, 200, b"{}", True),
    "connection: close": (b"HTTP/1.1 429 Slow\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx<close>", 429, b"x", False),
    "HTTP/1.0 ended by close": (b"HTTP/1.0 200 OK\r\n\r\n{}<close>", 200, b"{}", False),
    "HTTP/1.0 keep-alive": (b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}", 200, b"{}", True),
}


@pytest.mark.parametrize("name", list(ANSWERS))
def test_odd_but_legal_answers_are_read(name, scripted, transfers):
    raw, status, content, kept = ANSWERS[name]
    server = scripted(raw, b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnext")
    ((got_status, _, got_content, _),) = exchange(transfers, server.url, [b"body"])
    assert (got_status, got_content) == (status, content)
    # the next round: on the same connection when it was kept, else on a new one
    assert exchange(transfers, server.url, [b""])[0][2] == b"nex"
    assert (transfers.connects, server.connections) == ((1, 1) if kept else (2, 2))
    assert server.requests[0][1] == b"body"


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
    "cut in the body": ([b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}<close>"], ConnectionError, True, False),
    "cut before the answer": ([b"<close>"], ConnectionError, True, False),
    "not HTTP": ([b"SSH-2.0-OpenSSH\r\n\r\n"], ConnectionError, True, False),
    "bad chunk": ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"], ConnectionError, True, False),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_failures_are_reported_as_delivery_classifies_them(name, scripted, transfers):
    answers, error, sent, timed_out = FAILURES[name]
    url = "http://127.0.0.1:%d/x" % refused_port() if answers is None else scripted(*answers).url
    started = time.monotonic()
    (result,) = exchange(transfers, url, [b"{}"], timeout=0.5)
    assert time.monotonic() - started < 5
    assert isinstance(result, error), result
    assert delivery_server._not_sent(result) == (not sent)
    if sent:
        assert delivery_server._timed_out(result) == timed_out
        assert not isinstance(result, ConnectError)


def test_a_connection_the_server_closed_while_idle_is_made_again(scripted, transfers):
    # Closed by the server after its answer with no word of it (an idle timeout):
    # the next round goes on a new connection, its request sent once.
    server = scripted(OK + b"<close>", OK, OK)
    assert exchange(transfers, server.url, [b"1"])[0][0] == 200
    server.wait_closed(0)
    assert exchange(transfers, server.url, [b"2"])[0][0] == 200
    assert [body for _, body in server.requests] == [b"1", b"2"]
    assert (transfers.connects, server.connections) == (2, 2)


def test_a_request_that_reached_the_server_is_never_sent_again(scripted, transfers):
    # The server reads the second request on the kept-alive connection and closes
    # it without a word: libcurl would send it again on a new connection (and the
    # server would store it there); it fails instead, as may-have-been-stored.
    server = scripted(OK, b"<close>", OK, OK)
    assert exchange(transfers, server.url, [b"1"])[0][0] == 200
    (result,) = exchange(transfers, server.url, [b"2"])
    assert isinstance(result, ConnectionError) and not delivery_server._not_sent(result)
    assert [body for _, body in server.requests] == [b"1", b"2"]
    assert exchange(transfers, server.url, [b"3"])[0][0] == 200  # and the next round goes on


def test_a_round_is_in_flight_together_and_answered_in_order(transfers):
    from http.server import BaseHTTPRequestHandler

    from peers.loopback import serve

    class Echo(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            with self.server.lock:
                self.server.waiting += 1
            # each answer waits until all four requests arrived: they are in flight together
            deadline = time.monotonic() + 5
            while self.server.waiting % 4 and time.monotonic() < deadline:
                time.sleep(0.005)
            status = 503 if body == b"[2]" else 200
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            pass

    with serve(Echo, lock=threading.Lock(), waiting=0) as httpd:
        url = "http://127.0.0.1:%d/x" % httpd.server_port
        bodies = [b"[%d]" % i for i in range(4)]
        for _ in range(2):
            started = time.monotonic()
            results = exchange(transfers, url, bodies)
            assert time.monotonic() - started < 4
            assert [(r[0], r[2]) for r in results] == [(200, b"[0]"), (200, b"[1]"), (503, b"[2]"), (200, b"[3]")]
        assert transfers.connects == 4  # the second round on the connections of the first
        assert exchange(transfers, url, []) == []
        transfers.close()  # the server's threads end with the connections


def test_ctrl_c_ends_a_wait_in_the_main_thread(scripted, transfers):
    server = scripted(None)
    # Python's own Ctrl-C handler, as in a terminal (a job started in the background inherits SIGINT ignored)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            exchange(transfers, server.url, [b"{}"], timeout=30.0)
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert time.monotonic() - started < 10


def test_a_fork_child_makes_connections_of_its_own(scripted, transfers):
    server = scripted(*([OK] * 3))
    assert exchange(transfers, server.url, [b"parent"])[0][0] == 200
    child = os.fork()
    if child == 0:  # pragma: no cover (the child)
        status = 1
        try:
            result = exchange(transfers, server.url, [b"child"])[0]
            status = 0 if result[0] == 200 and transfers.connects == 2 else 2
        finally:
            os._exit(status)
    _, status = os.waitpid(child, 0)
    assert os.WEXITSTATUS(status) == 0
    assert exchange(transfers, server.url, [b"parent again"])[0][0] == 200
    assert transfers.connects == 1  # the parent's connection, still its own
    assert server.connections == 2


def test_a_journal_round_is_made_and_sent_in_one_call(scripted, transfers, tmp_path):
    from zolt_experiment_tracking.tracking.journal import Journal

    journal = Journal(str(tmp_path), create=True)
    try:
        for step in range(2500):
            journal.append_metric("loss", 0.5, step, step)
        server = scripted(*([OK] * 3))
        round_ = journal.round(journal.acked[0], "run", 4)
        assert [r[0] for r in exchange(transfers, server.url, round_)] == [200, 200, 200]
        # in flight together, on connections of their own: they arrive in any order
        assert sorted(body for _, body in server.requests) == sorted(body for _, _, _, body in round_.result())
        # a round that cannot be made sends nothing; its result says why
        beyond = journal.round(journal.end + 8, "run", 4)
        assert exchange(transfers, server.url, beyond) == []
        with pytest.raises(ValueError, match="is not a record"):
            beyond.result()
        assert len(server.requests) == 3
    finally:
        journal.close()


def test_bad_arguments_are_refused(transfers):
    with pytest.raises(TypeError):
        transfers.exchange("http://127.0.0.1:1/", ["Name: value"], [b""], 1.0, "", NO_TLS)
    with pytest.raises(ValueError):
        transfers.exchange("http://127.0.0.1:1/", [b"Name: a\r\nInjected: b"], [b""], 1.0, "", NO_TLS)
    with pytest.raises(TypeError):
        transfers.exchange("http://127.0.0.1:1/", [], ["text"], 1.0, "", NO_TLS)
    with pytest.raises(ValueError):
        transfers.exchange("http://127.0.0.1:1/", [], [b""], 0, "", NO_TLS)
    with pytest.raises(ValueError):
        transfers.exchange("http://127.0.0.1:1/", [], [b""], 1.0, "", (True, None, None, None))


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_transfers_hold_on_to_nothing(scripted, transfers):
    # Answers and failures alike: the interpreter's blocks and the process's file
    # descriptors stay where they were.
    rounds = 600
    server = scripted(*([OK] * (2 * rounds)))
    refused = "http://127.0.0.1:%d/x" % refused_port()

    def one():
        assert exchange(transfers, server.url, [b"{}"])[0][0] == 200
        assert isinstance(exchange(transfers, refused, [b"{}"])[0], ConnectError)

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
    assert server.connections == 1
