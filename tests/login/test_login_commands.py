"""``login``, ``logout`` and ``whoami`` against the real provider, with headless
Chromium as the user's browser (on this machine, or on "another device" for the
device login)."""

import logging
import os
import signal
import subprocess
import sys

import pytest
import requests
from login_support import DEVICE_PROMPT, DeviceUser, assert_no_secret
from peers.oidc_provider import STATIC_PUBLIC_ID
from peers.paths import PACKAGE_PATH
from peers.token_server import TokenServer

from zolt_experiment_tracking.auth.token_store import StoredLogin, TokenStore


def refresh(provider, refresh_token, client_id):
    """The provider's answer to a refresh with ``refresh_token``: (status, JSON)."""
    response = requests.post(provider.discovery()["token_endpoint"], timeout=10, data={
        "grant_type": "refresh_token", "refresh_token": refresh_token, "client_id": client_id})
    return response.status_code, response.json()


@pytest.mark.parametrize("how", ["--device", "no browser here"])
def test_device_login_is_kept_and_used(oidc_provider, device_login, cli, wire_secrets, caplog, how):
    caplog.set_level(logging.DEBUG)
    result = device_login(oidc_provider.issuer, "ada.lovelace", ("--device",) if how == "--device" else ())

    assert result.out.startswith("Logged in to %s as ada.lovelace.\n" % oidc_provider.issuer)
    assert ("No browser can be opened here: logging in with a code instead." in result.err) == (how != "--device")
    assert "Or open this address, which has the code filled in: %s/device?user_code=" % oidc_provider.issuer \
        in result.err
    [login] = TokenStore().logins()
    assert (login.issuer, login.username, login.client_registered) == (oidc_provider.issuer, "ada.lovelace", False)

    whoami = cli("whoami")
    assert whoami.code == 0, whoami
    lines = whoami.out.splitlines()
    assert lines[:3] == ["User: ada.lovelace", "Issuer: " + oidc_provider.issuer, "Client: " + login.client_id]
    assert lines[3].startswith("Access token expires: ") and lines[3].endswith(" s)")
    assert lines[4] == "Kept in: the file " + TokenStore().path

    # Nothing secret was printed or logged, at DEBUG, by the login or by whoami.
    assert_no_secret(wire_secrets, result.out, result.err, whoami.out, whoami.err, caplog.text)


def test_browser_login_with_a_registered_public_client(oidc_provider, browser_here, cli):
    opener = browser_here("grace.hopper")
    result = cli("login", "--issuer", oidc_provider.issuer, "--client-id", STATIC_PUBLIC_ID)

    assert result.code == 0, result
    assert opener.result().status == 200
    [login] = TokenStore().logins()
    assert (login.client_id, login.client_registered, login.username) == (STATIC_PUBLIC_ID, True, "grace.hopper")
    # A second login at the same issuer keeps its registered client without being told.
    browser_here("grace.hopper")
    assert cli("login", "--issuer", oidc_provider.issuer).code == 0
    assert [x.client_id for x in TokenStore().logins()] == [STATIC_PUBLIC_ID]


def test_denied_device_login_keeps_nothing(oidc_provider, cli, browser, no_browser_here):
    user = DeviceUser(browser, approve=False)
    result = cli("login", "--issuer", oidc_provider.issuer, "--device", stderr=user)

    assert "interrupted" in user.page()
    assert (result.code, result.out) == (1, "")
    assert result.err.endswith("The login was denied at the provider\n")
    assert TokenStore().logins() == []


def _sigint_default():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_ctrl_c_cancels_a_waiting_login(oidc_provider, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PACKAGE_PATH, os.environ.get("PYTHONPATH", "")]))
    child = subprocess.Popen(
        [sys.executable, "-m", "zolt_experiment_tracking", "login", "--device", "--issuer", oidc_provider.issuer],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        # Ctrl-C as in a terminal, even when the tests run as a background job (SIGINT ignored, and inherited)
        preexec_fn=_sigint_default)
    try:
        for line in child.stderr:  # the login now waits for the user
            if DEVICE_PROMPT.search(line):
                break
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 130
    # the rest of the prompt may come after the line the test waited for
    assert out == "" and err.endswith("\nLogin cancelled.\n") and "Traceback" not in err
    assert TokenStore().logins() == []


def test_logout_revokes_and_forgets(oidc_provider, browser_here, cli):
    browser_here("alan.turing")
    assert cli("login", "--issuer", oidc_provider.issuer).code == 0
    store = TokenStore()
    [login] = store.logins()
    refresh_token = store.refresh_token(login)

    result = cli("logout")

    assert (result.code, result.err) == (0, "")
    assert result.out == ("Logged out alan.turing at %s: the refresh token is revoked at the provider and removed "
                          "from this machine.\n" % oidc_provider.issuer)
    assert store.logins() == []
    assert refresh(oidc_provider, refresh_token, login.client_id) == (
        400, {"error": "invalid_grant", "error_description": "grant request is invalid"})
    assert cli("whoami").code == 1


def test_a_login_the_store_cannot_keep_is_revoked(oidc_provider, browser_here, cli, monkeypatch):
    """The store broke after its check (a full disk, say): the new refresh token is
    not left alive at the provider."""
    issued = []

    def broken_save(self, login, refresh_token):
        issued.append((login, refresh_token))
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(TokenStore, "save", broken_save)
    browser_here("alan.turing")
    result = cli("login", "--issuer", oidc_provider.issuer)

    assert result.code != 0
    assert "The login could not be kept; it was revoked at the provider." in result.err
    [(login, refresh_token)] = issued
    assert refresh_token not in result.out + result.err
    assert refresh(oidc_provider, refresh_token, login.client_id)[1]["error"] == "invalid_grant"


def test_a_login_revoked_elsewhere_asks_to_log_in_again(oidc_provider, browser_here, cli):
    browser_here("alan.turing")
    assert cli("login", "--issuer", oidc_provider.issuer).code == 0
    store = TokenStore()
    [login] = store.logins()
    requests.post(oidc_provider.discovery()["revocation_endpoint"], timeout=10,
                  data={"token": store.refresh_token(login), "client_id": login.client_id}).raise_for_status()

    result = cli("whoami")

    assert (result.code, result.out) == (1, "")
    assert result.err == (
        "The stored login of alan.turing at %s is no longer valid (invalid_grant): it has expired or was revoked. "
        "Log in again with: zolt-tracking login --issuer %s\n" % (oidc_provider.issuer, oidc_provider.issuer))
    # The login stays, so that the next start fails the same way instead of going on without one.
    assert store.logins() != []


# -- the command line's answers, as a table --------------------------------------
#
# A local token server stands for a provider that offers neither device login nor
# revocation, or whose revocation fails.


@pytest.fixture
def stub_provider():
    with TokenServer() as server:
        server.discovery = {"issuer": server.url, "token_endpoint": server.token_url,
                            "userinfo_endpoint": server.userinfo_url}

        def kept(revocation_path=None):
            """A login kept for this server (as ``login`` would have kept it)."""
            return TokenStore().save(StoredLogin(
                issuer=server.url, client_id="cli", username="jdoe", token_endpoint=server.token_url,
                revocation_endpoint=server.url + revocation_path if revocation_path else None),
                server.issue_refresh_token())

        server.kept = kept
        yield server


def closed_port_url():
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d" % sock.getsockname()[1]


CASES = [
    # (case, arguments, setup, exit status, standard output, standard error (its end))
    ("whoami, nobody logged in", ["whoami"], None, 1, "",
     "Not logged in on this machine. Log in with: zolt-tracking login --issuer URL\n"),
    ("logout, nobody logged in", ["logout"], None, 1, "", "Not logged in on this machine.\n"),
    ("logout, another issuer", ["logout", "--issuer", "https://other.example.com"], "kept", 1, "",
     "Not logged in to https://other.example.com on this machine.\n"),
    ("login without an issuer", ["login"], None, 2, "",
     "login: error: login needs --issuer URL (or ZOLT_OIDC_ISSUER_URL)\n"),
    ("login over plain http", ["login", "--issuer", "http://login.example.com"], None, 2, "",
     "login: error: --issuer must be an https URL: plain http is accepted only for a loopback host "
     "(localhost, 127.x.x.x, [::1])\n"),
    ("logout, client without issuer", ["logout", "--client-id", "cli"], None, 2, "",
     "logout: error: --client-id needs --issuer\n"),
    ("login, no provider there", ["login", "--issuer", "{closed}"], None, 1, "",
     "The OpenID provider {closed} could not be reached (ConnectionError)\n"),
    ("login --device, provider without it", ["login", "--device", "--issuer", "{url}"], "discovery", 1, "",
     "The OpenID provider {url} does not offer the device login (its discovery document names no "
     "device_authorization_endpoint); log in without --device\n"),
    ("logout, provider without revocation", ["logout"], "kept", 0,
     "Logged out jdoe at {url}: the refresh token is removed from this machine; the provider offers no "
     "revocation, so it stays valid there until it expires.\n", ""),
    ("logout, revocation fails", ["logout"], "revocation fails", 1, "Logged out jdoe at {url} on this machine.\n",
     "Revoking the refresh token at {url}/revoke failed: it answered with status 503: temporarily_unavailable; "
     "it stays valid at the provider until it expires.\n"),
    ("whoami, logged in", ["whoami"], "kept", 0, "User: jdoe\nIssuer: {url}\nClient: cli\n", ""),
]


@pytest.mark.parametrize("case,argv,setup,code,out,err", CASES, ids=[c[0] for c in CASES])
def test_answers(cli, stub_provider, case, argv, setup, code, out, err):
    names = {"url": stub_provider.url, "closed": closed_port_url()}
    if setup == "kept":
        stub_provider.kept()
    elif setup == "revocation fails":
        stub_provider.kept("/revoke")
        stub_provider.enqueue_response("/revoke", 503, {"error": "temporarily_unavailable"})
    elif setup == "discovery":
        stub_provider.enqueue_response("/.well-known/openid-configuration", 200, stub_provider.discovery)

    result = cli(*[a.format(**names) for a in argv])

    assert result.code == code, result
    assert result.out.startswith(out.format(**names)), result
    assert result.err.endswith(err.format(**names)), result
    if argv == ["logout"] and setup:
        assert TokenStore().logins() == []
        # A revocation request names the token as a refresh token, from this client.
        for request in stub_provider.requests_to("/revoke"):
            assert request.form["token_type_hint"] == ["refresh_token"] and request.form["client_id"] == ["cli"]

