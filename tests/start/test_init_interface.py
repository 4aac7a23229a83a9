"""The module ``tracking.initialize`` as Python code sees it: its imports, in order,
the function ``init`` with its defaults, annotations and docstring, and the
argument checks that run before anything else."""

import importlib.machinery
import importlib.util
import inspect
import re
import sys
import types
import typing

import pytest


MODULE = "zolt_experiment_tracking.tracking.initialize"

# What the module body imports, in order: (module, name), with name None for a
# plain module import.
IMPORTS = [
    ("logging", None),
    ("os", None),
    ("typing", "Union"),
    ("mlflow.entities", "LifecycleStage"),
    ("mlflow.protos.databricks_pb2", "INVALID_PARAMETER_VALUE"),
    ("zolt_experiment_tracking.auth.authenticator", "Authenticator"),
    ("zolt_experiment_tracking.auth.lookup", "check_authentication"),
    ("zolt_experiment_tracking.auth.user", "User"),
    ("zolt_experiment_tracking.constants", "DEFAULT_EXPERIMENT_NAME"),
    ("zolt_experiment_tracking.exception", "ExperimentTrackingException"),
    ("zolt_experiment_tracking.exception", "ServerNotAccessibleException"),
    ("zolt_experiment_tracking.entities.experiment", "Experiment"),
    ("zolt_experiment_tracking.entities.project", "Project"),
    ("zolt_experiment_tracking.tracking.client", "Client"),
    ("zolt_experiment_tracking.tracking.client", "create_mlflow_client"),
    ("zolt_experiment_tracking.constants", "DEFAULT_TRACK_SERVER"),
    ("zolt_experiment_tracking.constants", "ENV_EXP_TRACKING_SERVER_URI"),
    ("zolt_experiment_tracking.utils.validation", "is_server_up"),
    ("zolt_experiment_tracking.utils.validation", "is_cloud"),
    ("zolt_experiment_tracking.utils.validation", "check_address"),
    ("zolt_experiment_tracking.utils.validation", "experiment_by_name"),
    ("zolt_experiment_tracking.utils.validation", "without_credentials"),
    ("zolt_experiment_tracking.tracking.refusals", "calling"),
    ("zolt_experiment_tracking.context", None),  # bound as `context`
]

DOC = (
    "\n"
    "    Start an experiment and set the given experiment as an active experiment.\n"
    "\n"
    "    :param project: Case sensitive name of the project to be created.\n"
    "    :param experiment: Case sensitive name of the experiment to be created.\n"
    "    :param use_if_exists: Use same experiment if already exists.\n"
    "    :param tracking_uri: Tracking server URI.If not specified, http://localhost:5000 will be used.\n"
    "    :param authenticator: Authenticator details.\n"
    "\n"
    "    .. note:: If Authenticator is not specified, will try to resolve from the\n"
    "    previous init() call. If it fails, it will assume the open communication.\n"
    "    "
)

TYPE_MESSAGE = "Argument 'tracking_uri' has incorrect type (expected str, got %s)"


class StrSub(str):
    pass


def fresh_module():
    """A new copy of the module, executed now; ``sys.modules`` keeps the old one."""
    spec = importlib.util.find_spec(MODULE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def bound_name(module, name):
    return name if name is not None else {"zolt_experiment_tracking.context": "context"}.get(module, module)


def test_is_a_compiled_extension(initialize):
    assert initialize.__spec__.origin.endswith(".so")
    assert isinstance(initialize.__spec__.loader, importlib.machinery.ExtensionFileLoader)


def test_module_namespace_in_import_order(initialize):
    import zolt_experiment_tracking.context as context

    names = [k for k in vars(initialize) if not k.startswith("__")]
    expected = []
    for module, name in IMPORTS:
        bound = bound_name(module, name)
        if bound not in expected:
            expected.append(bound)
    assert names == expected + ["logger", "init"]
    for module, name in IMPORTS:
        value = importlib.import_module(module)
        if name is not None:
            value = getattr(value, name)
        assert getattr(initialize, bound_name(module, name)) is value
    assert initialize.context is context
    assert initialize.logger.name == MODULE
    assert initialize.logger is __import__("logging").getLogger(MODULE)


def _missing(error):
    """(module, name) that an ImportError of a module import complains about."""
    text = str(error)
    found = re.match(r"cannot import name '([^']+)' from '([^']+)'", text)
    if found:
        return found.group(2), found.group(1)
    found = re.match(r"import of (\S+) halted; None in sys.modules", text)
    if found:
        return found.group(1), None
    raise AssertionError("unexpected ImportError: " + text)


def test_imports_run_in_order_and_each_missing_name_fails_the_import(initialize):
    # Everything the module imports is loaded (by the fixture). In sys.modules, each
    # module it imports from is replaced by a copy without the names it imports, and
    # each module it imports whole by None. Then the module is loaded again and
    # again: each load fails on the first name still missing. That one is given
    # back, and so on, until the load succeeds.
    real = {}
    missing = {}
    try:
        for module, name in IMPORTS:
            if module not in real:
                real[module] = sys.modules[module]
                if name is None:
                    sys.modules[module] = None
                else:
                    copy = types.ModuleType(module)
                    copy.__dict__.update(real[module].__dict__)
                    sys.modules[module] = copy
            if name is not None:
                missing[(module, name)] = sys.modules[module].__dict__.pop(name)
            else:
                missing[(module, None)] = real[module]
        order = []
        for _ in IMPORTS:
            with pytest.raises(ImportError) as failed:
                fresh_module()
            key = _missing(failed.value)
            order.append(key)
            value = missing.pop(key)
            if key[1] is None:
                sys.modules[key[0]] = value
            else:
                setattr(sys.modules[key[0]], key[1], value)
        loaded = fresh_module()
    finally:
        sys.modules.update(real)
    assert order == IMPORTS
    assert loaded.init.__name__ == "init" and loaded.init is not initialize.init


def test_function_attributes(initialize):
    from zolt_experiment_tracking.auth.authenticator import Authenticator
    from zolt_experiment_tracking.entities.experiment import Experiment
    from zolt_experiment_tracking.entities.project import Project

    init = initialize.init
    assert (init.__name__, init.__qualname__, init.__module__) == ("init", "init", MODULE)
    assert init.__doc__ == DOC
    assert init.__defaults__ == ("Default", True, "http://localhost:5000", None)
    assert init.__kwdefaults__ is None
    assert init.__annotations__ == {
        "project": typing.Union[str, Project],
        "experiment": typing.Union[str, Experiment],
        "tracking_uri": str,
        "authenticator": Authenticator,
        "return": typing.Union[Project, Experiment],
    }
    assert list(inspect.signature(init).parameters) == [
        "project",
        "experiment",
        "use_if_exists",
        "tracking_uri",
        "authenticator",
    ]
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in inspect.signature(init).parameters.values()
    )


def test_defaults_are_the_constants_at_import(monkeypatch):
    from zolt_experiment_tracking import constants

    name, server = "Default-" + "x", "http://" + "tracking.example:5000"
    monkeypatch.setattr(constants, "DEFAULT_EXPERIMENT_NAME", name)
    monkeypatch.setattr(constants, "DEFAULT_TRACK_SERVER", server)
    defaults = fresh_module().init.__defaults__
    assert defaults == (name, True, server, None)
    assert defaults[0] is name and defaults[2] is server


@pytest.mark.parametrize(
    "default,type_name",
    [(None, None), (b"http://localhost:5000", "bytes"), (StrSub("http://localhost:5000"), "StrSub"), (5000, "int")],
)
def test_default_server_is_type_checked_at_import(monkeypatch, default, type_name):
    from zolt_experiment_tracking import constants

    monkeypatch.setattr(constants, "DEFAULT_TRACK_SERVER", default)
    if type_name is None:
        assert fresh_module().init.__defaults__[2] is None
    else:
        with pytest.raises(TypeError) as failed:
            fresh_module()
        assert str(failed.value) == TYPE_MESSAGE % type_name


# The shape of ``init`` in Python, for what the interpreter says about bad calls.
# Compiled on its own so that its name and qualified name are both "init".
_TWIN = """
def init(project, experiment="Default", use_if_exists=True, tracking_uri="http://localhost:5000",
         authenticator=None):
    if tracking_uri is not None and type(tracking_uri) is not str:
        raise TypeError(TYPE_MESSAGE % type(tracking_uri).__name__)
    raise LookupError("reached the body")
"""
_namespace = {"TYPE_MESSAGE": TYPE_MESSAGE}
exec(_TWIN, _namespace)
python_init = _namespace["init"]


BAD_CALLS = {
    "no argument": ((), {}),
    "six positional": (("p", "e", True, "http://x", None, 6), {}),
    "unknown keyword": (("p",), {"server": "http://x"}),
    "project twice": (("p",), {"project": "q"}),
    "tracking_uri twice": (("p", "e", True, "http://x"), {"tracking_uri": "http://y"}),
    "tracking_uri bytes": (("p", "e"), {"tracking_uri": b"http://localhost:5000"}),
    "tracking_uri str subclass": (("p",), {"tracking_uri": StrSub("http://localhost:5000")}),
    "tracking_uri int, by position": (("p", "e", True, 5000), {}),
    "tracking_uri bytes, no project": ((), {"tracking_uri": b"x"}),
}


@pytest.mark.parametrize("case", list(BAD_CALLS))
def test_bad_calls_fail_before_anything_happens(initialize, kerva, token_server, case):
    from zolt_experiment_tracking import context

    args, kwargs = BAD_CALLS[case]
    with pytest.raises(TypeError) as expected:
        python_init(*args, **kwargs)
    # A given authenticator is not even logged in.
    login = kerva()
    if len(args) < 5:
        kwargs = dict(kwargs, authenticator=login)
    with pytest.raises(TypeError) as failed:
        initialize.init(*args, **kwargs)
    assert str(failed.value) == str(expected.value)
    assert token_server.requests == [] and not login.is_authenticated
    assert not context.current_client


@pytest.mark.parametrize("tracking_uri", ["http://127.0.0.1:9", None])
def test_str_or_none_passes_the_check(initialize, monkeypatch, tracking_uri):
    # The check lets these through: the start goes on to authentication.
    reached = []

    def check_authentication(authenticator):
        reached.append(authenticator)
        raise LookupError("stop here")

    monkeypatch.setattr(initialize, "check_authentication", check_authentication)
    with pytest.raises(LookupError):
        initialize.init("p", tracking_uri=tracking_uri)
    assert reached == [None]
