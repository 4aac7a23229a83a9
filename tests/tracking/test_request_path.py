"""The sending path's log-batch request carries what MLflow's own request helper
would send: the same request line, headers and body, whatever the environment
says about credentials, netrc and proxies (the encodings of answers aside: libcurl
names those it decodes)."""

import json
from http.server import BaseHTTPRequestHandler

import pytest
from mlflow.tracking import MlflowClient

from peers.loopback import serve
from zolt_experiment_tracking.tracking import server as delivery_server

BODY = json.dumps({"run_id": "0" * 32, "metrics": [{"key": "loss", "value": 0.5, "timestamp": 1, "step": 0}]}).encode()
LONGER_BODY = BODY.replace(b"0.5", b"0.123456789")


class Recorder(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        # Header order is requests' own business; names and values are what count.
        self.server.seen.append((self.requestline, sorted((k.lower(), v) for k, v in self.headers.items()), body))
        answer = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.send_header("Connection", "close")  # MLflow's helper keeps its connections for the process
        self.end_headers()
        self.close_connection = True
        self.wfile.write(answer)

    def log_message(self, format, *args):
        pass


def without_accept_encoding(seen):
    line, headers, body = seen
    return line, [(name, value) for name, value in headers if name != "accept-encoding"], body


class TeamHeader:
    """A request-header provider as a plugin registers one."""

    def in_context(self):
        return True

    def request_headers(self):
        return {"X-Team": "vision"}


@pytest.fixture
def recorder():
    with serve(Recorder, seen=[]) as httpd:
        yield httpd


@pytest.fixture
def clean_env(monkeypatch, tmp_path):
    for name in ("MLFLOW_TRACKING_TOKEN", "MLFLOW_TRACKING_USERNAME", "MLFLOW_TRACKING_PASSWORD", "MLFLOW_TRACKING_AUTH",
                 "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))  # no ~/.netrc, no ~/.mlflow/credentials of the machine's
    monkeypatch.delenv("NETRC", raising=False)
    return tmp_path


def netrc_for(host):
    def set_up(monkeypatch, home):
        path = home / "netrc"
        path.write_text("machine %s login netrc-user password netrc-secret\n" % host)
        path.chmod(0o600)
        monkeypatch.setenv("NETRC", str(path))

    return set_up


CASES = {
    "no credentials": {},
    "token": {"MLFLOW_TRACKING_TOKEN": "tok-1"},
    "user and password": {"MLFLOW_TRACKING_USERNAME": "ann", "MLFLOW_TRACKING_PASSWORD": "pw"},
    # requests lets a netrc entry for the host override the Authorization header
    "netrc over a token": {"MLFLOW_TRACKING_TOKEN": "tok-1", "netrc": True},
    "through a proxy": {"proxy": True},
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_sending_path_sends_what_mlflows_helper_sends(case, recorder, clean_env, monkeypatch):
    from mlflow.tracking.request_header import registry

    config = dict(CASES[case])
    address = "http://127.0.0.1:%d" % recorder.server_port
    uri = address
    if config.pop("proxy", False):
        # An address with no route of its own: only the proxy from the environment reaches it.
        uri = "http://tracking.invalid:5000"
        monkeypatch.setenv("HTTP_PROXY", address)
    if config.pop("netrc", False):
        netrc_for("127.0.0.1")(monkeypatch, clean_env)
    for name, value in config.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(registry._request_header_provider_registry, "_registry", registry._request_header_provider_registry._registry + [TeamHeader()])

    server = delivery_server.Server(MlflowClient(uri))
    bodies = [BODY, LONGER_BODY]  # the second request may reuse what the first worked out
    try:
        for body in bodies:
            outcome = server.post_log_batch(body)
            assert outcome.ok, outcome.reason
        for body in bodies:
            response, error = server._request("POST", delivery_server.LOG_BATCH, data=body, extra_headers={"Content-Type": "application/json"})
            assert error is None and response.status_code == 200
    finally:
        server.close()

    # The same but for the encodings of answers, which libcurl names itself: those it decodes.
    assert [without_accept_encoding(seen) for seen in recorder.seen[:2]] == [
        without_accept_encoding(seen) for seen in recorder.seen[2:]]
    ours = recorder.seen[0]
    headers = dict(ours[1])
    assert headers["x-team"] == "vision" and ours[2] == BODY
    assert [name for name, _ in ours[1]].count("accept-encoding") == 1 and "gzip" in headers["accept-encoding"]
    if case == "netrc over a token":
        assert headers["authorization"].startswith("Basic ")


def test_new_credentials_are_used_once_the_old_ones_are_forgotten(recorder, clean_env, monkeypatch):
    monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", "tok-1")
    server = delivery_server.Server(MlflowClient("http://127.0.0.1:%d" % recorder.server_port))
    try:
        server.post_log_batch(BODY)
        monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", "tok-2")
        server.forget_credentials()  # what a 401 does
        server.post_log_batch(BODY)
    finally:
        server.close()
    tokens = [dict(headers)["authorization"] for _, headers, _ in recorder.seen]
    assert tokens == ["Bearer tok-1", "Bearer tok-2"]


def test_an_auth_provider_is_asked_at_every_request(recorder, clean_env, monkeypatch):
    from mlflow.tracking.request_auth import registry
    from requests.auth import AuthBase

    class Counting(AuthBase):
        calls = 0

        def __call__(self, request):
            Counting.calls += 1
            request.headers["Authorization"] = "Bearer fresh-%d" % Counting.calls
            return request

    class Provider:
        def get_name(self):
            return "counting"

        def get_auth(self):
            return Counting()

    monkeypatch.setattr(registry._request_auth_provider_registry, "_registry", [Provider()])
    monkeypatch.setenv("MLFLOW_TRACKING_AUTH", "counting")
    server = delivery_server.Server(MlflowClient("http://127.0.0.1:%d" % recorder.server_port))
    try:
        for body in (BODY, BODY, LONGER_BODY):
            assert server.post_log_batch(body).ok
    finally:
        server.close()
    tokens = [dict(headers)["authorization"] for _, headers, _ in recorder.seen]
    assert tokens == ["Bearer fresh-1", "Bearer fresh-2", "Bearer fresh-3"]
