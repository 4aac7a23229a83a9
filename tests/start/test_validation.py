"""``utils.validation``: how the hosted deployment is recognised, and the probe that
tells whether the tracking server answers.

The real tracking server and token server answer the usual cases. A small scripted
HTTP server stands in for answers a real tracking server does not give on demand
(server errors, redirects, a server that never answers) and for a TLS server with
a certificate of its own.
"""

import contextlib
import os
import shutil
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

from peers.loopback import serve
from start_support import STATIC_TOKEN, paths
from zolt_experiment_tracking.exception import ExperimentTrackingException, ServerNotAccessibleException
from zolt_experiment_tracking.utils import validation


@pytest.mark.parametrize(
    "value,expected",
    [(None, False), ("", False), ("https://tracking.example.com", True), ("http://127.0.0.1:5000/", True)],
)
def test_is_cloud_follows_the_published_server_address(monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("ZOLT_EXP_TRACKING_SERVER_URI", value)
    assert validation.is_cloud() is expected


class Scripted:
    """HTTP on 127.0.0.1 answering every request with ``status``; records headers.

    ``hang`` holds every answer back until the server stops; ``tls`` serves HTTPS
    with the certificate and key files given.
    """

    def __init__(self, status=200, hang=False, tls=None):
        owner = self
        self.status = status
        self.requests = []
        self._stop = threading.Event()

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests.append((self.path, self.headers.get("Authorization")))
                if hang:
                    owner._stop.wait(30)
                    return
                self.send_response(owner.status)
                if 300 <= owner.status < 400:
                    self.send_header("Location", "/elsewhere")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"OK")

            def log_message(self, format, *args):
                pass

        self._handler = Handler
        self._context = None
        if tls is not None:
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(*tls)
        self.scheme = "https" if tls else "http"
        self._stack = contextlib.ExitStack()

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.httpd.server_address[1])

    def __enter__(self):
        self.httpd = self._stack.enter_context(serve(self._handler, ssl_context=self._context))
        self._stack.callback(self._stop.set)  # first on exit: answers held back end, then the server stops
        return self

    def __exit__(self, *exc_info):
        self._stack.close()


def test_live_server_is_up(watched):
    assert validation.is_server_up(watched.url) is True
    assert paths(watched) == [("GET", "/health")]
    assert watched.requests[0].token == STATIC_TOKEN


def test_closed_port_is_down(closed_port):
    started = time.monotonic()
    assert validation.is_server_up(closed_port) is False
    assert time.monotonic() - started < 3


@pytest.mark.parametrize(
    "status,up", [(200, True), (204, True), (302, True), (404, True), (500, False), (502, False), (503, False)]
)
def test_answers(status, up):
    # A redirect is not followed: the server answered, and that is all the probe asks.
    with Scripted(status) as server:
        assert validation.is_server_up(server.url) is up
        assert [path for path, _ in server.requests] == ["/health"]


@pytest.mark.parametrize("status", [401, 403])
@pytest.mark.parametrize("token", [None, "some-token"])
def test_refusal_is_not_reported_as_down(monkeypatch, status, token):
    if token:
        monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", token)
    with Scripted(status) as server:
        with pytest.raises(ExperimentTrackingException) as failed:
            validation.is_server_up(server.url)
        assert server.requests == [("/health", "Bearer " + token if token else None)]
    assert not isinstance(failed.value, ServerNotAccessibleException)
    text = str(failed.value)
    assert text.startswith("The tracking server at '%s' " % server.url)
    assert ("refused the access token (status %d)" % status in text) is bool(token)
    assert ("requires a login (status %d)" % status in text) is not bool(token)
    if token:
        assert token not in text


def test_server_that_never_answers_is_down_within_the_time_limit(monkeypatch):
    monkeypatch.setattr(validation, "PROBE_TIMEOUT", (0.5, 0.5))
    with Scripted(hang=True) as server:
        started = time.monotonic()
        assert validation.is_server_up(server.url) is False
        assert time.monotonic() - started < 3


def test_probe_carries_the_current_token_of_the_login(kerva, token_server, guarded, monkeypatch):
    from zolt_experiment_tracking.auth.lookup import check_authentication

    login = check_authentication(kerva())
    assert validation.is_server_up(guarded.url) is True
    sent = guarded.requests[-1].token
    assert token_server.is_valid_access_token(sent) and sent == login.token()

    # Once the published token is gone stale, the next probe still carries a valid one.
    time.sleep(token_server.access_token_lifetime + 0.5)
    assert not token_server.is_valid_access_token(sent)
    assert validation.is_server_up(guarded.url) is True
    assert token_server.is_valid_access_token(guarded.requests[-1].token)

    # A token the caller put in MLFLOW_TRACKING_TOKEN instead is sent as it is.
    monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", "callers-token")
    with pytest.raises(ExperimentTrackingException):
        validation.is_server_up(guarded.url)
    assert guarded.requests[-1].token == "callers-token"


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1: (certificate file, key file)."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = str(folder / "cert.pem"), str(folder / "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True, timeout=60,
    )
    return cert, key


def test_tls_is_verified(certificate, monkeypatch):
    with Scripted(200, tls=certificate) as server:
        with pytest.raises(ExperimentTrackingException) as failed:
            validation.is_server_up(server.url)
        assert str(failed.value) == (
            "The TLS certificate of the tracking server at '%s' could not be verified: SSLError" % server.url
        )
        assert isinstance(failed.value.__cause__, Exception)
        # Trusted the way MLflow's client is told to trust it, the server is up.
        monkeypatch.setenv("MLFLOW_TRACKING_SERVER_CERT_PATH", certificate[0])
        assert validation.is_server_up(server.url) is True


def test_probe_sockets_are_closed(watched):
    import psutil

    me = psutil.Process(os.getpid())
    port = int(watched.url.rsplit(":", 1)[1])

    def open_to_proxy():
        connections = getattr(me, "net_connections", None) or me.connections
        return [c for c in connections(kind="tcp") if c.raddr and c.raddr.port == port
                and c.status == psutil.CONN_ESTABLISHED]

    for _ in range(5):
        assert validation.is_server_up(watched.url)
    assert open_to_proxy() == []

