"""No token or refresh token in any log record, exception text or repr, with DEBUG on."""
import logging
import time

import pytest
import requests

from zolt_authn import TokenError
from zolt_experiment_tracking.auth import request_auth
from zolt_experiment_tracking.exception import ExperimentTrackingException


def test_logins_and_refreshes_leak_no_secret(lookup_mod, kerva, token_server, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)  # every logger, MLflow's HTTP libraries included
    token_server.access_token_lifetime = 1
    texts = []
    failures = []

    def expect_failure(exc_type, fn):
        with pytest.raises(exc_type) as info:
            fn()
        failures.append(info.value)

    # A login through the environment, then refreshes as the access token expires.
    monkeypatch.setenv("ZOLT_KERVA_REFRESH_TOKEN", token_server.issue_refresh_token())
    monkeypatch.setenv("ZOLT_KERVA_TOKEN_ENDPOINT", token_server.token_url)
    monkeypatch.setenv("ZOLT_KERVA_USERINFO_ENDPOINT", token_server.userinfo_url)
    monkeypatch.setenv("ZOLT_KERVA_CLIENT_ID", "cli")
    login = lookup_mod.check_authentication(None)
    for _ in range(3):
        time.sleep(0.6)
        prepared = request_auth.BearerAuth()(requests.Request("GET", "http://127.0.0.1/").prepare())
        assert token_server.is_valid_access_token(prepared.headers["Authorization"][7:])
    provider = login._Authenticator__token_provider
    texts += [repr(login), repr(login.user), repr(provider), repr(request_auth.BearerAuth())]

    # A refresh that fails: the server revoked the refresh token; its answer names it.
    token_server.revoke_refresh_token(provider.refresh_token)
    current = provider.refresh_token
    token_server.enqueue_response("/token", 400, {"error": "invalid_grant", "error_description": "unknown " + current})
    time.sleep(1.1)  # the access token expires: the next token() refreshes
    expect_failure(TokenError, login.token)
    expect_failure(TokenError, lambda: request_auth.BearerAuth()(requests.Request("GET", "http://x/").prepare()))

    # Failed logins: a spent refresh token, a refusal that echoes the token, a refused user-info request.
    spent = login._refresh_token
    stale = kerva(refresh_token=spent)
    expect_failure(ExperimentTrackingException, stale.authenticate)
    token_server.enqueue_response("/token", 400, {"error": "invalid_grant", "error_description": "revoked: " + spent})
    expect_failure(ExperimentTrackingException, kerva(refresh_token=spent).authenticate)
    token_server.enqueue_response("/userinfo", 401, {"error": "invalid_token"})
    expect_failure(ExperimentTrackingException, kerva().authenticate)
    token_server.enqueue_response("/token", 200, {"access_token": "at-half", "note": "no refresh token"})
    expect_failure(KeyError, kerva().authenticate)

    formatter = logging.Formatter("%(name)s %(message)s")
    for record in caplog.records:
        texts.append(formatter.format(record))
        texts.append(repr(record.args))
    for exc in failures:
        texts += [str(exc), repr(exc), repr(exc.args), repr(getattr(exc, "__cause__", None))]

    secrets = token_server.issued_access_tokens + token_server.issued_refresh_tokens + ["at-half"]
    assert len(token_server.issued_access_tokens) >= 4  # the refreshes did happen
    assert any("Access token refreshed" in t for t in texts)
    for text in texts:
        for secret in secrets:
            assert secret not in text, (secret[:6], text[:200])
