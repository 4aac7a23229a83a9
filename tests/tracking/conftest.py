import itertools
import os

import pytest

from delivery_support import proxied, proxy  # noqa: F401  (fixtures)
from peers.iterations import end_live_iterations
from peers.transport_fixtures import certificates, forward_proxy, tls_front, tls_front_asking_client_cert  # noqa: F401

_names = itertools.count()


@pytest.fixture
def client(mlflow_server, monkeypatch):
    """The package's client, pointed at the server, for the terminal user 'tester'."""
    from zolt_experiment_tracking.tracking.client import Client

    monkeypatch.setenv("LOGNAME", "tester")
    tracking_client = Client(None)
    tracking_client.tracking_uri = mlflow_server.uri
    return tracking_client


@pytest.fixture
def unique_name(request):
    def make(prefix=None):
        return "%s-%d-%d" % (prefix or request.node.name[:60], os.getpid(), next(_names))

    return make


@pytest.fixture
def experiment(client, unique_name):
    """A fresh experiment on the server, with a project and descriptions."""
    from zolt_experiment_tracking.entities.project import Project

    return Project("project-x", "project description", client).get_experiment(
        unique_name(), "experiment description"
    )


@pytest.fixture(autouse=True)
def journal_dir(tmp_path_factory, monkeypatch):
    """Each test's journals in a folder of its own, and retries that come quickly."""
    path = tmp_path_factory.mktemp("journals")
    monkeypatch.setenv("ZOLT_TRACKING_DIR", str(path))
    monkeypatch.setenv("ZOLT_TRACKING_RETRY_MAX_WAIT", "0.5")
    monkeypatch.setenv("ZOLT_TRACKING_REQUEST_TIMEOUT", "5")
    return path


@pytest.fixture(autouse=True)
def end_leftover_iterations():
    """A failed test may leave iterations running: end them before the next test."""
    yield
    end_live_iterations()


@pytest.fixture(scope="session")
def file_store_server(mlflow_servers):
    """MLflow's file store, which keeps duplicate points (the SQL store drops them)."""
    return mlflow_servers(backend="file")
