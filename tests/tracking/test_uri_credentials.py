"""A user name and password in the tracking address stay in memory: not in the
journal, nor in what the library prints or logs; sync gets them again from the
same address given on its command line."""

import logging
import os
import stat

from delivery_support import experiment_at, run_sync, steps_of
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.tracking.initialize import init

SECRET = "s3cr3t-Pa55"


def test_a_password_in_the_address_is_never_written_or_shown(proxy, mlflow_client, journal_dir, caplog, capfd,
                                                             unique_name, monkeypatch):
    monkeypatch.setenv("LOGNAME", "tester")
    address = proxy.url.replace("http://", "http://alice:%s@" % SECRET)
    caplog.set_level(logging.DEBUG)
    experiment = init("proj", unique_name(), tracking_uri=address)
    iteration = Iteration(experiment=experiment, name="secret")
    proxy.refuse()  # the values stay in the journal
    for step in range(100):
        iteration.log_metric("loss", 0.5, step=step)
    assert iteration.end(timeout=1) is False
    shown = [repr(experiment.client), capfd.readouterr().err, caplog.text, run_sync(journal_dir, "status").stdout]
    kept = []
    for folder, _, files in os.walk(str(journal_dir)):
        for name in files:
            path = os.path.join(folder, name)
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, path
            with open(path, "rb") as f:
                kept.append(f.read())
    assert kept and not any(SECRET.encode() in content for content in kept)
    assert not any(SECRET in text for text in shown)
    assert proxy.url in shown[-1]  # the address without its credentials

    proxy.accept()
    done = run_sync(journal_dir, "sync", "--tracking-uri", address)
    assert done.returncode == 0, done.stderr
    assert SECRET not in done.stderr
    assert steps_of(mlflow_client, iteration.run_id, "loss") == list(range(100))
