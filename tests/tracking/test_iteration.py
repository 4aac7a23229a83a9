import json
import math
import os
import subprocess
import sys
import textwrap
import threading
import time
from decimal import Decimal
from fractions import Fraction

import pytest

from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.model import tags as tag_keys
from zolt_experiment_tracking.tracking.delivery import DeliveryWarning
from peers.paths import PACKAGE_PATH  # noqa: E402

SRC = PACKAGE_PATH


def history(mlflow_client, run_id, key):
    return sorted(
        ((m.step, m.value, m.timestamp) for m in mlflow_client.get_metric_history(run_id, key)),
        key=lambda point: (point[0], point[2]),
    )


def sender_threads():
    return [t for t in threading.enumerate() if t.name.startswith("zolt iteration ")]


# -- starting --------------------------------------------------------------


def test_start_records_the_run_with_our_tags_and_mlflows(experiment, mlflow_client):
    with Iteration(experiment=experiment, name="baseline", tags={"purpose": "test"}) as iteration:
        run = mlflow_client.get_run(iteration.run_id)
        assert run.info.status == "RUNNING"
        assert iteration.status == "RUNNING"
        assert repr(iteration) == "<Iteration: name='baseline', run_id=%r, status='RUNNING'>" % (
            iteration.run_id,
        )
    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.experiment_id == experiment.experiment_id
    assert run.info.run_name == iteration.name == "baseline"
    tags = run.data.tags
    assert tags[tag_keys.EXP_STORE_RUN_NAME] == "baseline"
    assert tags[tag_keys.EXP_STORE_PROJECT_NAME] == "project-x"
    assert tags[tag_keys.EXP_STORE_PROJECT_DESCRIPTION] == "project description"
    assert tags[tag_keys.EXP_STORE_EXPERIMENT_DESCRIPTION] == "experiment description"
    assert tags["mlflow.runName"] == "baseline"
    assert tags["mlflow.user"] == "tester"
    assert tags["mlflow.source.type"] == "LOCAL"
    assert tags["mlflow.source.name"]
    assert tags["purpose"] == "test"
    assert tag_keys.EXP_STORE_PARENT_RUN_ID not in tags and "mlflow.parentRunId" not in tags
    assert run.info.status == iteration.status == "FINISHED"
    assert run.info.end_time >= run.info.start_time
    assert "status='FINISHED'" in repr(iteration)


def test_a_run_without_name_gets_the_servers_name(experiment, mlflow_client):
    with Iteration(experiment=experiment) as iteration:
        assert iteration.name
    tags = mlflow_client.get_run(iteration.run_id).data.tags
    assert tags["mlflow.runName"] == tags[tag_keys.EXP_STORE_RUN_NAME] == iteration.name


def test_an_experiment_without_client_or_id_is_refused(experiment):
    import types

    with pytest.raises(ValueError, match="has no tracking client"):
        Iteration(experiment=types.SimpleNamespace(name="bare", client=None, experiment_id="1"))
    with pytest.raises(ValueError, match="has no experiment id"):
        Iteration(
            experiment=types.SimpleNamespace(name="bare", client=experiment.client, experiment_id=None)
        )


# -- logging ---------------------------------------------------------------


def test_metrics_arrive_once_each_with_their_steps(experiment, mlflow_client):
    n = 5000
    with Iteration(experiment=experiment) as iteration:
        for step in range(n):
            iteration.log_metric("loss", 1.0 / (step + 1), step=step)
            if step % 10 == 0:
                iteration.log_metric("lr/group 0", step * 0.5, step)
        iteration.log_metrics({"acc": 0.5, "f1": 2}, step=7, timestamp=1234567)
        iteration.log_metric("extremes", float("nan"), step=0)
        iteration.log_metric("extremes", float("inf"), step=1)
        iteration.log_metric("extremes", float("-inf"), step=2)
        iteration.log_metric("exact", Fraction(1, 4), step=0)
        iteration.log_metric("exact", Decimal("2.5"), step=1)
        iteration.log_metric("exact", 10 ** 20, step=2)
    run_id = iteration.run_id

    loss = history(mlflow_client, run_id, "loss")
    assert [(step, value) for step, value, _ in loss] == [(s, 1.0 / (s + 1)) for s in range(n)]
    group = history(mlflow_client, run_id, "lr/group 0")
    assert [(step, value) for step, value, _ in group] == [(s, s * 0.5) for s in range(0, n, 10)]
    assert history(mlflow_client, run_id, "acc") == [(7, 0.5, 1234567)]
    assert history(mlflow_client, run_id, "f1") == [(7, 2.0, 1234567)]
    extremes = [value for _, value, _ in history(mlflow_client, run_id, "extremes")]
    assert math.isnan(extremes[0])
    # the SQL store keeps infinities as the largest finite doubles
    assert extremes[1:] in ([math.inf, -math.inf], [sys.float_info.max, -sys.float_info.max])
    assert [v for _, v, _ in history(mlflow_client, run_id, "exact")] == [0.25, 2.5, 1e20]
    # several log-batch requests, none above MLflow's limit
    assert iteration._sender.delivery.requests >= 6


def test_metric_timestamps_are_taken_when_logged(experiment, mlflow_client):
    with Iteration(experiment=experiment) as iteration:
        before = int(time.time() * 1000)
        iteration.log_metric("t", 1.0)
        after = int(time.time() * 1000) + 1
        time.sleep(0.3)
    (point,) = history(mlflow_client, iteration.run_id, "t")
    assert point[0] == 0
    assert before <= point[2] <= after


def test_params_and_tags(experiment, mlflow_client):
    params = {"p%03d" % i: i for i in range(150)}
    with Iteration(experiment=experiment) as iteration:
        iteration.log_param("lr", 0.1)
        iteration.log_param("lr", 0.1)  # the same value again: nothing to do
        iteration.log_params({"lr": "0.1", "depth": 3, "none": None, "long": "x" * 6000})
        iteration.log_params(params)
        iteration.set_tag("stage", "warmup")
        iteration.set_tags({"stage": "train", "owner": "me"})
        iteration.set_tag("stage", "done")
        iteration.set_tag("mlflow.note.content", "a note")
    data = mlflow_client.get_run(iteration.run_id).data
    expected = {key: str(value) for key, value in params.items()}
    expected.update(lr="0.1", depth="3", none="None", long="x" * 6000)
    assert data.params == expected
    assert data.tags["stage"] == "done"
    assert data.tags["owner"] == "me"
    assert data.tags["mlflow.note.content"] == "a note"


def test_requests_stay_within_mlflows_limits(experiment, mlflow_client):
    """Big params and tags, many metrics: every request keeps MLflow's limits and
    the values keep their order."""
    requests = []
    with Iteration(experiment=experiment) as iteration:
        server = iteration._server
        real, real_together = server.post_log_batch, server.post_log_batches

        def seen(body):
            parsed = json.loads(body)
            requests.append((len(parsed["metrics"]), len(parsed["params"]), len(parsed["tags"]), len(body)))

        def spy(body, limit=None):
            seen(body)
            return real(body, limit)

        def spy_together(bodies, limit=None):  # requests in flight together
            for body in bodies:
                seen(body)
            return real_together(bodies, limit)

        server.post_log_batch, server.post_log_batches = spy, spy_together
        iteration.log_params({"big%03d" % i: chr(0x4E00 + i) * 6000 for i in range(120)})
        iteration.set_tags({"tag%03d" % i: "é" * 8000 for i in range(120)})
        for step in range(2500):
            iteration.log_metric("m", step, step=step)
    for metrics, params, tags, size in requests:
        assert metrics <= 1000 and params <= 100 and tags <= 100
        assert metrics + params + tags <= 1000
        assert size <= 1000000
    assert sum(r[0] for r in requests) == 2500
    assert sum(r[1] for r in requests) == 120
    data = mlflow_client.get_run(iteration.run_id).data
    assert len([k for k in data.params if k.startswith("big")]) == 120
    assert len([k for k in data.tags if k.startswith("tag")]) == 120
    assert len(history(mlflow_client, iteration.run_id, "m")) == 2500


def test_values_go_without_flush_within_the_interval(experiment, mlflow_client):
    iteration = Iteration(experiment=experiment, interval=0.2)
    try:
        iteration.log_metric("alive", 1.0)
        deadline = time.monotonic() + 10
        while not mlflow_client.get_metric_history(iteration.run_id, "alive"):
            assert time.monotonic() < deadline, "the metric did not arrive without flush"
            time.sleep(0.1)
        for i in range(10):
            iteration.log_metric("alive", 1.0, step=i + 1)
        assert iteration.flush(timeout=30) is True
        assert len(mlflow_client.get_metric_history(iteration.run_id, "alive")) == 11
    finally:
        iteration.end()


def test_the_sender_thread_ends_with_the_iteration(experiment):
    before = set(sender_threads())
    iteration = Iteration(experiment=experiment)
    (thread,) = set(sender_threads()) - before
    iteration.log_metric("x", 1.0)
    iteration.end()
    assert not thread.is_alive()


# -- bad input -------------------------------------------------------------

BAD_CALLS = [
    # (call, exception, text in the message)
    (lambda it: it.log_metric("bad*key", 1.0), ValueError, "'bad*key'"),
    (lambda it: it.log_metric("", 1.0), ValueError, "must not be empty"),
    (lambda it: it.log_metric("k" * 251, 1.0), ValueError, "251 characters, the limit is 250"),
    (lambda it: it.log_metric("a/../b", 1.0), ValueError, "'a/../b'"),
    (lambda it: it.log_metric("/abs", 1.0), ValueError, "'/abs'"),
    (lambda it: it.log_metric("line\n", 1.0), ValueError, "'line\\n'"),
    (lambda it: it.log_metric(7, 1.0), TypeError, "Metric key must be a str, not int"),
    (lambda it: it.log_metric(["k"], 1.0), TypeError, "Metric key must be a str, not list"),
    (lambda it: it.log_metric("loss", "0.5"), TypeError, "Metric 'loss': value must be a real number, not str"),
    (lambda it: it.log_metric("loss", True), TypeError, "Metric 'loss': value must be a real number, not bool"),
    (lambda it: it.log_metric("loss", None), TypeError, "Metric 'loss': value must be a real number"),
    (lambda it: it.log_metric("loss", 1 + 2j), TypeError, "Metric 'loss': value must be a real number, not complex"),
    (lambda it: it.log_metric("loss", 1.0, step=1.5), TypeError, "Metric 'loss': step must be an int, not float"),
    (lambda it: it.log_metric("loss", 1.0, step=2 ** 63), ValueError, "Metric 'loss': step 9223372036854775808 is out"),
    (lambda it: it.log_metric("loss", 1.0, timestamp=-1), ValueError, "Metric 'loss': timestamp -1 is negative"),
    (lambda it: it.log_metric("loss", 1.0, timestamp="now"), TypeError, "Metric 'loss': timestamp must be an int"),
    (lambda it: it.log_metrics({"ok": 1.0, "loss": "x"}), TypeError, "Metric 'loss'"),
    (lambda it: it.log_param("lr", 0.2), ValueError, "Param 'lr' was already logged with value '0.1'"),
    (lambda it: it.log_params({"fresh": 1, "lr": 0.3}), ValueError, "Param 'lr' was already logged"),
    (lambda it: it.log_param("p?", 1), ValueError, "Invalid param key 'p?'"),
    (lambda it: it.log_param("long", "x" * 6001), ValueError, "Param 'long': the value has 6001 characters"),
    (lambda it: it.log_param("nul", "a\x00b"), ValueError, "Param 'nul': the value contains a NUL"),
    (lambda it: it.set_tag("t!", "v"), ValueError, "Invalid tag key 't!'"),
    (lambda it: it.set_tags({"ok": 1, "big": "y" * 8001}), ValueError, "Tag 'big': the value has 8001 characters"),
    (lambda it: it.log_metric("loss", 10 ** 400), ValueError, "Metric 'loss': value 1000"),
    (lambda it: it.log_metric("loss", Fraction(10 ** 400)), ValueError, "out of the range of a 64-bit float"),
    (lambda it: it.log_metrics({"ok": 1.0, "loss": -(10 ** 400)}), ValueError, "Metric 'loss'"),
    # both keys known by now: the journal's own log_metrics hands the call back whole
    (lambda it: it.log_metrics({"ok": 1.0, "loss": True}), TypeError, "Metric 'loss': value must be a real number"),
    (lambda it: it.log_metrics({"ok": 1.0, "loss": 1.0}, step=1.5), TypeError, "step must be an int"),
    (lambda it: it.log_param("file", "a\udc80b"), ValueError, "Param 'file': the value is not valid Unicode"),
    (lambda it: it.set_tags({"ok": 1, "path": "\ud800"}), ValueError, "Tag 'path': the value is not valid Unicode"),
]


def test_bad_input_is_refused_naming_the_key_and_loses_nothing(experiment, mlflow_client):
    with Iteration(experiment=experiment) as iteration:
        iteration.log_param("lr", 0.1)
        iteration.log_metric("loss", 0.5, step=0)
        for index, (call, error, text) in enumerate(BAD_CALLS):
            with pytest.raises(error) as caught:
                call(iteration)
            assert text in str(caught.value), index
            iteration.log_metric("loss", 0.5, step=index + 1)
    run_id = iteration.run_id
    data = mlflow_client.get_run(run_id).data
    assert data.params == {"lr": "0.1"}  # nothing of a refused call went
    assert "ok" not in data.tags
    assert [s for s, _, _ in history(mlflow_client, run_id, "loss")] == list(range(len(BAD_CALLS) + 1))
    assert mlflow_client.get_metric_history(run_id, "ok") == []


def test_an_ended_iteration_refuses_values(experiment):
    iteration = Iteration(experiment=experiment, name="done")
    iteration.log_metric("loss", 0.5)  # a known key, too, is refused after the end
    iteration.end()
    iteration.end()  # again: nothing happens
    for call, key in (
        (lambda: iteration.log_metric("loss", 1.0), "loss"),
        (lambda: iteration.log_metrics({"acc": 1.0}), "acc"),
        (lambda: iteration.log_param("lr", 1), "lr"),
        (lambda: iteration.set_tag("stage", "x"), "stage"),
    ):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == "Iteration 'done' (run %s) has ended: cannot log %r" % (
            iteration.run_id, key,
        )
    with pytest.raises(ValueError, match="status must be one of FINISHED, FAILED, KILLED, not 'DONE'"):
        Iteration(experiment=experiment).end("DONE")


# -- ending ----------------------------------------------------------------


class Interrupt(Exception):
    pass


@pytest.mark.parametrize(
    "raised, status",
    [(None, "FINISHED"), (Interrupt, "FAILED"), (KeyboardInterrupt, "KILLED"), (SystemExit, "FINISHED")],
)
def test_final_status(experiment, mlflow_client, raised, status):
    try:
        with Iteration(experiment=experiment) as iteration:
            iteration.log_metric("m", 1.0)
            if raised is not None:
                raise raised()
    except (Interrupt, KeyboardInterrupt, SystemExit) as exc:
        assert type(exc) is raised
    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.status == iteration.status == status
    assert len(run.data.metrics) == 1  # the values went before the run ended


@pytest.mark.parametrize("status", ["FAILED", "KILLED"])
def test_end_with_a_status(experiment, mlflow_client, status):
    iteration = Iteration(experiment=experiment)
    iteration.end(status)
    assert mlflow_client.get_run(iteration.run_id).info.status == status


# -- nesting ---------------------------------------------------------------


def test_nesting_follows_the_users_stack(experiment, mlflow_client):
    stack = experiment.client.user.active_iteration_stack
    assert stack == []
    outer = Iteration(experiment=experiment, name="outer")
    middle = Iteration(experiment=experiment, name="middle")
    inner = Iteration(experiment=experiment, name="inner")
    assert stack == [outer, middle, inner]
    assert (outer.parent_run_id, middle.parent_run_id, inner.parent_run_id) == (
        None, outer.run_id, middle.run_id,
    )
    middle.end()  # out of order: only the middle one leaves
    assert stack == [outer, inner]
    sibling = Iteration(experiment=experiment, name="sibling")
    assert sibling.parent_run_id == inner.run_id
    for iteration in (inner, sibling, outer):
        iteration.end()
    assert stack == []

    for iteration, parent in ((middle, outer), (inner, middle)):
        tags = mlflow_client.get_run(iteration.run_id).data.tags
        assert tags["mlflow.parentRunId"] == tags[tag_keys.EXP_STORE_PARENT_RUN_ID] == parent.run_id
    with Iteration(experiment=experiment) as top:
        assert top.parent_run_id is None


# -- values the server refuses ------------------------------------------------


def test_a_refused_value_is_isolated_and_the_rest_delivered(experiment, mlflow_client):
    """The server keeps a param's first value: the other value is refused alone,
    reported once, and the values around it arrive."""
    with pytest.warns(DeliveryWarning, match=r"refused param 'lr' of run") as caught:
        with Iteration(experiment=experiment) as iteration:
            mlflow_client.log_param(iteration.run_id, "lr", "0.5")
            for step in range(300):
                iteration.log_metric("before", 1.0, step=step)
            iteration.log_param("lr", 0.1)
            iteration.set_tag("stage", "x")
            for step in range(300):
                iteration.log_metric("after", 2.0, step=step)
            assert iteration.flush(timeout=60) is True
            assert iteration.delivery.refused == 1
    assert len([w for w in caught if issubclass(w.category, DeliveryWarning)]) == 1
    ((kind, key, value, reason),) = iteration.refused
    assert (kind, key, value) == ("param", "lr", "0.1") and reason
    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.status == "FINISHED"
    assert run.data.params == {"lr": "0.5"} and run.data.tags["stage"] == "x"
    assert len(history(mlflow_client, iteration.run_id, "before")) == 300
    assert len(history(mlflow_client, iteration.run_id, "after")) == 300
    assert iteration.delivery.waiting == 0 and iteration.delivery.sent == 601 + 1  # + the run name tag


def test_a_deleted_run_stops_delivery_but_never_the_loop(experiment, mlflow_client, capfd):
    iteration = Iteration(experiment=experiment, name="gone")
    iteration.log_metric("m", 1.0)
    assert iteration.flush(timeout=30)
    mlflow_client.delete_run(iteration.run_id)
    with pytest.warns(DeliveryWarning, match="delivery of the run has stopped"):
        for step in range(50):
            iteration.log_metric("m", 1.0, step=step)  # never raises
        assert iteration.flush(timeout=30) is False
    assert "refuses values for run" in iteration.delivery.problem
    assert iteration.end(timeout=5) is False
    err = capfd.readouterr().err
    assert "run %s (gone) ended FINISHED" % iteration.run_id in err
    assert "python -m zolt_experiment_tracking sync" in err
    assert iteration.experiment.client.user.active_iteration_stack == []


# -- artifacts -------------------------------------------------------------


def test_artifacts(experiment, mlflow_client, tmp_path, monkeypatch):
    single = tmp_path / "model.txt"
    single.write_text("weights")
    folder = tmp_path / "plots"
    folder.mkdir()
    (folder / "a.txt").write_text("a")
    (folder / "b.txt").write_text("b")
    with Iteration(experiment=experiment) as iteration:
        iteration.log_artifact(str(single))
        iteration.log_artifact(str(single), artifact_path="copies")
        iteration.log_artifacts(str(folder), artifact_path="plots")
    # MLflow 2 resolves served artifacts against the process-wide address when reading
    monkeypatch.setenv("MLFLOW_TRACKING_URI", experiment.client.tracking_uri)
    listed = lambda path=None: sorted(f.path for f in mlflow_client.list_artifacts(iteration.run_id, path))  # noqa: E731
    assert listed() == ["copies", "model.txt", "plots"]
    assert listed("copies") == ["copies/model.txt"]
    assert listed("plots") == ["plots/a.txt", "plots/b.txt"]
    (tmp_path / "dl").mkdir()
    downloaded = mlflow_client.download_artifacts(iteration.run_id, "model.txt", str(tmp_path / "dl"))
    with open(downloaded) as f:
        assert f.read() == "weights"


# -- interpreter exit --------------------------------------------------------

EXIT_SCRIPT = """
import sys
from zolt_experiment_tracking.tracking.client import Client
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.entities.project import Project

client = Client(None)
client.tracking_uri = {uri!r}
experiment = Project("proj", None, client).get_experiment({name!r}, None)
outer = Iteration(experiment=experiment, name="outer")
inner = Iteration(experiment=experiment, name="inner")
print("RUNS", outer.run_id, inner.run_id, flush=True)
outer.log_param("lr", 0.1)
for step in range(3000):
    inner.log_metric("loss", step * 0.5, step=step)
{ending}
"""


def run_ids(stdout):
    (line,) = [line for line in stdout.splitlines() if line.startswith("RUNS ")]
    return line.split()[1:]


@pytest.mark.parametrize(
    "ending, status, returncode",
    [
        ("", "FINISHED", 0),
        ("raise RuntimeError('boom')", "FAILED", 1),
        ("raise KeyboardInterrupt", "KILLED", None),
        ("sys.exit(3)", "FINISHED", 3),
    ],
    ids=["normal", "exception", "interrupt", "exit-code"],
)
def test_exit_sends_everything_and_ends_the_runs(mlflow_server, mlflow_client, unique_name, ending, status, returncode):
    script = EXIT_SCRIPT.format(
        uri=mlflow_server.uri, name=unique_name(), ending=ending
    )
    env = dict(os.environ, PYTHONPATH=SRC)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    if returncode is not None:
        assert done.returncode == returncode, done.stderr
    # no report of unsent values (a progress line of a slow moment may show)
    assert [line for line in done.stderr.splitlines()
            if "zolt_experiment_tracking" in line and " values sent, " not in line] == [], done.stderr
    outer_id, inner_id = run_ids(done.stdout)
    inner = mlflow_client.get_run(inner_id)
    outer = mlflow_client.get_run(outer_id)
    assert inner.info.status == outer.info.status == status
    assert outer.data.params == {"lr": "0.1"}
    assert [s for s, _, _ in history(mlflow_client, inner_id, "loss")] == list(range(3000))


def test_experiment_get_iteration_starts_one(experiment, mlflow_client):
    if not hasattr(experiment, "get_iteration"):
        pytest.skip("the native experiment module is not built for this interpreter")
    with experiment.get_iteration() as iteration:
        assert isinstance(iteration, Iteration)
        assert iteration.experiment is experiment
        assert experiment.client.user.active_iteration_stack == [iteration]
    assert mlflow_client.get_run(iteration.run_id).info.experiment_id == experiment.experiment_id
