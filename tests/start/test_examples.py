"""The examples run as a user runs them, in a process of their own, against the test
peers: the quickstart against the real tracking server, the refresh-token login
against the token server with the tracking server behind a proxy that admits only
valid tokens. ``scripts/quickstart`` runs too, with the tests' interpreter (it
installs nothing then), starting a tracking server of its own."""

import os
import re
import signal
import socket
import subprocess
import sys

from foreign_server import foreign_server
from peers.paths import PACKAGE_PATH  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.path.join(ROOT, "examples")
SRC = PACKAGE_PATH


def example_env(extra_env=None, path=()):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MLFLOW_", "ZOLT_"))}
    env.update(
        PYTHONPATH=os.pathsep.join([*path, SRC, os.environ.get("PYTHONPATH", "")]),
        MLFLOW_HTTP_REQUEST_MAX_RETRIES="0",
        MLFLOW_DISABLE_TELEMETRY="true",
        DO_NOT_TRACK="true",
        **(extra_env or {}),
    )
    return env


def run_example(name, args, extra_env=None, path=()):
    done = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, name), *args],
        env=example_env(extra_env, path),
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


def quickstart_links(done):
    """(tracking uri, experiment id, run id) of the quickstart example's two links:
    the experiment's runs and the run, each printed once, and no other link to
    MLflow's UI (MLflow's client prints its own at a run's end, when asked to)."""
    output = done.stdout + done.stderr
    runs = re.findall(r"^See the experiment's runs at (\S+)/#/experiments/(\w+)/runs$", output, re.M)
    run = re.findall(r"^See this run at (\S+)/#/experiments/(\w+)/runs/(\w+)$", output, re.M)
    assert len(runs) == len(run) == 1 and run[0][:2] == runs[0], output
    assert output.count("/#/experiments/") == 2 and "View run" not in output, output
    return run[0]


def test_quickstart_records_a_run_and_reuses_its_experiment(mlflow_server, mlflow_client, unique_name, tmp_path):
    experiment = unique_name()
    args = ["--tracking-uri", mlflow_server.uri, "--experiment", experiment, "--steps", "250", "--step-time", "0"]
    # The second run goes without tqdm, and draws its own bar.
    (tmp_path / "tqdm.py").write_text("raise ImportError('tqdm is not installed')\n")
    runs = []
    for path, bar, outcome in [((), "250/250", "created"), ((str(tmp_path),), "] 250/250", "reused")]:
        done = run_example("quickstart.py", args, path=path)
        assert "of project 'quickstart' at %s: %s\n" % (mlflow_server.uri, outcome) in done.stdout
        uri, experiment_id, run_id = quickstart_links(done)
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


QUICKSTART = os.path.join(ROOT, "scripts", "quickstart")


def run_quickstart(args, env):
    done = subprocess.run(["bash", QUICKSTART, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=400)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done


def refused(port):
    with socket.socket() as sock:
        return sock.connect_ex(("127.0.0.1", port)) != 0


def test_quickstart_script_passes_a_port_held_by_another_web_server(tmp_path):
    from mlflow.tracking import MlflowClient

    state = tmp_path / "state"
    state.mkdir()
    (state / "server.log").write_text("a line of an earlier server\n")
    env = example_env({
        "ZOLT_QUICKSTART_PYTHON": sys.executable,  # has everything: nothing is installed
        "ZOLT_QUICKSTART_DIR": str(state),
        "ZOLT_TRACKING_DIR": str(tmp_path / "journals"),
    })
    try:
        with foreign_server() as taken:
            port = int(taken.rsplit(":", 1)[1])
            first = run_quickstart(["--port", str(port)], env)
        assert "installing nothing" in first.stdout
        assert ("== Port %d is taken by something that is not an MLflow server (HTTP 404): trying port %d\n"
                % (port, port + 1)) in first.stdout
        uri, experiment_id, first_run = quickstart_links(first)
        used = int(uri.rsplit(":", 1)[1])
        assert used > port and "starting a local MLflow tracking server at %s\n" % uri in first.stdout
        assert ": created\n" in first.stdout
        assert "earlier server" not in (state / "server.log").read_text()  # a fresh log for this start
        assert (state / "server.port").read_text().strip() == str(used)

        # A rerun without a port finds the server it started.
        second = run_quickstart([], env)
        assert "The local tracking server of an earlier quickstart answers on port %d" % used in second.stdout
        assert ": reused\n" in second.stdout
        assert quickstart_links(second)[:2] == (uri, experiment_id)
        for run_id in (first_run, quickstart_links(second)[2]):
            assert MlflowClient(uri).get_run(run_id).info.status == "FINISHED"
    finally:
        pidfile = state / "server.pid"
        pid = int(pidfile.read_text()) if pidfile.exists() else None
        stopped = subprocess.run(["bash", QUICKSTART, "stop"], env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=60)
        if pid is not None and (stopped.returncode != 0 or pidfile.exists()):
            os.killpg(pid, signal.SIGKILL)  # `stop` failed: the server's group goes all the same
    assert stopped.returncode == 0, stopped.stderr
    assert stopped.stdout.startswith("Stopped the local tracking server on port %d " % used)
    assert refused(used) and not pidfile.exists()
