"""Fixtures of the logins kept per machine: the real provider (device flow and
revocation on), the real browser, the command line run in this process, and a
watch on every token that crosses the wire."""

import io
import json
import os
import sys
import webbrowser
from typing import Any, List, Optional, Tuple

import pytest
import requests

sys.path.insert(0, os.path.dirname(__file__))

from peers.browser import browser  # noqa: E402,F401  (fixture)
from peers.oidc_provider import (  # noqa: E402,F401  (fixtures)
    oidc_provider,
    oidc_provider_factory,
    static_client_secret,
)

from login_support import SECRET_KEYS, DeviceUser, Result  # noqa: E402

from zolt_experiment_tracking.__main__ import main  # noqa: E402

# Variables that configure a login or steer the choice of the browser.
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
    "SSH_CONNECTION",
    "SSH_TTY",
    "BROWSER",
)


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in LOGIN_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    yield
    from zolt_experiment_tracking.auth import request_auth

    request_auth.forget()


@pytest.fixture
def cli(capsys):
    """``run(*argv, stderr=None)``: the command line in this process; a ``Result``
    with the exit status and what went to standard output and standard error."""

    def run(*argv: str, stderr: Optional[io.StringIO] = None) -> Result:
        capsys.readouterr()
        saved = sys.stderr
        if stderr is not None:
            sys.stderr = stderr
        try:
            code = main(list(argv))
        except SystemExit as exc:
            code = exc.code
        finally:
            sys.stderr = saved
        captured = capsys.readouterr()
        err = captured.err + (stderr.getvalue() if stderr is not None else "")
        return Result(code, captured.out, err)

    return run


@pytest.fixture
def browser_here(browser, monkeypatch):  # noqa: F811
    """A browser can be opened on this machine: ``webbrowser.open`` hands the login
    to the headless browser, which signs ``username`` in."""

    def install(username: str = "ada.lovelace"):
        monkeypatch.setattr(webbrowser, "get", lambda *a, **k: object())
        opener = browser.opener(username)
        monkeypatch.setattr(webbrowser, "open", opener)
        return opener

    return install


@pytest.fixture
def no_browser_here(monkeypatch):
    def missing(*args: Any, **kwargs: Any):
        raise webbrowser.Error("could not locate runnable browser")

    monkeypatch.setattr(webbrowser, "get", missing)

    def refuse(*args: Any, **kwargs: Any) -> bool:
        raise AssertionError("no browser may be opened here")

    monkeypatch.setattr(webbrowser, "open", refuse)


@pytest.fixture
def device_login(cli, browser, no_browser_here):  # noqa: F811
    """``login(issuer, username)``: a device login through the command line, the
    code entered in the real browser; returns the ``Result``."""

    def login(issuer: str, username: str = "ada.lovelace", extra: Tuple[str, ...] = ()) -> Result:
        user = DeviceUser(browser, username)
        result = cli("login", "--issuer", issuer, *extra, stderr=user)
        assert result.code == 0, result
        user.page()
        return result

    return login


@pytest.fixture
def wire_secrets(monkeypatch):
    """Every token, code and secret that crossed the wire in this process, taken
    from request forms and JSON answers (a list that grows as the test runs)."""
    seen: List[str] = []
    send = requests.Session.send

    def spy(self, request, **kwargs):
        body = request.body
        if isinstance(body, bytes):
            body = body.decode("utf-8", "replace")
        if isinstance(body, str):
            from urllib.parse import parse_qs

            for key, values in parse_qs(body).items():
                if key in SECRET_KEYS:
                    seen.extend(values)
        authorization = request.headers.get("Authorization", "")
        if authorization.startswith("Bearer "):
            seen.append(authorization[7:])
        response = send(self, request, **kwargs)
        try:
            data = json.loads(response.content)
        except ValueError:
            data = None
        if isinstance(data, dict):
            seen.extend(v for k, v in data.items() if k in SECRET_KEYS and isinstance(v, str) and v)
        return response

    monkeypatch.setattr(requests.Session, "send", spy)
    return seen
