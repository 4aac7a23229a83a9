import time

import pytest

from peers.token_server import TokenServer
from zolt_authn import TokenProvider, _provider


class FakeClock:
    """The provider's clocks, moved by hand."""

    def __init__(self):
        self.now = 1000.0
        self.wall = time.time()

    def monotonic(self):
        return self.now

    def time(self):
        return self.wall

    def advance(self, seconds):
        self.now += seconds
        self.wall += seconds


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(_provider, "_monotonic", fake.monotonic)
    monkeypatch.setattr(_provider, "_wall", fake.time)
    return fake


@pytest.fixture
def token_server():
    with TokenServer(access_token_lifetime=300) as server:
        yield server
    assert server.handler_errors == []


@pytest.fixture
def make_provider(token_server):
    """A provider for a fresh refresh token of ``token_server``; keywords override."""

    def make(**kwargs):
        kwargs.setdefault("refresh_token", token_server.issue_refresh_token())
        kwargs.setdefault("client_id", "cli")
        kwargs.setdefault("token_endpoint_url", token_server.token_url)
        return TokenProvider(**kwargs)

    return make
