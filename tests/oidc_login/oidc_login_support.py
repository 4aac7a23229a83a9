"""Helpers of the browser-login tests: watching the login's listener from outside,
and a stand-in for ``webbrowser.open`` that drives the headless browser."""

import socket
import threading
from typing import Any, Callable, List, Optional
from urllib.parse import parse_qs, urlsplit

LISTENER_THREAD = "zolt-login-listener"
# The listener serves each connection on a thread of this name.
REQUEST_THREAD = "zolt-login-request"
# A login's waits are cut to this many seconds, so that a broken login fails fast.
SHORT_WAIT = 45.0


def listener_threads() -> List[threading.Thread]:
    return [t for t in threading.enumerate() if t.name in (LISTENER_THREAD, REQUEST_THREAD)]


def connection_refused(port: int, host: str = "127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=5):
            return False
    except ConnectionRefusedError:
        return True


class Opener:
    """Replaces ``webbrowser.open``: records the login URL, runs ``before`` (which may
    talk to the listener while the login waits), then lets the browser sign
    ``username`` in, or cancel on the consent page; returns ``opened`` at once.

    With ``browse=False`` the URL is recorded and nobody signs in.
    """

    def __init__(self, browser: Any, username: str = "ada.lovelace", consent: bool = True,
                 before: Optional[Callable[["Opener"], Any]] = None, browse: bool = True,
                 opened: bool = True) -> None:
        self.browser = browser
        self.username = username
        self.consent = consent
        self.before = before
        self.browse = browse
        self.opened = opened
        self.url: Optional[str] = None
        self.before_result: Any = None
        self.future = None

    def __call__(self, url: str, new: int = 0, autoraise: bool = True) -> bool:
        assert (new, autoraise) == (0, True)
        self.url = url
        if self.before is not None:
            self.before_result = self.before(self)
        if self.browse:
            self.future = self.browser.submit_login(url, self.username, consent=self.consent)
        return self.opened

    @property
    def params(self):
        return {k: v[0] for k, v in parse_qs(urlsplit(self.url).query).items()}

    @property
    def port(self) -> int:
        return urlsplit(self.params["redirect_uri"]).port

    def landed(self):
        """The browser's ``LoginResult`` at the callback."""
        return self.future.result(timeout=self.browser.timeout + 30)


