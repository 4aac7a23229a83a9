"""Shared test setup. Peers (tracking server, identity provider, browser) live in ``peers``."""

import importlib.util
import os

import pytest

from peers.mlflow_fixtures import mlflow_client, mlflow_server, mlflow_servers  # noqa: F401  (fixtures)

# The runs of the tests count the values they log: system metrics, sampled by every
# iteration, are turned on only by their own tests (tests/tracking/test_system_metrics.py)
# and by a session started with ZOLT_TRACKING_SYSTEM_METRICS=1. Child processes inherit it.
os.environ.setdefault("ZOLT_TRACKING_SYSTEM_METRICS", "0")


@pytest.fixture(autouse=True)
def restore_environment():
    """Every test leaves the process environment as it found it: a login writes
    variables of its own (token, login name, MLflow's auth provider)."""
    saved = dict(os.environ)
    yield
    if dict(os.environ) != saved:
        os.environ.clear()
        os.environ.update(saved)


@pytest.fixture(autouse=True)
def no_stored_login(tmp_path, monkeypatch):
    """Every test starts without a login kept on the machine: the login store lives
    in a folder of the test (``XDG_CONFIG_HOME``), and the ``keyring`` package, when
    installed, finds no backend, so the user's own keyring is never touched."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg-config"))
    # Nor journals of earlier runs: those of the tests' own runs go to the test's folder.
    monkeypatch.setenv("ZOLT_TRACKING_DIR", str(tmp_path / "journals"))
    monkeypatch.setenv("PYTHON_KEYRING_BACKEND", "keyring.backends.fail.Keyring")
    monkeypatch.delenv("ZOLT_TRACKING_TOKEN_STORE", raising=False)


@pytest.fixture
def fresh_module():
    """A new instance of a module, executed anew from its file.

    Tests that replace module attributes (and put them back at the end of the
    namespace) leave the imported module's namespace in another order; checks of
    a module's namespace look at a fresh instance instead.
    """

    def load(name):
        spec = importlib.util.find_spec(name)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    return load
