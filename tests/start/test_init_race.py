"""Two processes start tracking with the same new experiment at the same moment,
as the ranks of a distributed job do: both end with that one experiment.

Each process looks the experiment up, finds nothing, and waits for the other
before it creates the experiment, so the two creates always race for the name on
the real server. The one that loses is told the name exists; it looks the
experiment up again and goes on with it.
"""
import json
import os
import subprocess
import sys

import pytest
from peers.paths import PACKAGE_PATH  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = PACKAGE_PATH


def race(tmp_path, tracking_uri, name, use_if_exists, racers=2):
    """Start ``racers`` processes that start tracking with experiment ``name`` at once;
    their JSON results, in the order they were started."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MLFLOW_", "ZOLT_"))}
    env.update(
        PYTHONPATH=os.pathsep.join(p for p in (SRC, os.environ.get("PYTHONPATH", "")) if p),
        TRACKING_URI=tracking_uri,
        EXPERIMENT=name,
        USE_IF_EXISTS="1" if use_if_exists else "0",
        GATE_DIR=str(tmp_path),
        RACERS=str(racers),
        MLFLOW_HTTP_REQUEST_MAX_RETRIES="0",
        MLFLOW_DISABLE_TELEMETRY="true",
        DO_NOT_TRACK="true",
    )
    children = [
        subprocess.Popen(
            [sys.executable, os.path.join(HERE, "race_child.py")],
            env=dict(env, INDEX=str(i)),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for i in range(racers)
    ]
    results = []
    try:
        for child in children:
            out, err = child.communicate(timeout=180)
            assert child.returncode == 0, err[-3000:]
            results.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return results


@pytest.mark.parametrize("use_if_exists", [True, False])
def test_two_processes_start_the_same_new_experiment(mlflow_server, mlflow_client, unique_name, tmp_path,
                                                     use_if_exists):
    name = unique_name()
    results = race(tmp_path, mlflow_server.uri, name, use_if_exists)

    experiment_id = mlflow_client.get_experiment_by_name(name).experiment_id
    assert sorted(os.listdir(str(tmp_path))) == ["looked-up-0", "looked-up-1"]  # both raced
    made = [r for r in results if "experiment_id" in r and r["logs"][-1].startswith("New experiment created")]
    assert len(made) == 1 and made[0]["experiment_id"] == experiment_id
    (other,) = [r for r in results if r is not made[0]]
    if use_if_exists:
        # The loser goes on with the winner's experiment, logged as a reuse.
        assert (other["experiment_id"], other["name"]) == (experiment_id, name)
        assert other["logs"] == [
            "Using tracking server uri: " + mlflow_server.uri,
            "Re-using experiment with name: %s and ID: %s" % (name, experiment_id),
        ]
    else:
        # Reuse refused: the loser says the experiment exists, as if its lookup had found it.
        assert (other["error"], other["message"]) == ("Exception", "Experiment already exists with name: " + name)
        assert other["logs"] == ["Using tracking server uri: " + mlflow_server.uri]
