"""The device grant's polling rules, against a local token endpoint that answers as
scripted; the waits are recorded instead of slept."""

import pytest

from peers.token_server import TokenServer
from zolt_experiment_tracking.auth import device
from zolt_experiment_tracking.auth.device import DeviceAuthorization, DeviceLoginError

DEVICE_CODE = "dc-Secret-0123456789"
TOKENS = {"access_token": "at-1", "refresh_token": "rt-1", "token_type": "Bearer", "expires_in": 60}


def pending():
    return 400, {"error": "authorization_pending"}


class Clock:
    """A clock that moves only when the poller sleeps."""

    def __init__(self):
        self.now = 0.0
        self.waits = []

    def sleep(self, seconds):
        self.waits.append(seconds)
        self.now += seconds

    def __call__(self):
        return self.now


EXPIRED = ("expired_token", "The code expired before the login was approved; run the login again")

# (case, authorization's interval and lifetime [, seconds between the code's request
# and the first poll, seconds each poll takes], the endpoint's answers, waits, outcome)
CASES = [
    ("pending, then approved", (None, 600), [pending(), pending(), (200, TOKENS)], [5, 5, 5], TOKENS),
    ("the provider's interval", (2, 600), [pending(), (200, TOKENS)], [2, 2], TOKENS),
    ("slow_down adds 5 s for good", (None, 600),
     [(400, {"error": "slow_down"}), pending(), (400, {"error": "slow_down"}), (200, TOKENS)], [5, 10, 10, 15],
     TOKENS),
    ("5xx: the wait doubles, then the interval again", (None, 600),
     [(503, "busy"), (502, "busy"), pending(), (200, TOKENS)], [5, 10, 20, 5], TOKENS),
    ("denied", (None, 600), [(400, {"error": "access_denied"})], [5],
     ("access_denied", "The login was denied at the provider")),
    ("the provider says expired", (None, 600), [pending(), (400, {"error": "expired_token"})], [5, 5], EXPIRED),
    # No poll after the code's end: the rest of its lifetime is waited out instead.
    ("the code's lifetime runs out here", (None, 12), [pending(), pending()], [5, 5, 2], EXPIRED),
    ("the lifetime counts from the code's request", (None, 12, 3), [pending()], [5, 4], EXPIRED),
    ("slow_down near the end", (None, 14), [(400, {"error": "slow_down"})], [5, 9], EXPIRED),
    ("a code shorter than the interval", (None, 3), [], [3], EXPIRED),
    # A provider that drops expired codes answers a late poll as if the code were unknown.
    ("a poll answered after the code's end", (None, 8, 0, 4),
     [(400, {"error": "invalid_grant", "error_description": "device code not found"})], [5], EXPIRED),
    ("another error, the device code redacted", (None, 600),
     [(400, {"error": "invalid_grant", "error_description": "unknown code " + DEVICE_CODE})], [5],
     ("invalid_grant", "The token endpoint {token} answered with status 400: invalid_grant "
                       "(unknown code [redacted])")),
    ("200 without a token", (None, 600), [(200, {"token_type": "Bearer"})], [5],
     (None, "The token endpoint {token} answered without an access token")),
]


@pytest.mark.parametrize("case,authorization,answers,waits,outcome", CASES, ids=[c[0] for c in CASES])
def test_polling(monkeypatch, case, authorization, answers, waits, outcome):
    interval, expires_in, requested_before, latency = (authorization + (0, 0))[:4]
    clock = Clock()
    post = device.requests.post

    def slow_post(*args, **kwargs):
        try:
            return post(*args, **kwargs)
        finally:
            clock.now += latency

    monkeypatch.setattr(device.requests, "post", slow_post)
    with TokenServer() as server:
        for status, body in answers:
            server.enqueue_response("/token", status, body)
        grant = DeviceAuthorization(DEVICE_CODE, "ABCD-EFGH", server.url + "/device", expires_in=expires_in,
                                    interval=interval or device.DEFAULT_INTERVAL, requested_at=-requested_before)
        if isinstance(outcome, dict):
            assert device.poll(server.token_url, "cli", grant, sleep=clock.sleep, clock=clock) == outcome
        else:
            with pytest.raises(DeviceLoginError) as info:
                device.poll(server.token_url, "cli", grant, sleep=clock.sleep, clock=clock)
            assert (info.value.error, str(info.value)) == (outcome[0], outcome[1].format(token=server.token_url))
        polls = server.requests_to("/token")

    assert clock.waits == waits
    assert len(polls) == len(answers)
    for request in polls:
        assert request.form == {"grant_type": ["urn:ietf:params:oauth:grant-type:device_code"],
                                "device_code": [DEVICE_CODE], "client_id": ["cli"]}
    assert DEVICE_CODE not in repr(grant)


@pytest.mark.parametrize("answer,expected", [
    ({"device_code": DEVICE_CODE, "user_code": "ABCD-EFGH", "verification_uri": "https://id.example.com/device",
      "verification_uri_complete": "https://id.example.com/device?user_code=ABCD-EFGH", "expires_in": 900,
      "interval": 3},
     ("ABCD-EFGH", "https://id.example.com/device", "https://id.example.com/device?user_code=ABCD-EFGH", 900, 3)),
    # Without interval the RFC's 5 s; a lifetime that is no number is bounded here.
    ({"device_code": DEVICE_CODE, "user_code": "WXYZ", "verification_uri": "https://id.example.com/device",
      "expires_in": "soon"},
     ("WXYZ", "https://id.example.com/device", None, device.DEFAULT_EXPIRES_IN, 5)),
    ({"device_code": DEVICE_CODE, "verification_uri": "https://id.example.com/device"},
     "The device authorization endpoint {url} answered without a device code, user code and verification address"),
    ({"error": "invalid_client", "error_description": "no such client"},
     "The device authorization endpoint {url} answered with status 401: invalid_client (no such client)"),
])
def test_device_authorization_request(answer, expected):
    with TokenServer() as server:
        url = server.url + "/device/auth"
        server.enqueue_response("/device/auth", 401 if "error" in answer else 200, answer)
        if isinstance(expected, tuple):
            grant = device.request_authorization(url, "cli", "openid offline_access")
            assert (grant.user_code, grant.verification_uri, grant.verification_uri_complete, grant.expires_in,
                    grant.interval) == expected
            assert grant.device_code == DEVICE_CODE
        else:
            with pytest.raises(DeviceLoginError) as info:
                device.request_authorization(url, "cli", "openid offline_access")
            assert str(info.value) == expected.format(url=url)
        [request] = server.requests_to("/device/auth")
    assert request.form == {"client_id": ["cli"], "scope": ["openid offline_access"]}
