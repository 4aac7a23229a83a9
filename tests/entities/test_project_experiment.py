"""Project and Experiment against their Python twins, with a recording client.

The calls they make to the client, what they return and what they raise must
be the same; end-to-end behaviour against a real tracking server is tested in
tests/tracking.
"""
import inspect
import types

import pytest
from mlflow.exceptions import RestException as MLFlowRestException

import entity_twins
from zolt_experiment_tracking.entities import experiment as native_experiment
from zolt_experiment_tracking.entities import project as native_project
from zolt_experiment_tracking.exception import RestException

NATIVE = types.SimpleNamespace(Project=native_project.Project, Experiment=native_experiment.Experiment)
TWIN = types.SimpleNamespace(Project=entity_twins.Project, Experiment=entity_twins.Experiment)


class StrSub(str):
    pass


class Record(types.SimpleNamespace):
    pass


class RecordingClient:
    """Answers like the package client and records every call."""

    def __init__(self, known=(), deleted_fetch=False, rest_error=None, fail_create=None, created_meanwhile=False):
        self.calls = []
        self.created_meanwhile = created_meanwhile  # by another job, between the lookup and the create
        self.known = {name: Record(name=name, experiment_id=str(i + 1)) for i, name in enumerate(known)}
        self.rest_error = rest_error
        self.fail_create = fail_create
        self.user = types.SimpleNamespace(active_experiment="before", active_project="before")

    def get_experiment_by_name(self, *args, **kwargs):
        self.calls.append(("get_experiment_by_name", args, kwargs))
        return self.known.get(kwargs.get("experiment_name", args[0] if args else None))

    def create_experiment(self, *args, **kwargs):
        self.calls.append(("create_experiment", args, kwargs))
        if self.created_meanwhile:
            name = kwargs.get("experiment_name")
            self.known[name] = Record(name=name, experiment_id="7")
            raise MLFlowRestException({"error_code": "RESOURCE_ALREADY_EXISTS", "message": "already exists"})
        if self.fail_create:
            raise self.fail_create
        return "42"

    def get_experiment(self, *args, **kwargs):
        self.calls.append(("get_experiment", args, kwargs))
        if self.rest_error:
            raise MLFlowRestException(self.rest_error)
        return Record(name="server-name", experiment_id=args[0] if args else kwargs.get("experiment_id"))

    def get_iteration(self, *args, **kwargs):
        self.calls.append(("get_iteration", args, kwargs))
        if self.rest_error:
            raise MLFlowRestException(self.rest_error)
        return Record(run_id=kwargs.get("iteration_id"))


def describe(value):
    if isinstance(value, (NATIVE.Experiment, TWIN.Experiment)):
        return ("Experiment", repr(value), value.description, value.experiment_id, type(value.project).__name__)
    return repr(value)


def run(ns, scenario):
    client = RecordingClient(**scenario.get("client", {}))
    project = ns.Project("demo", "project description", client)
    try:
        result = ("ok", describe(scenario["call"](ns, project)))
    except Exception as exc:
        result = ("raised", type(exc), str(exc), type(exc.__context__), exc.__cause__)
    user = client.user
    return result, client.calls, describe(user.active_experiment), user.active_project is project


SCENARIOS = {
    "known name": dict(client=dict(known=["exp"]), call=lambda ns, p: p.get_experiment("exp", "mine", "/art", {"a": 1})),
    "new name": dict(call=lambda ns, p: p.get_experiment("exp", artifact_location="s3://b", tags={"k": "v"})),
    "name None": dict(call=lambda ns, p: p.get_experiment(None)),
    "name by keyword": dict(client=dict(known=["x"]), call=lambda ns, p: p.get_experiment(experiment_name="x")),
    "str subclass name": dict(call=lambda ns, p: p.get_experiment(StrSub("exp"))),
    "int name": dict(call=lambda ns, p: p.get_experiment(7)),
    "too many": dict(call=lambda ns, p: p.get_experiment("a", "b", "c", {}, 5)),
    "unexpected keyword": dict(call=lambda ns, p: p.get_experiment("a", colour=1)),
    "create fails": dict(client=dict(fail_create=RuntimeError("boom")), call=lambda ns, p: p.get_experiment("e")),
    "created by another job meanwhile": dict(client=dict(created_meanwhile=True), call=lambda ns, p: p.get_experiment("e")),
    "create fails, another code": dict(client=dict(fail_create=MLFlowRestException({"error_code": "INVALID_PARAMETER_VALUE"})),
                                      call=lambda ns, p: p.get_experiment("e")),
    "fetch fails after create": dict(client=dict(rest_error={"error_code": "X"}), call=lambda ns, p: p.get_experiment("e")),
    "meta by id": dict(call=lambda ns, p: p.get_experiment_meta("9")),
    "meta by id, rest error": dict(
        client=dict(rest_error={"error_code": "RESOURCE_DOES_NOT_EXIST", "message": "No experiment"}),
        call=lambda ns, p: p.get_experiment_meta(experiment_id="9")),
    "meta by id, int": dict(call=lambda ns, p: p.get_experiment_meta(9)),
    "meta by name": dict(client=dict(known=["n"]), call=lambda ns, p: p.get_experiment_meta_by_name("n")),
    "meta by name, missing": dict(call=lambda ns, p: p.get_experiment_meta_by_name(experiment_name=None)),
    "iteration meta": dict(call=lambda ns, p: ns.Experiment("e", None, "1", p).get_iteration_meta("r1")),
    "iteration meta, rest error": dict(
        client=dict(rest_error={"error_code": "RESOURCE_DOES_NOT_EXIST"}),
        call=lambda ns, p: ns.Experiment("e", None, "1", p).get_iteration_meta(iteration_id="r1")),
    "iteration meta, str subclass": dict(call=lambda ns, p: ns.Experiment("e", None, "1", p).get_iteration_meta(StrSub("r"))),
    "iteration meta without client": dict(call=lambda ns, p: ns.Experiment("e", None).get_iteration_meta("r")),
    "experiment missing args": dict(call=lambda ns, p: ns.Experiment()),
    "experiment too many": dict(call=lambda ns, p: ns.Experiment("a", "b", "c", p, 1)),
    "project missing args": dict(call=lambda ns, p: ns.Project("only")),
    "project without client": dict(call=lambda ns, p: ns.Project("a", "b").get_experiment("x")),
}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_matches_python(name):
    assert run(NATIVE, SCENARIOS[name]) == run(TWIN, SCENARIOS[name])


def test_rest_error_is_translated_with_implicit_context():
    client = RecordingClient(rest_error={"error_code": "RESOURCE_DOES_NOT_EXIST", "message": "gone"})
    project = NATIVE.Project("p", None, client)
    for call in (lambda: project.get_experiment_meta("1"),
                 lambda: NATIVE.Experiment("e", None, "1", project).get_iteration_meta("r")):
        with pytest.raises(RestException) as info:
            call()
        err = info.value
        assert err.json == {"error_code": "RESOURCE_DOES_NOT_EXIST", "message": "gone"}
        assert isinstance(err.__context__, MLFlowRestException)
        assert err.__cause__ is None and not err.__suppress_context__
        assert err.__context__.__traceback__ is not None


def test_experiment_takes_its_project_client_once():
    client, other = RecordingClient(), RecordingClient()
    project = NATIVE.Project("p", None, client)
    exp = NATIVE.Experiment("e", "d", "7", project)
    assert (exp.name, exp.description, exp.experiment_id, exp.project, exp.client) == ("e", "d", "7", project, client)
    project.client = other
    assert exp.client is client
    bare = NATIVE.Experiment("e", None)
    assert (bare.experiment_id, bare.project, bare.client) == (None, None, None)

    class Falsy(NATIVE.Project):
        def __bool__(self):
            return False

    falsy = Falsy("f", None, client)
    assert NATIVE.Experiment("e", None, None, falsy).client is None
    assert repr(exp) == "<Experiment: name='e'>" and repr(project) == "<Project: name='p'>"


def test_get_iteration_constructs_iteration_each_time(monkeypatch):
    import zolt_experiment_tracking.entities.iteration as iteration_module

    made = []

    class Recorder:
        def __init__(self, **kwargs):
            made.append(kwargs)

    monkeypatch.setattr(iteration_module, "Iteration", Recorder)
    exp = NATIVE.Experiment("e", None)
    first, second = exp.get_iteration(), exp.get_iteration()
    assert made == [{"experiment": exp}, {"experiment": exp}] and first is not second
    monkeypatch.delattr(iteration_module, "Iteration")
    with pytest.raises(ImportError, match="cannot import name 'Iteration'"):
        exp.get_iteration()


def signature(fn):
    return str(inspect.signature(fn)).replace("entity_twins.", "zolt_experiment_tracking.entities.project.")


@pytest.mark.parametrize("cls", ["Project", "Experiment"])
def test_signatures_docstrings_and_members(cls):
    native, twin = getattr(NATIVE, cls), getattr(TWIN, cls)
    assert signature(native) == signature(twin)
    members = [k for k in vars(twin) if not k.startswith("__") or k == "__init__"]
    assert [k for k in vars(native) if not k.startswith("__") or k == "__init__"] == members
    for name in members:
        n, t = getattr(native, name), getattr(twin, name)
        assert signature(n) == signature(t), name
        assert (n.__doc__, n.__defaults__, n.__qualname__) == (t.__doc__, t.__defaults__, t.__qualname__), name
    assert native.__doc__ is None and type(native) is type


def test_module_namespaces():
    dunder = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert [k for k in vars(native_project) if k not in dunder] == [
        "Optional", "Dict", "Any", "Client", "RestException", "BaseEntity", "MLFlowRestException", "calling",
        "Project"]
    assert [k for k in vars(native_experiment) if k not in dunder] == [
        "Optional", "Client", "Project", "RestException", "BaseEntity", "MLFlowRestException", "Experiment"]
    assert native_project.MLFlowRestException is MLFlowRestException
