"""A real MLflow tracking server for tests and benchmarks.

``MLflowServer`` runs ``python -m mlflow server`` with the interpreter of the
tests (``sys.executable``), a SQLite backend and an artifact folder in a private
directory, on a free port of 127.0.0.1. It waits until ``GET /health`` answers
and stops the server's whole process group by id (the server command starts
gunicorn or uvicorn workers as children)::

    with MLflowServer() as server:
        server.uri                    # "http://127.0.0.1:<port>"
        server.client()               # an MlflowClient for that address

A production-like server: ``MLflowServer(backend="postgresql", workers=4)`` keeps
its store in a database of its own in a PostgreSQL cluster (``postgres``, a
started :class:`peers.postgres.PostgresCluster`; without one the server makes
and stops a cluster of its own). ``--workers`` is the number of gunicorn workers
on MLflow 2 and of uvicorn workers on MLflow 3 (its default server).

Artifacts are served by the tracking server itself (``--serve-artifacts``), so
clients upload them over HTTP as they would to a remote server. The server's
output goes to ``<root>/server.log``; :meth:`MLflowServer.log_tail` shows its end
in start-up errors.
"""

import contextlib
import itertools
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Optional

import requests

HEALTH_TIMEOUT = 2.0

# Stops the server's process group when the process that started it dies without
# stopping it (killed by a time limit, say): argv = that process's id, the group.
_WATCHDOG = """
import os, signal, sys, time
parent, group = int(sys.argv[1]), int(sys.argv[2])
while os.getppid() == parent:
    time.sleep(0.5)
for sig in (signal.SIGTERM, signal.SIGKILL):
    try:
        os.killpg(group, sig)
    except ProcessLookupError:
        break
    time.sleep(5)
"""


def start_watchdog(group: int, python: str = sys.executable) -> subprocess.Popen:
    """A process that kills process group ``group`` when this process dies first."""
    return subprocess.Popen(
        [python, "-c", _WATCHDOG, str(os.getpid()), str(group)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )


def read_tail(path: os.PathLike, lines: int = 40) -> str:
    """The last ``lines`` lines of a peer's log file."""
    try:
        with open(str(path), "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return "(no log)"
    return "\n".join(text.splitlines()[-lines:])


class ServerStartError(RuntimeError):
    """The tracking server did not come up."""


def free_port(host: str = "127.0.0.1") -> int:
    """A port that was free on ``host`` a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


BACKENDS = ("sqlite", "file", "postgresql")
_databases = itertools.count(1)


class MLflowServer:
    """One MLflow tracking server process group on 127.0.0.1."""

    def __init__(
        self,
        root: Optional[os.PathLike] = None,
        python: str = sys.executable,
        workers: int = 1,
        backend: str = "sqlite",
        start_timeout: float = 120.0,
        stop_timeout: float = 10.0,
        postgres=None,
    ) -> None:
        self.python = python
        self.workers = workers
        if backend not in BACKENDS:
            raise ValueError("backend must be one of %s, not %r" % (", ".join(map(repr, BACKENDS)), backend))
        if postgres is not None and backend != "postgresql":
            raise ValueError("a PostgreSQL cluster is for the 'postgresql' backend only")
        self.backend = backend
        self.postgres = postgres
        self._own_postgres = False
        self.database: Optional[str] = None
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.host = "127.0.0.1"
        self.port: Optional[int] = None
        self._own_root = root is None
        self._root = Path(root) if root is not None else None
        self._process: Optional[subprocess.Popen] = None
        self._watchdog: Optional[subprocess.Popen] = None
        self._log_file = None

    # -- where things are --------------------------------------------------

    @property
    def uri(self) -> str:
        if self.port is None:
            raise RuntimeError("the tracking server is not running")
        return "http://%s:%d" % (self.host, self.port)

    @property
    def pid(self) -> Optional[int]:
        return self._process.pid if self._process is not None else None

    @property
    def root(self) -> Path:
        if self._root is None:
            raise RuntimeError("the tracking server has not been started")
        return self._root

    @property
    def log_path(self) -> Path:
        return self.root / "server.log"

    def client(self):
        """MLflow's own client for this server: what tests read results back with."""
        from mlflow.tracking import MlflowClient

        return MlflowClient(tracking_uri=self.uri)

    # -- lifecycle ---------------------------------------------------------

    def start(self) -> "MLflowServer":
        if self._process is not None:
            raise RuntimeError("the tracking server is already running")
        if self._root is None:
            self._root = Path(tempfile.mkdtemp(prefix="mlflow-server-"))
        self._root.mkdir(parents=True, exist_ok=True)
        (self._root / "artifacts").mkdir(exist_ok=True)
        try:
            if self.backend == "postgresql" and self.database is None:
                self._create_database()
            # A port picked here can be taken before the server binds it: try again.
            for _ in range(3):
                self.port = free_port(self.host)
                if self._spawn_and_wait():
                    return self
            raise ServerStartError(
                "the tracking server could not bind a port:\n" + self.log_tail()
            )
        except BaseException:
            self.stop()
            self._stop_own_postgres()
            raise

    def _command(self):
        return [
            self.python, "-m", "mlflow", "server",
            "--backend-store-uri", self._backend_uri(),
            "--serve-artifacts",
            "--artifacts-destination", str(self._root / "artifacts"),
            "--host", self.host,
            "--port", str(self.port),
            "--workers", str(self.workers),
        ] + self._worker_options()

    def _worker_options(self):
        # gunicorn (MLflow 2) kills a worker that has not answered for 30 s; on a
        # machine the test command keeps busy, a log-batch into PostgreSQL can take
        # that long, and the kill shows up as a cut answer the test did not make.
        if self.workers > 1 and _mlflow_major(self.python) < 3:
            return ["--gunicorn-opts", "--timeout 300"]
        return []

    def _create_database(self) -> None:
        from peers.postgres import PostgresCluster

        if self.postgres is None:
            self.postgres = PostgresCluster(python=self.python).start()
            self._own_postgres = True
        self.database = "mlflow_%d_%d" % (os.getpid(), next(_databases))
        self.postgres.create_database(self.database)

    def _backend_uri(self) -> str:
        if self.backend == "postgresql":
            return self.postgres.uri(self.database)
        if self.backend == "file":
            # MLflow's file store: unlike the SQL store, it keeps duplicate metric points.
            return (self._root / "mlruns").as_uri()
        return "sqlite:///%s" % (self._root / "mlflow.db")

    def restart(self) -> "MLflowServer":
        """Kill the server's processes (SIGKILL, as a crash would) and start it again
        on the same port and the same store."""
        port = self.port
        self.stop(kill=True)
        self.port = port
        deadline = time.monotonic() + 30
        while not self._spawn_and_wait():  # the port may linger a moment
            if time.monotonic() > deadline:
                raise ServerStartError("the tracking server could not bind port %d again" % (port,))
            time.sleep(0.5)
            self.port = port
        return self

    def _spawn_and_wait(self) -> bool:
        env = dict(os.environ)
        # The server must not pick up a client's settings from the test's environment.
        for name in ("MLFLOW_TRACKING_URI", "MLFLOW_TRACKING_TOKEN", "MLFLOW_EXPERIMENT_ID"):
            env.pop(name, None)
        env["PYTHONUNBUFFERED"] = "1"
        # MLflow 3 also starts a background job runner (a handful of consumer
        # processes) that the tracking API does not need.
        env.setdefault("MLFLOW_SERVER_ENABLE_JOB_EXECUTION", "false")
        if self.backend == "file":
            env["MLFLOW_ALLOW_FILE_STORE"] = "true"  # MLflow 3 keeps the file store behind a switch
        self._log_file = open(str(self.log_path), "ab")
        self._process = subprocess.Popen(
            self._command(),
            cwd=str(self._root),
            stdin=subprocess.DEVNULL,
            stdout=self._log_file,
            stderr=subprocess.STDOUT,
            env=env,
            start_new_session=True,  # its own process group, stopped as a whole
        )
        self._watchdog = start_watchdog(self._process.pid, self.python)
        url = self.uri + "/health"
        deadline = time.monotonic() + self.start_timeout
        with requests.Session() as session:
            while time.monotonic() < deadline:
                code = self._process.poll()
                if code is not None:
                    in_use = "address already in use" in self.log_tail(200).lower()
                    self.stop()
                    if in_use:
                        return False
                    raise ServerStartError(
                        "the tracking server exited with status %d:\n%s" % (code, self.log_tail())
                    )
                try:
                    response = session.get(url, timeout=HEALTH_TIMEOUT)
                    if response.status_code == 200:
                        return True
                except (requests.ConnectionError, requests.Timeout):
                    pass
                time.sleep(0.2)
        raise ServerStartError(
            "the tracking server did not answer at %s within %.0f s:\n%s"
            % (url, self.start_timeout, self.log_tail())
        )

    def stop(self, kill: bool = False) -> None:
        """Stop the server's process group: SIGTERM, then SIGKILL after ``stop_timeout``
        (at once with ``kill``)."""
        watchdog = self._watchdog
        if watchdog is not None:
            watchdog.kill()
            watchdog.wait(timeout=self.stop_timeout)
            self._watchdog = None
        process = self._process
        if process is not None:
            pgid = process.pid  # the group leader: started with start_new_session
            if not kill:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(pgid, signal.SIGTERM)
                try:
                    process.wait(timeout=self.stop_timeout)
                except subprocess.TimeoutExpired:
                    pass
            # Workers may outlive the leader; whatever is left of the group goes now.
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(pgid, signal.SIGKILL)
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(timeout=self.stop_timeout)
            self._process = None
        if self._log_file is not None:
            self._log_file.close()
            self._log_file = None

    def cleanup(self) -> None:
        """Stop the server and remove its directory when this object made it, and
        its PostgreSQL cluster too."""
        self.stop()
        self._stop_own_postgres()
        if self._own_root and self._root is not None:
            shutil.rmtree(str(self._root), ignore_errors=True)
            self._root = None

    def _stop_own_postgres(self) -> None:
        if self._own_postgres:
            self.postgres.cleanup()
            self.postgres, self.database, self._own_postgres = None, None, False

    def __enter__(self) -> "MLflowServer":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.cleanup()

    def log_tail(self, lines: int = 40) -> str:
        try:
            return read_tail(self.log_path, lines)
        except RuntimeError:  # not started: no log yet
            return "(no log)"


def _mlflow_major(python):
    """The major version of the MLflow that ``python`` imports."""
    done = subprocess.run(
        [python, "-c", "import importlib.metadata as m; print(m.version('mlflow'))"],
        capture_output=True, text=True, timeout=60, check=True,
    )
    return int(done.stdout.strip().split(".")[0])
