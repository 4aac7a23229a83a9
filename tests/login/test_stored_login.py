"""The login kept on the machine: used by ``init`` in other processes, shared by
processes that refresh at once, and refused clearly once it is revoked."""

import logging
import os
import subprocess
import sys

import pytest
import requests
from login_support import DEVICE_PROMPT
from peers.auth_proxy import AuthProxy
from peers.oidc_provider import STATIC_PUBLIC_ID
from peers.paths import PACKAGE_PATH
from peers.token_server import TokenServer

from zolt_experiment_tracking import context
from zolt_experiment_tracking.auth.stored_login import StoredLoginAuthenticator, StoredLoginError
from zolt_experiment_tracking.auth.token_store import StoredLogin, TokenStore, TokenStoreError
from zolt_experiment_tracking.config import check_auth_env_configs

CHILDREN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "login_children.py")


def child_env():
    """The test's environment (and so its login store), without logins or MLflow settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MLFLOW_", "ZOLT_"))}
    env.update(
        PYTHONPATH=os.pathsep.join([PACKAGE_PATH, env.get("PYTHONPATH", "")]),
        MLFLOW_HTTP_REQUEST_MAX_RETRIES="0",
        MLFLOW_DISABLE_TELEMETRY="true",
        DO_NOT_TRACK="true",
        LOGNAME="terminal.user",
    )
    return env


def test_a_login_in_one_process_is_used_by_init_in_another(oidc_provider_factory, browser, mlflow_server):
    provider = oidc_provider_factory(access_token_ttl=60)
    login = subprocess.Popen(
        [sys.executable, "-m", "zolt_experiment_tracking", "login", "--device", "--issuer", provider.issuer],
        env=child_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        prompt = []
        for line in login.stderr:
            prompt.append(line)
            found = DEVICE_PROMPT.search(line)
            if found:
                browser.complete_device_login(found.group(1), found.group(2), "ada.lovelace")
                break
        out, err = login.communicate(timeout=60)
    finally:
        if login.poll() is None:
            login.kill()
            login.wait()
    assert login.returncode == 0, "".join(prompt) + err
    store = TokenStore()
    [kept] = store.logins()
    refresh_tokens = [store.refresh_token(kept)]

    with AuthProxy(mlflow_server.uri, lambda token: provider.userinfo(token) is not None) as proxy:
        start = subprocess.run([sys.executable, CHILDREN, "init", proxy.url], env=child_env(),
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
        admitted, rejected = proxy.admitted(), proxy.rejected()

    assert start.returncode == 0, start.stderr[-3000:]
    assert start.stdout.split() == ["from-another-process", "ada.lovelace"]
    assert "zolt_experiment_tracking.auth.lookup Using StoredLoginAuthenticator" in start.stderr
    assert admitted and rejected == []
    # The start's refresh rotated the stored token.
    refresh_tokens.append(store.refresh_token(kept))
    assert refresh_tokens[1] != refresh_tokens[0]
    # No token went into what either process printed or logged (the start at DEBUG).
    secrets = set(refresh_tokens) | {r.token for r in admitted}
    for text in ("".join(prompt), out, err, start.stdout, start.stderr):
        for secret in secrets:
            assert secret not in text


def test_four_processes_refresh_at_once_and_stay_logged_in(oidc_provider_factory, browser_here, cli, tmp_path):
    provider = oidc_provider_factory()  # a public client's refresh token rotates on every use
    browser_here("grace.hopper")
    assert cli("login", "--issuer", provider.issuer).code == 0
    go = tmp_path / "go"
    children = [
        subprocess.Popen([sys.executable, CHILDREN, "refresh", str(go), "5", provider.discovery()["userinfo_endpoint"]],
                         env=child_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
        for _ in range(4)
    ]
    go.touch()
    results = [child.communicate(timeout=120) for child in children]

    assert [child.returncode for child in children] == [0] * 4, results
    assert [out.split() for out, _ in results] == [["ok", "grace.hopper"]] * 4
    log = provider.log_tail(10000)
    assert log.count("grant_type=refresh_token") == 4 * (1 + 5)
    assert "invalid_grant" not in log  # no process ever sent a spent token
    # Afterwards the store holds the newest token, and the login still works.
    assert cli("whoami").code == 0


def test_init_with_a_revoked_login_fails_clearly(oidc_provider, browser_here, cli, monkeypatch):
    from zolt_experiment_tracking.tracking.initialize import init

    browser_here()
    assert cli("login", "--issuer", oidc_provider.issuer, "--client-id", STATIC_PUBLIC_ID).code == 0
    store = TokenStore()
    [kept] = store.logins()
    requests.post(oidc_provider.discovery()["revocation_endpoint"], timeout=10,
                  data={"token": store.refresh_token(kept), "client_id": STATIC_PUBLIC_ID}).raise_for_status()
    monkeypatch.setattr(context, "current_client", context.CurrentClient())

    with pytest.raises(StoredLoginError) as info:
        init("stored-login", "revoked", tracking_uri="http://127.0.0.1:9")

    assert str(info.value) == (
        "The stored login of ada.lovelace at {0} is no longer valid (invalid_grant): it has expired or was revoked. "
        "Log in again with: zolt-tracking login --issuer {0} --client-id {1}".format(oidc_provider.issuer,
                                                                                     STATIC_PUBLIC_ID))
    assert "MLFLOW_TRACKING_TOKEN" not in os.environ and not context.current_client  # no start without a login


# -- the store and the token provider in step, against a local token server -------


@pytest.fixture
def token_server():
    with TokenServer() as server:  # rotates the refresh token on every use
        yield server
    assert server.handler_errors == []


@pytest.fixture
def kept(token_server):
    return TokenStore().save(StoredLogin(issuer=token_server.url, client_id="cli", username="jdoe",
                                         token_endpoint=token_server.token_url), token_server.issue_refresh_token())


def refresh(login):
    login._Authenticator__token_provider.invalidate()
    return login.token()


@pytest.mark.parametrize("env,expected", [
    ({}, "StoredLoginAuthenticator"),
    ({"ZOLT_KERVA_REFRESH_TOKEN": "rt", "ZOLT_KERVA_TOKEN_ENDPOINT": "https://p.example.com/token",
      "ZOLT_KERVA_USERINFO_ENDPOINT": "https://p.example.com/userinfo"}, "KervaAuthenticator"),
    ({"ZOLT_OIDC_ISSUER_URL": "https://id.example.com"}, "OIDCAuthenticator"),
])
def test_a_login_in_the_environment_comes_first(kept, monkeypatch, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    login = check_auth_env_configs()
    assert type(login).__name__ == expected and not login.is_authenticated


def test_holders_take_turns_and_each_token_is_used_once(kept, token_server):
    first, second = StoredLoginAuthenticator(kept, TokenStore()), StoredLoginAuthenticator(kept, TokenStore())
    assert first.authenticate().username == second.authenticate().username == "jdoe"
    for _ in range(3):
        for login in (first, second):
            assert token_server.is_valid_access_token(refresh(login))

    sent = [r.form_value("refresh_token") for r in token_server.requests_to("/token")]
    assert len(sent) == len(set(sent)) == 8  # never a spent one
    assert TokenStore().refresh_token(kept) == token_server.issued_refresh_tokens[-1]


def test_a_rotated_token_that_cannot_be_stored_is_kept_and_stored_later(kept, token_server, monkeypatch, caplog):
    login = StoredLoginAuthenticator(kept, TokenStore())
    login.authenticate()
    real = TokenStore.set_refresh_token

    def full_disk(self, stored, token):
        raise TokenStoreError("The login store is full")

    monkeypatch.setattr(TokenStore, "set_refresh_token", full_disk)
    with caplog.at_level(logging.WARNING):
        assert token_server.is_valid_access_token(refresh(login))
    assert "The rotated refresh token could not be stored (The login store is full)" in caplog.text
    monkeypatch.setattr(TokenStore, "set_refresh_token", real)

    assert token_server.is_valid_access_token(refresh(login))
    assert TokenStore().refresh_token(kept) == token_server.issued_refresh_tokens[-1]

    # After a logout elsewhere the process goes on, and the login is not brought back.
    TokenStore().remove(kept)
    assert token_server.is_valid_access_token(refresh(login))
    assert TokenStore().logins() == []
    assert check_auth_env_configs() is None
