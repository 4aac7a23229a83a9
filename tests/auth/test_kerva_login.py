"""The refresh-token login against a real local token and user-info endpoint."""
import math
import os
import socket

import pytest
import requests

from zolt_experiment_tracking.exception import ExperimentTrackingException

FORM = "application/x-www-form-urlencoded"


@pytest.mark.parametrize(
    "refresh_token,client_id,body",
    [
        # Values of unreserved characters only: the body is the plain concatenation.
        ("rt-AZaz09_.~x", "cli-1", "refresh_token=rt-AZaz09_.~x&grant_type=refresh_token&client_id=cli-1"),
        # No client id: the field is left out (never the text "None").
        ("rt-1", None, "refresh_token=rt-1&grant_type=refresh_token"),
        # Form syntax inside values is encoded, so it can neither corrupt nor add fields.
        ("a&b+c=d e/%?", "x&grant_type=password", None),
    ],
)
def test_token_request_body_and_headers(kerva, token_server, refresh_token, client_id, body):
    token_server.issue_refresh_token(refresh_token)
    login = kerva(refresh_token=refresh_token, client_id=client_id)
    user = login.authenticate()
    assert user.username == "jdoe" and login.user is user and login.is_authenticated

    post, get = token_server.requests
    assert (post.method, post.path, get.method, get.path) == ("POST", "/token", "GET", "/userinfo")
    assert post.header("Content-Type") == FORM
    if body is not None:
        assert post.body == body.encode("ascii")
    expected = {"refresh_token": [refresh_token], "grant_type": ["refresh_token"]}
    if client_id is not None:
        expected["client_id"] = [client_id]
    assert post.form == expected
    assert post.header("Authorization") is None
    assert get.body == b""
    assert get.header("Content-Type") == FORM
    assert get.header("Authorization") == "Bearer " + token_server.issued_access_tokens[0]


def test_a_second_login_posts_the_rotated_token(kerva, token_server):
    first = token_server.issue_refresh_token()
    login = kerva(refresh_token=first, client_id="cli")
    login.authenticate()
    _, second = token_server.issued_refresh_tokens
    assert login._refresh_token == second
    assert login._access_token == token_server.issued_access_tokens[0]
    user = login.user

    new_user = login.authenticate()
    assert new_user is not user and login.user is new_user
    posts = token_server.requests_to("/token")
    assert [p.form_value("refresh_token") for p in posts] == [first, second]
    third = token_server.issued_refresh_tokens[-1]
    assert login._refresh_token == third != second

    # The token provider starts from the refresh token of the latest answer.
    token = login.token()
    assert token == token_server.issued_access_tokens[-1] and token_server.is_valid_access_token(token)
    assert token_server.requests_to("/token")[-1].form_value("refresh_token") == third
    assert token_server.requests_to("/token")[-1].form_value("client_id") == "cli"


@pytest.mark.parametrize("which", ["native", "twin"])
def test_a_second_login_starts_from_the_providers_newest_refresh_token(authn_mod, twins, token_server, which):
    """Where the platform rotates refresh tokens, the token provider of the first login
    spends the one stored on the object with its first refresh."""
    ns = authn_mod if which == "native" else twins.authenticator
    login = ns.KervaAuthenticator(token_server.issue_refresh_token(), token_server.token_url,
                                  token_server.userinfo_url, client_id="cli")
    login.authenticate()
    provider = login._Authenticator__token_provider
    login.token()
    spent = login._refresh_token
    assert not token_server.is_valid_refresh_token(spent)

    user = login.authenticate()

    assert user.username == "jdoe" and login.user is user
    assert token_server.requests_to("/token")[-1].form_value("refresh_token") == provider.refresh_token != spent
    assert login._refresh_token == token_server.issued_refresh_tokens[-1]
    assert token_server.is_valid_access_token(login.token())


@pytest.mark.parametrize(
    "userinfo,username",
    [
        ({"preferred_username": "jdoe", "email": "jane.doe@example.com"}, "jdoe"),
        ({"email": "jane.doe@example.com"}, "jane.doe@example.com"),
        ({"preferred_username": "", "email": "jane.doe@example.com"}, ""),
        ({"preferred_username": 42, "email": "jane.doe@example.com"}, TypeError),
        ({"sub": "user-0001", "name": "Jane Doe"}, "Couldn't find"),
    ],
)
def test_user_name_rules(kerva, token_server, userinfo, username):
    token_server.userinfo = userinfo
    login = kerva()
    if username == "Couldn't find":
        with pytest.raises(ExperimentTrackingException) as info:
            login.authenticate()
        assert str(info.value) == (
            "Couldn't find 'preferred_username', 'email' attributes in the userinfo response for the endpoint: "
            + token_server.userinfo_url
            + ", status: 200"
        )
    elif username is TypeError:
        with pytest.raises(TypeError, match=r"^Argument 'username' has incorrect type \(expected str, got int\)$"):
            login.authenticate()
    else:
        assert login.authenticate().username == username
        assert login.user.username == username
        return
    # A failure after the exchange keeps the new tokens, but no user and no provider.
    assert login._access_token == token_server.issued_access_tokens[0]
    assert login._refresh_token == token_server.issued_refresh_tokens[-1]
    assert login.is_authenticated is False
    with pytest.raises(LookupError):
        login.token()


def closed_port_url():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d/token" % sock.getsockname()[1]


# (what the token server does, the exception expected, its exact message or None)
FAILURES = [
    ("token 201", ExperimentTrackingException, "Authentication failed for the endpoint: {token}, status: 201!"),
    ("unknown refresh token", ExperimentTrackingException,
     "Authentication failed for the endpoint: {token}, status: 400!"),
    ("token redirect", ExperimentTrackingException, "Authentication failed for the endpoint: {token}, status: 307!"),
    ("token not json", ValueError, None),
    ("no access_token", KeyError, "'access_token'"),
    ("no refresh_token", KeyError, "'refresh_token'"),
    ("userinfo 401", ExperimentTrackingException,
     "User info request failed for the endpoint: {userinfo}, status: 401!"),
    ("userinfo 500", ExperimentTrackingException,
     "User info request failed for the endpoint: {userinfo}, status: 500!"),
    ("no server", requests.ConnectionError, None),
]


@pytest.mark.parametrize("case,exc_type,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures(kerva, token_server, monkeypatch, case, exc_type, message):
    monkeypatch.setenv("LOGNAME", "terminal.user")
    monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", "stale")
    kwargs = {}
    if case == "token 201":
        token_server.enqueue_response("/token", 201, {"access_token": "a", "refresh_token": "r"})
    elif case == "unknown refresh token":
        kwargs["refresh_token"] = "rt-never-issued"
    elif case == "token redirect":
        token_server.enqueue_response("/token", 307, None, {"Location": token_server.url + "/elsewhere"})
    elif case == "token not json":
        token_server.enqueue_response("/token", 200, "<html>")
    elif case == "no access_token":
        token_server.enqueue_response("/token", 200, {"refresh_token": "r2"})
    elif case == "no refresh_token":
        token_server.enqueue_response("/token", 200, {"access_token": "a2"})
    elif case == "userinfo 401":
        token_server.enqueue_response("/userinfo", 401, {"error": "invalid_token"})
    elif case == "userinfo 500":
        token_server.enqueue_response("/userinfo", 500, "oops")
    elif case == "no server":
        kwargs["token_endpoint"] = closed_port_url()
    login = kerva(**kwargs)
    before = dict(vars(login))

    with pytest.raises(exc_type) as info:
        login.authenticate()
    if message is not None:
        assert str(info.value) == message.format(token=token_server.token_url, userinfo=token_server.userinfo_url)

    assert login.is_authenticated is False
    # The clean-up at the start of the login stays done.
    assert os.environ["LOGNAME"] == os.environ["ZOLT_BCK_LOGNAME"] == "terminal.user"
    assert "MLFLOW_TRACKING_TOKEN" not in os.environ
    changed = {k for k in vars(login) if vars(login)[k] != before[k]}
    if case == "no refresh_token":
        assert changed == {"_access_token"} and login._access_token == "a2"
    elif case.startswith("userinfo"):
        assert changed == {"_access_token", "_refresh_token"}
    else:
        assert changed == set()
    if case == "token redirect":
        assert token_server.requests_to("/elsewhere") == []


def test_requests_have_time_limits_and_verify_tls(kerva, authn_mod, monkeypatch):
    calls = []

    class Spy:
        @staticmethod
        def request(*args, **kwargs):
            calls.append((args, kwargs))
            return requests.request(*args, **kwargs)

    monkeypatch.setattr(authn_mod, "requests", Spy)
    kerva().authenticate()
    assert [args[0] for args, _ in calls] == ["POST", "GET"]
    for _, kwargs in calls:
        timeouts = kwargs["timeout"] if isinstance(kwargs["timeout"], tuple) else (kwargs["timeout"],)
        assert all(isinstance(t, (int, float)) and 0 < t and math.isfinite(t) for t in timeouts), kwargs
        assert kwargs["verify"] is True
    assert calls[0][1]["allow_redirects"] is False


def test_keyword_arguments_of_authenticate_change_nothing(kerva, token_server):
    login = kerva(client_id="cli")
    assert login.authenticate(client_id="other", data="x").username == "jdoe"
    assert token_server.requests[0].form_value("client_id") == "cli"


def test_extra_constructor_arguments_reach_the_base(authn_mod):
    login = authn_mod.KervaAuthenticator("r", "t", "u", "c", 1, 2, extra=3)
    assert (login._refresh_token, login._token_endpoint, login._userinfo_endpoint, login._client_id) == (
        "r", "t", "u", "c")
    assert login._access_token is None and not login.is_authenticated


# ---------------------------------------------------------------------------
# Environment clean-up before each login

@pytest.mark.parametrize(
    "before,after",
    [
        ({"LOGNAME": "A"}, {"LOGNAME": "A", "ZOLT_BCK_LOGNAME": "A"}),
        ({"LOGNAME": "B", "ZOLT_BCK_LOGNAME": "A"}, {"LOGNAME": "A"}),
        ({"ZOLT_BCK_LOGNAME": "A"}, {"ZOLT_BCK_LOGNAME": "A"}),
        ({}, {}),
        ({"MLFLOW_TRACKING_TOKEN": "t"}, {}),
        ({"LOGNAME": "B", "ZOLT_BCK_LOGNAME": "A", "MLFLOW_TRACKING_TOKEN": "t"}, {"LOGNAME": "A"}),
    ],
)
def test_cleanup(authn_mod, twins, monkeypatch, before, after):
    names = ("LOGNAME", "ZOLT_BCK_LOGNAME", "MLFLOW_TRACKING_TOKEN")
    for cleanup in (authn_mod.Authenticator.cleanup, twins.authenticator.Authenticator.cleanup):
        for name in names:
            monkeypatch.delenv(name, raising=False)
        for name, value in before.items():
            monkeypatch.setenv(name, value)
        assert cleanup() is None
        assert {n: os.environ[n] for n in names if n in os.environ} == after
