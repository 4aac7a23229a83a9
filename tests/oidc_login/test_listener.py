"""The login's local listener against other local processes and slow clients: it
holds its port on both loopback addresses, serves connections side by side, cuts a
request that does not arrive in time, and never keeps the login past its bound."""

import errno
import queue
import select
import socket
import threading
import time

import pytest
from oidc_login_support import connection_refused, listener_threads

from zolt_experiment_tracking.auth import loopback, utils


def _has_ipv6():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


HAS_IPV6 = _has_ipv6()
needs_ipv6 = pytest.mark.skipif(not HAS_IPV6, reason="no IPv6 on this machine")
FAMILY = {"127.0.0.1": socket.AF_INET, "0.0.0.0": socket.AF_INET, "::1": socket.AF_INET6, "::": socket.AF_INET6}


def squat(address, port):
    """Tries to bind ``address``:``port`` the way a squatter would (address and port
    reuse on): None when it got the port, else the errno."""
    sock = socket.socket(FAMILY[address], socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if hasattr(socket, "SO_REUSEPORT"):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        if FAMILY[address] == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind((address, port))
        sock.listen(1)
        return None
    except OSError as exc:
        return exc.errno
    finally:
        sock.close()


def ask(address, port, path="/favicon.ico", timeout=10.0):
    """A GET over ``address``: the listener's status line and headers."""
    with socket.socket(FAMILY[address], socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect((address, port))
        sock.sendall(("GET %s HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (path, port)).encode("ascii"))
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        return answer.decode("latin-1")


class Pest:
    """A connection that sends nothing (``every=None``) or one byte of an endless
    request every ``every`` seconds; ``cut_after`` is when the listener ended it."""

    def __init__(self, address, port, every=None):
        self.sock = socket.create_connection((address, port), timeout=5)
        self.every = every
        self.started = time.monotonic()
        self.cut_after = None
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="test-pest", daemon=True)
        self.thread.start()

    def _run(self):
        payload = b"GET /callback?state=forged HTTP/1.1\r\nX-Pad: " + b"a" * 100000
        sent = 0
        while not self._stop.is_set():
            readable, _, _ = select.select([self.sock], [], [], self.every or 0.1)
            try:
                if readable and not self.sock.recv(4096):
                    break  # the listener closed the connection
                if self.every is not None:
                    self.sock.send(payload[sent:sent + 1])
                    sent += 1
            except OSError:
                break
        if not self._stop.is_set():
            self.cut_after = time.monotonic() - self.started

    def close(self):
        self._stop.set()
        self.thread.join(5)
        self.sock.close()


@pytest.fixture
def pests():
    """``start(port, silent=0, trickling=0)``: connections to both loopbacks (where
    there is IPv6) that the listener has to put up with."""
    made = []

    def start(port, silent=0, trickling=0, every=0.2):
        addresses = ["127.0.0.1", "::1"] if HAS_IPV6 else ["127.0.0.1"]
        for i in range(silent + trickling):
            made.append(Pest(addresses[i % len(addresses)], port, every if i >= silent else None))
        return made

    yield start
    for pest in made:
        pest.close()


def squatters(address):
    def run(op, pests):
        return squat(address, op.port), ask(address, op.port)

    return run


def noisy(silent, trickling):
    def run(op, pests):
        return pests(op.port, silent=silent, trickling=trickling)

    return run


BROWSER_CASES = [
    # case, what happens while the login waits, needs IPv6
    ("squatter on ::1", squatters("::1"), True),
    ("squatter on [::]", squatters("::"), True),
    ("squatter on 127.0.0.1", squatters("127.0.0.1"), False),
    ("squatter on 0.0.0.0", squatters("0.0.0.0"), False),
    ("a trickling client", noisy(0, 1), False),
    ("12 silent connections", noisy(12, 0), False),
    ("12 silent connections and 2 trickling", noisy(12, 2), False),
]


@pytest.mark.parametrize("case,before,ipv6", [
    pytest.param(*c, marks=[needs_ipv6] if c[2] else [], id=c[0]) for c in BROWSER_CASES])
def test_browser_login_beside_other_clients(authn, oidc_provider, opener, short_queue, pests, case, before, ipv6):
    login = authn.OIDCAuthenticator(oidc_provider.issuer)
    op = opener(username="ada.lovelace", before=lambda op: before(op, pests))

    user = login.authenticate()

    assert user.username == "ada.lovelace"
    assert op.params["redirect_uri"] == "http://localhost:%d/callback" % op.port
    landed = op.landed()
    assert landed.status == 200 and "Signed in" in landed.body
    # Nobody held the browser's callback up (the token exchange is in this time).
    assert landed.seconds < 2.0
    if case.startswith("squatter"):
        refused, answer = op.before_result
        assert refused == errno.EADDRINUSE
        # What reaches the port there is the login's listener.
        assert answer.startswith("HTTP/1.0 404 ") and "Cache-Control: no-store" in answer
    else:
        # The login's end cut the connections still open.
        deadline = time.monotonic() + 5
        while any(p.cut_after is None for p in op.before_result) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert all(p.cut_after is not None for p in op.before_result)
    assert listener_threads() == []
    assert connection_refused(op.port) and (not HAS_IPV6 or connection_refused(op.port, "::1"))


def test_login_ends_at_its_bound_while_clients_trickle(authn, oidc_provider, opener, short_queue, pests):
    """The request time limit (5 s) is longer than the login's bound here: the login
    must not wait for the requests in progress."""
    short_queue.limit = 1.0
    op = opener(browse=False, before=lambda op: pests(op.port, silent=4, trickling=4))
    login = authn.OIDCAuthenticator(oidc_provider.issuer)

    started = time.monotonic()
    with pytest.raises(queue.Empty):
        login.authenticate()
    took = time.monotonic() - started

    assert took < short_queue.limit + 2.0
    assert not login.is_authenticated
    assert listener_threads() == []
    assert connection_refused(op.port) and (not HAS_IPV6 or connection_refused(op.port, "::1"))
    time.sleep(0.5)
    assert all(p.cut_after is not None and p.cut_after < took + 0.5 for p in op.before_result)


# -- the listener on its own ---------------------------------------------------


class NoClient:
    registration_response = {"redirect_uris": ["http://localhost:1/callback"]}


@pytest.fixture
def listener(monkeypatch):
    """``start(host="localhost", timeout=None)``: a serving ``LoopbackHTTPServer``
    with the login's handler; ``timeout`` replaces the request time limit."""
    running = []

    def start(host="localhost", timeout=None):
        if timeout is not None:
            monkeypatch.setattr(utils._CallbackHandler, "timeout", timeout)
        handler = utils.get_disposable_handler(NoClient(), "s" * 32, queue.Queue())
        server = loopback.LoopbackHTTPServer((host, 0), handler)
        thread = threading.Thread(target=server.serve_forever, name="zolt-login-listener", daemon=True)
        thread.start()
        running.append((server, thread))
        return server

    yield start
    for server, thread in running:
        server.shutdown()
        thread.join(5)
        server.server_close()


@pytest.mark.parametrize("every", [None, 0.2], ids=["silent", "trickling"])
def test_a_request_must_arrive_whole_in_time(listener, pests, every):
    server = listener(timeout=1.0)
    (pest,) = pests(server.server_port, silent=int(every is None), trickling=int(every is not None), every=every)

    # Others are served meanwhile.
    started = time.monotonic()
    assert ask("127.0.0.1", server.server_port).startswith("HTTP/1.0 404 ")
    assert time.monotonic() - started < 0.5
    pest.thread.join(5)

    assert pest.cut_after is not None and 0.8 < pest.cut_after < 2.0


def test_connections_beyond_the_bound_wait_their_turn(listener, pests):
    server = listener(timeout=1.0)
    pests(server.server_port, silent=loopback.MAX_CONNECTIONS)
    time.sleep(0.2)
    assert sum(t.name == "zolt-login-request" for t in threading.enumerate()) == loopback.MAX_CONNECTIONS

    started = time.monotonic()
    answer = ask("127.0.0.1", server.server_port)
    waited = time.monotonic() - started

    assert answer.startswith("HTTP/1.0 404 ")  # queued, not refused
    assert 0.5 < waited < 2.5


BINDINGS = [
    # case, host, addresses listening on the port, addresses not listening there
    pytest.param("localhost", "localhost", ["127.0.0.1", "::1"], [], marks=needs_ipv6, id="localhost"),
    pytest.param("127.0.0.2", "127.0.0.2", ["127.0.0.2"], ["127.0.0.1"] + (["::1"] if HAS_IPV6 else []),
                 id="a 127.x.x.x address"),
]


@pytest.mark.parametrize("case,host,listening,not_listening", BINDINGS)
def test_addresses_bound(listener, case, host, listening, not_listening):
    server = listener(host)
    port = server.server_port
    for address in listening:
        assert not connection_refused(port, address), address
    for address in not_listening:
        assert connection_refused(port, address), address


@needs_ipv6
def test_a_port_taken_on_one_loopback_is_not_used():
    with socket.socket(socket.AF_INET6) as squatter:
        squatter.bind(("::1", 0))
        squatter.listen(1)
        port = squatter.getsockname()[1]

        with pytest.raises(OSError) as failure:
            loopback.LoopbackHTTPServer(("localhost", port), utils.get_disposable_handler(NoClient(), "s", None))
        assert failure.value.errno == errno.EADDRINUSE
        assert squat("127.0.0.1", port) is None  # nothing left bound on the other loopback

        # With the port left to the listener, it takes one free on both.
        with loopback.LoopbackHTTPServer(("localhost", 0), utils.get_disposable_handler(NoClient(), "s", None)) as server:
            assert [s.getsockname()[:2] for s in server.sockets] == [
                ("127.0.0.1", server.server_port), ("::1", server.server_port)]
