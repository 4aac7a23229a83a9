"""The frameworks under test, and what the tests read back from the server."""

import importlib
import os
import subprocess
import sys

import pytest

from peers.paths import PACKAGE_PATH

# Set by the test command's framework part: a missing framework fails there.
REQUIRED = os.environ.get("ZOLT_TEST_FRAMEWORKS") == "1"


def framework(module):
    """Import ``module``; skip the test file when it is missing, unless required."""
    if REQUIRED:
        return importlib.import_module(module)
    return pytest.importorskip(module)


def only_run(mlflow_client, experiment):
    """The one run of ``experiment``, read back with MLflow's own client."""
    runs = mlflow_client.search_runs([experiment.experiment_id])
    assert len(runs) == 1, runs
    return runs[0]


def steps_of(mlflow_client, run, key):
    """The steps of a metric's points, in order."""
    return sorted(point.step for point in mlflow_client.get_metric_history(run.info.run_id, key))


def artifacts_of(mlflow_client, run, folder):
    return sorted(item.path for item in mlflow_client.list_artifacts(run.info.run_id, folder))


def run_script(tmp_path, source, *args):
    """Run ``source`` as a script in a child interpreter that imports the package
    under test, the frameworks and the helpers here; returns the finished process."""
    script = tmp_path / "train.py"
    script.write_text(source)
    path = os.pathsep.join([PACKAGE_PATH, os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")])
    return subprocess.run(
        [sys.executable, str(script)] + [str(arg) for arg in args], env=dict(os.environ, PYTHONPATH=path),
        capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL,
    )
