"""Journals that dead processes left behind are sent by the next job that tracks to
the same server, in the background, without a command: each value once, the run
ended with its recorded status, one process at a time per journal."""

import os
import subprocess
import sys
import time

from delivery_support import experiment_at, killed_job, steps_of, wait_until
from peers.paths import PACKAGE_PATH
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.tracking import run_folder


def test_the_next_job_delivers_what_a_killed_job_left(proxy, mlflow_client, unique_name, journal_dir, capfd):
    name = unique_name()
    run_id = killed_job(proxy, name, journal_dir, 10000)
    proxy.accept()
    (left,) = os.listdir(str(journal_dir))

    # the next job: this process, a short iteration
    with Iteration(experiment=experiment_at(proxy.url, name), name="next") as iteration:
        iteration.log_metric("loss", 1.0, step=0)
    wait_until(lambda: not os.path.exists(os.path.join(str(journal_dir), left)), timeout=60, what="the leftover sent")
    assert mlflow_client.get_run(run_id).info.status == "KILLED"
    assert steps_of(mlflow_client, run_id, "loss") == list(range(10000))
    assert "sent the journal that an earlier process left for run %s: 10000 values" % run_id in capfd.readouterr().err


def leftover_journal(uri, client, experiment_name, points):
    """The journal a dead process leaves: nothing of it acknowledged, its lock free."""
    experiment_id = client.create_experiment(experiment_name)
    run_id = client.create_run(experiment_id).info.run_id
    folder = run_folder.RunFolder.create(
        {"tracking_uri": uri, "experiment_id": experiment_id, "run_id": run_id, "run_name": "left"}
    )
    for step in range(points):
        folder.journal.append_metric("loss", 0.5, step, 1000 + step)
    folder.update_header(pid=0)  # a process that is gone
    path = folder.path
    folder.release()
    return run_id, path


JOB = """
import os, sys, time
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.entities.project import Project
from zolt_experiment_tracking.tracking.client import Client

client = Client(None)
client.tracking_uri = {uri!r}
experiment = Project("proj", None, client).get_experiment({name!r}, None)
sys.stdin.readline()  # both start together
with Iteration(experiment=experiment) as iteration:
    deadline = time.monotonic() + 90
    while os.path.exists({left!r}) and time.monotonic() < deadline:
        iteration.log_metric("loss", 1.0)
        time.sleep(0.05)
"""


def test_two_jobs_starting_at_once_send_a_leftover_once(file_store_server, unique_name, journal_dir):
    client = file_store_server.client()  # the file store keeps duplicates: each point once
    run_id, left = leftover_journal(file_store_server.uri, client, unique_name(), 20000)
    script = JOB.format(uri=file_store_server.uri, name=unique_name(), left=left)
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH, ZOLT_TRACKING_DIR=str(journal_dir), LOGNAME="tester")
    jobs = [
        subprocess.Popen([sys.executable, "-c", script], env=env, stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    try:
        for job in jobs:
            job.stdin.write("go\n")
            job.stdin.flush()
        errors = [job.communicate(timeout=150)[1] for job in jobs]
    finally:
        for job in jobs:
            job.kill()
    assert [job.returncode for job in jobs] == [0, 0], errors
    assert not os.path.exists(left)
    assert sum("sent the journal that an earlier process left for run %s" % run_id in err for err in errors) == 1
    assert steps_of(client, run_id, "loss") == list(range(20000))
    assert client.get_run(run_id).info.status == "KILLED"


def test_auto_sync_turned_off_leaves_leftovers_alone(mlflow_server, mlflow_client, unique_name, monkeypatch):
    monkeypatch.setenv("ZOLT_TRACKING_AUTO_SYNC", "0")
    monkeypatch.setenv("LOGNAME", "tester")
    run_id, left = leftover_journal(mlflow_server.uri, mlflow_client, unique_name(), 100)
    with Iteration(experiment=experiment_at(mlflow_server.uri, unique_name()), name="next") as iteration:
        time.sleep(3)  # longer than the take-over waits before it begins
    assert iteration.end() is True
    assert os.path.isdir(left) and mlflow_client.get_run(run_id).info.status == "RUNNING"
