"""The native functions and classes behave like the Python they stand for.

Every call shape runs against the native callable and its plain Python twin
(tests/native/twins.py); both must give the same result, or the same exception
type and message.
"""
import importlib
import importlib.machinery
import inspect
import os
import pickle
import sys

import pytest

from native_modules import NATIVE_MODULES


class StrSub(str):
    pass


def outcome(fn, args=(), kwargs=None, show=lambda r: r):
    try:
        return ("ok", show(fn(*args, **(kwargs or {}))))
    except Exception as exc:  # the exception itself is what is compared
        return ("raised", type(exc), str(exc))


@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_modules_are_compiled_extensions(name):
    module = importlib.import_module(name)
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    stem = os.path.join(os.path.dirname(module.__file__), name.rsplit(".", 1)[1])
    assert not os.path.exists(stem + ".py")


def public_callables(ns):
    """(qualified name, object) of the functions and methods defined by a namespace."""
    out = []
    for cls_name in ("User", "BaseEntityPrinter", "BaseEntity", "property_and_nodump"):
        cls = ns.get(cls_name)
        if cls is None:
            continue
        for key, member in vars(cls).items():
            if isinstance(member, (staticmethod, classmethod)):
                member = member.__func__
            if isinstance(member, property):
                member = member.fget
            if callable(member) and hasattr(member, "__code__"):
                out.append((cls_name + "." + key, member))
    for key in ("is_valid_property",):
        if key in ns:
            out.append((key, ns[key]))
    return out


def test_functions_carry_python_function_attributes(user_mod, entity_mod, twins):
    native = dict(vars(user_mod), **vars(entity_mod))
    natives = dict(public_callables(native))
    expected = dict(public_callables(vars(twins)))
    assert sorted(natives) == sorted(expected)
    for key, twin in expected.items():
        fn = natives[key]
        assert str(inspect.signature(fn)) == str(inspect.signature(twin)), key
        for attr in ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__", "__annotations__"):
            assert getattr(fn, attr) == getattr(twin, attr), (key, attr)
        assert fn.__module__ in (user_mod.__name__, entity_mod.__name__)
        assert fn.__globals__ is vars(sys.modules[fn.__module__])
        assert repr(fn).startswith("<function %s at 0x" % twin.__qualname__)


@pytest.mark.parametrize("cls_name", ["User", "BaseEntityPrinter", "property_and_nodump", "BaseEntity"])
def test_classes_are_built_like_class_statements(user_mod, entity_mod, twins, cls_name):
    module = user_mod if cls_name == "User" else entity_mod
    native, twin = getattr(module, cls_name), getattr(twins, cls_name)
    assert type(native) is type
    assert native.__qualname__ == native.__name__ == cls_name
    assert native.__module__ == module.__name__
    assert native.__doc__ == twin.__doc__
    assert native.__bases__ == tuple(
        getattr(entity_mod, b.__name__, b) if b.__module__ == "twins" else b for b in twin.__bases__
    )
    skip = {"__firstlineno__", "__static_attributes__"}
    assert [k for k in vars(native) if k not in skip] == [k for k in vars(twin) if k not in skip]
    assert inspect.signature(native) == inspect.signature(twin) or str(inspect.signature(native)) == str(
        inspect.signature(twin)
    )


def test_module_namespaces_in_order(fresh_module):
    user_mod = fresh_module("zolt_experiment_tracking.auth.user")
    entity_mod = fresh_module("zolt_experiment_tracking.entities.base_entity")
    dunder = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert [k for k in vars(user_mod) if k not in dunder] == ["os", "ANON_USER", "ENV_LOGNAME", "User"]
    assert [k for k in vars(entity_mod) if k not in dunder] == [
        "pprint",
        "BaseEntityPrinter",
        "property_and_nodump",
        "BaseEntity",
        "is_valid_property",
    ]
    assert user_mod.__doc__ is None and entity_mod.__doc__ is None


# Call shapes: (callable picker, args, kwargs). The picker takes a namespace
# (the native modules' or the twins') and returns the callable.
U = lambda ns: ns.User
E = lambda ns: ns.BaseEntity
P = lambda ns: ns.BaseEntityPrinter
V = lambda ns: ns.is_valid_property

CALLS = [
    (U, ("alpha.beta@example.com",), {}),
    (U, (), {"username": "alpha.beta"}),
    (U, (), {}),
    (U, ("a", "b"), {}),
    (U, ("a", "b", "c"), {}),
    (U, ("a",), {"username": "b"}),
    (U, (), {"usernam": "x"}),
    (U, ("a",), {"extra": 1}),
    (U, (42,), {}),
    (U, (b"alpha",), {}),
    (U, (StrSub("alpha"),), {}),
    (U, (None,), {}),
    (U, (), {"username": 3.5}),
    (E, ("n", "d"), {}),
    (E, (), {"name": "n", "description": "d"}),
    (E, ("n",), {}),
    (E, (), {}),
    (E, ("n", "d", "x"), {}),
    (E, ("n",), {"name": "m", "description": "d"}),
    (E, ("n", "d"), {"colour": "red"}),
    (E, ("n",), {"descripton": "d"}),
    (E, (), {"Name": "n", "description": "d"}),
    (U, (), {"userName": "x", "username": "y"}),
    (P, (), {}),
    (P, (1,), {}),
    (P, (), {"printer": 1}),
    (V, (), {}),
    (V, (1, 2), {}),
    (V, (None,), {}),
    (V, (), {"attribute": property()}),
    (V, (), {"attr": 1}),
]


def show(result):
    if hasattr(result, "__dict__") and not isinstance(result, type):
        return (type(result).__name__, sorted(k for k in vars(result)), result.__dict__.get("username"),
                result.__dict__.get("name"))
    return result


@pytest.mark.parametrize("pick,args,kwargs", CALLS)
def test_call_shapes_match_python(user_mod, entity_mod, twins, pick, args, kwargs):
    native_ns = type("ns", (), dict(vars(user_mod), **vars(entity_mod)))
    assert outcome(pick(native_ns), args, kwargs, show) == outcome(pick(twins), args, kwargs, show)


def test_method_calls_match_python(user_mod, entity_mod, twins):
    def shapes(ns):
        e = ns.BaseEntity("n", "d")
        printer = ns.BaseEntityPrinter()
        u = ns.User("a.b")
        return [
            (ns.BaseEntity._properties, (), {}),
            (ns.BaseEntity._properties, (1,), {}),
            (e._properties, (), {"cls": 1}),
            (e.__iter__, (1,), {}),
            (e.__repr__, (), {"self": e}),
            (ns.BaseEntity.__repr__, (), {}),
            (ns.BaseEntity.__init__, (e,), {}),
            (printer.to_string, (), {}),
            (printer.to_string, ([1, {"b": 2, "a": (3,)}],), {}),
            (printer.to_string, (), {"obj": "it's"}),
            (printer._entity_to_string, (e, e), {}),
            (printer._entity_to_string, (5,), {}),
            (printer._entity_to_string, ([("a", 1), ("b",)],), {}),
            (printer._entity_to_string, ([("a", 1, 2)],), {}),
            (printer._entity_to_string, ([1],), {}),
            (u._set_name, (), {}),
            (u._set_name, ("x", "y"), {}),
            (ns.User.create_terminal_user, (1,), {}),
            (u.create_terminal_user, (), {"x": 1}),
        ]

    native_ns = type("ns", (), dict(vars(user_mod), **vars(entity_mod)))
    for (fn, args, kwargs), (twin, targs, tkwargs) in zip(shapes(native_ns), shapes(twins)):
        assert outcome(fn, args, kwargs, repr) == outcome(twin, targs, tkwargs, repr), (fn, args, kwargs)


def test_defaults_are_read_live_and_checked(user_mod):
    init = user_mod.User.__init__
    assert init.__defaults__ is None
    init.__defaults__ = ("x.y",)
    try:
        assert user_mod.User().name == "X Y"
        assert str(inspect.signature(user_mod.User)) == "(username: str = 'x.y') -> None"
        init.__defaults__ = (7,)
        with pytest.raises(TypeError, match=r"^Argument 'username' has incorrect type \(expected str, got int\)$"):
            user_mod.User()
        with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
            init.__defaults__ = ["x"]
    finally:
        init.__defaults__ = None
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        user_mod.User()


def test_functions_bind_as_methods_and_carry_a_dict(user_mod):
    User = user_mod.User
    user = User("a.b")
    bound = user._set_name
    assert bound.__self__ is user and bound.__func__ is User._set_name
    assert User.__dict__["_set_name"].__get__(None, User) is User._set_name
    assert inspect.signature(bound) == inspect.signature(lambda username: None)
    User._set_name.marker = 1
    assert User._set_name.__dict__ == {"marker": 1}
    del User._set_name.marker
    with pytest.raises(AttributeError):
        User.__init__.__code__ = None
    assert pickle.loads(pickle.dumps(User.create_terminal_user)) is User.create_terminal_user


def test_module_globals_are_looked_up_at_call_time(user_mod, entity_mod, monkeypatch):
    monkeypatch.setattr(user_mod, "ANON_USER", "stand.in")
    monkeypatch.delenv("LOGNAME", raising=False)
    assert user_mod.User.create_terminal_user().name == "Stand In"
    assert entity_mod.BaseEntity._properties() == ["name"]
    monkeypatch.setattr(entity_mod, "is_valid_property", lambda attribute: True)
    assert "__init__" in entity_mod.BaseEntity._properties()
    monkeypatch.undo()
    assert entity_mod.BaseEntity._properties() == ["name"]
    import builtins
    monkeypatch.setattr(builtins, "sorted", lambda items: list(reversed(items)))
    real = property()
    assert entity_mod.BaseEntity._properties() == ["name"] and entity_mod.is_valid_property(real)
    monkeypatch.setattr(builtins, "property", type("property", (), {}))
    assert not entity_mod.is_valid_property(real)
    monkeypatch.undo()
    assert entity_mod.is_valid_property(property())
    monkeypatch.delattr(user_mod, "os")
    with pytest.raises(NameError, match="^name 'os' is not defined$"):
        user_mod.User.create_terminal_user()


def test_subclass_overrides_are_used(user_mod):
    class Shouting(user_mod.User):
        def _set_name(self, username):
            self.name = username.upper()

    assert Shouting("a.b").name == "A.B"
    assert type(Shouting.create_terminal_user()) is user_mod.User
