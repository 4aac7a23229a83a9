"""The device login against the real provider set up as in front of an SSO-protected
server: its userinfo endpoint refuses the access tokens it issues, so the user's
name has to come from the ID token. Every request that goes out is timed, to show
that no poll is sent after the code's end or after Ctrl-C."""

import io
import logging
import signal
import threading
import time

import pytest
import requests
from login_support import DeviceUser
from peers.token_server import TokenServer

from zolt_experiment_tracking.auth import device
from zolt_experiment_tracking.auth.device import DeviceLoginError
from zolt_experiment_tracking.auth.token_store import TokenStore

DEVICE_GRANT = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
EXPIRED = "The code expired before the login was approved; run the login again\n"


class Timed(DeviceUser):
    """The device login's user; ``action`` is what they do once the prompt shows:
    "approve", "deny", "nothing" (the code runs out) or "ctrl-c" (SIGINT to the
    main thread, as a terminal sends it, once the first poll has gone out)."""

    def __init__(self, browser, username, action):
        super().__init__(browser, username, approve=action != "deny")
        self.action = action
        self.interrupted_at = None

    def write(self, text):
        if self.action in ("approve", "deny"):
            return super().write(text)
        if self.action == "ctrl-c" and text.startswith("Waiting for the login") and self.interrupted_at is None:
            main = threading.main_thread().ident

            def interrupt():
                self.interrupted_at = time.monotonic()
                signal.pthread_kill(main, signal.SIGINT)

            threading.Timer(6.0, interrupt).start()
        return io.StringIO.write(self, text)


@pytest.fixture
def sent(monkeypatch):
    """(monotonic time, method, url, body) of every request, taken as it goes out."""
    log = []
    send = requests.Session.send

    def timed(self, request, **kwargs):
        body = request.body.decode() if isinstance(request.body, bytes) else request.body
        log.append((time.monotonic(), request.method, request.url, body or ""))
        return send(self, request, **kwargs)

    monkeypatch.setattr(requests.Session, "send", timed)
    return log


@pytest.fixture
def sigint_raises():
    # Ctrl-C as in a terminal, even when the tests run as a background job.
    saved = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, saved)


REFUSING = {"userinfo_refuses_access_tokens": True}
# A provider whose ID tokens carry only sub: the name comes from its userinfo endpoint.
SUB_ONLY = {"id_token_claims": False}

# (case, the provider's settings, what the user does, exit status, end of standard error)
CASES = [
    ("approved, userinfo refusing the token", REFUSING, "approve", 0, None),
    ("approved, the name only at userinfo", SUB_ONLY, "approve", 0, None),
    ("denied", REFUSING, "deny", 1, "The login was denied at the provider\n"),
    ("the code expires", dict(REFUSING, device_code_ttl=8), "nothing", 1, EXPIRED),
    ("cancelled with Ctrl-C", REFUSING, "ctrl-c", 130, "\nLogin cancelled.\n"),
]


@pytest.mark.parametrize("case,settings,action,code,err", CASES, ids=[c[0] for c in CASES])
def test_device_login(oidc_provider_factory, browser, no_browser_here, cli, sent, sigint_raises, caplog,
                      case, settings, action, code, err):
    provider = oidc_provider_factory(**settings)
    lifetime = settings.get("device_code_ttl", 600)
    metadata = provider.discovery()
    user = Timed(browser, "grace.hopper", action)

    result = cli("login", "--device", "--issuer", provider.issuer, stderr=user)
    ended = time.monotonic()

    assert result.code == code, result
    if action in ("approve", "deny"):
        user.page()
    if code == 0:
        assert result.out.startswith("Logged in to %s as grace.hopper.\n" % provider.issuer)
        [login] = TokenStore().logins()
        assert (login.issuer, login.username) == (provider.issuer, "grace.hopper")
        # With the name in the ID token the userinfo endpoint, which may refuse, is not asked.
        asked = [r for r in sent if r[2].startswith(metadata["userinfo_endpoint"])]
        assert len(asked) == (settings is SUB_ONLY)
    else:
        assert (result.out, TokenStore().logins()) == ("", [])
        assert result.err.endswith(err)
        assert "answered with status" not in result.err
    # pyoidc's warning about the key set's (right) media type does not reach the user.
    assert not [r for r in caplog.records if r.getMessage() == "Wrong Content_type"]
    assert "Wrong Content_type" not in result.err

    [requested] = [r[0] for r in sent if r[2] == metadata["device_authorization_endpoint"]]
    polls = [r[0] for r in sent if r[2] == metadata["token_endpoint"] and DEVICE_GRANT in r[3]]
    assert polls
    if action == "nothing":
        # The prompt states the real lifetime; every poll goes out within it, and
        # the login ends when it is over, not earlier.
        assert "(the code expires in 8 seconds; Ctrl-C cancels)" in result.err
        assert max(polls) < requested + lifetime <= ended + 0.5
        assert "invalid_grant" not in provider.log_tail(200)
    elif action == "ctrl-c":
        assert user.interrupted_at is not None
        assert max(polls) < user.interrupted_at and ended - user.interrupted_at < 3
    else:
        assert "(the code expires in 10 minutes; Ctrl-C cancels)" in result.err


# (Content-Type of the key set, whether pyoidc's warning about it is shown)
KEY_SET_TYPES = [
    ("application/jwk-set+json", False),
    ("application/jwk-set+json; charset=utf-8", False),
    ("application/json", False),
    ("text/html", True),
]


@pytest.mark.parametrize("content_type,warned", KEY_SET_TYPES)
def test_key_set_media_type_warning(caplog, content_type, warned):
    caplog.set_level(logging.WARNING)
    with TokenServer() as server:
        server.enqueue_response("/jwks", 200, {"keys": []}, {"Content-Type": content_type})
        with pytest.raises(DeviceLoginError) as info:
            device.id_token_claims("not-a-jwt", server.url, server.url + "/jwks", "cli")
    assert str(info.value) == "The login failed: the ID token is not a signed JWT"
    assert [r.getMessage() for r in caplog.records if r.name == "oic.utils.keyio"] == (
        ["Wrong Content_type"] if warned else [])
