"""The end of a run: it waits while the server takes values, shows progress, gives
up only after a stretch without progress, stops at once on Ctrl-C, and keeps a hard
bound on SIGTERM."""

import json
import os
import signal
import threading
import time

from delivery_support import LOG_BATCH, experiment_at, read_marker, start_script, steps_of
from zolt_experiment_tracking.entities.iteration import Iteration


def test_a_backlog_drains_at_the_end_while_the_server_takes_values(
    mlflow_server, mlflow_client, unique_name, monkeypatch, capfd
):
    """A loop far faster than MLflow on SQLite stores: the end waits well beyond
    the bound without progress, because values flow the whole time."""
    monkeypatch.setenv("LOGNAME", "tester")
    # far below the time the server needs for all of it, above a busy machine's pause between its answers
    monkeypatch.setenv("ZOLT_TRACKING_END_TIMEOUT", "10")
    experiment = experiment_at(mlflow_server.uri, unique_name())
    steps = 30000
    with Iteration(experiment=experiment) as iteration:
        for step in range(steps):
            iteration.log_metrics({"loss": 1.0 / (step + 1), "acc": step / steps}, step=step)
        started = time.monotonic()
    waited = time.monotonic() - started
    err = capfd.readouterr().err
    assert iteration.delivery.waiting == 0, err
    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.status == "FINISHED"
    for key in ("loss", "acc"):
        assert steps_of(mlflow_client, iteration.run_id, key) == list(range(steps))
    assert not os.path.exists(iteration.journal_path)
    if waited > 3:  # it took the server longer than the bound: progress was shown
        assert "values sent" in err and "values/s" in err, err
    assert "not sent" not in err


def test_ctrl_c_stops_the_wait_at_once_and_keeps_the_rest(proxied, proxy, monkeypatch, capfd):
    iteration = Iteration(experiment=proxied, name="interrupted")
    proxy.hang(path=LOG_BATCH)  # a server that takes nothing: the wait would last 30 s
    for step in range(2000):
        iteration.log_metric("loss", 0.5, step=step)
    # Python's own Ctrl-C handler, as in a terminal (a job started in the background inherits SIGINT ignored)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(1.0, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    started = time.monotonic()
    timer.start()
    try:
        try:
            iteration.end()
        except KeyboardInterrupt:
            interrupted = time.monotonic() - started
        else:
            raise AssertionError("Ctrl-C was not raised again")
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    assert interrupted < 3
    assert iteration.status == "FINISHED"
    err = capfd.readouterr().err
    assert "run %s (interrupted) ended FINISHED, but the wait for delivery was interrupted" % iteration.run_id in err
    assert "the next job that tracks to this server sends them" in err
    with open(os.path.join(iteration.journal_path, "run.json")) as f:
        assert json.load(f)["status"] == "FINISHED"  # recorded for whoever sends the rest


def test_sigterm_keeps_a_hard_bound_on_the_wait(proxy, unique_name, journal_dir):
    after = 'print("READY", flush=True)\nwhile True:\n    time.sleep(0.1)\n'
    process = start_script(
        proxy.url, unique_name(), journal_dir, 2000, after, before="sys.stdin.readline()",
        ZOLT_TRACKING_END_TIMEOUT="600", ZOLT_TRACKING_SIGTERM_TIMEOUT="2",
    )
    try:
        read_marker(process, "RUN")
        proxy.hang(path=LOG_BATCH)  # no progress, ever: only the SIGTERM bound ends the wait
        process.stdin.write("go\n")
        process.stdin.flush()
        read_marker(process, "READY")
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
        elapsed = time.monotonic() - started
    finally:
        process.kill()
    assert process.returncode == -signal.SIGTERM
    assert 1.5 < elapsed < 2 + 5
    assert "ended KILLED" in process.stderr.read()
