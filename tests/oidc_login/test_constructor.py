"""``OIDCAuthenticator``'s constructor and class, against its plain Python twin."""

import inspect

import pytest

URL = "https://login.example.com"
ENABLED = "When dcr_enabled is enabled, client_id and client_secret should be empty!"
DISABLED = "When dcr_enabled is disabled, client_id and client_secret should not be empty!"

CONSTRUCTOR_CASES = [
    # case, arguments, keyword arguments, the error message or the stored
    # (hostname, dcr_enabled, client_id, client_secret)
    ("defaults", (URL,), {}, ("localhost", True, None, None)),
    ("all positional", (URL, "127.0.0.1", True, None, None), {}, ("127.0.0.1", True, None, None)),
    ("extra arguments are ignored", (URL, "localhost", True, None, None, "x"), {"y": 1},
     ("localhost", True, None, None)),
    ("dynamic registration with an empty client id", (URL,), {"client_id": ""}, ENABLED),
    ("dynamic registration with a secret", (URL,), {"client_secret": "s"}, ENABLED),
    ("registered client given empty values", (URL,), dict(dcr_enabled=False, client_id="", client_secret=""),
     ("localhost", False, "", "")),
    ("registered client without a secret", (URL,), dict(dcr_enabled=False, client_id="c"), DISABLED),
    ("registered client without an id", (URL,), dict(dcr_enabled=None, client_secret="s"), DISABLED),
    ("zero turns registration off", (URL,), dict(dcr_enabled=0, client_id="c", client_secret="s"),
     ("localhost", 0, "c", "s")),
    ("no url", (), {}, None),
    ("url twice", (URL,), {"url": URL}, None),
]


def outcome(cls, args, kwargs):
    try:
        obj = cls(*args, **kwargs)
    except Exception as exc:
        return type(exc), str(exc)
    return [(name, type(value), value) for name, value in vars(obj).items()]


@pytest.mark.parametrize("case,args,kwargs,expected", CONSTRUCTOR_CASES, ids=[c[0] for c in CONSTRUCTOR_CASES])
def test_constructor(authn, twin_authn, case, args, kwargs, expected):
    native = outcome(authn.OIDCAuthenticator, args, kwargs)
    assert native == outcome(twin_authn.OIDCAuthenticator, args, kwargs)
    if isinstance(expected, str):
        assert native == (ValueError, expected)
    elif expected is None:
        assert native[0] is TypeError
    else:
        hostname, dcr_enabled, client_id, client_secret = expected
        assert native == [
            ("url", str, URL),
            ("hostname", str, hostname),
            ("dcr_enabled", type(dcr_enabled), dcr_enabled),
            ("client_id", type(client_id), client_id),
            ("client_secret", type(client_secret), client_secret),
            ("_Authenticator__user", type(None), None),
            ("_Authenticator__token_provider", type(None), None),
        ]


def test_class_matches_twin(authn, twin_authn):
    native, twin = authn.OIDCAuthenticator, twin_authn.OIDCAuthenticator
    assert native.__doc__ == twin.__doc__ == "Implementation for OIDC Authentication"
    assert native.__bases__ == (authn.Authenticator,) and type(native) is type(authn.Authenticator)
    assert (native.__module__, native.__qualname__) == ("zolt_experiment_tracking.auth.authenticator",
                                                        "OIDCAuthenticator")
    assert not inspect.isabstract(native)
    assert [n for n in vars(native) if not n.startswith("_abc")] == [
        n for n in vars(twin) if not n.startswith("_abc") and n not in ("__firstlineno__", "__static_attributes__")]
    for name in ("__init__", "authenticate"):
        method, twin_method = vars(native)[name], vars(twin)[name]
        assert inspect.signature(method) == inspect.signature(twin_method)
        assert (method.__qualname__, method.__doc__, method.__defaults__, method.__annotations__) == (
            twin_method.__qualname__, twin_method.__doc__, twin_method.__defaults__, twin_method.__annotations__)
    assert vars(native)["authenticate"].__annotations__ == {"return": authn.User}
    names = list(vars(authn))
    assert names.index("Authenticator") < names.index("OIDCAuthenticator") < names.index("KervaAuthenticator")
