"""The stubs beside the native modules say what the modules really take.

Each native module (one per .cpp file under src/zolt_experiment_tracking, as
CMakeLists.txt builds them) has a .pyi beside the module that Python imports.
The stub is parsed with ``ast`` and held against the imported module: the same
public names both ways, and for every function and method the stub declares the
parameter names, kinds and default values that ``inspect.signature`` reads from
the built module, the same static/class/property/abstract nature, and the same
base classes.
"""

import ast
import importlib
import inspect
import os
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
PACKAGES = ("zolt_experiment_tracking", "zolt_authn")


def native_module_names():
    names = []
    for package in PACKAGES:
        for source in sorted((SRC / package).rglob("*.cpp")):
            names.append(".".join(source.relative_to(SRC).with_suffix("").parts))
    return names


NATIVE = native_module_names()
MISSING = object()


def test_native_modules_found():
    # The glob above is what CMakeLists.txt builds; an empty list would make
    # every other test here pass vacuously.
    assert "zolt_experiment_tracking.tracking.journal" in NATIVE
    assert len(NATIVE) >= 9


# ---------------------------------------------------------------------------
# The stub, as declarations


class Stub:
    """The public declarations of one .pyi file."""

    def __init__(self, path):
        self.path = path
        self.tree = ast.parse(path.read_text(), filename=str(path))
        self.functions = {}  # name -> [FunctionDef, ...] (several when overloaded)
        self.classes = {}
        self.values = {}  # name -> the annotated/assigned node
        for node in self.tree.body:
            if isinstance(node, ast.FunctionDef):
                self.functions.setdefault(node.name, []).append(node)
            elif isinstance(node, ast.ClassDef):
                self.classes[node.name] = node
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                self.values[node.target.id] = node
            elif isinstance(node, ast.Assign):
                for target in node.targets:
                    if isinstance(target, ast.Name):
                        self.values[target.id] = node
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                # `import x as x` re-exports in a stub; nothing here does.
                for alias in node.names:
                    assert alias.asname is None or alias.asname != alias.name, (path, alias.name)

    def public(self):
        names = set(self.functions) | set(self.classes) | set(self.values)
        return {n for n in names if not n.startswith("_")}


def dotted(node):
    """`a.b.c` of a Name/Attribute node (ast.unparse is 3.9+)."""
    if isinstance(node, ast.Attribute):
        return dotted(node.value) + "." + node.attr
    return node.id


def decorator_names(node):
    return {dotted(d) for d in node.decorator_list}


def is_setter(node):
    return any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list)


def stub_default(node, module):
    """The value of a default written in a stub: a literal, or a name of the module."""
    if isinstance(node, ast.Constant) and node.value is Ellipsis:
        pytest.fail("a stub default is written as `...`; write its value so that it can be checked")
    if isinstance(node, ast.Name):
        return getattr(module, node.id)
    return ast.literal_eval(node)


def stub_params(fn, module):
    """[(name, kind, default or MISSING)] of a stub's def, in order."""
    args = fn.args
    positional = list(getattr(args, "posonlyargs", [])) + list(args.args)
    n_posonly = len(getattr(args, "posonlyargs", []))
    defaults = [MISSING] * (len(positional) - len(args.defaults)) + [stub_default(d, module) for d in args.defaults]
    params = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = inspect.Parameter.POSITIONAL_ONLY if i < n_posonly else inspect.Parameter.POSITIONAL_OR_KEYWORD
        params.append((arg.arg, kind, default))
    if args.vararg:
        params.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, MISSING))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        params.append((arg.arg, inspect.Parameter.KEYWORD_ONLY, MISSING if default is None else stub_default(default, module)))
    if args.kwarg:
        params.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, MISSING))
    return params


def runtime_params(signature):
    return [
        (p.name, p.kind, MISSING if p.default is inspect.Parameter.empty else p.default)
        for p in signature.parameters.values()
    ]


def same_default(a, b):
    return a is b or (type(a) is type(b) and a == b)


def check_signature(where, overloads, signature, module, bound_first=False):
    """The stub's defs (one, or the overloads of one name) against a runtime signature.

    With ``bound_first`` the first parameter is the instance or class a method is
    bound to: its name is compared, not its kind (CPython's text signatures mark
    ``$self`` positional-only; a class statement's ``self`` is not, and neither
    can be passed by keyword in a call that binds it).
    """
    runtime = runtime_params(signature)
    merged = None
    for fn in overloads:
        declared = stub_params(fn, module)
        shape = [(name, kind) for name, kind, _ in declared]
        expected = [(name, kind) for name, kind, _ in runtime]
        if bound_first:
            shape, expected = [shape[0][0]] + shape[1:], [expected[0][0]] + expected[1:]
        assert shape == expected, "%s: stub %s, module %s" % (where, shape, expected)
        if merged is None:
            merged = [MISSING] * len(declared)
        for i, (name, _, default) in enumerate(declared):
            if default is MISSING:
                continue
            assert same_default(default, runtime[i][2]), "%s: default of %s: stub %r, module %r" % (
                where, name, default, runtime[i][2])
            merged[i] = default
    # A parameter has a default at run time exactly when some overload gives it one.
    for (name, _, default), declared in zip(runtime, merged):
        assert (default is MISSING) == (declared is MISSING), "%s: default of %s: stub %r, module %r" % (
            where, name, declared, default)


# ---------------------------------------------------------------------------
# The module, as run


def defined_here(module, name, value):
    """Whether `name` is the module's own, not a name it imported."""
    if isinstance(value, types.ModuleType):
        return False
    if isinstance(value, type) or callable(value) and hasattr(value, "__module__"):
        return getattr(value, "__module__", None) == module.__name__
    # A value bound under the same name, the same object, in another module was
    # imported from there (constants of zolt_experiment_tracking.constants, MLflow's).
    for other in list(sys.modules.values()):
        if other is not module and other is not None and getattr(other, name, MISSING) is value:
            return False
    return True


def runtime_public(module):
    return {
        name
        for name, value in vars(module).items()
        if not name.startswith("_") and defined_here(module, name, value)
    }


# Members of a class namespace that are not the class's API.
CLASS_INTERNALS = {
    "__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__abstractmethods__",
    "_abc_impl", "__new__", "__init__", "__slots__", "__annotations__", "__orig_bases__",
}


def class_members(cls):
    """Names of the methods, properties and attributes a class defines itself."""
    return {n for n in vars(cls) if n not in CLASS_INTERNALS and (not n.startswith("_") or n.startswith("__"))}


def class_has_constructor(cls):
    return "__init__" in vars(cls) or "__new__" in vars(cls)


# ---------------------------------------------------------------------------
# The checks


@pytest.fixture(params=NATIVE)
def pair(request):
    module = importlib.import_module(request.param)
    built = Path(module.__file__)
    assert built.suffix in (".so", ".pyd"), "%s is not the built extension: %s" % (request.param, built)
    stub_path = built.parent / (request.param.rsplit(".", 1)[1] + ".pyi")
    assert stub_path.is_file(), "no stub beside %s" % built
    return module, Stub(stub_path)


def test_package_markers():
    for package in PACKAGES:
        location = Path(importlib.import_module(package).__file__).parent
        assert (location / "py.typed").is_file(), "no py.typed in %s" % location


def test_same_public_names(pair):
    module, stub = pair
    runtime = runtime_public(module)
    assert sorted(runtime - stub.public()) == [], "public names of %s missing from its stub" % module.__name__
    assert sorted(stub.public() - runtime) == [], "names in the stub of %s that it lacks" % module.__name__


def test_constants(pair):
    module, stub = pair
    for name, node in stub.values.items():
        if name.startswith("_") or node.value is None:
            continue
        # `NAME: Final = value` gives the value, which must be the module's.
        assert same_default(ast.literal_eval(node.value), getattr(module, name)), name


def test_functions(pair):
    module, stub = pair
    for name, defs in stub.functions.items():
        fn = getattr(module, name)
        check_signature("%s.%s" % (module.__name__, name), defs, inspect.signature(fn), module)


def test_classes(pair):
    module, stub = pair
    for class_name, node in stub.classes.items():
        cls = getattr(module, class_name)
        where = "%s.%s" % (module.__name__, class_name)
        assert isinstance(cls, type), where

        assert [dotted(b).rsplit(".", 1)[-1] for b in node.bases] == [
            b.__name__ for b in cls.__bases__ if b is not object], where

        members = {}
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                members.setdefault(item.name, []).append(item)
        declared_attrs = {
            item.target.id for item in node.body if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name)
        }
        # Every method, property and class attribute the class defines is declared.
        missing = class_members(cls) - set(members) - declared_attrs
        assert sorted(missing) == [], "%s: not in the stub: %s" % (where, sorted(missing))
        assert class_has_constructor(cls) == ("__init__" in members), where

        for name, defs in members.items():
            check_member(where, cls, name, defs, module)
        for item in node.body:
            if isinstance(item, ast.AnnAssign) and "ClassVar" in ast.dump(item.annotation):
                assert hasattr(cls, item.target.id), "%s.%s" % (where, item.target.id)


def check_member(where, cls, name, defs, module):
    where = "%s.%s" % (where, name)
    if name == "__init__":
        # What a call of the class takes: the signature of the class itself
        # (its __init__, or for a C type the text signature of its tp_doc).
        try:
            params = inspect.signature(cls)
        except ValueError:
            # Before 3.10, PyType_FromSpec drops the text signature from a C
            # type's tp_doc (it keeps only the text after it), so a C class has
            # no signature to compare there; 3.10 and later check it.
            assert sys.version_info < (3, 10) and not isinstance(vars(cls).get("__init__"), types.FunctionType), where
            return
        self_param = inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)
        params = params.replace(parameters=[self_param] + list(params.parameters.values()))
        check_signature(where, defs, params, module, bound_first=True)
        return

    member = inspect.getattr_static(cls, name)
    decorators = set().union(*(decorator_names(d) for d in defs))
    getters = [d for d in defs if not is_setter(d)]
    setters = [d for d in defs if is_setter(d)]
    assert ("abstractmethod" in decorators) == (name in getattr(cls, "__abstractmethods__", ())), where

    if "property" in decorators:
        # A property at run time (a subclass of property counts), or a C
        # attribute (getset descriptor), which has no signature to compare.
        if isinstance(member, property):
            check_signature(where, getters, inspect.signature(member.fget), module, bound_first=True)
            if setters:
                assert member.fset is not None, "%s: the stub has a setter, the module none" % where
        else:
            assert isinstance(member, types.GetSetDescriptorType), "%s is a %s" % (where, type(member).__name__)
        return
    if "staticmethod" in decorators:
        assert isinstance(member, staticmethod), where
        check_signature(where, defs, inspect.signature(member.__func__), module)
        return
    if "classmethod" in decorators:
        assert isinstance(member, classmethod), where
        check_signature(where, defs, inspect.signature(member.__func__), module, bound_first=True)
        return
    assert not isinstance(member, (staticmethod, classmethod, property)), "%s is a %s" % (where, type(member).__name__)
    # A function, a C method (its text signature) or a C slot such as tp_repr.
    check_signature(where, defs, inspect.signature(member), module, bound_first=True)
