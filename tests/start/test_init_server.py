"""``init`` against a real tracking server, without a login: what it asks the server,
what it returns, what it logs, and what it leaves behind when it fails.

The server sits behind a proxy that records every request (see ``watched``), so each
case states exactly which requests a start sends.
"""

import logging

import pytest
from mlflow.entities import LifecycleStage
from mlflow.protos.databricks_pb2 import INVALID_PARAMETER_VALUE

from foreign_server import PAGE, foreign_server
from start_support import INIT_LOGGER, paths
from zolt_experiment_tracking import context
from zolt_experiment_tracking.entities.experiment import Experiment
from zolt_experiment_tracking.entities.project import Project
from zolt_experiment_tracking.exception import ExperimentTrackingException, ServerNotAccessibleException
from zolt_experiment_tracking.tracking.client import Client

HEALTH = ("GET", "/health")
BY_NAME = ("GET", "/api/2.0/mlflow/experiments/get-by-name")
CREATE = ("POST", "/api/2.0/mlflow/experiments/create")
GET = ("GET", "/api/2.0/mlflow/experiments/get")

DELETED_MESSAGE = (
    "Cannot set a deleted experiment '%s' as the active experiment. You can restore the experiment, "
    "or permanently delete the  experiment to create a new one."
)


def down_message(address):
    return (
        "Unable to communicate with Experiment Tracking server. Please make sure the server at '%s' "
        "is running, and the address is correct." % address
    )


def current_user():
    return context.current_client.user


# name: (experiment already on the server?, project argument, experiment argument, expected requests)
FOUND_OR_MADE = {
    "new, by name": (False, lambda p: p, lambda e: e, [HEALTH, BY_NAME, CREATE, GET]),
    "new, as entities with descriptions": (
        False,
        lambda p: Project(p, "project text"),
        lambda e: Experiment(e, "experiment text"),
        [HEALTH, BY_NAME, CREATE, GET],
    ),
    "existing, by name": (True, lambda p: p, lambda e: e, [HEALTH, BY_NAME]),
    "existing, as an entity": (True, lambda p: p, lambda e: Experiment(e, "mine"), [HEALTH, BY_NAME]),
}


@pytest.mark.parametrize("case", list(FOUND_OR_MADE))
def test_experiment_is_found_or_made_and_becomes_active(
    initialize, watched, mlflow_client, unique_name, init_log, caplog, case
):
    exists, make_project, make_experiment, expected_requests = FOUND_OR_MADE[case]
    name = unique_name()
    if exists:
        existing_id = mlflow_client.create_experiment(name)
    project_arg, experiment_arg = make_project("proj"), make_experiment(name)

    result = initialize.init(project_arg, experiment_arg, tracking_uri=watched.url)

    record = mlflow_client.get_experiment_by_name(name)
    assert type(result) is Experiment
    assert (result.name, result.experiment_id) == (name, record.experiment_id)
    if exists:
        assert record.experiment_id == existing_id
    assert result.description == getattr(experiment_arg, "description", None)
    assert type(result.project) is Project and result.project is not project_arg
    assert (result.project.name, result.project.description) == ("proj", getattr(project_arg, "description", None))
    # The package client of the start, published in the context, is the one the
    # entities keep: its user now has them as the active experiment and project.
    client = context.current_client.client
    assert type(client) is Client and result.client is client and result.project.client is client
    assert client.tracking_uri == watched.url
    assert client.user.username == "terminal.user"
    assert client.user.active_experiment is result and client.user.active_project is result.project

    assert paths(watched) == expected_requests
    verb = "Re-using experiment" if exists else "New experiment created"
    assert init_log() == [
        "Using tracking server uri: " + watched.url,
        "%s with name: %s and ID: %s" % (verb, name, record.experiment_id),
    ]
    assert {r.levelno for r in caplog.records if r.name == INIT_LOGGER} == {logging.DEBUG}


def test_default_experiment_returns_the_project_without_asking_for_experiments(initialize, watched, init_log):
    project = initialize.init(Project("proj", "text"), tracking_uri=watched.url + "///")

    assert type(project) is Project
    assert (project.name, project.description) == ("proj", "text")
    assert project.client is context.current_client.client
    # The server check goes to the address without its trailing slashes; the client
    # and the log keep the address as given.
    assert paths(watched) == [HEALTH]
    assert project.client.tracking_uri == watched.url + "///"
    assert init_log() == ["Using tracking server uri: " + watched.url + "///"]
    assert current_user().active_experiment is None and current_user().active_project is None


def test_an_experiment_named_like_the_default_is_looked_up(initialize, watched, init_log):
    # The entity is not equal to the default name: no shortcut. MLflow's own
    # "Default" experiment (id 0) is found and reused.
    result = initialize.init("proj", Experiment("Default", "the default one"), tracking_uri=watched.url + "/")

    assert type(result) is Experiment and (result.name, result.experiment_id) == ("Default", "0")
    assert result.description == "the default one"
    assert paths(watched) == [HEALTH, BY_NAME]
    assert init_log() == [
        "Using tracking server uri: " + watched.url + "/",
        "Re-using experiment with name: Default and ID: 0",
    ]
    assert current_user().active_experiment is result


def test_a_second_start_reuses_what_the_first_made(initialize, watched, unique_name):
    name = unique_name()
    first = initialize.init("proj", name, tracking_uri=watched.url)
    second = initialize.init("proj", name, tracking_uri=watched.url)
    assert first.experiment_id == second.experiment_id
    assert paths(watched) == [HEALTH, BY_NAME, CREATE, GET, HEALTH, BY_NAME]
    assert context.current_client.client is second.client is not first.client


def test_hosted_deployment_takes_the_address_from_the_environment(
    initialize, watched, closed_port, unique_name, monkeypatch, init_log
):
    monkeypatch.setenv("ZOLT_EXP_TRACKING_SERVER_URI", watched.url)
    name = unique_name()
    result = initialize.init("proj", name, tracking_uri=closed_port)
    assert result.client.tracking_uri == watched.url
    assert init_log()[0] == "Using tracking server uri: " + watched.url

    # ... and the argument is ignored even when the environment's server is down.
    monkeypatch.setenv("ZOLT_EXP_TRACKING_SERVER_URI", closed_port + "/")
    with pytest.raises(ServerNotAccessibleException) as failed:
        initialize.init("proj", name, tracking_uri=watched.url)
    assert str(failed.value) == down_message(closed_port)
    assert context.current_client.tracking_uri == closed_port + "/"


# name: (call, exception type, message, expected requests, start reaches the address)
def _existing(mlflow_client, name):
    mlflow_client.create_experiment(name)


def _deleted(mlflow_client, name):
    mlflow_client.delete_experiment(mlflow_client.create_experiment(name))


FAILURES = {
    "empty project name": (None, lambda url, name: ("", name), {}, ExperimentTrackingException,
                           "Must specify `project_name`.", []),
    "no project name": (None, lambda url, name: (None, name), {}, ExperimentTrackingException,
                        "Must specify `project_name`.", []),
    "project entity without name": (None, lambda url, name: (Project("", "text"),), {},
                                    ExperimentTrackingException, "Must specify `project_name`.", []),
    "existing experiment, reuse off": (_existing, lambda url, name: ("proj", name), {"use_if_exists": False},
                                       Exception, "Experiment already exists with name: {name}",
                                       [HEALTH, BY_NAME]),
    "existing experiment, reuse 0": (_existing, lambda url, name: ("proj", name), {"use_if_exists": 0},
                                     Exception, "Experiment already exists with name: {name}",
                                     [HEALTH, BY_NAME]),
    "deleted experiment": (_deleted, lambda url, name: ("proj", name), {}, ExperimentTrackingException,
                           DELETED_MESSAGE.replace("%s", "{name}"), [HEALTH, BY_NAME]),
    "deleted experiment, reuse off": (_deleted, lambda url, name: ("proj", name), {"use_if_exists": False},
                                      Exception, "Experiment already exists with name: {name}",
                                      [HEALTH, BY_NAME]),
    "tracking_uri of type bytes": (None, lambda url, name: ("proj", name), {"tracking_uri": b"http://x"},
                                   TypeError,
                                   "Argument 'tracking_uri' has incorrect type (expected str, got bytes)", []),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failures_against_the_server(initialize, watched, mlflow_client, unique_name, init_log, case):
    setup, args, kwargs, exc_type, message, expected_requests = FAILURES[case]
    name = unique_name()
    if setup is not None:
        setup(mlflow_client, name)
    before = {e.experiment_id for e in mlflow_client.search_experiments(view_type=3)}

    with pytest.raises(exc_type) as failed:
        initialize.init(*args(watched.url, name), **dict({"tracking_uri": watched.url}, **kwargs))

    error = failed.value
    assert type(error) is exc_type
    assert str(error) == message.format(name=name)
    if exc_type is ExperimentTrackingException:
        assert error.error_code == INVALID_PARAMETER_VALUE
    assert paths(watched) == expected_requests
    assert {e.experiment_id for e in mlflow_client.search_experiments(view_type=3)} == before
    if exc_type is TypeError:
        assert not context.current_client and init_log() == []
        return
    # Authentication ran and the start was published before the checks failed; the
    # user has no active experiment or project.
    assert context.current_client and current_user().active_experiment is None
    assert current_user().active_project is None
    if not expected_requests:
        assert init_log() == []
    elif case == "deleted experiment":
        # Found and taken for reuse, then refused for its stage.
        record = mlflow_client.get_experiment_by_name(name)
        assert init_log() == [
            "Using tracking server uri: " + watched.url,
            "Re-using experiment with name: %s and ID: %s" % (name, record.experiment_id),
        ]
    else:
        assert init_log() == ["Using tracking server uri: " + watched.url]


def test_deleted_experiment_is_refused_by_its_lifecycle_stage(initialize, watched, mlflow_client, unique_name):
    name = unique_name()
    experiment_id = mlflow_client.create_experiment(name)
    mlflow_client.delete_experiment(experiment_id)
    assert mlflow_client.get_experiment(experiment_id).lifecycle_stage == LifecycleStage.DELETED
    with pytest.raises(ExperimentTrackingException):
        initialize.init("proj", name, tracking_uri=watched.url)
    # Restored, it is usable again.
    mlflow_client.restore_experiment(experiment_id)
    assert initialize.init("proj", name, tracking_uri=watched.url).experiment_id == experiment_id


@pytest.mark.parametrize("suffix", ["", "/", "///"])
def test_server_down(initialize, closed_port, unique_name, init_log, suffix):
    with pytest.raises(ServerNotAccessibleException) as failed:
        initialize.init("proj", unique_name(), tracking_uri=closed_port + suffix)
    assert str(failed.value) == down_message(closed_port)
    assert failed.value.args == (down_message(closed_port),)
    # The context holds the start's client, its address already assigned.
    assert context.current_client.tracking_uri == closed_port + suffix
    assert init_log() == ["Using tracking server uri: " + closed_port + suffix]
    assert current_user().active_experiment is None


def test_none_address_is_the_clients_default(initialize, watched, monkeypatch, init_log):
    # The package client resolves a None address to MLflow's own variable.
    monkeypatch.setenv("MLFLOW_TRACKING_URI", watched.url)
    project = initialize.init("proj", tracking_uri=None)
    assert project.client.tracking_uri == watched.url
    assert init_log() == ["Using tracking server uri: " + watched.url]


@pytest.mark.parametrize("address", ["localhost:5000", "127.0.0.1:5000/", "tracking.example.com"])
def test_address_without_a_scheme_is_refused(initialize, unique_name, address):
    with pytest.raises(ExperimentTrackingException) as failed:
        initialize.init("proj", unique_name(), tracking_uri=address)
    assert type(failed.value) is ExperimentTrackingException
    assert str(failed.value) == (
        "The tracking server address '%s' has no scheme: add http:// (or https://), as in 'http://%s'."
        % (address, address)
    )
    assert failed.value.error_code == INVALID_PARAMETER_VALUE


NOT_MLFLOW = {
    # case: (answer to /health, answer to everything else, status named in the error)
    "a web server's 404 everywhere": ((404, PAGE), (404, PAGE), 404),
    "MLflow's health answer, no MLflow API": ((200, b"OK"), (404, PAGE), 404),
    "a page for every path": ((200, PAGE), (200, PAGE), 200),
}


@pytest.mark.parametrize("case", list(NOT_MLFLOW))
def test_server_that_is_not_mlflow_is_named_as_such(initialize, unique_name, case):
    from mlflow.exceptions import MlflowException

    health, other, status = NOT_MLFLOW[case]
    with foreign_server(health, other) as address:
        with pytest.raises(ExperimentTrackingException) as failed:
            initialize.init("proj", unique_name(), tracking_uri=address + "/")
    assert str(failed.value) == (
        "The server at '%s' does not look like an MLflow tracking server: it answered the experiment lookup "
        "with HTTP %d, not with MLflow's JSON. Check the address and the port." % (address, status)
    )
    assert isinstance(failed.value.__cause__, MlflowException)  # MLflow's own error, with the body
    assert current_user().active_experiment is None
