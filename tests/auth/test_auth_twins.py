"""The native login modules behave like the Python they stand for (twins_auth.py):
same namespaces, class layouts, signatures and docstrings; same results, or the same
exception type and message, for every call shape."""
import importlib.machinery
import inspect

import pytest

DUNDER = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"}


def outcome(fn, args=(), kwargs=None, show=repr):
    try:
        return ("ok", show(fn(*args, **(kwargs or {}))))
    except Exception as exc:  # the exception itself is what is compared
        return ("raised", type(exc), str(exc))


@pytest.mark.parametrize("name", ["authn_mod", "lookup_mod"])
def test_modules_are_compiled_extensions(request, name):
    module = request.getfixturevalue(name)
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert module.__doc__ is None


def test_module_namespaces_in_order(fresh_module, twins):
    authn_mod = fresh_module("zolt_experiment_tracking.auth.authenticator")
    lookup_mod = fresh_module("zolt_experiment_tracking.auth.lookup")
    for native, twin in ((authn_mod, twins.authenticator), (lookup_mod, twins.lookup)):
        names = [k for k in vars(native) if k not in DUNDER]
        assert names == [k for k in vars(twin) if k not in DUNDER]
        for key in names:
            if key not in ("Authenticator", "OIDCAuthenticator", "KervaAuthenticator", "check_authentication", "logger"):
                assert getattr(native, key) is getattr(twin, key), key
    assert authn_mod.logger.name == "zolt_experiment_tracking.auth.authenticator"
    assert lookup_mod.logger.name == "zolt_experiment_tracking.auth.lookup"
    assert lookup_mod.Authenticator is __import__("zolt_experiment_tracking.auth.authenticator", fromlist=["x"]).Authenticator


def members(cls):
    """(key, function) for every function behind a class's members."""
    out = []
    for key, member in vars(cls).items():
        if isinstance(member, staticmethod):
            out.append((key, member.__func__))
        elif isinstance(member, property):
            out.append((key + ".fget", member.fget))
            if member.fset is not None:
                out.append((key + ".fset", member.fset))
        elif callable(member) and hasattr(member, "__code__"):
            out.append((key, member))
    return out


@pytest.mark.parametrize("cls_name", ["Authenticator", "OIDCAuthenticator", "KervaAuthenticator"])
def test_classes_are_built_like_class_statements(authn_mod, twins, cls_name):
    native, twin = getattr(authn_mod, cls_name), getattr(twins.authenticator, cls_name)
    assert type(native) is type(twin)
    assert native.__qualname__ == native.__name__ == cls_name
    assert native.__module__ == "zolt_experiment_tracking.auth.authenticator"
    assert native.__doc__ == twin.__doc__
    assert [b.__name__ for b in native.__bases__] == [b.__name__ for b in twin.__bases__]
    skip = {"__firstlineno__", "__static_attributes__", "_abc_impl"}
    assert [k for k in vars(native) if k not in skip] == [k for k in vars(twin) if k not in skip]
    assert native.__abstractmethods__ == twin.__abstractmethods__
    assert str(inspect.signature(native)) == str(inspect.signature(twin))
    for attr in ("USER_KEY", "TOKEN_PROVIDER_KEY"):
        assert getattr(native, attr) == getattr(twin, attr) == attr
    for prop in ("is_authenticated", "user"):
        assert getattr(native, prop).__doc__ == getattr(twin, prop).__doc__
    assert getattr(native.authenticate, "__isabstractmethod__", False) == getattr(
        twin.authenticate, "__isabstractmethod__", False
    )

    twin_members = dict(members(twin))
    native_members = dict(members(native))
    assert sorted(native_members) == sorted(twin_members)
    for key, fn in native_members.items():
        expected = twin_members[key]
        assert str(inspect.signature(fn)) == str(inspect.signature(expected)), key
        for attr in ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__", "__annotations__"):
            assert getattr(fn, attr) == getattr(expected, attr), (key, attr)


def test_check_authentication_carries_python_function_attributes(lookup_mod, twins):
    fn, twin = lookup_mod.check_authentication, twins.lookup.check_authentication
    assert str(inspect.signature(fn)) == str(inspect.signature(twin))
    for attr in ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__", "__annotations__"):
        assert getattr(fn, attr) == getattr(twin, attr), attr
    assert fn.__globals__ is vars(lookup_mod)


class Provider:
    def __init__(self, value="tok"):
        self.value = value
        self.calls = 0

    def token(self):
        self.calls += 1
        return self.value


def concrete(ns):
    """A minimal implementation of the abstract class of namespace ``ns``."""

    class Login(ns.Authenticator):
        def authenticate(self, **kwargs):
            return super().authenticate(**kwargs)

    return Login


def show(result):
    if isinstance(result, (str, int, bool, type(None))):
        return repr(result)
    return type(result).__name__


def shapes(ns):
    """Call shapes on the native namespace or on the twin one, made the same way."""
    Login = concrete(ns)
    fresh = Login()
    logged = Login()
    logged.authenticate(USER_KEY="u.v", TOKEN_PROVIDER_KEY=Provider(12))
    empty = Login()
    empty.authenticate(USER_KEY="", TOKEN_PROVIDER_KEY=Provider())
    k = ns.KervaAuthenticator
    return [
        (Login, (1, 2), {"x": 3}),
        (ns.Authenticator, (), {}),
        (k, (), {}),
        (k, ("r", "t"), {}),
        (k, ("r", "t", "u"), {}),
        (k, ("r", "t", "u", "c", "extra"), {"more": 1}),
        (k, ("r", "t"), {"userinfo_endpoint": "u", "client_id": None}),
        (k, ("r", "t", "u"), {"refresh_token": "x"}),
        (k, (), {"refresh_token": "r", "token_endpoint": "t", "userinfo_endpoint": "u", "bogus": 1}),
        (ns.Authenticator.cleanup, (1,), {}),
        (fresh.cleanup, (), {"x": 1}),
        (fresh.token, (), {}),
        (fresh.token, (1,), {}),
        (lambda: fresh.user, (), {}),
        (lambda: fresh.is_authenticated, (), {}),
        (lambda: setattr(fresh, "is_authenticated", True), (), {}),
        (lambda: setattr(logged, "user", None), (), {}),
        (lambda: delattr(logged, "user"), (), {}),
        (logged.token, (), {}),
        (lambda: logged.user, (), {}),
        (lambda: logged.is_authenticated, (), {}),
        (lambda: empty.is_authenticated, (), {}),
        (lambda: empty.user, (), {}),
        (fresh.authenticate, (), {}),
        (fresh.authenticate, (), {"USER_KEY": "a"}),
        (lambda: (fresh.authenticate(USER_KEY="a"), None)[1], (), {}),
        (fresh.authenticate, ("positional",), {}),
        (ns.Authenticator.authenticate, (fresh,), {"USER_KEY": "a", "TOKEN_PROVIDER_KEY": None, "x": 1}),
        (ns.Authenticator.is_authenticated.fget, (), {}),
        (ns.Authenticator.is_authenticated.fset, (fresh,), {}),
        (ns.Authenticator.user.fset, (fresh, 1, 2), {}),
        (ns.Authenticator.token, (), {}),
        (ns.Authenticator.__init__, (), {}),
        (k.authenticate, (), {}),
    ]


def test_call_shapes_match_python(authn_mod, twins):
    native, twin = shapes(authn_mod), shapes(twins.authenticator)
    for (fn, args, kwargs), (tfn, targs, tkwargs) in zip(native, twin):
        assert outcome(fn, args, kwargs, show) == outcome(tfn, targs, tkwargs, show), (fn, args, kwargs)


def test_state_after_partial_base_login_matches_python(authn_mod, twins):
    """A base login with the user key only stores the user, then raises KeyError."""
    results = []
    for ns in (authn_mod, twins.authenticator):
        login = concrete(ns)()
        with pytest.raises(KeyError) as info:
            login.authenticate(USER_KEY="a.b")
        results.append((info.value.args, login.user, login.is_authenticated, outcome(login.token)))
        assert sorted(vars(login)) == ["_Authenticator__token_provider", "_Authenticator__user"]
    assert results[0] == results[1] == (("TOKEN_PROVIDER_KEY",), "a.b", True,
                                        ("raised", LookupError, "Token provider is not initialized!"))


def test_token_asks_the_provider_every_time(authn_mod):
    login = concrete(authn_mod)()
    provider = Provider(12)
    user = object()
    assert login.authenticate(USER_KEY=user, TOKEN_PROVIDER_KEY=provider) is user
    assert login.user is user
    assert login.token() == "12" and login.token() == "12"
    assert provider.calls == 2


def test_keys_are_read_through_the_instance(authn_mod):
    class Renamed(concrete(authn_mod)):
        USER_KEY = "who"
        TOKEN_PROVIDER_KEY = "how"

    login = Renamed()
    login.authenticate(who="x.y", how=Provider("t"))
    assert login.user == "x.y" and login.token() == "t"


def test_check_authentication_call_shapes_match_python(lookup_mod, twins):
    for args, kwargs in [((), {}), ((None, None), {}), ((), {"auth": None}), ((), {"authenticator": None}),
                         ((0,), {}), (("",), {})]:
        assert outcome(lookup_mod.check_authentication, args, kwargs) == outcome(
            twins.lookup.check_authentication, args, kwargs
        ), (args, kwargs)


def test_module_globals_are_looked_up_at_call_time(authn_mod, lookup_mod, monkeypatch):
    monkeypatch.setattr(lookup_mod, "check_auth_env_configs", lambda: 0)
    assert lookup_mod.check_authentication(None) == 0
    monkeypatch.setattr(authn_mod, "ENV_MLFLOW_TRACKING_TOKEN", "ZOLT_TEST_TOKEN_VARIABLE")
    monkeypatch.setenv("ZOLT_TEST_TOKEN_VARIABLE", "x")
    authn_mod.Authenticator.cleanup()
    assert "ZOLT_TEST_TOKEN_VARIABLE" not in __import__("os").environ
    monkeypatch.delattr(authn_mod, "os")
    with pytest.raises(NameError, match="^name 'os' is not defined$"):
        authn_mod.Authenticator.cleanup()
