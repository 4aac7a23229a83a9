"""What the sending path hands libcurl, and when requests carries its requests
instead: TLS settings and proxies as requests resolves them, a client certificate,
HTTP/2, a redirecting server, an auth plugin that signs each request, the package's
fresh token, and a machine without libcurl."""

import gzip
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time
from http.server import BaseHTTPRequestHandler

import pytest
from mlflow.tracking import MlflowClient

from peers import signing_auth
from peers.loopback import serve
from peers.paths import PACKAGE_PATH
from peers import transport_fixtures
from zolt_experiment_tracking.tracking import server as delivery_server

# The peers' fixtures, for this module's tests.
certificates = transport_fixtures.certificates
tls_front = transport_fixtures.tls_front
tls_front_asking_client_cert = transport_fixtures.tls_front_asking_client_cert
forward_proxy = transport_fixtures.forward_proxy

_SETTINGS = (
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
    "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "MLFLOW_TRACKING_SERVER_CERT_PATH", "MLFLOW_TRACKING_CLIENT_CERT_PATH",
    "MLFLOW_TRACKING_INSECURE_TLS", "MLFLOW_TRACKING_TOKEN", "MLFLOW_TRACKING_USERNAME", "MLFLOW_TRACKING_PASSWORD",
    "MLFLOW_TRACKING_AUTH", "NETRC",
)


@pytest.fixture
def clean_env(monkeypatch, tmp_path):
    for name in _SETTINGS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))  # no ~/.netrc, no ~/.mlflow/credentials of the machine's


def body_of(run_id, step):
    return json.dumps({"run_id": run_id, "metrics": [{"key": "m", "value": step, "timestamp": 1, "step": step}]}).encode()


def deliver(uri, mlflow_server, bodies=1):
    """Log ``bodies`` points in one round through a Server to ``uri``: (the Server,
    outcomes, the steps the server stored)."""
    direct = MlflowClient(mlflow_server.uri)
    run_id = direct.create_run("0").info.run_id
    server = delivery_server.Server(MlflowClient(uri))
    try:
        outcomes = server.post_log_batches([body_of(run_id, step) for step in range(bodies)])
    finally:
        server.close()
    steps = sorted(m.step for m in direct.get_metric_history(run_id, "m"))
    return server, outcomes, steps


def trusting_the_ca(monkeypatch, made, name="MLFLOW_TRACKING_SERVER_CERT_PATH"):
    monkeypatch.setenv(name, made.ca)


def trusting_a_ca_folder(monkeypatch, made):
    """A folder of CA certificates named by their hashes, as OpenSSL looks them up."""
    folder = os.path.join(os.path.dirname(made.ca), "ca-folder")
    if not os.path.isdir(folder):
        os.makedirs(folder)
        shutil.copy(made.ca, folder)
        subprocess.run(["openssl", "rehash", folder], check=True)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", folder)


TLS_CASES = {
    # name: (settings, client certificate asked, status answered: None for no TLS session)
    "the server's CA from MLflow's setting": (lambda m, made: trusting_the_ca(m, made), False, 200),
    "REQUESTS_CA_BUNDLE": (lambda m, made: trusting_the_ca(m, made, "REQUESTS_CA_BUNDLE"), False, 200),
    "CURL_CA_BUNDLE": (lambda m, made: trusting_the_ca(m, made, "CURL_CA_BUNDLE"), False, 200),
    "a CA folder": (trusting_a_ca_folder, False, 200),
    "verification off": (lambda m, made: m.setenv("MLFLOW_TRACKING_INSECURE_TLS", "true"), False, 200),
    "an unknown CA": (lambda m, made: None, False, None),
    "a client certificate": (
        lambda m, made: (trusting_the_ca(m, made), m.setenv("MLFLOW_TRACKING_CLIENT_CERT_PATH", made.client_pem)),
        True, 200),
    # nginx answers it with a 400 of its own
    "no client certificate where one is asked": (lambda m, made: trusting_the_ca(m, made), True, 400),
}


@pytest.mark.parametrize("case", list(TLS_CASES))
def test_tls_settings_reach_libcurl(case, clean_env, monkeypatch, mlflow_server, certificates, request):
    set_up, asking, status = TLS_CASES[case]
    front = request.getfixturevalue("tls_front_asking_client_cert" if asking else "tls_front")
    set_up(monkeypatch, certificates)
    server, (outcome,), steps = deliver(front.url, mlflow_server)
    assert server.transport == "curl"
    assert (outcome.ok, outcome.status) == (status == 200, status), outcome.reason
    assert steps == ([0] if status == 200 else [])
    if status is None:  # never sent: nothing to read back
        assert outcome.transient and not outcome.ambiguous


def test_https_requests_of_a_round_share_one_http2_connection(clean_env, monkeypatch, mlflow_server, certificates,
                                                              tls_front):
    trusting_the_ca(monkeypatch, certificates)
    direct = MlflowClient(mlflow_server.uri)
    run_id = direct.create_run("0").info.run_id
    server = delivery_server.Server(MlflowClient(tls_front.url))
    try:
        for first in (0, 4):
            outcomes = server.post_log_batches([body_of(run_id, step) for step in range(first, first + 4)])
            assert all(outcome.ok for outcome in outcomes)
        assert server._path._curl_transfers().connects == 1
    finally:
        server.close()
    assert sorted(m.step for m in direct.get_metric_history(run_id, "m")) == list(range(8))


PROXY_CASES = {
    # name: (https, the environment's settings, what the proxy passed on)
    "a forward proxy for http": (False, {"HTTP_PROXY": "{proxy}"}, "request"),
    "a CONNECT proxy for https": (True, {"HTTPS_PROXY": "{proxy}"}, "connect"),
    "NO_PROXY names the server": (False, {"ALL_PROXY": "{proxy}", "NO_PROXY": "localhost,127.0.0.1"}, None),
    # requests bypasses the proxy for a host name and port of NO_PROXY, which libcurl would not
    "NO_PROXY names the server's host and port": (False, {"ALL_PROXY": "{proxy}", "NO_PROXY": "{server}"}, None),
}


@pytest.mark.parametrize("case", list(PROXY_CASES))
def test_proxies_are_used_as_requests_resolves_them(case, clean_env, monkeypatch, mlflow_server, certificates,
                                                    forward_proxy, request):
    https, settings, passed = PROXY_CASES[case]
    uri = mlflow_server.uri.replace("127.0.0.1", "localhost")
    if https:
        uri = request.getfixturevalue("tls_front").url
        trusting_the_ca(monkeypatch, certificates)
    target = uri.split("://", 1)[1]
    for name, value in settings.items():
        monkeypatch.setenv(name, value.format(proxy=forward_proxy.url, server=target))
    server, (outcome,), steps = deliver(uri, mlflow_server)
    assert server.transport == "curl"
    assert outcome.ok and steps == [0], outcome.reason
    # (the test's own MLflow client reaches the server at 127.0.0.1, through the proxy or not)
    assert (target in forward_proxy.targets(passed)) == bool(passed)


class Site(BaseHTTPRequestHandler):
    """A server that gzips its error answers, sets a cookie, moves log-batch when
    told, and keeps what each request carried."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.seen.append((self.path, dict(self.headers), body))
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
def site(clean_env):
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
    assert [headers.get("Cookie") for _, headers, _ in httpd.seen] == [None, None, "lb=node-2"]
    assert server._path._curl_transfers().connects == 1


def test_a_redirecting_server_is_left_to_requests(site):
    httpd, server = site
    httpd.moved = True
    assert server.transport == "curl"
    assert server.post_log_batch(b'{"a": 1}').ok
    assert server.transport == "requests"
    assert server.post_log_batch(b'{"a": 2}').ok
    paths = [path for path, _, _ in httpd.seen]
    # the first request is answered 307 and sent again by requests; the second goes through requests only
    assert paths == [delivery_server.LOG_BATCH, delivery_server.LOG_BATCH, "/moved" + delivery_server.LOG_BATCH,
                     delivery_server.LOG_BATCH, "/moved" + delivery_server.LOG_BATCH]
    assert [body for _, _, body in httpd.seen][-1] == b'{"a": 2}'


def test_an_auth_plugin_that_signs_each_request_is_left_to_requests(site, monkeypatch):
    from mlflow.tracking.request_auth import registry

    httpd, server = site
    monkeypatch.setattr(registry._request_auth_provider_registry, "_registry", [signing_auth.SigningAuthProvider()])
    monkeypatch.setenv("MLFLOW_TRACKING_AUTH", signing_auth.NAME)
    assert server.transport == "requests"
    for body in (b'{"a": 1}', b'{"a": 22}'):
        assert server.post_log_batch(body).ok
    for path, headers, body in httpd.seen:
        assert headers[signing_auth.SIGNATURE_HEADER] == signing_auth.signature("POST", path, body)


def test_the_fresh_token_is_resolved_once_a_round(site, monkeypatch):
    from mlflow.tracking.request_auth import registry

    from zolt_experiment_tracking.auth import mlflow_auth, request_auth

    class Authenticator:
        tokens = 0

        def token(self):
            Authenticator.tokens += 1
            return "fresh-%d" % Authenticator.tokens

    httpd, server = site
    monkeypatch.setattr(registry._request_auth_provider_registry, "_registry", [mlflow_auth.ZoltRequestAuthProvider()])
    monkeypatch.setenv("MLFLOW_TRACKING_AUTH", request_auth.PROVIDER_NAME)
    monkeypatch.setattr(request_auth, "active_authenticator", Authenticator)
    assert server.transport == "curl"
    Authenticator.tokens = 0
    for _ in range(2):
        assert all(outcome.ok for outcome in server.post_log_batches([b'{"a": 1}', b'{"a": 2}']))
    assert [headers["Authorization"] for _, headers, _ in httpd.seen] == ["Bearer fresh-1"] * 2 + ["Bearer fresh-2"] * 2


CHILD = """
import sys
from mlflow.tracking import MlflowClient
from zolt_experiment_tracking.tracking import server

for _ in range(2):
    s = server.Server(MlflowClient(sys.argv[1]))
    assert s.transport == "requests", s.transport
    assert s.post_log_batch(b'{"a": 1}').ok
    s.close()
print("delivered")
"""


def test_without_libcurl_requests_carries_them_and_one_line_says_so(site, tmp_path):
    httpd, _ = site
    env = {"PYTHONPATH": PACKAGE_PATH, "HOME": str(tmp_path), "ZOLT_TRACKING_LIBCURL": str(tmp_path / "libcurl.so.4"),
           "PATH": "/usr/bin:/bin"}
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), "http://127.0.0.1:%d" % httpd.server_port],
                          env=env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0 and done.stdout.strip() == "delivered", done.stderr
    lines = [line for line in done.stderr.splitlines() if line.strip()]
    assert len(lines) == 1, done.stderr
    assert "libcurl could not be loaded" in lines[0] and "libcurl.so.4" in lines[0]
    for install in ("apt install libcurl4", "dnf install libcurl", "apk add libcurl"):
        assert install in lines[0]
    assert len(httpd.seen) == 2 and time.monotonic() - started < 120
