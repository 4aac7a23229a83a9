import base64
import logging
import os
import subprocess
import sys
import threading

import pytest

import zolt_authn
from peers.token_server import TokenServer
from zolt_authn import TokenError, TokenProvider

# Characters that break a body built without form-encoding.
TRICKY_REFRESH_TOKEN = "rt&grant_type=x+y=z %2B\u00e9"
SECRET = "s3cr:et&+="


def assert_secret_free(texts, secrets):
    for text in texts:
        for secret in secrets:
            assert secret not in text


def debug_messages(caplog):
    return [record.getMessage() for record in caplog.records]


def basic(user, password):
    return "Basic " + base64.b64encode((user + ":" + password).encode()).decode()


@pytest.mark.parametrize(
    "client, fields, authorization",
    [
        pytest.param({"client_id": "cli"}, {"client_id": ["cli"]}, None, id="public-client"),
        pytest.param({"client_id": None}, {}, None, id="no-client-id"),
        pytest.param(
            {"client_id": "cli", "client_secret": SECRET},
            {},
            basic("cli", "s3cr%3Aet%26%2B%3D"),
            id="secret-basic",
        ),
        pytest.param(
            {"client_id": "cli", "client_secret": SECRET, "client_auth": "client_secret_post"},
            {"client_id": ["cli"], "client_secret": [SECRET]},
            None,
            id="secret-post",
        ),
    ],
)
def test_refresh_grant_reaches_the_server_intact(token_server, caplog, client, fields, authorization):
    caplog.set_level(logging.DEBUG, logger="zolt_authn")
    token_server.client_id = client["client_id"]
    token_server.client_secret = client.get("client_secret")
    refresh_token = token_server.issue_refresh_token(TRICKY_REFRESH_TOKEN)
    provider = TokenProvider(refresh_token=refresh_token, token_endpoint_url=token_server.token_url, **client)
    assert token_server.count() == 0  # nothing is sent before the first token() call

    token = provider.token()

    assert token_server.is_valid_access_token(token)
    [request] = token_server.requests_to("/token")
    assert request.method == "POST"
    assert request.header("Content-Type") == "application/x-www-form-urlencoded"
    assert request.header("Authorization") == authorization
    assert request.form == dict(fields, grant_type=["refresh_token"], refresh_token=[TRICKY_REFRESH_TOKEN])
    assert provider.refresh_token == token_server.issued_refresh_tokens[-1]
    assert debug_messages(caplog)
    assert_secret_free(
        debug_messages(caplog) + [repr(provider)],
        token_server.issued_refresh_tokens + [token, SECRET],
    )


@pytest.mark.parametrize(
    "lifetime, options, leeway, still_cached, refreshed",
    [
        pytest.param(100, {}, 30, 69.9, 70.0, id="expires_in"),
        pytest.param(20, {}, 30, 9.9, 10.0, id="leeway-capped-at-half-lifetime"),
        pytest.param(100, {}, 0, 99.9, 100.0, id="no-leeway"),
        pytest.param(
            100, {"include_expires_in": False, "access_token_format": "jwt"}, 30, 68.5, 70.5, id="jwt-exp"
        ),
    ],
)
def test_token_is_cached_until_shortly_before_expiry(
    token_server, make_provider, clock, lifetime, options, leeway, still_cached, refreshed
):
    token_server.access_token_lifetime = lifetime
    for name, value in options.items():
        setattr(token_server, name, value)
    provider = make_provider(leeway=leeway)

    first = provider.token()
    clock.advance(still_cached)
    assert provider.token() == first
    assert token_server.count() == 1

    clock.advance(refreshed - still_cached)
    second = provider.token()
    assert second != first and token_server.is_valid_access_token(second)
    assert provider.token() == second
    assert token_server.count() == 2


def test_token_of_unknown_lifetime_is_fetched_on_every_call(token_server, make_provider):
    token_server.include_expires_in = False  # and the token is opaque, not a JWT
    provider = make_provider()
    assert provider.token() != provider.token()
    assert token_server.count() == 2
    assert provider.expires_at is None


@pytest.mark.parametrize("rotate", [True, False])
def test_next_refresh_sends_the_current_refresh_token(token_server, make_provider, clock, rotate):
    token_server.rotate_refresh_tokens = rotate
    provider = make_provider()
    given = provider.refresh_token

    provider.token()
    clock.advance(1000)
    provider.token()

    first, second = token_server.requests_to("/token")
    issued = token_server.issued_refresh_tokens
    assert first.form_value("refresh_token") == given
    assert second.form_value("refresh_token") == issued[1 if rotate else 0]
    assert len(issued) == (3 if rotate else 1)
    assert provider.refresh_token == issued[-1]
    assert token_server.is_valid_refresh_token(provider.refresh_token)


def test_rotated_refresh_token_is_kept_when_the_answer_is_unusable(token_server, make_provider):
    provider = make_provider()
    token_server.enqueue_response("/token", 200, {"refresh_token": "rt-next", "token_type": "Bearer"})
    with pytest.raises(TokenError, match="the answer has no access_token$"):
        provider.token()
    assert provider.refresh_token == "rt-next"


class SharedCopy:
    """The hooks of a login shared with others: a copy of its refresh token that
    others may rotate, and a record of what the hooks saw."""

    def __init__(self, token):
        self.token = token
        self.events = []

    def guard(self, current):
        copy = self

        class Held:
            def __enter__(self):
                copy.events.append(("enter", current))
                return copy.token

            def __exit__(self, *exc_info):
                copy.events.append(("exit", exc_info[0]))

        return Held()

    def on_rotate(self, token):
        self.events.append(("rotated", token))
        self.token = token


def test_hooks_keep_a_shared_copy_in_step(token_server, make_provider, clock):
    given = token_server.issue_refresh_token()
    shared = SharedCopy(given)
    provider = make_provider(refresh_token=given, refresh_guard=shared.guard, on_rotate=shared.on_rotate)

    provider.token()
    assert shared.events == [("enter", given), ("rotated", provider.refresh_token), ("exit", None)]
    assert shared.token == provider.refresh_token != given

    # Another holder rotates the copy: the next refresh sends the newest token.
    other = make_provider(refresh_token=shared.token)
    other.token()
    shared.token = other.refresh_token
    clock.advance(1000)
    provider.token()
    assert token_server.requests_to("/token")[-1].form_value("refresh_token") == other.refresh_token
    assert provider.refresh_token == shared.token == token_server.issued_refresh_tokens[-1]

    # A refusal leaves the guard with the error; an exception of a hook passes through.
    token_server.enqueue_response("/token", 400, {"error": "invalid_grant"})
    clock.advance(1000)
    with pytest.raises(TokenError):
        provider.token()
    assert shared.events[-1] == ("exit", TokenError)

    def broken(token):
        raise OSError("disk full")

    provider = make_provider(refresh_guard=shared.guard, on_rotate=broken)
    with pytest.raises(OSError, match="disk full"):
        provider.token()
    assert provider.refresh_token == token_server.issued_refresh_tokens[-1]  # kept, all the same


@pytest.mark.parametrize("refresh_token_valid", [True, False])
def test_concurrent_callers_share_one_refresh(token_server, make_provider, clock, refresh_token_valid):
    if refresh_token_valid:
        provider = make_provider()
        provider.token()
        clock.advance(1000)  # the cached token is now expired
    else:
        provider = make_provider(refresh_token="rt-unknown")
    before = token_server.count()
    token_server.set_delay("/token", 0.5)  # keeps the refresh running while all callers arrive
    barrier = threading.Barrier(20)
    results = [None] * 20

    def call(index):
        barrier.wait()
        try:
            results[index] = provider.token()
        except TokenError as exc:
            results[index] = exc

    threads = [threading.Thread(target=call, args=(i,)) for i in range(20)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads)

    assert token_server.count() == before + 1
    if refresh_token_valid:
        assert results == [token_server.issued_access_tokens[-1]] * 20
    else:
        assert all(isinstance(r, TokenError) and r.error == "invalid_grant" for r in results)
        assert len({str(r) for r in results}) == 1


REFRESH_TOKEN = "rt-live&+="


@pytest.mark.parametrize(
    "answer, detail, status, error, description",
    [
        pytest.param(
            None,  # the real grant with a refresh token the server does not know
            ", status: 400, error: invalid_grant,"
            " error_description: the refresh token is invalid, expired or revoked",
            400,
            "invalid_grant",
            "the refresh token is invalid, expired or revoked",
            id="invalid_grant",
        ),
        pytest.param(
            (400, {"error": "invalid_grant", "error_description": "token %s was revoked" % REFRESH_TOKEN}),
            ", status: 400, error: invalid_grant, error_description: token [redacted] was revoked",
            400,
            "invalid_grant",
            "token [redacted] was revoked",
            id="token-echoed-by-server",
        ),
        pytest.param((401, {"error": "invalid_client"}), ", status: 401, error: invalid_client", 401,
                     "invalid_client", None, id="no-description"),
        pytest.param((500, "Internal Server Error"), ", status: 500", 500, None, None, id="not-json"),
        pytest.param((302, None, {"Location": "/token"}), ", status: 302", 302, None, None, id="redirect"),
        pytest.param((200, "{not json"), ", status: 200, the answer is not a JSON object", 200, None, None,
                     id="malformed-json"),
        pytest.param((200, {"access_token": ""}), ", status: 200, the answer has no access_token", 200, None,
                     None, id="empty-access-token"),
    ],
)
def test_failed_refresh_says_what_went_wrong_without_secrets(
    token_server, caplog, answer, detail, status, error, description
):
    caplog.set_level(logging.DEBUG, logger="zolt_authn")
    if answer is not None:
        token_server.issue_refresh_token(REFRESH_TOKEN)
        token_server.enqueue_response("/token", *answer)
    provider = TokenProvider(
        refresh_token=REFRESH_TOKEN, client_id="cli", token_endpoint_url=token_server.token_url + "?tenant=t1",
        client_secret=SECRET,
    )

    with pytest.raises(TokenError) as info:
        provider.token()

    exc = info.value
    assert str(exc) == "Token refresh failed for the endpoint: " + token_server.token_url + detail
    assert (exc.endpoint, exc.status, exc.error, exc.error_description) == (
        token_server.token_url, status, error, description
    )
    assert token_server.count() == 1  # neither retried nor redirected
    assert provider.token_endpoint_url.endswith("?tenant=t1")
    assert_secret_free(
        [str(exc), repr(exc), repr(provider)] + debug_messages(caplog), [REFRESH_TOKEN, SECRET]
    )


def test_read_timeout_is_not_retried(token_server, make_provider):
    token_server.set_delay("/token", 5)  # the grant takes effect, the answer comes too late
    provider = make_provider(timeout=0.5)
    with pytest.raises(TokenError) as info:
        provider.token()
    assert str(info.value) == (
        "Token refresh failed for the endpoint: " + token_server.token_url + ", no answer within 0.5 s;"
        " not retried, since the server may already have used the refresh token"
    )
    assert info.value.status is None
    assert token_server.count() == 1


def test_connection_failure():
    with TokenServer() as server:
        url = server.token_url
    provider = TokenProvider(refresh_token="rt", client_id=None, token_endpoint_url=url, timeout=(2, 5))
    with pytest.raises(TokenError) as info:
        provider.token()
    assert str(info.value) == "Token refresh failed for the endpoint: " + url + ", the connection failed"
    assert info.value.__cause__ is not None


@pytest.mark.parametrize(
    "arguments, exception, message",
    [
        ({"refresh_token": None}, TypeError, "refresh_token must be a str, not NoneType"),
        ({"refresh_token": ""}, ValueError, "refresh_token must not be empty"),
        ({"client_id": 7}, TypeError, "client_id must be a str or None, not int"),
        ({"token_endpoint_url": "ftp://host/token"}, ValueError, "token_endpoint_url must be an http or https URL"),
        ({"client_id": None, "client_secret": "s"}, ValueError, "client_secret needs a client_id"),
        ({"timeout": 0}, ValueError, "timeout must be greater than zero"),
        ({"timeout": None}, TypeError, "timeout must be a number of seconds"),
        ({"leeway": -1}, ValueError, "leeway must not be negative"),
        ({"refresh_guard": "lock"}, TypeError, "refresh_guard must be callable"),
        ({"on_rotate": 1}, TypeError, "on_rotate must be callable"),
    ],
)
def test_bad_arguments_are_refused(arguments, exception, message):
    kwargs = dict(refresh_token="rt", client_id="cli", token_endpoint_url="https://login.example.com/token")
    kwargs.update(arguments)
    with pytest.raises(exception, match="^" + message):
        TokenProvider(**kwargs)


def test_import_does_not_load_requests():
    src = os.path.dirname(os.path.dirname(zolt_authn.__file__))
    out = subprocess.run(
        [sys.executable, "-c", "import sys, zolt_authn; print('requests' in sys.modules)"],
        env=dict(os.environ, PYTHONPATH=src),
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    assert out.stdout.strip() == "False"


def test_userinfo_accepts_only_live_access_tokens(token_server, make_provider):
    import requests

    token = make_provider().token()

    def userinfo(authorization):
        headers = {} if authorization is None else {"Authorization": authorization}
        return requests.get(token_server.userinfo_url, headers=headers, timeout=10)

    answer = userinfo("Bearer " + token)
    assert (answer.status_code, answer.json()) == (200, token_server.userinfo)
    assert [userinfo(a).status_code for a in (None, "Bearer at-unknown", "Basic " + token)] == [401] * 3
    token_server.expire_access_tokens()
    assert not token_server.is_valid_access_token(token)
    answer = userinfo("Bearer " + token)
    assert (answer.status_code, answer.json()["error"]) == (401, "invalid_token")
