"""Fixtures for the browser login: the real provider, the real browser, and watches
on the login's listener.

``authn`` is the native ``zolt_experiment_tracking.auth.authenticator`` module. A login
runs with ``webbrowser.open`` replaced by an ``Opener`` that hands the login URL to
the headless browser; the listeners the module builds are recorded by ``listeners``.
"""

import importlib
import os
import queue
import sys
import webbrowser
from typing import Any, List

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from oidc_login_support import SHORT_WAIT, Opener, listener_threads  # noqa: E402
from peers.browser import browser  # noqa: E402,F401  (fixture)
from peers.oidc_provider import (  # noqa: E402,F401  (fixtures)
    oidc_provider,
    oidc_provider_factory,
    static_client_secret,
)


@pytest.fixture(scope="session")
def authn():
    return importlib.import_module("zolt_experiment_tracking.auth.authenticator")


@pytest.fixture(scope="session")
def twin_authn(authn):
    import oidc_twin

    return oidc_twin.make(authn)


@pytest.fixture(scope="session")
def login_utils():
    return importlib.import_module("zolt_experiment_tracking.auth.utils")


@pytest.fixture
def opener(browser, monkeypatch):  # noqa: F811
    """``make(**options)``: an ``Opener`` installed as ``webbrowser.open``."""

    def make(**options: Any) -> Opener:
        op = Opener(browser, **options)
        monkeypatch.setattr(webbrowser, "open", op)
        return op

    return make


@pytest.fixture
def short_queue(authn, monkeypatch):
    """Replaces the module's ``Queue`` with one whose waits last ``limit`` seconds at
    most (``SHORT_WAIT`` unless a test lowers it); ``asked`` lists the time limits
    that the login asked for."""

    class ShortQueue(queue.Queue):
        limit = SHORT_WAIT
        asked: List[Any] = []

        def get(self, block=True, timeout=None):
            ShortQueue.asked.append(timeout)
            wait = ShortQueue.limit if timeout is None else min(timeout, ShortQueue.limit)
            return super().get(block, wait)

    monkeypatch.setattr(authn, "Queue", ShortQueue)
    return ShortQueue


@pytest.fixture
def listeners(authn, monkeypatch):
    """Records every ``HTTPServer`` the module builds."""
    built: List[Any] = []
    base = authn.HTTPServer

    class RecordingServer(base):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            built.append(self)

    monkeypatch.setattr(authn, "HTTPServer", RecordingServer)
    return built


@pytest.fixture(autouse=True)
def no_listener_left():
    """Every test ends without a listener thread of a login."""
    yield
    assert listener_threads() == []
