"""Delivery through faults: a real MLflow server behind a loopback proxy (http, and
https for the passing faults) that refuses, answers errors, delays, hangs and cuts;
servers killed and restarted; processes ended by SIGTERM and SIGKILL, then
``sync``. Everything is read back with MLflow's client: each value exactly once,
each run with its right status."""

import itertools
import os
import signal
import time
import warnings

import pytest

from delivery_support import (
    LOG_BATCH, experiment_at, go, killed_job, paced_loop, read_marker, run_sync, start_script, steps_of, unforeseen, wait_until,
)
from peers.fault_proxy import FaultProxy, error_body
from peers.mlflow_server import MLflowServer
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.tracking.delivery import DeliveryWarning


# -- passing faults ----------------------------------------------------------------

FAULTS = {
    # name: (start the fault, end it or None when it ends by itself)
    "refused": (lambda p: p.refuse(), lambda p: p.accept()),
    "503": (lambda p: p.fail(status=503, path=LOG_BATCH), lambda p: p.clear()),
    "429-retry-after": (lambda p: p.fail(status=429, times=2, path=LOG_BATCH, retry_after=1), None),
    "408": (lambda p: p.fail(status=408, times=2, path=LOG_BATCH), None),
    "401": (lambda p: p.fail(status=401, times=2, path=LOG_BATCH), None),
    "500-after-storing": (lambda p: p.fail_after_forward(status=500, times=3, path=LOG_BATCH), None),
    "cut-after-storing": (lambda p: p.cut(times=3, path=LOG_BATCH), None),
    "delayed": (lambda p: p.delay(1.0, times=3, path=LOG_BATCH), None),
    "hang": (lambda p: p.hang(path=LOG_BATCH), lambda p: p.clear()),
    "one-400": (lambda p: p.fail(status=400, times=1, path=LOG_BATCH), None),
    # a gateway that answers 200 with MLflow's error in the body: not a success
    "200-with-an-error": (lambda p: p.fail(status=200, times=2, path=LOG_BATCH, body=error_body(503)), None),
    # a lost answer, and a server that cannot answer the read-back (a very long history)
    "history-unreadable": (
        lambda p: (p.fail(status=500, path="metrics/get-history"), p.cut(times=1, path=LOG_BATCH)), None,
    ),
}


# Over https, the faults whose course TLS changes: connections refused, cut, held
# and slow, on the client's own TLS connection (an answer, once read, means the same).
TLS_FAULTS = ("refused", "503", "cut-after-storing", "delayed", "hang", "history-unreadable")


@pytest.mark.parametrize(
    "fault, proxy", [(f, "http") for f in FAULTS] + [(f, "https") for f in TLS_FAULTS], indirect=["proxy"]
)
def test_a_passing_fault_costs_time_never_values(proxied, proxy, mlflow_client, monkeypatch, fault):
    monkeypatch.setenv("ZOLT_TRACKING_REQUEST_TIMEOUT", "2")
    start, stop = FAULTS[fault]
    iteration = Iteration(experiment=proxied, interval=0.05)
    iteration.log_param("lr", 0.1)
    at = {300: lambda: start(proxy), 1500: lambda: iteration.set_tag("stage", "half")}
    if stop is not None:
        at[1800] = lambda: stop(proxy)  # 1.5 s later, with the loop still logging
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        paced_loop(iteration, 3000, at)  # the training loop never sees the fault
        assert iteration.flush(timeout=60) is True, iteration.delivery
    assert unforeseen(caught) == [] and iteration._sender.restarts == 0
    assert iteration.delivery.waiting == 0 and iteration.delivery.refused == 0
    assert iteration.delivery.problem is None
    assert iteration.end(timeout=30) is True
    assert not os.path.exists(iteration.journal_path)  # all delivered: nothing kept
    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.status == "FINISHED"
    assert run.data.params == {"lr": "0.1"} and run.data.tags["stage"] == "half"
    assert steps_of(mlflow_client, iteration.run_id, "loss") == list(range(3000))
    if fault == "cut-after-storing":  # read back: the batch's steps, not the key's whole history
        reads = [r.path for r in proxy.requests if "metrics/get-history" in r.path]
        assert reads and all("get-history-bulk-interval" in path and "start_step=" in path for path in reads)
    if fault == "429-retry-after":
        answered = [r.time for r in proxy.requests if LOG_BATCH in r.path and r.status == 429]
        later = [r.time for r in proxy.requests if LOG_BATCH in r.path and r.time > answered[-1]]
        assert later and later[0] - answered[-1] >= 0.9  # Retry-After: 1 was honoured


def test_a_last_answer_lost_and_found_stored_leaves_no_problem(proxied, proxy, mlflow_client):
    # The read-back is the last word of such a batch: no request follows it.
    iteration = Iteration(experiment=proxied, interval=0.05)
    iteration.log_metric("loss", 1.0, step=0)
    assert iteration.flush(timeout=30) is True  # the run's name tag went with it
    proxy.cut(times=1, path=LOG_BATCH)
    iteration.log_metric("loss", 0.5, step=1)
    assert iteration.flush(timeout=30) is True, iteration.delivery
    assert proxy.requests[-1].path.startswith("/ajax-api/2.0/mlflow/metrics/get-history-bulk-interval")
    assert iteration.delivery.problem is None
    assert iteration.end(timeout=30) is True
    assert steps_of(mlflow_client, iteration.run_id, "loss") == [0, 1]


def test_faults_one_after_another_during_a_long_loop(proxied, proxy, mlflow_client, monkeypatch):
    monkeypatch.setenv("ZOLT_TRACKING_REQUEST_TIMEOUT", "2")
    iteration = Iteration(experiment=proxied, interval=0.05)
    faults = [
        lambda: proxy.cut(times=2, path=LOG_BATCH),
        lambda: proxy.fail(status=503, times=3, path=LOG_BATCH),
        lambda: proxy.hang(times=1, path=LOG_BATCH),
        proxy.refuse,
        proxy.accept,
        lambda: proxy.fail(status=401, times=2, path=LOG_BATCH),
        lambda: proxy.fail_after_forward(status=502, times=2, path=LOG_BATCH),
        lambda: proxy.fail(status=429, times=2, path=LOG_BATCH, retry_after=1),
        lambda: proxy.delay(0.5, times=4, path=LOG_BATCH),
    ]
    at = {400 + 600 * i: fault for i, fault in enumerate(faults)}
    for i in range(6):
        at.setdefault(700 * i + 50, lambda i=i: (iteration.log_param("p%d" % i, i), iteration.set_tag("phase", i)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        paced_loop(iteration, 6000, at, keys=("loss", "acc", "lr"))
        assert iteration.end(timeout=120) is True, iteration.delivery
    assert unforeseen(caught) == []
    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.status == "FINISHED"
    assert run.data.params == {"p%d" % i: str(i) for i in range(6)} and run.data.tags["phase"] == "5"
    for key in ("loss", "acc", "lr"):
        assert steps_of(mlflow_client, iteration.run_id, key) == list(range(6000))


@pytest.mark.parametrize("status, said", [
    (401, "the server refuses the login (status 401: 401 Unauthorized (injected by FaultProxy)): "
          "log in again with: zolt-tracking login"),
    (403, "the login has no permission to write to run"),
])
def test_a_refusal_says_what_is_wrong(proxied, proxy, journal_dir, capfd, status, said):
    """A 401 that a fresh token does not cure, and a 403, said as what they are, in
    the warning, the problem, the end's line and sync: not as an unreachable server."""
    iteration = Iteration(experiment=proxied, interval=0.05)
    proxy.fail(status=status, path=LOG_BATCH)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        paced_loop(iteration, 300)
        wait_until(lambda: said in (iteration.delivery.problem or ""), what=said)
    assert [str(w.message) for w in caught if said in str(w.message)]
    assert iteration.end(timeout=2) is False
    err = capfd.readouterr().err
    assert said in err and "cannot be reached" not in err, err
    synced = run_sync(journal_dir, "sync", "--timeout", "2")
    assert synced.returncode == 1 and said in synced.stderr, synced.stderr
    assert "cannot be reached" not in synced.stderr


def test_each_value_once_on_the_file_store(file_store_server, unique_name, monkeypatch):
    """A request stored but answered with an error, or cut, is not stored twice.
    (A request that times out while the server is still storing it is the one case
    where the file store may keep a point twice.)"""
    monkeypatch.setenv("LOGNAME", "tester")
    monkeypatch.setenv("ZOLT_TRACKING_REQUEST_TIMEOUT", "60")  # lost answers, not slow ones
    with FaultProxy(file_store_server.uri) as proxy:
        experiment = experiment_at(proxy.url, unique_name())
        iteration = Iteration(experiment=experiment, interval=0.05)
        proxy.fail_after_forward(status=500, times=2, path=LOG_BATCH)
        proxy.cut(times=2, path=LOG_BATCH)
        for step in range(2500):
            iteration.log_metric("loss", 1.0, step=step)
            iteration.log_metric("nan", float("nan"), step=step)
        assert iteration.end(timeout=60) is True
        assert proxy.count(path=LOG_BATCH, fault="cut") == 2
    client = file_store_server.client()
    assert steps_of(client, iteration.run_id, "loss") == list(range(2500))
    assert steps_of(client, iteration.run_id, "nan") == list(range(2500))
    assert client.get_run(iteration.run_id).info.status == "FINISHED"


def test_an_unforeseen_error_is_said_once_and_delivery_starts_again(file_store_server, unique_name, monkeypatch):
    """A fault of the sender itself (a bug in waiting) after requests were stored:
    one warning for the kind, then delivery starts again from the journal's
    acknowledged position, reads back what the server stored, and goes on."""
    from zolt_experiment_tracking.tracking import delivery

    monkeypatch.setenv("LOGNAME", "tester")
    answered = delivery.Delivery._answered
    calls = itertools.count()

    def answered_then_failing(self, position, count, outcome):
        result = answered(self, position, count, outcome)
        if next(calls) in (1, 3):  # 4,000 points need four batches at least
            raise RuntimeError("a check that can never fail")
        return result

    monkeypatch.setattr(delivery.Delivery, "_answered", answered_then_failing)
    experiment = experiment_at(file_store_server.uri, unique_name())
    iteration = Iteration(experiment=experiment, interval=0.05)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        paced_loop(iteration, 4000)
        assert iteration.end(timeout=60) is True, iteration.delivery
    said = unforeseen(caught)
    assert len(said) == 1 and "RuntimeError: a check that can never fail" in said[0]
    assert iteration._sender.restarts == 2
    client = file_store_server.client()  # the file store keeps duplicates: each point once
    assert steps_of(client, iteration.run_id, "loss") == list(range(4000))
    assert client.get_run(iteration.run_id).info.status == "FINISHED"


def test_sync_reads_back_the_request_a_dead_process_had_in_flight(
    file_store_server, unique_name, journal_dir, monkeypatch
):
    """The state a process leaves when it dies after its request reached the server
    and before it recorded the answer: sync must not store that batch again."""
    from zolt_experiment_tracking.tracking import run_folder, server

    client = file_store_server.client()
    experiment_id = client.create_experiment(unique_name())
    run_id = client.create_run(experiment_id).info.run_id
    folder = run_folder.RunFolder.create(
        {"tracking_uri": file_store_server.uri, "experiment_id": experiment_id, "run_id": run_id, "run_name": "x"}
    )
    for step in range(1500):
        folder.journal.append_metric("loss", 0.5, step, 1000 + step)
    _, _, metrics, params, tags = folder.journal.read(folder.journal.acked[0])
    assert server.Server(client).log_batch(run_id, metrics, params, tags).ok  # stored, never acknowledged
    folder.release()
    done = run_sync(journal_dir, "sync")
    assert done.returncode == 0, done.stderr
    assert steps_of(client, run_id, "loss") == list(range(1500))
    assert client.get_run(run_id).info.status == "KILLED"


def test_the_server_killed_and_restarted(tmp_path, unique_name, monkeypatch):
    monkeypatch.setenv("LOGNAME", "tester")
    monkeypatch.setenv("ZOLT_TRACKING_REQUEST_TIMEOUT", "2")
    with MLflowServer(root=tmp_path / "server") as server:
        experiment = experiment_at(server.uri, unique_name())
        iteration = Iteration(experiment=experiment, interval=0.05)
        for step in range(2000):
            iteration.log_metric("loss", 1.0, step=step)
        server.stop(kill=True)
        for step in range(2000, 4000):
            iteration.log_metric("loss", 1.0, step=step)  # goes on while the server is down
        time.sleep(1)
        assert iteration.delivery.problem
        server.restart()
        assert iteration.end(timeout=60) is True
        assert steps_of(server.client(), iteration.run_id, "loss") == list(range(4000))


# -- bounded ending, the journal left behind, and sync ------------------------------


def test_ending_with_the_server_down_is_bounded_and_sync_sends_the_rest(
    proxied, proxy, mlflow_client, journal_dir, capfd
):
    iteration = Iteration(experiment=proxied, name="offline-end")
    iteration.log_param("lr", 0.1)
    proxy.refuse()
    for step in range(1000):
        iteration.log_metric("loss", 0.5, step=step)
    started = time.monotonic()
    assert iteration.end(timeout=3) is False  # no raise
    assert time.monotonic() - started < 6
    assert iteration.status == "FINISHED"
    err = capfd.readouterr().err
    assert "run %s (offline-end) ended FINISHED" % iteration.run_id in err
    assert "python -m zolt_experiment_tracking sync" in err
    assert os.path.isdir(iteration.journal_path)
    assert mlflow_client.get_run(iteration.run_id).info.status == "RUNNING"

    listed = run_sync(journal_dir, "status")
    assert listed.returncode == 0 and iteration.run_id in listed.stdout and "ended FINISHED" in listed.stdout

    down = run_sync(journal_dir, "sync", "--timeout", "2")
    assert down.returncode == 1 and "cannot be reached" in down.stderr
    assert os.path.isdir(iteration.journal_path)  # kept

    proxy.accept()
    done = run_sync(journal_dir, "sync")
    assert done.returncode == 0, done.stderr
    assert "1 run sent and ended" in done.stderr
    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.status == "FINISHED" and run.data.params == {"lr": "0.1"}
    assert steps_of(mlflow_client, iteration.run_id, "loss") == list(range(1000))
    assert not os.path.exists(iteration.journal_path)
    again = run_sync(journal_dir, "sync")
    assert again.returncode == 0 and "nothing to send" in again.stderr


def test_sigterm_sends_what_was_logged_and_ends_the_run_killed(mlflow_server, mlflow_client, unique_name, journal_dir):
    process = start_script(
        mlflow_server.uri, unique_name(), journal_dir, 10000,
        'print("READY", flush=True)\nwhile True:\n    time.sleep(0.1)\n',
    )
    try:
        (run_id,) = read_marker(process, "RUN")
        read_marker(process, "READY")
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
    finally:
        process.kill()
    assert process.returncode == -signal.SIGTERM  # the process still ends as SIGTERM would end it
    assert mlflow_client.get_run(run_id).info.status == "KILLED"
    assert steps_of(mlflow_client, run_id, "loss") == list(range(10000))
    assert os.listdir(str(journal_dir)) == []


def test_sigterm_chains_to_the_users_handler(mlflow_server, mlflow_client, unique_name, journal_dir):
    after = """
    def mine(signum, frame):
        print("MINE", iteration.status, flush=True)
        sys.exit(7)
    signal.signal(signal.SIGTERM, mine)
    import zolt_experiment_tracking.entities.process_exit as module
    module._sigterm_installed = False
    module.install_sigterm_handler()
    print("READY", flush=True)
    while True:
        time.sleep(0.1)
    """
    process = start_script(mlflow_server.uri, unique_name(), journal_dir, 100, after)
    try:
        (run_id,) = read_marker(process, "RUN")
        read_marker(process, "READY")
        process.send_signal(signal.SIGTERM)
        assert read_marker(process, "MINE") == ["KILLED"]
        process.wait(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 7
    assert mlflow_client.get_run(run_id).info.status == "KILLED"


def test_sigkill_loses_nothing_and_sync_ends_the_run_killed(proxy, mlflow_client, unique_name, journal_dir, capfd):
    run_id = killed_job(proxy, unique_name(), journal_dir, 10000)
    listed = run_sync(journal_dir, "status")
    assert run_id in listed.stdout and "process died" in listed.stdout
    from zolt_experiment_tracking.utils.validation import is_server_up

    capfd.readouterr()
    is_server_up(proxy.url)  # what init runs: it mentions the journal waiting
    assert "1 journal of earlier runs waits to be sent" in capfd.readouterr().err
    proxy.accept()
    done = run_sync(journal_dir, "sync")
    assert done.returncode == 0, done.stderr
    assert mlflow_client.get_run(run_id).info.status == "KILLED"
    assert steps_of(mlflow_client, run_id, "loss") == list(range(10000))
    assert os.listdir(str(journal_dir)) == []


def test_exit_with_the_server_down_is_bounded_and_quiet(proxy, mlflow_client, unique_name, journal_dir):
    process = start_script(
        proxy.url, unique_name(), journal_dir, 3000,
        'print("LOGGED", 0, flush=True)\n', before="sys.stdin.readline()",
        ZOLT_TRACKING_END_TIMEOUT="2",
    )
    try:
        (run_id,) = read_marker(process, "RUN")
        proxy.refuse()
        go(process)
        read_marker(process, "LOGGED")
        started = time.monotonic()
        process.wait(timeout=60)
        elapsed = time.monotonic() - started
    finally:
        process.kill()
    err = process.stderr.read()
    assert process.returncode == 0, err
    assert elapsed < 2 + 5
    assert "Traceback" not in err
    assert "run %s (child) ended FINISHED" % run_id in err and "zolt_experiment_tracking sync" in err
    proxy.accept()
    assert run_sync(journal_dir, "sync").returncode == 0
    assert mlflow_client.get_run(run_id).info.status == "FINISHED"
    assert steps_of(mlflow_client, run_id, "loss") == list(range(3000))


# -- fork -----------------------------------------------------------------------------

FORK_AFTER = """
pid = os.fork()
if pid == 0:
    try:
        iteration.log_metric("loss", 1.0, step=0)
    except ValueError as exc:
        print("CHILD-REFUSED", "belongs to the process that started it" in str(exc), flush=True)
    print("CHILD-FLUSH", iteration.flush(timeout=1), iteration.end(), flush=True)
    own = Iteration(experiment=experiment, name="forked")
    for step in range(500):
        own.log_metric("child", 1.0, step=step)
    print("CHILD-RUN", own.run_id, flush=True)
    sys.exit(0)  # a normal exit: atexit runs in the child
os.waitpid(pid, 0)
print("PARENT-STATUS", iteration.status, flush=True)
for step in range({points}, 2 * {points}):
    iteration.log_metric("loss", step * 0.25, step=step)
"""


def test_fork_child_never_ends_the_parents_run(mlflow_server, mlflow_client, unique_name, journal_dir):
    process = start_script(mlflow_server.uri, unique_name(), journal_dir, 1000, FORK_AFTER.format(points=1000))
    out, err = process.communicate("", timeout=120)
    assert process.returncode == 0, err
    lines = {line.split()[0]: line.split()[1:] for line in out.splitlines() if line.strip()}
    assert lines["CHILD-REFUSED"] == ["True"]
    assert lines["CHILD-FLUSH"] == ["False", "False"]
    assert lines["PARENT-STATUS"] == ["RUNNING"]  # the child's exit did not end it
    run_id = lines["RUN"][0]
    assert mlflow_client.get_run(run_id).info.status == "FINISHED"
    assert steps_of(mlflow_client, run_id, "loss") == list(range(2000))
    child_run = lines["CHILD-RUN"][0]
    assert mlflow_client.get_run(child_run).info.status == "FINISHED"
    assert steps_of(mlflow_client, child_run, "child") == list(range(500))
    assert os.listdir(str(journal_dir)) == []


def test_a_full_journal_warns_and_never_blocks_the_loop(proxied, proxy, monkeypatch):
    monkeypatch.setenv("ZOLT_TRACKING_JOURNAL_MAX_MB", "1")  # the first segment, no more
    iteration = Iteration(experiment=proxied)
    proxy.refuse()
    with pytest.warns(DeliveryWarning, match="has reached its size limit of 1 MiB"):
        for step in range(300000):
            iteration.log_metric("loss", 0.5, step=step)  # never raises
        wait_until(lambda: iteration.delivery.dropped > 0, what="values dropped")
        time.sleep(0.3)  # the sender's next look
    delivery = iteration.delivery
    assert 0 < delivery.dropped < 300000
    assert delivery.waiting + delivery.sent + delivery.dropped == 300000 + 1  # + the run name tag
    assert iteration.end(timeout=1) is False


def test_requests_in_flight_together_keep_params_and_tags_in_order(proxied, proxy, mlflow_client):
    proxy.delay(0.3, path=LOG_BATCH)  # a server far away
    iteration = Iteration(experiment=proxied, interval=60)
    for step in range(8000):
        if step % 4000 == 0:
            iteration.set_tag("stage", "from %d" % step)
            iteration.log_param("p%d" % step, step)
        iteration.log_metric("loss", step * 0.5, step=step)
    iteration.set_tag("stage", "last")
    assert iteration.end(timeout=120) is True
    batches = [r for r in proxy.requests if LOG_BATCH in r.path]
    assert len({r.connection for r in batches}) > 1  # several requests were in flight together
    run = mlflow_client.get_run(iteration.run_id)
    assert run.data.tags["stage"] == "last"
    assert run.data.params == {"p0": "0", "p4000": "4000"}
    assert steps_of(mlflow_client, iteration.run_id, "loss") == list(range(8000))
