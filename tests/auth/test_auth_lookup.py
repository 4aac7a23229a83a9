"""check_authentication: which authenticator, the login, and what is published."""
import logging
import os

import pytest

from zolt_experiment_tracking.auth import request_auth

LOOKUP_LOGGER = "zolt_experiment_tracking.auth.lookup"


def records(caplog):
    """The records of the lookup module (the login's HTTP libraries log too)."""
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name == LOOKUP_LOGGER]


@pytest.fixture
def debug_logs(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


def test_nothing_configured(lookup_mod, debug_logs, monkeypatch):
    monkeypatch.setenv("LOGNAME", "terminal.user")
    before = dict(os.environ)
    assert lookup_mod.check_authentication(None) is None
    assert records(debug_logs) == []
    assert dict(os.environ) == before


def test_configured_login_is_run_and_published(lookup_mod, authn_mod, token_server, debug_logs, monkeypatch):
    monkeypatch.setenv("LOGNAME", "terminal.user")
    monkeypatch.setenv("ZOLT_KERVA_REFRESH_TOKEN", token_server.issue_refresh_token())
    monkeypatch.setenv("ZOLT_KERVA_TOKEN_ENDPOINT", token_server.token_url)
    monkeypatch.setenv("ZOLT_KERVA_USERINFO_ENDPOINT", token_server.userinfo_url)

    login = lookup_mod.check_authentication(None)
    assert type(login) is authn_mod.KervaAuthenticator and login.is_authenticated
    assert records(debug_logs) == [
        (LOOKUP_LOGGER, logging.DEBUG, "Using KervaAuthenticator"),
        (LOOKUP_LOGGER, logging.DEBUG, "Authenticating using KervaAuthenticator"),
        (LOOKUP_LOGGER, logging.DEBUG, "Using username:jdoe using KervaAuthenticator"),
    ]
    token = os.environ["MLFLOW_TRACKING_TOKEN"]
    assert token_server.is_valid_access_token(token)
    assert os.environ["LOGNAME"] == "jdoe" and os.environ["ZOLT_BCK_LOGNAME"] == "terminal.user"
    assert request_auth.active_authenticator() is login


def test_authenticated_login_is_reused(lookup_mod, kerva, token_server, debug_logs, monkeypatch):
    login = kerva()
    login.authenticate()
    posts = token_server.count("/token")
    monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", "old")
    monkeypatch.setenv("LOGNAME", "old")

    assert lookup_mod.check_authentication(login) is login
    assert records(debug_logs) == [
        (LOOKUP_LOGGER, logging.DEBUG, "Using KervaAuthenticator"),
        (LOOKUP_LOGGER, logging.DEBUG, "Using username:jdoe using KervaAuthenticator"),
    ]
    assert token_server.count("/token") == posts + 1  # the provider's first token, no new login
    assert os.environ["MLFLOW_TRACKING_TOKEN"] == token_server.issued_access_tokens[-1]
    assert os.environ["LOGNAME"] == "jdoe"
    assert "ZOLT_BCK_LOGNAME" not in os.environ


class User:
    def __init__(self, username):
        self.username = username


class Fake:
    """A duck-typed authenticator that records what is done to it."""

    def __init__(self, authenticated=False, username="a.b", token="tok", fail=None):
        self.authenticated = authenticated
        self.username = username
        self.token_value = token
        self.fail = fail
        self.calls = []

    def __bool__(self):
        return True

    @property
    def is_authenticated(self):
        self.calls.append("is_authenticated")
        return self.authenticated

    def authenticate(self, **kwargs):
        self.calls.append(("authenticate", kwargs))
        if self.fail == "authenticate":
            raise RuntimeError("login failed")
        self.authenticated = True

    @property
    def user(self):
        self.calls.append("user")
        if self.fail == "user":
            raise LookupError("User is not found!, please login first!")
        return User(self.username)

    def token(self, *args):
        self.calls.append(("token", args))
        return self.token_value


class Renamed(Fake):
    pass


Renamed.__name__ = "Ünïcode Name"

SCENARIOS = [
    ("configured: None", None, lambda: None),
    ("configured: 0", "", lambda: 0),
    ("configured: fake", None, lambda: Fake()),
    ("given, logged out", Fake, None),
    ("given, logged in", lambda: Fake(authenticated=True), None),
    ("odd class name", lambda: Renamed(authenticated=True), None),
    ("login fails", lambda: Fake(fail="authenticate"), None),
    ("no user", lambda: Fake(authenticated=True, fail="user"), None),
    ("token not str", lambda: Fake(authenticated=True, token=5), None),
    ("user name not str", lambda: Fake(authenticated=True, username=5), None),
    ("config fails", None, "raise"),
]


@pytest.mark.parametrize("name,given,configured", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_matches_python(lookup_mod, twins, caplog, monkeypatch, name, given, configured):
    caplog.set_level(logging.DEBUG)

    def run(module):
        monkeypatch.setenv("LOGNAME", "terminal")
        monkeypatch.delenv("MLFLOW_TRACKING_TOKEN", raising=False)
        if configured == "raise":
            def configs():
                raise ValueError("bad configuration")
        else:
            made = []

            def configs():
                made.append(configured())
                return made[-1]
        monkeypatch.setattr(module, "check_auth_env_configs", configs)
        authenticator = given() if callable(given) else given
        caplog.clear()
        try:
            result = module.check_authentication(authenticator)
            if result is authenticator or (configured not in (None, "raise") and result is made[-1]):
                result = "the authenticator"
            else:
                result = repr(result)
            outcome = ("ok", result)
        except Exception as exc:
            outcome = ("raised", type(exc), str(exc))
        calls = getattr(authenticator, "calls", None)
        if calls is None and configured not in (None, "raise"):
            calls = getattr(made[-1], "calls", None)
        env = {n: os.environ.get(n) for n in ("MLFLOW_TRACKING_TOKEN", "LOGNAME")}
        return outcome, records(caplog), calls, env

    native, twin = run(lookup_mod), run(twins.lookup)
    assert native == twin
    if name == "user name not str":  # the token is written before the login name
        assert native[3] == {"MLFLOW_TRACKING_TOKEN": "tok", "LOGNAME": "terminal"}


def test_provider_is_selected_only_when_installed_and_not_chosen(lookup_mod, monkeypatch):
    for installed, preset, expected in [
        (True, None, "zolt_experiment_tracking"),
        (True, "", "zolt_experiment_tracking"),
        (True, "someone-elses", "someone-elses"),
        (False, None, None),
    ]:
        monkeypatch.setattr(request_auth, "_installed", installed)
        if preset is None:
            monkeypatch.delenv("MLFLOW_TRACKING_AUTH", raising=False)
        else:
            monkeypatch.setenv("MLFLOW_TRACKING_AUTH", preset)
        fake = Fake(authenticated=True)
        assert lookup_mod.check_authentication(fake) is fake
        assert os.environ.get("MLFLOW_TRACKING_AUTH") == expected
        assert request_auth.active_authenticator() is fake


def test_active_authenticator_follows_the_published_token(lookup_mod, kerva, monkeypatch):
    login = kerva()
    lookup_mod.check_authentication(login)
    assert request_auth.active_authenticator() is login
    monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", "set by the caller")
    assert request_auth.active_authenticator() is None
    lookup_mod.check_authentication(login)
    assert request_auth.active_authenticator() is login
    login.cleanup()  # a new login starts: the published token is gone
    assert request_auth.active_authenticator() is None
