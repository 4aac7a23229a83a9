"""The production-like tracking server: MLflow on a PostgreSQL store with 4 workers.

One server for the session (``mlflow_server``: the same name as the SQLite server
of the other suites, so that their fixtures and helpers serve here unchanged), in
a throwaway PostgreSQL cluster of its own. Concurrent requests land on different
worker processes and commit in transactions of their own, as on a team's server.
"""

import itertools
import os

import pytest
from peers.iterations import end_live_iterations

from peers.mlflow_server import MLflowServer

WORKERS = 4

_names = itertools.count()


@pytest.fixture(scope="session")
def mlflow_server(tmp_path_factory):
    root = tmp_path_factory.mktemp("mlflow-postgresql")
    with MLflowServer(root=root, backend="postgresql", workers=WORKERS) as server:
        yield server


@pytest.fixture(scope="session")
def mlflow_client(mlflow_server):
    """MLflow's own client, straight to the server: what results are read back with."""
    return mlflow_server.client()


@pytest.fixture
def unique_name(request):
    def make(prefix=None):
        return "%s-%d-%d" % (prefix or request.node.name[:50], os.getpid(), next(_names))

    return make


@pytest.fixture(autouse=True)
def journal_dir(tmp_path, monkeypatch):
    """Each test's journals in a folder of its own, and retries that come quickly.
    Requests keep the default time limit (30 s): a busy server's worker may take
    seconds for a batch, and a request given up early is sent again while the
    first is still being stored, which only adds to the load."""
    path = tmp_path / "journals"
    path.mkdir()
    monkeypatch.setenv("ZOLT_TRACKING_DIR", str(path))
    monkeypatch.setenv("ZOLT_TRACKING_RETRY_MAX_WAIT", "0.5")
    monkeypatch.delenv("ZOLT_TRACKING_REQUEST_TIMEOUT", raising=False)
    monkeypatch.setenv("LOGNAME", "tester")
    return path


@pytest.fixture(autouse=True)
def end_leftover_iterations():
    """A failed test may leave iterations running: end them before the next test."""
    yield
    end_live_iterations()
