import importlib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from peers.token_server import TokenServer  # noqa: E402

# Every variable a login reads or writes; each test starts without them and gets
# the process's values back afterwards.
LOGIN_VARIABLES = (
    "LOGNAME",
    "ZOLT_BCK_LOGNAME",
    "MLFLOW_TRACKING_TOKEN",
    "MLFLOW_TRACKING_AUTH",
    "ZOLT_KERVA_REFRESH_TOKEN",
    "ZOLT_KERVA_TOKEN_ENDPOINT",
    "ZOLT_KERVA_USERINFO_ENDPOINT",
    "ZOLT_KERVA_CLIENT_ID",
    "ZOLT_OIDC_ISSUER_URL",
    "ZOLT_OIDC_CLIENT_ID",
    "ZOLT_OIDC_CLIENT_SECRET",
    "ZOLT_OIDC_HOSTNAME",
)


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in LOGIN_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    yield
    from zolt_experiment_tracking.auth import request_auth

    request_auth.forget()


@pytest.fixture(scope="session")
def authn_mod():
    return importlib.import_module("zolt_experiment_tracking.auth.authenticator")


@pytest.fixture(scope="session")
def lookup_mod():
    return importlib.import_module("zolt_experiment_tracking.auth.lookup")


@pytest.fixture(scope="session")
def twins():
    import twins_auth

    return twins_auth


@pytest.fixture
def token_server():
    with TokenServer(access_token_lifetime=300) as server:
        yield server
    assert server.handler_errors == []


@pytest.fixture
def kerva(authn_mod, token_server):
    """A KervaAuthenticator for a fresh refresh token of ``token_server``; keywords override."""

    def make(**kwargs):
        if "refresh_token" not in kwargs:
            kwargs["refresh_token"] = token_server.issue_refresh_token()
        kwargs.setdefault("token_endpoint", token_server.token_url)
        kwargs.setdefault("userinfo_endpoint", token_server.userinfo_url)
        return authn_mod.KervaAuthenticator(**kwargs)

    return make
