"""A real headless browser for login tests: Debian's Chromium driven by Playwright.

The browser plays the user: it opens the authorization URL, signs in on the
provider's development login page, consents (or cancels) and follows the
provider's redirect to the application's loopback callback, where the real
listener answers.

Playwright's synchronous API is bound to the thread that started it, and the
code under test blocks its own thread while it waits for the callback. So
``Browser`` runs Playwright on a worker thread of its own and hands it one job
at a time; ``complete_login`` may be called from any thread, and
``Browser.opener`` gives a stand-in for ``webbrowser.open`` that queues the
login and returns at once::

    with Browser() as browser:
        opener = browser.opener("alice")
        monkeypatch.setattr(webbrowser, "open", opener)
        user = authenticator.authenticate()      # blocks; the worker logs in
        result = opener.result()                 # LoginResult of the callback

``complete_device_login`` plays the user of a device login (RFC 8628) instead: it
opens the provider's user-code page, types the code shown by the device, confirms
(or aborts), signs in and consents.

Name resolution is switched off for every host but ``localhost`` so the pages
never wait on the internet (the provider's pages link a web font).
"""

import concurrent.futures
import queue
import shutil
import tempfile
import threading
import time
from typing import Any, Dict, List, Optional
from urllib.parse import parse_qs, urlsplit

import pytest

CHROMIUM = "/usr/bin/chromium"
CHROMIUM_ARGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE [::1]",
]
DEFAULT_PASSWORD = "any-password"


class BrowserLoginError(RuntimeError):
    """The browser could not get through the provider's pages to the callback."""


class LoginResult:
    """Where the browser landed: the callback request and the listener's answer.

    ``url`` holds the authorization code; keep it out of messages. ``seconds`` is
    how long the callback took, from the browser sending it to the answer.
    """

    def __init__(self, url: str, status: int, headers: Dict[str, str], body: str,
                 seconds: Optional[float] = None) -> None:
        self.url = url
        self.status = status
        self.headers = headers
        self.body = body
        self.seconds = seconds

    @property
    def params(self) -> Dict[str, str]:
        """The callback's query parameters (first value of each)."""
        return {k: v[0] for k, v in parse_qs(urlsplit(self.url).query).items()}

    def __repr__(self) -> str:
        parts = urlsplit(self.url)
        return "LoginResult(%s://%s%s, status=%d, params=%s)" % (
            parts.scheme, parts.netloc, parts.path, self.status, sorted(self.params),
        )


def _same_endpoint(url: str, target: str) -> bool:
    a, b = urlsplit(url), urlsplit(target)
    return (a.scheme, a.netloc, a.path) == (b.scheme, b.netloc, b.path)


def _without_query(url: str) -> str:
    parts = urlsplit(url)
    return "%s://%s%s" % (parts.scheme, parts.netloc, parts.path)


class Browser:
    """Headless Chromium with a fresh profile, on a Playwright worker thread.

    Every login starts without cookies, so the provider always shows its login
    page. ``timeout`` bounds one login (seconds).
    """

    def __init__(self, executable_path: str = CHROMIUM, args: Optional[List[str]] = None,
                 timeout: float = 30.0) -> None:
        self.executable_path = executable_path
        self.args = list(CHROMIUM_ARGS if args is None else args)
        self.timeout = timeout
        self._jobs: "queue.Queue" = queue.Queue()
        self._thread: Optional[threading.Thread] = None
        self._ready = concurrent.futures.Future()  # type: concurrent.futures.Future

    # -- lifecycle ---------------------------------------------------------

    def start(self) -> "Browser":
        if self._thread is not None:
            raise RuntimeError("the browser is already started")
        self._thread = threading.Thread(target=self._run, name="playwright-browser", daemon=True)
        self._thread.start()
        try:
            self._ready.result(timeout=60)
        except BaseException:
            self.close()
            raise
        return self

    def close(self) -> None:
        """Close Chromium and end the worker thread (waits for a running login)."""
        thread = self._thread
        if thread is None:
            return
        self._jobs.put(None)
        thread.join(self.timeout + 30)
        if thread.is_alive():
            raise RuntimeError("the browser thread did not stop")
        self._thread = None

    def __enter__(self) -> "Browser":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def _run(self) -> None:
        from playwright.sync_api import sync_playwright

        profile = tempfile.mkdtemp(prefix="chromium-profile-")
        try:
            with sync_playwright() as playwright:
                context = playwright.chromium.launch_persistent_context(
                    profile,
                    executable_path=self.executable_path,
                    headless=True,
                    args=self.args,
                    timeout=60_000,
                )
                try:
                    self._ready.set_result(None)
                    while True:
                        job = self._jobs.get()
                        if job is None:
                            break
                        future, action, kwargs = job
                        if not future.set_running_or_notify_cancel():
                            continue
                        try:
                            future.set_result(action(context, **kwargs))
                        except BaseException as exc:  # handed to the waiting thread
                            future.set_exception(exc)
                finally:
                    context.close()
        except BaseException as exc:
            if not self._ready.done():
                self._ready.set_exception(exc)
            else:
                raise
        finally:
            shutil.rmtree(profile, ignore_errors=True)
            # Fail any login still queued so nobody waits for it.
            while True:
                try:
                    job = self._jobs.get_nowait()
                except queue.Empty:
                    break
                if job is not None and job[0].set_running_or_notify_cancel():
                    job[0].set_exception(BrowserLoginError("the browser was closed"))

    # -- logins ------------------------------------------------------------

    def submit_login(self, url: str, username: str, password: str = DEFAULT_PASSWORD,
                     consent: bool = True,
                     redirect_uri: Optional[str] = None) -> "concurrent.futures.Future":
        """Queue a login; the future yields a ``LoginResult`` or the error."""
        return self._submit(self._login, dict(url=url, username=username, password=password,
                                              consent=consent, redirect_uri=redirect_uri))

    def submit_device_login(self, verification_uri: str, user_code: str, username: str,
                            password: str = DEFAULT_PASSWORD,
                            approve: bool = True) -> "concurrent.futures.Future":
        """Queue a device login (RFC 8628): the user opens ``verification_uri``, types
        ``user_code``, confirms the device (or aborts with ``approve=False``), signs
        in and consents. The future yields the text of the last page."""
        return self._submit(self._device_login, dict(url=verification_uri, user_code=user_code,
                                                     username=username, password=password,
                                                     approve=approve))

    def complete_device_login(self, verification_uri: str, user_code: str, username: str,
                              password: str = DEFAULT_PASSWORD, approve: bool = True) -> str:
        future = self.submit_device_login(verification_uri, user_code, username, password, approve)
        return future.result(timeout=self.timeout + 30)

    def _submit(self, action: Any, kwargs: Dict[str, Any]) -> "concurrent.futures.Future":
        if self._thread is None or not self._thread.is_alive():
            raise RuntimeError("the browser is not running")
        future = concurrent.futures.Future()  # type: concurrent.futures.Future
        self._jobs.put((future, action, kwargs))
        return future

    def complete_login(self, url: str, username: str, password: str = DEFAULT_PASSWORD,
                       consent: bool = True, redirect_uri: Optional[str] = None) -> LoginResult:
        """Log in and wait until the browser has the callback's answer.

        With ``consent=False`` the user cancels on the consent page, and the
        provider redirects with ``error=access_denied``. ``redirect_uri``
        defaults to the one in the authorization URL.
        """
        future = self.submit_login(url, username, password, consent, redirect_uri)
        return future.result(timeout=self.timeout + 30)

    def opener(self, username: str, password: str = DEFAULT_PASSWORD,
               consent: bool = True) -> "Opener":
        """A ``webbrowser.open`` stand-in that logs ``username`` in."""
        return Opener(self, username, password, consent)

    def _login(self, context: Any, url: str, username: str, password: str, consent: bool,
               redirect_uri: Optional[str]) -> LoginResult:
        if redirect_uri is None:
            found = parse_qs(urlsplit(url).query).get("redirect_uri")
            if not found:
                raise BrowserLoginError("the authorization URL names no redirect_uri")
            redirect_uri = found[0]
        target = _without_query(redirect_uri)

        context.clear_cookies()
        page = context.new_page()
        hit: Dict[str, Any] = {}

        def on_request(request: Any) -> None:
            if "request" not in hit and request.is_navigation_request() \
                    and _same_endpoint(request.url, target):
                hit["request"] = request
                hit["sent"] = time.monotonic()

        def on_response(response: Any) -> None:
            if response.request is hit.get("request"):
                hit["response"] = response
                hit["answered"] = time.monotonic()

        def on_failed(request: Any) -> None:
            if request is hit.get("request"):
                hit["failure"] = request.failure or "failed"

        page.on("request", on_request)
        page.on("response", on_response)
        page.on("requestfailed", on_failed)
        deadline = time.monotonic() + self.timeout
        try:
            try:
                page.goto(url, wait_until="commit", timeout=self.timeout * 1000)
            except Exception:
                if "request" not in hit:  # a failure before the callback is the error
                    raise
            logged_in = decided = False
            while "response" not in hit and "failure" not in hit:
                if time.monotonic() > deadline:
                    raise BrowserLoginError(
                        "no answer from %s within %.0f s; last page %s: %s"
                        % (target, self.timeout, _without_query(page.url), self._page_text(page))
                    )
                if "request" in hit:
                    page.wait_for_timeout(50)
                elif not logged_in and page.locator("form input[name=login]").count():
                    page.fill("input[name=login]", username)
                    page.fill("input[name=password]", password)
                    page.click("button[type=submit]")
                    logged_in = True
                elif not decided and page.locator("form input[name=prompt][value=consent]").count():
                    if consent:
                        page.click("button[type=submit]")
                    else:
                        page.click("a:has-text('Cancel')")
                    decided = True
                elif page.locator("text=oops! something went wrong").count():
                    raise BrowserLoginError("the provider refused: " + self._page_text(page))
                else:
                    page.wait_for_timeout(50)
            request = hit["request"]
            if "failure" in hit:
                raise BrowserLoginError(
                    "the browser could not reach %s: %s" % (target, hit["failure"])
                )
            response = hit["response"]
            try:
                body = response.text()
            except Exception:  # the page went away before its body was read
                body = ""
            return LoginResult(request.url, response.status, response.headers, body,
                               hit["answered"] - hit["sent"])
        finally:
            page.close()

    def _device_login(self, context: Any, url: str, user_code: str, username: str, password: str,
                      approve: bool) -> str:
        context.clear_cookies()
        page = context.new_page()
        deadline = time.monotonic() + self.timeout
        try:
            page.goto(url, timeout=self.timeout * 1000)
            entered = confirmed = logged_in = consented = False
            while True:
                if time.monotonic() > deadline:
                    raise BrowserLoginError("the device login did not finish within %.0f s; last page %s: %s"
                                            % (self.timeout, _without_query(page.url), self._page_text(page)))
                if page.locator("text=Sign-in Success").count():
                    return self._page_text(page)
                if confirmed and not approve and page.locator("text=interrupted").count():
                    return self._page_text(page)
                if page.locator("text=oops! something went wrong").count():
                    raise BrowserLoginError("the provider refused: " + self._page_text(page))
                if not entered and page.locator("input[name=user_code]").count():
                    page.fill("input[name=user_code]", user_code)
                    page.click("button[form='op.deviceInputForm']")
                    entered = True
                elif not confirmed and page.locator("form[id='op.deviceConfirmForm']").count():
                    page.click("button[autofocus]" if approve else "button[name=abort]")
                    confirmed = True
                elif not logged_in and page.locator("form input[name=login]").count():
                    page.fill("input[name=login]", username)
                    page.fill("input[name=password]", password)
                    page.click("button[type=submit]")
                    logged_in = True
                elif not consented and page.locator("form input[name=prompt][value=consent]").count():
                    page.click("button[type=submit]")
                    consented = True
                else:
                    page.wait_for_timeout(50)
        finally:
            page.close()

    @staticmethod
    def _page_text(page: Any) -> str:
        try:
            return " ".join(page.inner_text("body", timeout=1000).split())[:500]
        except Exception:
            return "(no text)"


class Opener:
    """Replaces ``webbrowser.open``: queues a login and returns True at once.

    ``futures`` has one entry per URL opened; ``result()`` waits for the last.
    """

    def __init__(self, browser: Browser, username: str, password: str, consent: bool) -> None:
        self.browser = browser
        self.username = username
        self.password = password
        self.consent = consent
        self.futures: List["concurrent.futures.Future"] = []
        self.urls: List[str] = []

    def __call__(self, url: str, new: int = 0, autoraise: bool = True) -> bool:
        self.urls.append(url)
        self.futures.append(
            self.browser.submit_login(url, self.username, self.password, self.consent)
        )
        return True

    def result(self, timeout: Optional[float] = None) -> LoginResult:
        if not self.futures:
            raise AssertionError("no URL was opened")
        if timeout is None:
            timeout = self.browser.timeout + 30
        return self.futures[-1].result(timeout=timeout)


def complete_login(url: str, username: str, password: str = DEFAULT_PASSWORD,
                   consent: bool = True, redirect_uri: Optional[str] = None) -> LoginResult:
    """One login in a browser of its own (started and closed here)."""
    with Browser() as browser:
        return browser.complete_login(url, username, password, consent, redirect_uri)


# -- pytest fixtures -------------------------------------------------------


@pytest.fixture(scope="session")
def browser() -> Any:
    """One Chromium for the session; each login starts without cookies."""
    with Browser() as b:
        yield b
