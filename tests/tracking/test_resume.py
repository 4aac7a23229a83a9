"""Continuing runs: a job killed and restarted resumes its run; the ranks of a
distributed job log into one run from processes of their own."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from peers.paths import PACKAGE_PATH
from zolt_experiment_tracking.entities.iteration import Iteration


def child_env(journal_dir):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH, ZOLT_TRACKING_DIR=str(journal_dir), LOGNAME="tester")
    env.pop("ZOLT_TRACKING_MODE", None)
    return env


def steps_of(mlflow_client, run_id, key):
    return sorted(m.step for m in mlflow_client.get_metric_history(run_id, key))


FIRST_ATTEMPT = textwrap.dedent(
    """
    import sys, time
    from zolt_experiment_tracking.entities.iteration import Iteration
    from zolt_experiment_tracking.tracking.initialize import init

    experiment = init("proj", sys.argv[2], tracking_uri=sys.argv[1])
    iteration = Iteration(experiment, name="job", interval=3600)
    iteration.log_param("lr", 0.1)
    for step in range(50):
        iteration.log_metric("loss", 1.0 / (step + 1), step=step)
    iteration.flush(60)
    for step in range(50, 60):  # still in the journal when the job is killed
        iteration.log_metric("loss", 1.0 / (step + 1), step=step)
    print(iteration.run_id, flush=True)
    time.sleep(600)
    """
)

RESUMED = textwrap.dedent(
    """
    import sys
    from zolt_experiment_tracking.entities.iteration import Iteration
    from zolt_experiment_tracking.tracking.initialize import init

    experiment = init("proj", sys.argv[2], tracking_uri=sys.argv[1])
    with Iteration(experiment, run_id=sys.argv[3]) as iteration:
        iteration.log_param("lr", 0.1)  # the same value: no conflict
        for step in range(60, 100):
            iteration.log_metric("loss", 1.0 / (step + 1), step=step)
    """
)


def test_a_job_killed_and_restarted_resumes_its_run(mlflow_server, mlflow_client, unique_name, tmp_path):
    name = unique_name()
    journals = tmp_path / "journals"
    first = subprocess.Popen(
        [sys.executable, "-c", FIRST_ATTEMPT, mlflow_server.uri, name],
        env=child_env(journals), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        run_id = first.stdout.readline().strip()
        assert run_id, first.stderr.read()
    finally:
        first.send_signal(signal.SIGKILL)
        first.communicate(timeout=30)
    assert steps_of(mlflow_client, run_id, "loss") == list(range(50))

    resumed = subprocess.run(
        [sys.executable, "-c", RESUMED, mlflow_server.uri, name, run_id],
        env=child_env(journals), capture_output=True, text=True, timeout=120,
    )
    assert resumed.returncode == 0, resumed.stderr
    assert mlflow_client.get_run(run_id).info.status == "FINISHED"

    # The killed attempt's journal still holds steps 50-59: sync sends them, and
    # leaves the run as the resumed job ended it.
    done = subprocess.run(
        [sys.executable, "-m", "zolt_experiment_tracking", "sync"],
        env=child_env(journals), capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert steps_of(mlflow_client, run_id, "loss") == list(range(100))
    run = mlflow_client.get_run(run_id)
    assert run.info.status == "FINISHED"
    assert run.data.params == {"lr": "0.1"}


@pytest.fixture
def ended_run(experiment):
    def make(status):
        iteration = Iteration(experiment, name="ended-" + status.lower())
        iteration.log_param("lr", 0.1)
        iteration.end(status)
        return iteration.run_id

    return make


def test_resuming_checks_the_run_before_changing_anything(experiment, client, mlflow_client, ended_run, unique_name):
    from zolt_experiment_tracking.entities.project import Project

    finished = ended_run("FINISHED")
    other = Project("p", None, client).get_experiment(unique_name("other"), None)
    cases = [
        (dict(run_id="0" * 32), "No run '0{32}' on the tracking server"),
        (dict(run_id=finished), "has ended FINISHED: pass reopen_finished=True"),
        (dict(run_id=finished, attach=True), "only a running run can be attached to"),
        (dict(run_id=finished, name="another"), "is named 'ended-finished', not 'another'"),
        (dict(attach=True), "attach=True needs the run_id"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError, match=message):
            Iteration(experiment, **kwargs)
    with pytest.raises(ValueError, match="belongs to experiment %s, not to experiment" % experiment.experiment_id):
        Iteration(other, run_id=finished)
    run = mlflow_client.get_run(finished)
    assert run.info.status == "FINISHED"
    assert "zolt_experiment_tracking.resumedAt" not in run.data.tags


@pytest.mark.parametrize("status, kwargs", [("KILLED", {}), ("FAILED", {}), ("FINISHED", {"reopen_finished": True})])
def test_a_resumed_run_is_running_again_and_keeps_its_params(experiment, mlflow_client, ended_run, status, kwargs):
    run_id = ended_run(status)
    iteration = Iteration(experiment, run_id=run_id, **kwargs)
    assert mlflow_client.get_run(run_id).info.status == "RUNNING"
    assert iteration.name == "ended-" + status.lower()
    with pytest.raises(ValueError, match="already logged with value '0.1'"):
        iteration.log_param("lr", 0.2)
    iteration.log_metric("loss", 0.5, step=3)
    assert iteration.end() is True
    run = mlflow_client.get_run(run_id)
    assert run.info.status == "FINISHED"
    assert [m.step for m in mlflow_client.get_metric_history(run_id, "loss")] == [3]


RANKS = textwrap.dedent(
    """
    import multiprocessing
    import sys

    from zolt_experiment_tracking.entities.iteration import Iteration
    from zolt_experiment_tracking.tracking.initialize import init

    WORLD = 4
    POINTS = 700


    def rank_main(rank, uri, name, run_ids, barrier):
        experiment = init("proj", name, tracking_uri=uri)
        if rank == 0:
            iteration = Iteration(experiment, name="ddp")
            run_ids.put(iteration.run_id)
            for _ in range(WORLD - 1):
                run_ids.put(iteration.run_id)
        else:
            iteration = Iteration(experiment, run_id=run_ids.get(timeout=60), attach=True)
        # every rank: the same hyperparameters, and one param of its own
        iteration.log_params({"lr": 0.01, "world_size": WORLD, "rank_%d" % rank: rank})
        for step in range(POINTS):
            iteration.log_metric("loss/rank_%d" % rank, step / POINTS, step=step)
            iteration.log_metric("throughput", rank, step=rank * POINTS + step)
        if rank != 0:
            ok = iteration.end()
            barrier.wait(120)
        else:
            barrier.wait(120)  # the others have sent what they logged
            ok = iteration.end()
        sys.exit(0 if ok else 3)


    if __name__ == "__main__":
        context = multiprocessing.get_context("spawn")
        run_ids, barrier = context.Queue(), context.Barrier(WORLD)
        ranks = [context.Process(target=rank_main, args=(r, sys.argv[1], sys.argv[2], run_ids, barrier))
                 for r in range(WORLD)]
        for process in ranks:
            process.start()
        for process in ranks:
            process.join(300)
        print(ranks[0].exitcode, ranks[1].exitcode, ranks[2].exitcode, ranks[3].exitcode)
        print(run_ids.get(timeout=5) if not run_ids.empty() else "")
        sys.exit(max(abs(p.exitcode or 0) for p in ranks))
    """
)


def test_four_ranks_log_into_one_run(mlflow_server, mlflow_client, unique_name, tmp_path):
    script = tmp_path / "ddp.py"
    script.write_text(RANKS)
    name = unique_name()
    done = subprocess.run(
        [sys.executable, str(script), mlflow_server.uri, name],
        env=child_env(tmp_path / "journals"), capture_output=True, text=True, timeout=400,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    experiment = mlflow_client.get_experiment_by_name(name)
    [run] = mlflow_client.search_runs([experiment.experiment_id])
    run_id = run.info.run_id
    assert run.info.status == "FINISHED"
    assert run.data.params == {"lr": "0.01", "world_size": "4", "rank_0": "0", "rank_1": "1", "rank_2": "2", "rank_3": "3"}
    for rank in range(4):
        assert steps_of(mlflow_client, run_id, "loss/rank_%d" % rank) == list(range(700))
    throughput = mlflow_client.get_metric_history(run_id, "throughput")
    assert sorted((m.step, m.value) for m in throughput) == [(s, float(s // 700)) for s in range(2800)]
    assert os.listdir(tmp_path / "journals") == []
