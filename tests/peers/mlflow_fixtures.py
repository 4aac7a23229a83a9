"""The session's real MLflow tracking servers, as pytest fixtures.

``mlflow_servers(**options)`` starts an ``MLflowServer`` with these options on
first use (``backend="file"``, say) and hands the same one to every later test that
asks for the same options; all of them stop at the end of the session.
``mlflow_server`` is the SQLite one most tests use, ``mlflow_client`` MLflow's own
client for it (what results are read back with).
"""

import contextlib

import pytest

from peers.mlflow_server import MLflowServer


@pytest.fixture(scope="session")
def mlflow_servers(tmp_path_factory):
    started = {}
    with contextlib.ExitStack() as stack:

        def get(**options):
            key = tuple(sorted(options.items()))
            if key not in started:
                root = tmp_path_factory.mktemp("mlflow-%s" % options.get("backend", "sqlite"))
                started[key] = stack.enter_context(MLflowServer(root=root, **options))
            return started[key]

        yield get


@pytest.fixture(scope="session")
def mlflow_server(mlflow_servers):
    """One real MLflow tracking server (SQLite) for the session."""
    return mlflow_servers()


@pytest.fixture(scope="session")
def mlflow_client(mlflow_server):
    """MLflow's own client, straight to the server: what results are read back with."""
    return mlflow_server.client()
