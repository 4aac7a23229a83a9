"""Delivery over every way users reach a tracking server: http, https (nginx ending
TLS, HTTP/2 offered), through a forward proxy and a CONNECT proxy, past a proxy by
NO_PROXY, with a client certificate, through a redirect, with an MLflow auth plugin
that signs each request, and with answers that are odd but legal. In every row a
paced training loop logs and the run is read back with MLflow's client, straight
from the server: every value exactly once, the run FINISHED."""

import warnings

import pytest

from delivery_support import LOG_BATCH, experiment_at, paced_loop, steps_of, unforeseen
from peers import signing_auth
from peers.entry_points import entry_point_site
from peers.fault_proxy import MOVED, FaultProxy
from zolt_experiment_tracking.entities.iteration import Iteration

STEPS = 1000
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


class Setting:
    """What a row sets up: the peers it asks for (by fixture name), the
    environment, and checks of what went through the peers after the run."""

    def __init__(self, request, monkeypatch, tmp_path):
        self.request = request
        self.monkeypatch = monkeypatch
        self.tmp_path = tmp_path

    def peer(self, name):
        return self.request.getfixturevalue(name)

    def trust_test_ca(self, client_certificate=False):
        made = self.peer("certificates")
        self.monkeypatch.setenv("MLFLOW_TRACKING_SERVER_CERT_PATH", made.ca)
        if client_certificate:
            self.monkeypatch.setenv("MLFLOW_TRACKING_CLIENT_CERT_PATH", made.client_pem)

    def fault_proxy(self):
        proxy = FaultProxy(self.peer("mlflow_server").uri).start()
        self.request.addfinalizer(proxy.stop)
        return proxy


def host_port(url):
    return url.split("://", 1)[1].rstrip("/")


# -- the rows: each sets up its way and returns (tracking URI, check after the run) --


def plain_http(setting):
    return setting.peer("mlflow_server").uri, None


def https(setting):
    setting.trust_test_ca()
    return setting.peer("tls_front").url, None


def https_with_client_certificate(setting):
    setting.trust_test_ca(client_certificate=True)
    return setting.peer("tls_front_asking_client_cert").url, None


def http_through_forward_proxy(setting):
    proxy, server = setting.peer("forward_proxy"), setting.peer("mlflow_server")
    setting.monkeypatch.setenv("HTTP_PROXY", proxy.url)

    def check():
        batches = [p for p in proxy.requests if p.path and LOG_BATCH in p.path]
        assert batches and {p.target for p in batches} == {host_port(server.uri)}

    return server.uri, check


def https_through_connect_proxy(setting):
    proxy, front = setting.peer("forward_proxy"), setting.peer("tls_front")
    setting.trust_test_ca()
    setting.monkeypatch.setenv("HTTPS_PROXY", proxy.url)

    def check():
        assert proxy.targets("connect") == {host_port(front.url)}
        assert proxy.targets("request") == set()

    return front.url, check


def past_the_proxy_by_no_proxy(setting):
    proxy = setting.peer("forward_proxy")
    setting.monkeypatch.setenv("HTTP_PROXY", proxy.url)
    setting.monkeypatch.setenv("HTTPS_PROXY", proxy.url)
    setting.monkeypatch.setenv("NO_PROXY", "localhost,127.0.0.1")

    def check():
        assert proxy.requests == []

    return setting.peer("mlflow_server").uri, check


def redirected_once(setting):
    proxy = setting.fault_proxy()
    proxy.redirect()  # every request: 307 to the same path under /moved

    def check():
        moved = proxy.count(path=MOVED + "/api/2.0/mlflow/" + LOG_BATCH)
        assert moved > 0 and proxy.count(path=LOG_BATCH, fault="redirect") >= moved

    return proxy.url, check


def signed_by_an_auth_plugin(setting):
    from mlflow.tracking.request_auth import registry

    site = entry_point_site(
        setting.tmp_path / "site", "signing-plugin-under-test", registry.REQUEST_AUTH_PROVIDER_ENTRYPOINT,
        signing_auth.NAME, signing_auth.TARGET,
    )
    setting.monkeypatch.syspath_prepend(site)
    installed = registry.RequestAuthProviderRegistry()  # what MLflow finds at its import, the plugin installed
    installed.register_entrypoints()
    setting.monkeypatch.setattr(registry, "_request_auth_provider_registry", installed)
    setting.monkeypatch.setenv("MLFLOW_TRACKING_AUTH", signing_auth.NAME)
    proxy = setting.fault_proxy()

    def check():
        batches = [r for r in proxy.requests if LOG_BATCH in r.path]
        assert batches
        for record in batches:  # each signed for itself: its own body
            expected = signing_auth.signature(record.method, record.path, record.body)
            assert record.headers.get(signing_auth.SIGNATURE_HEADER) == expected

    return proxy.url, check


def odd_answers(style, **options):
    """Log-batch answers written as ``style`` (the MLflow client that creates and
    ends the run reads the usual ones)."""

    def row(setting):
        proxy = setting.fault_proxy()
        proxy.answer_as(style, path=LOG_BATCH, **options)

        def check():
            assert proxy.count(path=LOG_BATCH, fault="answer_as") > 0

        return proxy.url, check

    return row


def idle_connections_closed_by_the_server(setting):
    proxy = setting.fault_proxy()
    proxy.idle_close = 0.05  # shorter than the loop's pauses: connections close under the sender

    def check():
        assert proxy.connections_accepted > 3

    return proxy.url, check


ROWS = {
    "http": plain_http,
    "https": https,
    "https-client-certificate": https_with_client_certificate,
    "http-forward-proxy": http_through_forward_proxy,
    "https-connect-proxy": https_through_connect_proxy,
    "no-proxy": past_the_proxy_by_no_proxy,
    "redirect": redirected_once,
    "auth-plugin": signed_by_an_auth_plugin,
    "chunked": odd_answers("chunked"),
    "connection-close": odd_answers("close"),
    "interim-103": odd_answers("interim", interim=103),
    "http-1.0-ended-by-close": odd_answers("http/1.0"),
    "idle-keep-alive-closed": idle_connections_closed_by_the_server,
}


@pytest.fixture
def no_proxy_settings(monkeypatch):
    """No proxy of the machine's environment: the rows set their own."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)


@pytest.mark.parametrize("row", list(ROWS))
def test_every_value_once_over_each_transport(
    row, request, monkeypatch, tmp_path, no_proxy_settings, unique_name, mlflow_client
):
    monkeypatch.setenv("LOGNAME", "tester")
    uri, check = ROWS[row](Setting(request, monkeypatch, tmp_path))
    iteration = Iteration(experiment=experiment_at(uri, unique_name()), interval=0.05)
    iteration.log_param("lr", 0.1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        paced_loop(iteration, STEPS, {STEPS // 2: lambda: iteration.set_tag("stage", "half")}, keys=("loss", "acc"))
        assert iteration.end(timeout=60) is True, iteration.delivery
    assert unforeseen(caught) == []
    if check is not None:
        check()
    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.status == "FINISHED"
    assert run.data.params == {"lr": "0.1"} and run.data.tags["stage"] == "half"
    for key in ("loss", "acc"):
        assert steps_of(mlflow_client, iteration.run_id, key) == list(range(STEPS))
