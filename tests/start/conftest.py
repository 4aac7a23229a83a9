"""Fixtures for the start of tracking: real peers and a clean process for every test.

Peers: one real MLflow tracking server for the session; per test, a token server
(the platform's refresh-token and user-info endpoints, access tokens living
``TOKEN_LIFETIME`` seconds) and loopback proxies in front of the tracking server
that admit only requests with a valid bearer token, the way a hosted deployment
guards its server.
"""

import itertools
import logging
import os
import socket
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from peers import entry_points  # noqa: E402
from peers.auth_proxy import AuthProxy  # noqa: E402
from peers.iterations import end_live_iterations  # noqa: E402
from peers.token_server import TokenServer  # noqa: E402
from start_support import INIT_LOGGER, STATIC_TOKEN, TOKEN_LIFETIME  # noqa: E402


# Every variable a start reads or writes.
START_VARIABLES = (
    "LOGNAME",
    "ZOLT_BCK_LOGNAME",
    "MLFLOW_TRACKING_TOKEN",
    "MLFLOW_TRACKING_AUTH",
    "MLFLOW_TRACKING_URI",
    "MLFLOW_TRACKING_SERVER_CERT_PATH",
    "ZOLT_EXP_TRACKING_SERVER_URI",
    "ZOLT_KERVA_REFRESH_TOKEN",
    "ZOLT_KERVA_TOKEN_ENDPOINT",
    "ZOLT_KERVA_USERINFO_ENDPOINT",
    "ZOLT_KERVA_CLIENT_ID",
    "ZOLT_OIDC_ISSUER_URL",
    "ZOLT_OIDC_CLIENT_ID",
    "ZOLT_OIDC_CLIENT_SECRET",
    "ZOLT_OIDC_HOSTNAME",
)

_names = itertools.count()


# Set for every test, so that a refused request fails at once instead of after
# MLflow's back-off, and MLflow sends nothing anywhere else.
TEST_SETTINGS = {
    "LOGNAME": "terminal.user",
    "MLFLOW_HTTP_REQUEST_MAX_RETRIES": "0",
    "MLFLOW_HTTP_REQUEST_TIMEOUT": "30",
    "MLFLOW_DISABLE_TELEMETRY": "true",
    "DO_NOT_TRACK": "true",
}


@pytest.fixture(autouse=True)
def clean_start():
    """Each test starts in a process that has never started tracking, and leaves the
    process's environment as it found it (a login writes variables of its own).

    It uses no monkeypatch, so that it is set up before and torn down after every
    fixture that does: its restore comes last."""
    from zolt_experiment_tracking import context
    from zolt_experiment_tracking.auth import request_auth

    saved = {name: os.environ.get(name) for name in set(START_VARIABLES) | set(TEST_SETTINGS)}
    saved_client = context.current_client
    for name in START_VARIABLES:
        os.environ.pop(name, None)
    os.environ.update(TEST_SETTINGS)
    context.current_client = context.CurrentClient()
    request_auth.forget()
    try:
        yield
    finally:
        request_auth.forget()
        context.current_client = saved_client
        end_live_iterations()
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@pytest.fixture(scope="session")
def initialize():
    import zolt_experiment_tracking.tracking.initialize as module

    return module


@pytest.fixture
def unique_name(request):
    def make(prefix=None):
        return "%s-%d-%d" % (prefix or request.node.name[:50], os.getpid(), next(_names))

    return make


@pytest.fixture
def watched(mlflow_server, monkeypatch):
    """A proxy in front of the server that sees every request of a start without login.

    The start sends ``STATIC_TOKEN`` (from MLFLOW_TRACKING_TOKEN); the proxy admits
    only that value and records each request.
    """
    monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", STATIC_TOKEN)
    with AuthProxy(mlflow_server.uri, lambda token: token == STATIC_TOKEN) as proxy:
        yield proxy
    assert proxy.handler_errors == []


@pytest.fixture
def token_server():
    with TokenServer(access_token_lifetime=TOKEN_LIFETIME) as server:
        yield server
    assert server.handler_errors == []


@pytest.fixture
def guarded(mlflow_server, token_server):
    """The tracking server behind a proxy that admits only valid, unexpired tokens of ``token_server``."""
    with AuthProxy(mlflow_server.uri, token_server.is_valid_access_token) as proxy:
        yield proxy
    assert proxy.handler_errors == []


@pytest.fixture
def kerva(token_server):
    """``make(**kwargs)``: a refresh-token authenticator for a fresh refresh token of ``token_server``."""
    from zolt_experiment_tracking.auth.authenticator import KervaAuthenticator

    def make(**kwargs):
        kwargs.setdefault("refresh_token", token_server.issue_refresh_token())
        kwargs.setdefault("token_endpoint", token_server.token_url)
        kwargs.setdefault("userinfo_endpoint", token_server.userinfo_url)
        return KervaAuthenticator(**kwargs)

    return make


@pytest.fixture(scope="session")
def provider_site(tmp_path_factory):
    """A folder with a dist-info that registers the package's MLflow request-auth
    provider, as the installed package's entry point does."""
    return entry_points.provider_site(tmp_path_factory.mktemp("provider-site"))


@pytest.fixture
def provider_installed(provider_site, monkeypatch):
    """The request-auth provider is installed: found by entry point, by the package
    and by MLflow, as after ``pip install``. Undone after the test."""
    from mlflow.tracking.request_auth import registry

    from zolt_experiment_tracking.auth import request_auth

    monkeypatch.syspath_prepend(provider_site)
    monkeypatch.setattr(request_auth, "_installed", None)
    providers = registry._request_auth_provider_registry
    if not any(p.get_name() == request_auth.PROVIDER_NAME for p in providers):
        # MLflow read the entry points when it first loaded the registry: let it
        # read them again, now that the provider is among them.
        monkeypatch.setattr(providers, "_registry", list(providers._registry))
        providers.register_entrypoints()
    assert request_auth.provider_installed()
    assert any(p.get_name() == request_auth.PROVIDER_NAME for p in providers)


@pytest.fixture
def closed_port():
    """The address of a port on 127.0.0.1 where nothing listens (bound, never listening)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        yield "http://127.0.0.1:%d" % sock.getsockname()[1]


@pytest.fixture
def init_log(caplog):
    """The messages of the start's log records, in order."""
    caplog.set_level(logging.DEBUG, logger=INIT_LOGGER)

    def messages():
        return [r.getMessage() for r in caplog.records if r.name == INIT_LOGGER]

    return messages
