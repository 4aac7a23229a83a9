"""The examples run as a user runs them, in a process of their own, against the test
peers: the quickstart against the real tracking server, the refresh-token login
against the token server with the tracking server behind a proxy that admits only
valid tokens."""

import os
import re
import subprocess
import sys
from peers.paths import PACKAGE_PATH  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.path.join(ROOT, "examples")
SRC = PACKAGE_PATH


def run_example(name, args, extra_env=None, path=()):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MLFLOW_", "ZOLT_"))}
    env.update(
        PYTHONPATH=os.pathsep.join([*path, SRC, os.environ.get("PYTHONPATH", "")]),
        MLFLOW_HTTP_REQUEST_MAX_RETRIES="0",
        MLFLOW_DISABLE_TELEMETRY="true",
        DO_NOT_TRACK="true",
        **(extra_env or {}),
    )
    done = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, name), *args],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-3000:]
    return done


def seen_at(output):
    """(tracking uri, experiment id, run id) of the example's closing "See it at" line."""
    found = re.search(r"^See it at (\S+)/#/experiments/(\w+)/runs/(\w+)$", output, re.M)
    assert found, output
    return found.groups()


def test_quickstart_records_a_run_and_reuses_its_experiment(mlflow_server, mlflow_client, unique_name, tmp_path):
    experiment = unique_name()
    args = ["--tracking-uri", mlflow_server.uri, "--experiment", experiment, "--steps", "250", "--step-time", "0"]
    # The second run goes without tqdm, and draws its own bar.
    (tmp_path / "tqdm.py").write_text("raise ImportError('tqdm is not installed')\n")
    runs = []
    for path, bar in [((), "250/250"), ((str(tmp_path),), "] 250/250")]:
        done = run_example("quickstart.py", args, path=path)
        uri, experiment_id, run_id = seen_at(done.stdout)
        assert uri == mlflow_server.uri
        runs.append((experiment_id, run_id))
        assert bar in done.stderr  # the progress bar reached the end
    assert "[" + "#" * 30 + "] 250/250" in done.stderr

    (first_experiment, first_run), (second_experiment, second_run) = runs
    assert first_experiment == second_experiment == mlflow_client.get_experiment_by_name(experiment).experiment_id
    assert first_run != second_run
    for run_id in (first_run, second_run):
        run = mlflow_client.get_run(run_id)
        assert run.info.status == "FINISHED"
        assert run.data.params == {"learning_rate": "0.01", "batch_size": "64", "optimizer": "adam", "steps": "250"}
        for key in ("loss", "accuracy"):
            assert sorted(m.step for m in mlflow_client.get_metric_history(run_id, key)) == list(range(250))


def test_refresh_token_login_example(token_server, guarded, mlflow_client, provider_site, unique_name):
    experiment = unique_name()
    env = {
        "ZOLT_KERVA_REFRESH_TOKEN": token_server.issue_refresh_token(),
        "ZOLT_KERVA_TOKEN_ENDPOINT": token_server.token_url,
        "ZOLT_KERVA_USERINFO_ENDPOINT": token_server.userinfo_url,
        "LOGNAME": "terminal.user",
    }
    done = run_example(
        "refresh_token_login.py",
        ["--tracking-uri", guarded.url, "--experiment", experiment],
        env,
        path=[provider_site],  # the package's request-auth provider, as installed
    )
    assert "Logged in as jdoe (Jdoe) with KervaAuthenticator" in done.stdout
    _, experiment_id, run_id = seen_at(done.stdout)
    assert experiment_id == mlflow_client.get_experiment_by_name(experiment).experiment_id
    run = mlflow_client.get_run(run_id)
    assert run.info.status == "FINISHED" and run.data.tags["mlflow.user"] == "jdoe"
    assert len(mlflow_client.get_metric_history(run_id, "score")) == 20
    assert guarded.rejected() == [] and guarded.admitted()
    for secret in token_server.issued_access_tokens + token_server.issued_refresh_tokens:
        assert secret not in done.stdout + done.stderr


def test_examples_without_configuration_print_their_usage():
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLT_")}
    env["PYTHONPATH"] = os.pathsep.join([SRC, os.environ.get("PYTHONPATH", "")])
    done = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, "refresh_token_login.py")],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 2 and "ZOLT_KERVA_REFRESH_TOKEN" in done.stderr
