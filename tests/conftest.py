"""Shared test setup. Peers (tracking server, identity provider, browser) live in ``peers``."""

import importlib.util
import os

import pytest


@pytest.fixture(autouse=True)
def restore_environment():
    """Every test leaves the process environment as it found it: a login writes
    variables of its own (token, login name, MLflow's auth provider)."""
    saved = dict(os.environ)
    yield
    if dict(os.environ) != saved:
        os.environ.clear()
        os.environ.update(saved)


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
