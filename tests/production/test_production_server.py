"""The library against a production-like tracking server: MLflow on PostgreSQL with
4 workers (see conftest.py). Many processes start the same experiment at once;
iterations in threads and processes log at once, their requests committed by
different workers in parallel transactions; answers are lost after the server
stored the request; a killed process's journal is sent by ``sync``. Everything is
read back with MLflow's client: each value once, in order per key.

The scenarios and helpers are those of the start and delivery suites, run here
against this server.
"""

import os
import sys
import threading

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _suite in ("start", "tracking"):
    if os.path.join(TESTS, _suite) not in sys.path:
        sys.path.insert(0, os.path.join(TESTS, _suite))

import test_delivery_faults as delivery_faults  # noqa: E402
from delivery_support import (  # noqa: E402,F401  (proxy, proxied: fixtures)
    LOG_BATCH, experiment_at, go, proxied, proxy, read_marker, run_sync, start_script,
)
from test_init_race import race  # noqa: E402

from zolt_experiment_tracking.entities.iteration import Iteration  # noqa: E402

pytestmark = pytest.mark.production


def history(mlflow_client, run_id, key):
    """(step, value) of every point of ``key``, by step, and the points' timestamps in
    that order."""
    points = sorted(mlflow_client.get_metric_history(run_id, key), key=lambda m: (m.step, m.timestamp))
    return [(m.step, m.value) for m in points], [m.timestamp for m in points]


def assert_logged_once(mlflow_client, run_id, key, points, value):
    """Steps 0..points-1 of ``key`` once each with ``value(step)``, logged in step order,
    and the run's latest value the last one logged."""
    stored, timestamps = history(mlflow_client, run_id, key)
    assert stored == [(step, value(step)) for step in range(points)], run_id
    assert timestamps == sorted(timestamps)
    assert mlflow_client.get_run(run_id).data.metrics[key] == value(points - 1)


def test_eight_processes_start_the_same_new_experiment(mlflow_server, mlflow_client, unique_name, tmp_path):
    name = unique_name()
    gate = tmp_path / "gate"
    gate.mkdir()
    results = race(gate, mlflow_server.uri, name, use_if_exists=True, racers=8)

    assert len(os.listdir(str(gate))) == 8  # all eight looked up before any created
    assert [r.get("error") for r in results] == [None] * 8
    (experiment,) = mlflow_client.search_experiments(filter_string="name LIKE '%s%%'" % name)
    assert {r["experiment_id"] for r in results} == {experiment.experiment_id}
    made = [r for r in results if r["logs"][-1].startswith("New experiment created")]
    assert len(made) == 1


def read_marker_in(output, marker):
    (line,) = [line for line in output.splitlines() if line.startswith(marker + " ")]
    return line.split()[1:]


THREADS = 3
PROCESSES = 3
POINTS = 10000


def log_in_thread(uri, name, index, runs, errors):
    try:
        iteration = Iteration(experiment=experiment_at(uri, name), name="thread-%d" % index)
        runs[index] = iteration.run_id
        for step in range(POINTS):
            if step % 2500 == 0:
                iteration.set_tag("stage", "from %d" % step)
            iteration.log_metric("loss", step * 0.5, step=step)
            iteration.log_metric("accuracy", -step * 0.5, step=step)
        iteration.set_tag("stage", "last")
        if not iteration.end(timeout=240):
            raise AssertionError("iteration %s was not delivered: %r" % (iteration.run_id, iteration.delivery))
    except BaseException as exc:  # reported by the test
        errors.append(exc)


def test_iterations_in_threads_and_processes_log_at_once(mlflow_server, mlflow_client, unique_name, journal_dir):
    name = unique_name()
    experiment_at(mlflow_server.uri, name)  # the processes find it
    # Six runs share the machine with the server: their exits may wait longer than 30 s.
    processes = [
        start_script(mlflow_server.uri, name, journal_dir, POINTS, after="", ZOLT_TRACKING_END_TIMEOUT="240")
        for _ in range(PROCESSES)
    ]
    runs, errors = {}, []
    threads = [
        threading.Thread(target=log_in_thread, args=(mlflow_server.uri, name, index, runs, errors))
        for index in range(THREADS)
    ]
    try:
        for thread in threads:
            thread.start()
        outputs = [process.communicate("", timeout=300) for process in processes]
    finally:
        for thread in threads:
            thread.join(timeout=300)
        for process in processes:
            process.kill()
            process.communicate()
    assert errors == [] and not any(thread.is_alive() for thread in threads)
    for process, (out, err) in zip(processes, outputs):
        assert process.returncode == 0, err
        (run_id,) = read_marker_in(out, "RUN")
        assert_logged_once(mlflow_client, run_id, "loss", POINTS, lambda step: step * 0.25)
        assert mlflow_client.get_run(run_id).info.status == "FINISHED"
    for run_id in runs.values():
        assert_logged_once(mlflow_client, run_id, "loss", POINTS, lambda step: step * 0.5)
        assert_logged_once(mlflow_client, run_id, "accuracy", POINTS, lambda step: -step * 0.5)
        run = mlflow_client.get_run(run_id)
        assert (run.info.status, run.data.tags["stage"]) == ("FINISHED", "last")
    assert os.listdir(str(journal_dir)) == []


@pytest.mark.parametrize("fault, injected", [("cut-after-storing", "cut"), ("500-after-storing", "fail_after_forward")])
def test_a_lost_answer_is_sent_again_and_stored_once(proxied, proxy, mlflow_client, monkeypatch, fault, injected):
    delivery_faults.test_a_passing_fault_costs_time_never_values(proxied, proxy, mlflow_client, monkeypatch, fault)
    assert proxy.count(path=LOG_BATCH, fault=injected) == 3  # three answers lost after the server stored


SYNC_POINTS = 50000


def test_sync_sends_the_journal_of_a_killed_process_once(proxy, mlflow_client, unique_name, journal_dir):
    process = start_script(
        proxy.url, unique_name(), journal_dir, SYNC_POINTS,
        'print("LOGGED", 0, flush=True)\ntime.sleep(600)\n', before="sys.stdin.readline()",
    )
    with process:
        try:
            (run_id,) = read_marker(process, "RUN")
            proxy.refuse()  # nothing gets through: the journal holds it all
            go(process)
            read_marker(process, "LOGGED")
        finally:
            process.kill()
    proxy.accept()
    proxy.cut(times=1, path=LOG_BATCH)  # and an answer lost on the way
    done = run_sync(journal_dir, "sync")
    assert done.returncode == 0, done.stderr
    assert proxy.count(path=LOG_BATCH, fault="cut") == 1
    assert_logged_once(mlflow_client, run_id, "loss", SYNC_POINTS, lambda step: step * 0.25)
    assert mlflow_client.get_run(run_id).info.status == "KILLED"
    assert os.listdir(str(journal_dir)) == []
