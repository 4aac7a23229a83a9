import importlib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from native_modules import NATIVE_MODULES  # noqa: F401


@pytest.fixture(scope="session")
def user_mod():
    return importlib.import_module("zolt_experiment_tracking.auth.user")


@pytest.fixture(scope="session")
def entity_mod():
    return importlib.import_module("zolt_experiment_tracking.entities.base_entity")


@pytest.fixture(scope="session")
def twins():
    import twins

    return twins
