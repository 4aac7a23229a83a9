"""FaultProxy against a real tracking server, driven with plain ``requests``."""

import json
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from peers.fault_proxy import FaultProxy

LOG_BATCH = "/api/2.0/mlflow/runs/log-batch"
GET_RUN = "/api/2.0/mlflow/runs/get"


@pytest.fixture
def proxy(mlflow_server):
    with FaultProxy(mlflow_server.uri, stop_timeout=5.0) as proxy:
        yield proxy
    assert proxy.handler_errors == []


@pytest.fixture
def run_id(mlflow_client):
    return mlflow_client.create_run("0").info.run_id


def batch(run_id, key):
    metric = {"key": key, "value": 1.5, "timestamp": int(time.time() * 1000), "step": 0}
    return json.dumps({"run_id": run_id, "metrics": [metric]}).encode()


def post_batch(http, url, run_id, key, timeout=(2, 10)):
    return http.post(
        url + LOG_BATCH, data=batch(run_id, key), headers={"Content-Type": "application/json"}, timeout=timeout
    )


def stored(mlflow_client, run_id):
    return set(mlflow_client.get_run(run_id).data.metrics)


def chunks(data):
    yield data[:7]
    yield data[7:]


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_forwards_body_and_answer(proxy, run_id, mlflow_client, chunked):
    data = batch(run_id, "m")
    response = requests.post(
        proxy.url + LOG_BATCH,
        data=chunks(data) if chunked else data,
        headers={"Content-Type": "application/json"},
        timeout=(2, 10),
    )
    assert (response.status_code, response.json()) == (200, {})
    assert stored(mlflow_client, run_id) == {"m"}
    [record] = proxy.requests
    assert (record.method, record.path, record.status, record.upstream_status, record.fault) == (
        "POST", LOG_BATCH, 200, 200, None,
    )
    assert record.body == data


@pytest.mark.parametrize(
    "inject, status, error_code, retry_after, is_stored",
    [
        (lambda p: p.fail(429, retry_after=7, path=LOG_BATCH), 429, "REQUEST_LIMIT_EXCEEDED", "7", False),
        (lambda p: p.fail(503, times=1), 503, "TEMPORARILY_UNAVAILABLE", None, False),
        (lambda p: p.fail(400, body={"error_code": "BAD_REQUEST", "message": "x"}), 400, "BAD_REQUEST", None, False),
        (lambda p: p.fail_after_forward(500, path=LOG_BATCH), 500, "INTERNAL_ERROR", None, True),
    ],
    ids=["fail-429", "fail-503", "fail-400-body", "fail-after-forward-500"],
)
def test_injected_answers(proxy, run_id, mlflow_client, inject, status, error_code, retry_after, is_stored):
    inject(proxy)
    response = post_batch(requests, proxy.url, run_id, "m")
    assert response.status_code == status
    assert response.json()["error_code"] == error_code
    assert response.headers.get("Retry-After") == retry_after
    assert stored(mlflow_client, run_id) == ({"m"} if is_stored else set())


@pytest.mark.parametrize("keep", [None, 0], ids=["half-body", "no-body"])
def test_cut_after_the_server_stored(proxy, run_id, mlflow_client, keep):
    proxy.cut(path=LOG_BATCH, keep=keep)
    with pytest.raises((requests.exceptions.ChunkedEncodingError, requests.ConnectionError)):
        post_batch(requests, proxy.url, run_id, "m")
    assert stored(mlflow_client, run_id) == {"m"}
    [record] = proxy.requests
    assert (record.fault, record.status, record.upstream_status) == ("cut", 200, 200)
    # The rule was used up: the next request passes.
    assert post_batch(requests, proxy.url, run_id, "n").status_code == 200


def test_rules_apply_in_order_to_matching_paths_only(proxy, run_id, mlflow_client):
    proxy.fail(503, times=2, path="runs/log-batch")
    proxy.fail_after_forward(500, times=1, path="runs/log-batch")
    statuses = []
    with requests.Session() as session:
        for i in range(4):
            got = session.get(proxy.url + GET_RUN, params={"run_id": run_id}, timeout=(2, 10))
            assert got.status_code == 200
            statuses.append(post_batch(session, proxy.url, run_id, "k%d" % i).status_code)
    assert statuses == [503, 503, 500, 200]
    # Injected answers keep the connection alive as the server's do.
    assert {r.connection for r in proxy.requests} == {1}
    assert stored(mlflow_client, run_id) == {"k2", "k3"}
    assert [proxy.count(path=GET_RUN), proxy.count(fault=False)] == [4, 5]
    assert [proxy.count(path=LOG_BATCH, fault=f) for f in ("fail", "fail_after_forward")] == [2, 1]


def test_refuse_then_accept_on_the_same_port(proxy, run_id):
    port = proxy.port
    with requests.Session() as session:  # holds a keep-alive connection through refuse()
        assert post_batch(session, proxy.url, run_id, "a").status_code == 200
        proxy.fail(503)
        proxy.refuse()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        started = time.monotonic()
        with pytest.raises(requests.ConnectionError):
            post_batch(session, proxy.url, run_id, "b")
        assert time.monotonic() - started < 1
        proxy.accept()
        assert proxy.port == port
        assert post_batch(session, proxy.url, run_id, "c").status_code == 200  # and faults are gone


def test_delay(proxy, run_id):
    proxy.delay(0.6, times=1, path=LOG_BATCH)
    timings = []
    for key in ("a", "b"):
        started = time.monotonic()
        assert post_batch(requests, proxy.url, run_id, key).status_code == 200
        timings.append(time.monotonic() - started)
    assert timings[0] >= 0.6  # the second request's time is the machine's, not the proxy's
    assert [r.fault for r in proxy.requests] == ["delay", None]


def test_hang_until_clear(proxy, run_id, mlflow_client):
    proxy.hang(path=LOG_BATCH)
    with pytest.raises(requests.exceptions.ReadTimeout):
        post_batch(requests, proxy.url, run_id, "a", timeout=(2, 0.3))
    with ThreadPoolExecutor(1) as pool:
        waiting = pool.submit(post_batch, requests, proxy.url, run_id, "b", (2, 30))
        proxy.wait_for(2, fault="hang", timeout=5)
        assert requests.get(proxy.url + GET_RUN, params={"run_id": run_id}, timeout=(2, 10)).status_code == 200
        started = time.monotonic()
        proxy.clear()
        with pytest.raises(requests.ConnectionError):
            waiting.result(timeout=5)
        assert time.monotonic() - started < 2
    assert post_batch(requests, proxy.url, run_id, "c").status_code == 200
    assert stored(mlflow_client, run_id) == {"c"}
    assert [(r.fault, r.status, r.upstream_status) for r in proxy.requests if LOG_BATCH in r.path] == [
        ("hang", None, None), ("hang", None, None), (None, 200, 200),
    ]


def test_wait_for_times_out_and_takes_predicates(proxy):
    with pytest.raises(TimeoutError):
        proxy.wait_for(1, timeout=0.2)
    requests.get(proxy.url + "/health", timeout=(2, 10))
    assert len(proxy.wait_for(lambda seen: proxy.count(path="/health") == len(seen) == 1, timeout=2)) == 1


def test_stop_closes_connections_and_joins_threads(mlflow_server, run_id):
    before = set(threading.enumerate())
    proxy = FaultProxy(mlflow_server.uri, stop_timeout=5.0).start()
    session = requests.Session()
    with ThreadPoolExecutor(1) as pool:
        try:
            assert post_batch(session, proxy.url, run_id, "a").status_code == 200  # an idle keep-alive connection
            proxy.hang()
            hung = pool.submit(post_batch, requests, proxy.url, run_id, "b", (2, 30))
            proxy.wait_for(1, fault="hang", timeout=5)
            started = time.monotonic()
        finally:
            proxy.stop()
        assert time.monotonic() - started < 2
        with pytest.raises(requests.ConnectionError):
            hung.result(timeout=5)
    session.close()
    assert [t.name for t in set(threading.enumerate()) - before if t.name.startswith("fault-proxy")] == []
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", proxy.port), timeout=2).close()


# -- odd answers, idle connections, redirects, TLS ----------------------------------


def exchange_raw(port, path="/health", wait=0.3):
    """One GET over a fresh connection: (the bytes answered, whether the proxy closed
    the connection within ``wait`` seconds of its last byte)."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as sock:
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
        data = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                return data, False
            if not chunk:
                return data, True
            data += chunk


@pytest.mark.parametrize("style, starts, has, lacks, closed", [
    ("chunked", b"HTTP/1.1 200 ", [b"Transfer-Encoding: chunked", b"\r\n\r\n1\r\nO\r\n1\r\nK\r\n0\r\n\r\n"],
     [b"Content-Length"], False),
    ("close", b"HTTP/1.1 200 ", [b"Connection: close", b"Content-Length: 2\r\n"], [], True),
    ("interim", b"HTTP/1.1 103 Early Hints\r\nLink: ", [b"\r\n\r\nHTTP/1.1 200 ", b"Content-Length: 2\r\n"], [], False),
    ("http/1.0", b"HTTP/1.0 200 ", [b"\r\n\r\nOK"], [b"Content-Length", b"Transfer-Encoding"], True),
], ids=["chunked", "close", "interim", "http/1.0"])
def test_odd_answers_are_written_as_they_say(proxy, style, starts, has, lacks, closed):
    proxy.answer_as(style, times=1)
    data, was_closed = exchange_raw(proxy.port)
    assert data.startswith(starts) and data.endswith(b"OK" if style != "chunked" else b"0\r\n\r\n"), data
    assert all(part in data for part in has) and not any(part in data for part in lacks), data
    assert was_closed is closed
    assert exchange_raw(proxy.port)[0].startswith(b"HTTP/1.1 200 ")  # once: the rule was used up


def test_idle_connections_are_closed_busy_ones_kept(proxy):
    proxy.idle_close = 0.3
    with requests.Session() as session:
        for _ in range(4):  # within the idle time: one connection
            assert session.get(proxy.url + "/health", timeout=(2, 10)).status_code == 200
            time.sleep(0.1)
        assert proxy.connections_accepted == 1
    started = time.monotonic()
    data, closed = exchange_raw(proxy.port, wait=2)
    assert data.startswith(b"HTTP/1.1 200 ") and closed and 0.25 < time.monotonic() - started < 1.5


def test_redirect_once_to_the_moved_path(proxy, run_id, mlflow_client):
    proxy.redirect(path=LOG_BATCH)
    response = post_batch(requests, proxy.url, run_id, "m")
    assert response.status_code == 200 and [r.status_code for r in response.history] == [307]
    assert [(r.path, r.status) for r in proxy.requests] == [(LOG_BATCH, 307), ("/moved" + LOG_BATCH, 200)]
    assert stored(mlflow_client, run_id) == {"m"}


def trusting(ca):
    session = requests.Session()
    session.trust_env = False  # the machine's REQUESTS_CA_BUNDLE would stand before verify
    session.verify = ca
    return session


def test_tls_faults_on_the_clients_connection(mlflow_server, run_id, certificates, mlflow_client):
    with FaultProxy(mlflow_server.uri, certificate=(certificates.server_cert, certificates.server_key)) as proxy, \
            trusting(certificates.ca) as session, trusting(certificates.ca) as other, ThreadPoolExecutor(1) as pool:
        assert proxy.url.startswith("https://")
        with pytest.raises(requests.exceptions.SSLError):  # a real TLS server: its CA must be trusted
            requests.get(proxy.url + "/health", timeout=(2, 10))
        assert post_batch(session, proxy.url, run_id, "a").status_code == 200
        proxy.cut(path=LOG_BATCH)
        with pytest.raises((requests.exceptions.ChunkedEncodingError, requests.ConnectionError)):
            post_batch(session, proxy.url, run_id, "b")
        proxy.hang(path=LOG_BATCH, times=1)
        with pytest.raises(requests.exceptions.ReadTimeout):
            post_batch(session, proxy.url, run_id, "c", timeout=(2, 0.3))
        assert post_batch(session, proxy.url, run_id, "d").status_code == 200  # an idle connection left
        proxy.hang(path=LOG_BATCH)
        hung = pool.submit(post_batch, other, proxy.url, run_id, "e", (2, 30))
        proxy.wait_for(2, fault="hang", timeout=5)
        started = time.monotonic()
        proxy.stop()  # hung and idle TLS connections closed, every thread joined
        assert time.monotonic() - started < 2
        with pytest.raises(requests.ConnectionError):
            hung.result(timeout=5)
    assert proxy.handler_errors == []
    assert not [t for t in threading.enumerate() if t.name.startswith("fault-proxy")]
    assert stored(mlflow_client, run_id) == {"a", "b", "d"}  # the hung ones never went on
