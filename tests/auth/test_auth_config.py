"""Logins configured through environment variables."""
import pytest

from zolt_experiment_tracking.config import ConfigurationError, check_auth_env_configs
from zolt_experiment_tracking.exception import ExperimentTrackingException

TOKEN = "https://login.example.com/oauth/token"
USERINFO = "https://login.example.com/oauth/userinfo"
ISSUER = "https://id.example.com/realms/zolt"

KERVA = {
    "ZOLT_KERVA_REFRESH_TOKEN": "rt-secret",
    "ZOLT_KERVA_TOKEN_ENDPOINT": TOKEN,
    "ZOLT_KERVA_USERINFO_ENDPOINT": USERINFO,
}


def with_(base, **changes):
    merged = dict(base)
    merged.update(changes)
    return {k: v for k, v in merged.items() if v is not None}


@pytest.mark.parametrize(
    "env,expected",
    [
        ({}, None),
        ({"ZOLT_KERVA_REFRESH_TOKEN": "", "ZOLT_OIDC_HOSTNAME": "  "}, None),
        (KERVA, ("rt-secret", TOKEN, USERINFO, None)),
        (with_(KERVA, ZOLT_KERVA_CLIENT_ID="cli"), ("rt-secret", TOKEN, USERINFO, "cli")),
        (with_(KERVA, ZOLT_KERVA_CLIENT_ID=""), ("rt-secret", TOKEN, USERINFO, None)),
        (
            with_(KERVA, ZOLT_KERVA_TOKEN_ENDPOINT="http://127.0.0.1:8080/token",
                  ZOLT_KERVA_USERINFO_ENDPOINT="http://localhost/userinfo"),
            ("rt-secret", "http://127.0.0.1:8080/token", "http://localhost/userinfo", None),
        ),
        (
            {"ZOLT_KERVA_REFRESH_TOKEN": "rt"},
            "Incomplete refresh-token login configuration: ZOLT_KERVA_REFRESH_TOKEN is set, but "
            "ZOLT_KERVA_TOKEN_ENDPOINT and ZOLT_KERVA_USERINFO_ENDPOINT are not",
        ),
        (
            with_(KERVA, ZOLT_KERVA_REFRESH_TOKEN=" ", ZOLT_KERVA_CLIENT_ID="cli"),
            "Incomplete refresh-token login configuration: ZOLT_KERVA_TOKEN_ENDPOINT, "
            "ZOLT_KERVA_USERINFO_ENDPOINT and ZOLT_KERVA_CLIENT_ID are set, but ZOLT_KERVA_REFRESH_TOKEN is not",
        ),
        (
            with_(KERVA, ZOLT_KERVA_TOKEN_ENDPOINT="http://login.example.com/token"),
            "ZOLT_KERVA_TOKEN_ENDPOINT must be an https URL: plain http is accepted only for a loopback host "
            "(localhost, 127.x.x.x, [::1])",
        ),
        (
            with_(KERVA, ZOLT_KERVA_USERINFO_ENDPOINT="login.example.com/userinfo"),
            "ZOLT_KERVA_USERINFO_ENDPOINT must be an http or https URL with a host name",
        ),
        (
            with_(KERVA, ZOLT_KERVA_USERINFO_ENDPOINT="https://[::1/userinfo"),
            "ZOLT_KERVA_USERINFO_ENDPOINT must be an http or https URL with a host name",
        ),
        (
            with_(KERVA, ZOLT_OIDC_ISSUER_URL=ISSUER),
            "Both a refresh-token login (ZOLT_KERVA_REFRESH_TOKEN, ZOLT_KERVA_TOKEN_ENDPOINT and "
            "ZOLT_KERVA_USERINFO_ENDPOINT) and a browser login (ZOLT_OIDC_ISSUER_URL) are configured; "
            "set the variables of only one of them",
        ),
        (
            {"ZOLT_OIDC_CLIENT_ID": "cli", "ZOLT_OIDC_CLIENT_SECRET": "s3cret"},
            "Incomplete browser login configuration: ZOLT_OIDC_CLIENT_ID and ZOLT_OIDC_CLIENT_SECRET are set, "
            "but ZOLT_OIDC_ISSUER_URL is not",
        ),
        (
            {"ZOLT_OIDC_ISSUER_URL": ISSUER, "ZOLT_OIDC_CLIENT_SECRET": "s3cret"},
            "Incomplete browser login configuration: ZOLT_OIDC_CLIENT_SECRET is set, but ZOLT_OIDC_CLIENT_ID "
            "is not; set the client id of a registered client (with its secret when it has one), or neither "
            "for dynamic registration",
        ),
        (
            {"ZOLT_OIDC_ISSUER_URL": ISSUER, "ZOLT_OIDC_HOSTNAME": "0.0.0.0"},
            "ZOLT_OIDC_HOSTNAME must be a loopback host name: localhost or a 127.x.x.x address",
        ),
        (
            {"ZOLT_OIDC_ISSUER_URL": "http://id.example.com"},
            "ZOLT_OIDC_ISSUER_URL must be an https URL: plain http is accepted only for a loopback host "
            "(localhost, 127.x.x.x, [::1])",
        ),
    ],
)
def test_refresh_token_login_and_errors(authn_mod, monkeypatch, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    if isinstance(expected, str):
        with pytest.raises(ConfigurationError) as info:
            check_auth_env_configs()
        assert str(info.value) == expected
        assert isinstance(info.value, ExperimentTrackingException) and isinstance(info.value, ValueError)
        assert "rt-secret" not in str(info.value) and "s3cret" not in str(info.value)
    elif expected is None:
        assert check_auth_env_configs() is None
    else:
        login = check_auth_env_configs()
        assert type(login) is authn_mod.KervaAuthenticator and not login.is_authenticated
        assert (login._refresh_token, login._token_endpoint, login._userinfo_endpoint, login._client_id) == expected


class StandIn:
    """Records how the browser login would be built."""

    def __init__(self, url, hostname="localhost", dcr_enabled=True, client_id=None, client_secret=None):
        self.args = (url, hostname, dcr_enabled, client_id, client_secret)


@pytest.mark.parametrize(
    "env,expected",
    [
        ({"ZOLT_OIDC_ISSUER_URL": ISSUER}, (ISSUER, "localhost", True, None, None)),
        (
            {"ZOLT_OIDC_ISSUER_URL": "http://127.0.0.1:3000", "ZOLT_OIDC_CLIENT_ID": "cli",
             "ZOLT_OIDC_CLIENT_SECRET": "s3cret", "ZOLT_OIDC_HOSTNAME": "127.0.0.1"},
            ("http://127.0.0.1:3000", "127.0.0.1", False, "cli", "s3cret"),
        ),
        # A registered public client: a client id without a secret.
        ({"ZOLT_OIDC_ISSUER_URL": ISSUER, "ZOLT_OIDC_CLIENT_ID": "cli"}, (ISSUER, "localhost", False, "cli", "")),
        ({"ZOLT_OIDC_ISSUER_URL": ISSUER, "ZOLT_OIDC_CLIENT_ID": "cli", "ZOLT_OIDC_CLIENT_SECRET": " "},
         (ISSUER, "localhost", False, "cli", "")),
    ],
)
def test_browser_login(authn_mod, monkeypatch, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(authn_mod, "OIDCAuthenticator", StandIn)
    assert check_auth_env_configs().args == expected

