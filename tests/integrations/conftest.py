"""The integrations' tests: the real frameworks, on CPU, against a real MLflow server.

The frameworks are heavy test-only packages that the suites of both interpreters
leave out: there the framework tests skip. The test command's part that installs
them sets ``ZOLT_TEST_FRAMEWORKS=1``, and a framework that is missing then fails.
"""

import itertools
import os

import pytest
from peers.iterations import end_live_iterations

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
    end_live_iterations()
