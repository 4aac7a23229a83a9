"""The browser login end to end: ``OIDCAuthenticator`` against the real provider, with
headless Chromium standing in for the user's browser."""

import http.client
import io
import logging
import queue
import socket
import sys
import time

import pytest
import requests
from oic.exception import CommunicationError
from oidc_login_support import connection_refused, listener_threads
from peers.oidc_provider import STATIC_CONFIDENTIAL_ID, STATIC_PUBLIC_ID, native_client

from zolt_experiment_tracking.exception import ExperimentTrackingException


def send(port, path, host=None):
    """GET ``path`` from the listener with the given Host header: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.putrequest("GET", path, skip_host=True)
        conn.putheader("Host", host if host is not None else "localhost:%d" % port)
        conn.endheaders()
        response = conn.getresponse()
        return response.status, response.getheaders(), response.read().decode("utf-8")
    finally:
        conn.close()


def probe(path, host=None):
    """A request sent to the listener while the login waits; ``{state}`` and
    ``{port}`` are the login's."""

    def run(op):
        return send(op.port, path.format(state=op.params["state"]),
                    host.format(port=op.port) if host else None)

    return run


AFTER = "after the login"

LISTENER_CASES = [
    # case, request to the listener (None: the browser's own redirect), the browser's
    # answer on the consent page (None: no browser), status, outcome of the login
    ("favicon", probe("/favicon.ico"), True, 404, "signed in"),
    ("no state", probe("/callback?code=forged"), True, 400, "signed in"),
    ("wrong state", probe("/callback?error=access_denied&state=forged"), True, 400, "signed in"),
    ("repeated state", probe("/callback?code=forged&state={state}&state=forged"), True, 400, "signed in"),
    ("foreign Host", probe("/callback?code=forged&state={state}", host="attacker.example:{port}"), True, 400,
     "signed in"),
    ("denied with the right state", None, False, 200, "denied"),
    ("markup in the error, right state", probe("/callback?error=%3Ci%3Eno%3C/i%3E&state={state}"), None, 200,
     "denied"),
    ("valid code", None, True, 200, "signed in"),
    ("request after the login", AFTER, True, "refused", "signed in"),
]


@pytest.mark.parametrize("case,request_,consent,status,outcome", LISTENER_CASES,
                         ids=[c[0] for c in LISTENER_CASES])
def test_callback_listener(authn, oidc_provider, opener, short_queue, case, request_, consent, status,
                           outcome):
    login = authn.OIDCAuthenticator(oidc_provider.issuer)
    op = opener(username="ada.lovelace", consent=bool(consent), browse=consent is not None,
                before=request_ if callable(request_) else None)

    if outcome == "denied":
        with pytest.raises(ExperimentTrackingException, match="^The login was not completed: the provider "
                                                              "answered with error ") as failure:
            login.authenticate()
        assert not login.is_authenticated
        assert short_queue.asked == [300]  # ended at the first item, not by a time-out
    else:
        user = login.authenticate()
        assert user.username == "ada.lovelace" and login.user is user
        assert short_queue.asked == [300, 300]

    if request_ is AFTER:
        seen = "refused" if connection_refused(op.port) else "answered"
    elif request_ is not None:
        seen, headers, body = op.before_result
        assert dict(headers)["Cache-Control"] == "no-store"
        assert dict(headers)["Referrer-Policy"] == "no-referrer"
        assert "<i>" not in body
    else:
        seen = op.landed().status
    assert seen == status

    if consent is not None:
        landed = op.landed()
        assert landed.status == 200
        assert (landed.headers["cache-control"], landed.headers["referrer-policy"]) == ("no-store", "no-referrer")
        assert ("Signed in" in landed.body) == (outcome == "signed in")
    if case == "denied with the right state":
        assert "'access_denied'" in str(failure.value)
    if case.startswith("markup"):
        assert "&lt;i&gt;no&lt;/i&gt;" in op.before_result[2]
    # Whatever the outcome, the listener is gone.
    assert listener_threads() == [] and connection_refused(op.port)


class DropNonce:
    """The authorization request goes out without the nonce the login checks."""

    @staticmethod
    def change(args):
        del args["nonce"]


class OtherNonce:
    @staticmethod
    def change(args):
        args["nonce"] = "n" * 32


class NoOfflineAccess:
    @staticmethod
    def change(args):
        args["scope"] = [s for s in args["scope"] if s != "offline_access"]


def changed_request(authn, change):
    class Client(authn.Client):
        def construct_AuthorizationRequest(self, request_args=None, **kwargs):
            request_args = dict(request_args)
            change.change(request_args)
            return super().construct_AuthorizationRequest(request_args=request_args, **kwargs)

    return Client


FAILED_SIGN_IN_CASES = [
    ("wrong PKCE verifier", "code_verifier", "the token endpoint http://127.0.0.1:{port}/token answered with "
                                             "status 400: invalid_grant"),
    ("ID token without nonce", DropNonce, "the ID token carries no nonce"),
    ("ID token with another nonce", OtherNonce, "the ID token's nonce does not match the login's"),
    ("no refresh token", NoOfflineAccess, "the provider issued no refresh token"),
]


@pytest.mark.parametrize("case,change,message", FAILED_SIGN_IN_CASES, ids=[c[0] for c in FAILED_SIGN_IN_CASES])
def test_failed_sign_in_ends_the_login(authn, oidc_provider, opener, short_queue, monkeypatch, case, change,
                                       message):
    if change == "code_verifier":
        real = authn.get_disposable_handler

        def handler(client, state, queue, **kwargs):
            kwargs["code_verifier"] = "v" * 64
            return real(client, state, queue, **kwargs)

        monkeypatch.setattr(authn, "get_disposable_handler", handler)
    else:
        monkeypatch.setattr(authn, "Client", changed_request(authn, change))
    login = authn.OIDCAuthenticator(oidc_provider.issuer)
    op = opener(username="mallory")

    with pytest.raises(ExperimentTrackingException) as failure:
        login.authenticate()

    text = str(failure.value)
    assert text.startswith("The login failed: " + message.format(port=oidc_provider.port))
    landed = op.landed()
    assert landed.status == 200 and "Sign-in failed" in landed.body
    assert landed.params["code"] not in text
    assert short_queue.asked == [300]
    assert not login.is_authenticated
    assert listener_threads() == [] and connection_refused(op.port)


def broken_opener(url, new=0, autoraise=True):
    raise RuntimeError("no display")


@pytest.mark.parametrize("case", ["time-out", "discovery fails", "issuer unreachable", "opening the browser fails",
                                  "listener off the loopback"])
def test_failed_login_leaves_no_listener(authn, oidc_provider, opener, short_queue, listeners, monkeypatch,
                                         request, case):
    url, hostname = oidc_provider.issuer, "localhost"
    if case == "time-out":
        short_queue.limit = 1.0
        opener(browse=False)  # nobody signs in
        expected, message = queue.Empty, None
    elif case == "discovery fails":
        url = "http://127.0.0.1:%d/nowhere" % oidc_provider.port
        expected, message = CommunicationError, None
    elif case == "issuer unreachable":
        closed = socket.socket()  # bound, never listening: nothing answers there
        request.addfinalizer(closed.close)
        closed.bind(("127.0.0.1", 0))
        url = "http://127.0.0.1:%d/issuer" % closed.getsockname()[1]
        expected = ExperimentTrackingException
        message = ("The login provider at '%s' could not be reached (ConnectionError): check the issuer URL and "
                   "the network connection." % url)
    elif case == "opening the browser fails":
        monkeypatch.setattr("webbrowser.open", broken_opener)
        expected, message = RuntimeError, "no display"
    else:
        hostname = "0.0.0.0"
        expected, message = ValueError, "The login listener must bind a loopback address, and '0.0.0.0' is 0.0.0.0!"
    login = authn.OIDCAuthenticator(url, hostname=hostname)

    with pytest.raises(expected) as failure:
        login.authenticate()

    if message is not None:
        assert str(failure.value) == message
    if case == "issuer unreachable":
        assert isinstance(failure.value.__cause__, requests.ConnectionError)
    if case == "time-out":
        assert short_queue.asked == [300]
    assert not login.is_authenticated
    if case == "listener off the loopback":
        assert listeners == []  # refused before anything was bound
        return
    (server,) = listeners
    assert all(sock.fileno() == -1 for sock in server.sockets)  # closed
    assert listener_threads() == [] and connection_refused(server.server_port)


REGISTRATIONS = [
    # case, provider settings, constructor keywords besides the issuer URL
    ("dynamic registration", {}, {}),
    ("registered confidential client", {}, dict(hostname="127.0.0.1", dcr_enabled=False,
                                                client_id=STATIC_CONFIDENTIAL_ID, client_secret="secret")),
    ("registered public client", {}, dict(dcr_enabled=False, client_id=STATIC_PUBLIC_ID, client_secret="")),
    ("name from the user-info endpoint", {"id_token_claims": False}, {}),
]

ACCESS_TOKEN_TTL = 3


@pytest.fixture
def short_lived_provider(oidc_provider_factory):
    def make(**settings):
        return oidc_provider_factory(
            clients=[native_client(STATIC_CONFIDENTIAL_ID, "secret"), native_client(STATIC_PUBLIC_ID)],
            access_token_ttl=ACCESS_TOKEN_TTL,
            **settings,
        )

    return make


def assert_tokens_stay_current(token, provider, username, lifetimes=2):
    """``token()`` gives a valid access token through several lifetimes, a new one
    once the previous has expired."""
    seen = []
    for _ in range(lifetimes + 1):
        current = token()
        assert provider.userinfo(current)["preferred_username"] == username
        assert current not in seen
        seen.append(current)
        time.sleep(ACCESS_TOKEN_TTL + 0.5)
        assert provider.userinfo(current) is None  # expired


@pytest.mark.parametrize("case,settings,options", REGISTRATIONS, ids=[c[0] for c in REGISTRATIONS])
def test_login_and_refresh(authn, short_lived_provider, opener, short_queue, case, settings, options):
    provider = short_lived_provider(**settings)
    login = authn.OIDCAuthenticator(provider.issuer, **options)
    op = opener(username="grace.hopper")

    user = login.authenticate()

    assert (user.username, user.name) == ("grace.hopper", "Grace Hopper")
    assert op.params["redirect_uri"].startswith("http://%s:" % options.get("hostname", "localhost"))
    assert (op.params["code_challenge_method"], op.params["prompt"]) == ("S256", "consent")
    if options:
        assert op.params["client_id"] == options["client_id"]
    assert_tokens_stay_current(login.token, provider, "grace.hopper")


def test_browser_refresh_token_logs_in_kerva(authn, short_lived_provider, opener, short_queue):
    provider = short_lived_provider()
    login = authn.OIDCAuthenticator(provider.issuer)
    opener(username="katherine.johnson")
    login.authenticate()
    # The browser login's refresh token, before its own provider has used it.
    tokens = login._Authenticator__token_provider
    metadata = provider.discovery()

    kerva = authn.KervaAuthenticator(tokens.refresh_token, metadata["token_endpoint"],
                                     metadata["userinfo_endpoint"], client_id=tokens.client_id)
    user = kerva.authenticate()

    assert user.username == "katherine.johnson"
    assert_tokens_stay_current(kerva.token, provider, "katherine.johnson")


class ReadingStderr(io.StringIO):
    """Stands in for ``sys.stderr``: a line with the provider's address is what a user
    would copy into a browser."""

    def __init__(self, browser, prefix):
        super().__init__()
        self.browser, self.prefix, self.futures = browser, prefix, []

    def write(self, text):
        for line in text.splitlines():
            if line.startswith(self.prefix):
                self.futures.append(self.browser.submit_login(line, "alan.turing"))
        return super().write(text)


def test_without_a_browser_the_url_is_printed(authn, oidc_provider, opener, browser, short_queue, monkeypatch):
    op = opener(browse=False, opened=False)  # webbrowser.open finds no browser
    stderr = ReadingStderr(browser, oidc_provider.issuer)
    monkeypatch.setattr(sys, "stderr", stderr)

    user = authn.OIDCAuthenticator(oidc_provider.issuer).authenticate()

    assert user.username == "alan.turing"
    assert stderr.getvalue() == (
        "No web browser could be opened. To log in, open this address in a browser:\n" + op.url + "\n")
    assert stderr.futures[0].result(timeout=60).status == 200


@pytest.mark.parametrize("registration", ["dynamic", "registered"])
def test_debug_login_keeps_secrets_out(authn, login_utils, oidc_provider, static_client_secret, opener,
                                       short_queue, monkeypatch, caplog, capfd, registration):
    """A full login and refreshes at DEBUG level: no code, token or secret in any log
    record (of any library), on stdout or stderr."""
    secrets = [static_client_secret] if registration == "registered" else []
    real_handler, real_requests = authn.get_disposable_handler, login_utils.requests
    logins = []

    def handler(client, state, queue, **kwargs):
        logins.append((client, kwargs))
        return real_handler(client, state, queue, **kwargs)

    class Requests:
        RequestException = real_requests.RequestException

        @staticmethod
        def request(*args, **kwargs):
            response = real_requests.request(*args, **kwargs)
            if response.headers.get("Content-Type", "").startswith("application/json"):
                body = response.json()
                secrets.extend(body[k] for k in ("access_token", "refresh_token", "id_token") if k in body)
            return response

    monkeypatch.setattr(authn, "get_disposable_handler", handler)
    monkeypatch.setattr(login_utils, "requests", Requests)
    caplog.set_level(logging.DEBUG)
    options = {} if registration == "dynamic" else dict(dcr_enabled=False, client_id=STATIC_CONFIDENTIAL_ID,
                                                        client_secret=static_client_secret)
    login = authn.OIDCAuthenticator(oidc_provider.issuer, **options)
    op = opener(username="barbara.liskov")

    login.authenticate()
    first = login.token()
    time.sleep(oidc_provider.access_token_ttl + 0.5)
    second = login.token()

    (client, kwargs), = logins
    secrets += [op.landed().params["code"], kwargs["code_verifier"], first, second,
                login._Authenticator__token_provider.refresh_token]
    if registration == "dynamic":
        secrets.append(client.registration_response["registration_access_token"])
    assert first != second and len(secrets) >= 8
    assert any(r.name == "zolt_experiment_tracking.auth.authenticator" for r in caplog.records)
    out, err = capfd.readouterr()
    for text in (caplog.text, out, err):
        leaked = [i for i, secret in enumerate(secrets) if secret in text]
        assert leaked == []
