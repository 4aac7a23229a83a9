"""The native login paths hold on to nothing, on success and on every error path.

The HTTP side is replaced by canned answers here: what is measured is the native
code's reference handling over tens of thousands of logins, not the network.
"""
import gc
import os
import sys
import types

import pytest

from zolt_experiment_tracking.auth import request_auth

ROUNDS = 20_000


class Answer:
    def __init__(self, status, body):
        self.status_code = status
        self.body = body

    def json(self):
        return dict(self.body)


class Provider:
    def __init__(self, **kwargs):
        pass

    def token(self):
        return "tok"


def answers(token_status=200, userinfo=None):
    def request(method, url, **kwargs):
        if method == "POST":
            return Answer(token_status, {"access_token": "a", "refresh_token": "r2"})
        return Answer(200, {"email": "x.y@example.com"} if userinfo is None else userinfo)

    return types.SimpleNamespace(request=request)


@pytest.fixture
def canned(authn_mod, monkeypatch):
    monkeypatch.setattr(authn_mod, "zolt_authn", types.SimpleNamespace(TokenProvider=Provider))
    monkeypatch.setattr(request_auth, "_installed", False)
    monkeypatch.setenv("LOGNAME", "terminal")

    monkeypatch.setattr(authn_mod, "requests", answers())  # restored at the end
    made = {}

    def use(**kwargs):
        key = repr(sorted(kwargs.items()))
        if key not in made:
            made[key] = answers(**kwargs)
        authn_mod.requests = made[key]

    return use


def paths(authn_mod, lookup_mod, canned):
    login = authn_mod.KervaAuthenticator("r&+= x", "https://t", "https://u", "cli")
    fresh = authn_mod.KervaAuthenticator("r", "https://t", "https://u")

    def kerva():
        canned()
        login.authenticate()

    def failed_logins():
        for kwargs in ({"token_status": 400}, {"userinfo": {"sub": "x"}}, {"userinfo": {"email": 5}}):
            canned(**kwargs)
            try:
                fresh.authenticate()
            except Exception:
                pass

    def misuse():
        for call in (fresh.token, lambda: fresh.user, lambda: setattr(fresh, "user", 1),
                     lambda: setattr(fresh, "is_authenticated", 1), authn_mod.Authenticator,
                     authn_mod.KervaAuthenticator, lambda: authn_mod.Authenticator.authenticate(fresh, USER_KEY=1)):
            try:
                call()
            except (TypeError, LookupError, AttributeError, KeyError):
                pass

    def lookup():
        lookup_mod.check_authentication(login)

    def cleanup():
        os.environ["LOGNAME"] = "someone"
        authn_mod.Authenticator.cleanup()
        authn_mod.Authenticator.cleanup()

    canned()
    login.authenticate()
    return {"kerva": (kerva, [login]), "failed logins": (failed_logins, [fresh]), "misuse": (misuse, [fresh]),
            "lookup": (lookup, [login]), "cleanup": (cleanup, [])}


@pytest.mark.parametrize("path", ["kerva", "failed logins", "misuse", "lookup", "cleanup"])
def test_memory_stays_flat(authn_mod, lookup_mod, canned, path):
    fn, watched = paths(authn_mod, lookup_mod, canned)[path]
    for _ in range(500):
        fn()
    refs = [sys.getrefcount(o) for o in watched]
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(ROUNDS):
        fn()
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    assert [sys.getrefcount(o) for o in watched] == refs
    # One leaked object per call would be tens of thousands of blocks.
    assert grown < 100, grown
