import os
import subprocess
import sys
import types

import pytest
from mlflow.exceptions import RestException
from mlflow.tracking import MlflowClient

from zolt_experiment_tracking.constants import DEFAULT_TRACK_SERVER
from zolt_experiment_tracking.tracking.client import Client, create_mlflow_client
from peers.paths import PACKAGE_PATH  # noqa: E402

SRC = PACKAGE_PATH


def authenticator(logged_in, username="alice"):
    user = types.SimpleNamespace(username=username, active_iteration_stack=[])
    return types.SimpleNamespace(is_authenticated=logged_in, user=user)


@pytest.mark.parametrize(
    "auth, expected",
    [
        (None, "terminal"),
        (False, "terminal"),
        (authenticator(False), "terminal"),
        (authenticator(True), "authenticator"),
    ],
    ids=["none", "falsy", "not-logged-in", "logged-in"],
)
def test_user_is_decided_once(monkeypatch, auth, expected):
    monkeypatch.setenv("LOGNAME", "bob")
    client = Client(auth)
    user = client.user
    if expected == "authenticator":
        assert user is auth.user
    else:
        assert user.username == "bob"
        assert user.active_iteration_stack == []
    monkeypatch.setenv("LOGNAME", "carol")
    assert client.user is user
    assert client.user is user


def test_terminal_user_without_login_name(monkeypatch):
    monkeypatch.delenv("LOGNAME", raising=False)
    assert Client(None).user.username == "anonymous"


@pytest.mark.parametrize(
    "assigned, env, expected",
    [
        ("http://tracking:8080", None, "http://tracking:8080"),
        ("http://tracking:8080", "http://from-env:1", "http://tracking:8080"),
        (None, "http://from-env:1", "http://from-env:1"),
        (None, None, DEFAULT_TRACK_SERVER),
    ],
)
def test_tracking_uri(monkeypatch, assigned, env, expected):
    if env is None:
        monkeypatch.delenv("MLFLOW_TRACKING_URI", raising=False)
    else:
        monkeypatch.setenv("MLFLOW_TRACKING_URI", env)
    client = Client(None)
    client.tracking_uri = assigned
    assert client.tracking_uri == expected
    assert type(client.tracking_uri) is str


def test_tracking_uri_must_be_text():
    client = Client(None)
    with pytest.raises(TypeError, match="tracking_uri must be a str or None, not int"):
        client.tracking_uri = 5000


def test_update_takes_over_the_other_client(monkeypatch):
    monkeypatch.setenv("LOGNAME", "bob")
    old = Client(None)
    old_user = old.user
    new = Client(authenticator(True, "alice"))
    new.tracking_uri = "http://new:1"
    old.update(new)
    assert old.authenticator is new.authenticator
    assert old.user is new.user is new.authenticator.user
    assert old.user is not old_user
    assert old.tracking_uri == "http://new:1"
    with pytest.raises(TypeError):
        old.update(None)


def test_one_mlflow_client_per_address():
    created = create_mlflow_client("http://one:1")
    assert isinstance(created, MlflowClient)
    assert created.tracking_uri == "http://one:1"

    client = Client(None)
    client.tracking_uri = "http://one:1"
    first = client.mlflow_client
    assert client.mlflow_client is first
    client.tracking_uri = "http://two:2"
    second = client.mlflow_client
    assert second is not first and second.tracking_uri == "http://two:2"
    client.tracking_uri = "http://one:1"
    assert client.mlflow_client is first


def test_importing_does_not_load_mlflow():
    code = (
        "import sys\n"
        "import zolt_experiment_tracking.tracking.client\n"
        "import zolt_experiment_tracking.entities.iteration\n"
        "print(sorted(m for m in sys.modules if m == 'mlflow' or m.startswith('mlflow.')))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.abspath(SRC))
    out = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


def test_experiments_on_the_server(client, mlflow_client, unique_name):
    name = unique_name()
    assert client.get_experiment_by_name(experiment_name=name) is None

    experiment_id = client.create_experiment(
        experiment_name=name, artifact_location=None, tags={"team": "vision"}
    )
    assert isinstance(experiment_id, str)

    by_id = client.get_experiment(experiment_id)
    assert (by_id.name, by_id.experiment_id) == (name, experiment_id)
    assert by_id.tags["team"] == "vision"
    assert by_id.lifecycle_stage == "active"
    assert client.get_experiment(experiment_id=experiment_id).name == name

    by_name = client.get_experiment_by_name(experiment_name=name)
    assert by_name.experiment_id == experiment_id
    assert mlflow_client.get_experiment(experiment_id).name == name


def test_artifact_location_reaches_the_server(client, tmp_path, unique_name):
    location = (tmp_path / "elsewhere").as_uri()
    experiment_id = client.create_experiment(experiment_name=unique_name(), artifact_location=location)
    assert client.get_experiment(experiment_id).artifact_location == location


def test_iteration_record(client, mlflow_client, unique_name):
    experiment_id = client.create_experiment(experiment_name=unique_name())
    run = mlflow_client.create_run(experiment_id, run_name="r1")
    mlflow_client.log_param(run.info.run_id, "lr", "0.1")
    record = client.get_iteration(iteration_id=run.info.run_id)
    assert record.info.run_id == run.info.run_id
    assert record.info.run_name == "r1"
    assert record.data.params == {"lr": "0.1"}


@pytest.mark.parametrize(
    "call",
    [
        lambda client: client.get_experiment("987654321"),
        lambda client: client.get_experiment(experiment_id="987654321"),
        lambda client: client.get_iteration(iteration_id="0123456789abcdef0123456789abcdef"),
    ],
    ids=["experiment", "experiment-keyword", "iteration"],
)
def test_missing_records_raise_mlflow_rest_errors(client, call):
    with pytest.raises(RestException) as caught:
        call(client)
    assert caught.value.json["error_code"] == "RESOURCE_DOES_NOT_EXIST"
