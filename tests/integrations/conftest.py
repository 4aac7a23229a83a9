"""The integrations' tests: the real frameworks, on CPU, against a real MLflow server.

The frameworks are heavy test-only packages that the suites of both interpreters
leave out: there the framework tests skip. The test command's part that installs
them sets ``ZOLT_TEST_FRAMEWORKS=1``, and a framework that is missing then fails.
"""

import itertools
import os

import pytest

# Keras 3 on PyTorch: no TensorFlow. Set before anything imports Keras.
os.environ.setdefault("KERAS_BACKEND", "torch")

_names = itertools.count()


@pytest.fixture
def experiment(mlflow_server, monkeypatch, request):
    """A fresh experiment on the server, made as a user's script makes it."""
    from zolt_experiment_tracking.tracking.initialize import init

    monkeypatch.setenv("LOGNAME", "tester")
    monkeypatch.setenv("ZOLT_TRACKING_RETRY_MAX_WAIT", "0.5")
    name = "%s-%d-%d" % (request.node.name[:60], os.getpid(), next(_names))
    return init("integrations", name, tracking_uri=mlflow_server.uri)


@pytest.fixture(autouse=True)
def end_leftover_iterations():
    """A failed test may leave iterations running: end them before the next test."""
    yield
    from zolt_experiment_tracking.entities import process_exit

    for left in reversed(process_exit.live_iterations()):
        try:
            left.end("KILLED", timeout=10)
        except Exception:
            pass  # the test that left it has failed already
