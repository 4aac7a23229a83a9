"""Offline mode: a script run with ``ZOLT_TRACKING_MODE=offline`` makes no request,
and ``sync`` later records on a real MLflow server what the same script records
online, field by field; syncing the same journal again changes nothing."""

import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from peers.fault_proxy import FaultProxy
from peers.paths import PACKAGE_PATH
from zolt_experiment_tracking.tracking.client import artifact_repository

SCRIPT = textwrap.dedent(
    """
    import sys
    from zolt_experiment_tracking.entities.iteration import Iteration
    from zolt_experiment_tracking.tracking.initialize import init

    uri, name, artifact = sys.argv[1:4]
    experiment = init("proj", name, tracking_uri=uri)
    base = 1700000000000
    parent = Iteration(experiment, name="parent", tags={"kind": "sweep"})
    parent.log_params({"lr": 0.1, "depth": 3})
    parent.set_tag("note", "first")
    parent.set_tag("note", "second")
    for step in range(1500):
        parent.log_metric("loss", 1.0 / (step + 1), step=step, timestamp=base + step)
    parent.log_metrics({"odd": float("nan"), "big": float("inf")}, step=7, timestamp=base)
    parent.log_artifact(artifact, "files")
    child = Iteration(experiment, name="child")
    child.log_metric("acc", 0.5, step=1, timestamp=base + 5)
    child.end("FAILED")
    unnamed = Iteration(experiment)
    unnamed.log_param("only", "one")
    unnamed.end()
    parent.end("FINISHED")
    """
)

VOLATILE_TAGS = {"mlflow.parentRunId", "zolt_experiment_tracking.parentRunId", "zolt_experiment_tracking.offlineRunId",
                 "zolt_experiment_tracking.runName", "mlflow.runName"}


def run(args, journal_dir, offline, timeout=120):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH, ZOLT_TRACKING_DIR=str(journal_dir), LOGNAME="tester")
    env.pop("ZOLT_TRACKING_MODE", None)
    if offline:
        env["ZOLT_TRACKING_MODE"] = "offline"
    return subprocess.run(
        [sys.executable] + args, env=env, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL
    )


def sync(journal_dir):
    return run(["-m", "zolt_experiment_tracking", "sync"], journal_dir, offline=False)


def runs_of(mlflow_client, experiment_name):
    experiment = mlflow_client.get_experiment_by_name(experiment_name)
    assert experiment is not None, "no experiment " + experiment_name
    return mlflow_client.search_runs([experiment.experiment_id])


def by_name(runs):
    named = {}
    for run in runs:
        name = run.data.tags.get("zolt_experiment_tracking.runName")
        named[name if name in ("parent", "child") else "unnamed"] = run
    return named


def described(mlflow_client, run):
    """What a run holds, without what differs from one recording to another."""
    histories = {
        key: [(m.value if m.value == m.value else "nan", m.timestamp, m.step)
              for m in sorted(mlflow_client.get_metric_history(run.info.run_id, key), key=lambda m: (m.step, m.timestamp))]
        for key in run.data.metrics
    }
    repository = artifact_repository(mlflow_client, run.info.artifact_uri)
    artifacts = sorted(
        f.path for folder in repository.list_artifacts() for f in
        ([folder] if not folder.is_dir else repository.list_artifacts(folder.path))
    )
    return {
        "status": run.info.status,
        "params": run.data.params,
        "tags": {k: v for k, v in run.data.tags.items() if k not in VOLATILE_TAGS},
        "metrics": histories,
        "artifacts": artifacts,
    }


@pytest.fixture
def artifact(tmp_path):
    path = tmp_path / "model.txt"
    path.write_text("weights\n")
    return str(path)


def test_offline_then_sync_records_what_the_online_script_records(
    mlflow_server, mlflow_client, unique_name, tmp_path, artifact
):
    script = tmp_path / "train.py"
    script.write_text(SCRIPT)
    online_name, offline_name = unique_name("online"), unique_name("offline")

    online = run([str(script), mlflow_server.uri, online_name, artifact], tmp_path / "online-journals", offline=False)
    assert online.returncode == 0, online.stderr

    journals = tmp_path / "offline-journals"
    with FaultProxy(mlflow_server.uri) as proxy:
        offline = run([str(script), proxy.url, offline_name, artifact], journals, offline=True)
        assert offline.returncode == 0, offline.stderr
        assert proxy.requests == []  # no login, no server check, nothing sent
        recorded_by = int(time.time() * 1000)
        assert "tracking is offline" in offline.stderr
        assert mlflow_client.get_experiment_by_name(offline_name) is None

        # sync, through the same address the script was given
        done = sync(journals)
    assert done.returncode == 0, done.stderr
    assert "3 runs sent and ended" in done.stderr
    assert os.listdir(journals) == []

    online_runs, offline_runs = by_name(runs_of(mlflow_client, online_name)), by_name(runs_of(mlflow_client, offline_name))
    assert sorted(offline_runs) == ["child", "parent", "unnamed"]
    for name in online_runs:
        assert described(mlflow_client, offline_runs[name]) == described(mlflow_client, online_runs[name]), name
    parent, child, unnamed = offline_runs["parent"], offline_runs["child"], offline_runs["unnamed"]
    # nesting, names and the times of the recording, not of the sync
    assert child.data.tags["mlflow.parentRunId"] == parent.info.run_id
    assert unnamed.data.tags["mlflow.parentRunId"] == parent.info.run_id
    assert parent.info.run_name == "parent"
    assert unnamed.data.tags["zolt_experiment_tracking.runName"] == unnamed.info.run_name
    for each in (parent, child, unnamed):
        assert each.info.start_time <= each.info.end_time <= recorded_by
    assert child.info.end_time <= parent.info.end_time


def test_syncing_the_same_journal_twice_changes_nothing(mlflow_server, mlflow_client, unique_name, tmp_path, artifact):
    script = tmp_path / "train.py"
    script.write_text(SCRIPT)
    name = unique_name("twice")
    journals = tmp_path / "journals"
    assert run([str(script), mlflow_server.uri, name, artifact], journals, offline=True).returncode == 0
    copy = tmp_path / "copy"
    shutil.copytree(journals, copy)

    assert sync(journals).returncode == 0
    before = {k: described(mlflow_client, r) for k, r in by_name(runs_of(mlflow_client, name)).items()}
    again = sync(copy)
    assert again.returncode == 0, again.stderr
    after = {k: described(mlflow_client, r) for k, r in by_name(runs_of(mlflow_client, name)).items()}
    assert len(runs_of(mlflow_client, name)) == 3
    assert after == before


def test_sync_refuses_a_deleted_experiment_and_keeps_the_journal(mlflow_server, mlflow_client, unique_name, tmp_path):
    name = unique_name("deleted")
    mlflow_client.delete_experiment(mlflow_client.create_experiment(name))
    script = tmp_path / "train.py"
    script.write_text(textwrap.dedent(
        """
        import sys
        from zolt_experiment_tracking.tracking.initialize import init
        with init("proj", sys.argv[2], tracking_uri=sys.argv[1]).get_iteration() as it:
            it.log_metric("loss", 1.0)
        """
    ))
    journals = tmp_path / "journals"
    assert run([str(script), mlflow_server.uri, name], journals, offline=True).returncode == 0
    done = sync(journals)
    assert done.returncode == 1
    assert "Cannot set a deleted experiment '%s'" % name in done.stderr
    assert len(os.listdir(journals)) == 1


@pytest.mark.parametrize("mode", ["offlne", "1"])
def test_an_unknown_mode_is_refused_at_init(mode, monkeypatch):
    from zolt_experiment_tracking.tracking.initialize import init

    monkeypatch.setenv("ZOLT_TRACKING_MODE", mode)
    with pytest.raises(ValueError, match="ZOLT_TRACKING_MODE must be 'online' or 'offline'"):
        init("proj", "exp", tracking_uri="http://127.0.0.1:9")


def test_artifacts_are_kept_offline_within_their_bound(monkeypatch, tmp_path):
    from zolt_experiment_tracking.tracking.initialize import init

    monkeypatch.setenv("ZOLT_TRACKING_MODE", "offline")
    monkeypatch.setenv("ZOLT_TRACKING_OFFLINE_ARTIFACTS_MAX_MB", "0.001")  # 1048 bytes
    small, large = tmp_path / "small.txt", tmp_path / "large.bin"
    small.write_bytes(b"x" * 600)
    large.write_bytes(b"x" * 600)
    iteration = init("proj", "exp", tracking_uri="http://127.0.0.1:9").get_iteration()
    iteration.log_artifact(str(small), "a")
    with pytest.raises(ValueError, match="over the limit of 1048 bytes"):
        iteration.log_artifact(str(large), "b")
    with pytest.raises(ValueError, match="must stay inside"):
        iteration.log_artifact(str(small), "../out")
    kept = os.path.join(iteration.journal_path, "artifacts")
    assert sorted(os.listdir(kept)) == ["a"]
    assert iteration.end() is False
