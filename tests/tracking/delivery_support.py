"""What the delivery tests share: the fault proxy in front of the session's server,
the training loop they pace, the child scripts they start and kill, and how they
read results back."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

from peers.fault_proxy import FaultProxy
from peers.paths import PACKAGE_PATH
from zolt_experiment_tracking.entities.project import Project
from zolt_experiment_tracking.tracking.client import Client

LOG_BATCH = "runs/log-batch"


def steps_of(mlflow_client, run_id, key):
    return sorted(m.step for m in mlflow_client.get_metric_history(run_id, key))


def experiment_at(uri, name):
    client = Client(None)
    client.tracking_uri = uri
    return Project("proj", None, client).get_experiment(name, None)


@pytest.fixture
def proxy(mlflow_server, request, monkeypatch):
    """A FaultProxy before the session's server: over plain http, or over https
    where the test is parametrized with ``proxy`` "https" (indirectly), the client
    trusting the test CA (``MLFLOW_TRACKING_SERVER_CERT_PATH``)."""
    certificate = None
    if getattr(request, "param", "http") == "https":
        made = request.getfixturevalue("certificates")
        certificate = (made.server_cert, made.server_key)
        monkeypatch.setenv("MLFLOW_TRACKING_SERVER_CERT_PATH", made.ca)
    with FaultProxy(mlflow_server.uri, certificate=certificate) as proxy:
        yield proxy


@pytest.fixture
def proxied(proxy, unique_name, monkeypatch):
    monkeypatch.setenv("LOGNAME", "tester")
    return experiment_at(proxy.url, unique_name())


def paced_loop(iteration, steps, at=None, keys=("loss",)):
    """The training loop: ``steps`` steps of ``keys`` at a steady pace (a pause
    every 100 steps, about 1,000 steps a second), with ``at[step](...)`` run at the
    steps it names: faults land while the loop is still logging."""
    at = at or {}
    for step in range(steps):
        for number, key in enumerate(keys):
            iteration.log_metric(key, step * 0.5 + number, step=step)
        if step in at:
            at[step]()
        if step % 100 == 99:
            time.sleep(0.1)


def unforeseen(caught):
    return [str(w.message) for w in caught if "unexpected error" in str(w.message)]


def wait_until(condition, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def run_sync(journal_dir, *extra, timeout=120):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH, ZOLT_TRACKING_DIR=str(journal_dir))
    return subprocess.run(
        [sys.executable, "-m", "zolt_experiment_tracking"] + list(extra),
        env=env, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
    )


SCRIPT = """
import os, signal, sys, time
from zolt_experiment_tracking.tracking.client import Client
from zolt_experiment_tracking.tracking.delivery import DeliveryWarning
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.entities.project import Project

client = Client(None)
client.tracking_uri = {uri!r}
experiment = Project("proj", None, client).get_experiment({name!r}, None)
iteration = Iteration(experiment=experiment, name="child")
print("RUN", iteration.run_id, flush=True)
{before}
for step in range({points}):
    iteration.log_metric("loss", step * 0.25, step=step)
{after}
"""


def start_script(uri, name, journal_dir, points, after, before="", **env):
    script = SCRIPT.format(
        uri=uri, name=name, points=points, before=before, after=textwrap.dedent(after)
    )
    environment = dict(os.environ, PYTHONPATH=PACKAGE_PATH, ZOLT_TRACKING_DIR=str(journal_dir), LOGNAME="tester")
    environment.update(env)
    process = subprocess.Popen(
        [sys.executable, "-c", script], env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        stdin=subprocess.PIPE, text=True,
    )
    return process


def go(process):
    process.stdin.write("go\n")
    process.stdin.flush()


def read_marker(process, marker, timeout=120):
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        seen.append(line)
        if line.startswith(marker):
            return line.split()[1:]
    process.kill()
    raise AssertionError("no %r from the child: %s\n%s" % (marker, "".join(seen), process.stderr.read()))


def killed_job(proxy, name, journal_dir, points):
    """A child that logs ``points`` with the server behind ``proxy`` refusing, and is
    killed (SIGKILL): everything it logged waits in its journal. Returns its run id;
    the proxy refuses still."""
    process = start_script(
        proxy.url, name, journal_dir, points,
        'print("LOGGED", 0, flush=True)\ntime.sleep(600)\n', before="sys.stdin.readline()",
    )
    try:
        (run_id,) = read_marker(process, "RUN")
        proxy.refuse()  # nothing gets through: the journal holds it all
        go(process)
        read_marker(process, "LOGGED")
        process.kill()
        process.wait(timeout=30)
    finally:
        process.kill()
    return run_id
