"""A throwaway PostgreSQL cluster for tests and benchmarks.

``PostgresCluster`` makes a cluster with Debian's server binaries
(``/usr/lib/postgresql/<version>/bin``: ``initdb``, ``postgres``, ``pg_ctl``,
``pg_isready``, ``createdb``) in a temporary folder, and runs it on a free port of
127.0.0.1, with its unix socket in that folder::

    with PostgresCluster() as cluster:
        uri = cluster.create_database("mlflow_1")   # postgresql+psycopg2://postgres@127.0.0.1:<port>/mlflow_1

Anyone who can reach the port (loopback only) or the socket may connect as any
role without a password: ``trust`` for local and 127.0.0.1 connections, nothing
else in pg_hba.conf. The superuser is ``postgres``.

PostgreSQL refuses to run as root. When the tests run as root (as they do in CI),
the cluster's folder is handed to the unprivileged user ``nobody`` (``chown``)
and every server binary runs as that user through ``setpriv --reuid --regid
--clear-groups``, which drops root's uid, gid and groups and then executes the
program in the same process: the process started here *is* the postmaster, so it
can be stopped by its id. Under another user the binaries run as that user.

``stop()`` asks for a fast shutdown (``pg_ctl stop -m fast``) and kills the
server's process group when that does not finish in ``stop_timeout`` seconds; a
watchdog process kills the group when the process that started the cluster dies
without stopping it.
"""

import contextlib
import glob
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Any, List, Optional

from peers.mlflow_server import free_port, read_tail, start_watchdog

SUPERUSER = "postgres"
UNPRIVILEGED_USER = "nobody"

# Settings for a cluster that serves a few test servers at once.
DEFAULT_SETTINGS = {
    "max_connections": "200",  # 4 workers x MLflow's pool of up to 15, for several servers
    "shared_buffers": "128MB",
    "log_min_messages": "warning",
    "log_connections": "off",
}


class PostgresError(RuntimeError):
    """The cluster could not be made, started or used."""


def server_binaries() -> str:
    """The folder of the newest PostgreSQL server installed from Debian's packages."""
    found = sorted(
        glob.glob("/usr/lib/postgresql/*/bin/postgres"),
        key=lambda path: [int(part) for part in re.findall(r"\d+", path)],
    )
    if not found:
        raise PostgresError(
            "no PostgreSQL server under /usr/lib/postgresql/*/bin: install Debian's "
            "'postgresql' package (bash scripts/install-peers does)"
        )
    return os.path.dirname(found[-1])


class PostgresCluster:
    """One PostgreSQL cluster in a temporary folder, on 127.0.0.1."""

    def __init__(
        self,
        start_timeout: float = 60.0,
        stop_timeout: float = 30.0,
        settings: Optional[dict] = None,
        python: str = sys.executable,
    ) -> None:
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.settings = dict(DEFAULT_SETTINGS, **(settings or {}))
        self.python = python
        self.host = "127.0.0.1"
        self.port: Optional[int] = None
        self.root: Optional[str] = None
        self.bin = ""
        self._process: Optional[subprocess.Popen] = None
        self._watchdog: Optional[subprocess.Popen] = None
        self._log_file = None
        self._databases: List[str] = []

    # -- where things are --------------------------------------------------------

    @property
    def data_dir(self) -> str:
        return os.path.join(self._require_root(), "data")

    @property
    def socket_dir(self) -> str:
        return self._require_root()

    @property
    def log_path(self) -> str:
        return os.path.join(self._require_root(), "postgres.log")

    @property
    def version(self) -> str:
        """The server's version, as ``postgres --version`` gives it."""
        return subprocess.run(
            [os.path.join(self.bin or server_binaries(), "postgres"), "--version"],
            capture_output=True, text=True, check=True, timeout=30,
        ).stdout.strip()

    def uri(self, database: str) -> str:
        """The SQLAlchemy address of ``database`` over TCP, through psycopg2 (SQLAlchemy
        2.1 takes a bare ``postgresql://`` to mean psycopg 3, 2.0 and older psycopg2)."""
        if self.port is None:
            raise PostgresError("the cluster is not running")
        return "postgresql+psycopg2://%s@%s:%d/%s" % (SUPERUSER, self.host, self.port, database)

    def _require_root(self) -> str:
        if self.root is None:
            raise PostgresError("the cluster has not been made")
        return self.root

    # -- running its binaries ----------------------------------------------------

    def _as_owner(self, command: List[str]) -> List[str]:
        if os.geteuid() != 0:
            return command
        user = pwd.getpwnam(UNPRIVILEGED_USER)
        return ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups", "--"] + command

    def _env(self) -> dict:
        env = {name: value for name, value in os.environ.items() if not name.startswith("PG")}
        env.update(LC_ALL="C", LANG="C", TZ="UTC")
        return env

    def _run(self, name: str, *args: str, timeout: float = 60.0) -> subprocess.CompletedProcess:
        command = self._as_owner([os.path.join(self.bin, name)] + list(args))
        done = subprocess.run(
            command, cwd=self.root, env=self._env(), stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=timeout,
        )
        if done.returncode != 0:
            raise PostgresError(
                "%s exited with status %d:\n%s%s" % (name, done.returncode, done.stdout[-2000:], done.stderr[-2000:])
            )
        return done

    # -- lifecycle ---------------------------------------------------------------

    def start(self) -> "PostgresCluster":
        if self._process is not None:
            raise PostgresError("the cluster is already running")
        try:
            if self.root is None:
                self._make()
            for _ in range(3):  # a port picked here can be taken before the server binds it
                self.port = free_port(self.host)
                if self._spawn_and_wait():
                    return self
            raise PostgresError("the cluster could not bind a port:\n" + self.log_tail())
        except BaseException:
            self.cleanup()
            raise

    def _make(self) -> None:
        self.bin = server_binaries()
        # Not under the tests' own temporary folders: those are private to root,
        # and the server's user must be able to reach its folder.
        self.root = tempfile.mkdtemp(prefix="postgres-")
        if os.geteuid() == 0:
            user = pwd.getpwnam(UNPRIVILEGED_USER)
            os.chown(self.root, user.pw_uid, user.pw_gid)
        self._run(
            "initdb", "--pgdata", self.data_dir, "--username", SUPERUSER, "--encoding", "UTF8", "--locale", "C",
            "--auth-local", "trust", "--auth-host", "trust", "--no-sync", timeout=120,
        )
        # Loopback and the socket only; no other host may connect at all.
        hba = os.path.join(self.data_dir, "pg_hba.conf")
        with open(hba, "w") as f:
            f.write("local all all trust\nhost all all 127.0.0.1/32 trust\n")

    def _spawn_and_wait(self) -> bool:
        """Start the postmaster on ``self.port``; False when the port was taken."""
        command = [
            os.path.join(self.bin, "postgres"), "-D", self.data_dir,
            "-p", str(self.port), "-k", self.socket_dir,
            "-c", "listen_addresses=" + self.host,
        ]
        for name, value in self.settings.items():
            command += ["-c", "%s=%s" % (name, value)]
        self._log_file = open(self.log_path, "ab")
        self._process = subprocess.Popen(
            self._as_owner(command), cwd=self.root, env=self._env(), stdin=subprocess.DEVNULL,
            stdout=self._log_file, stderr=subprocess.STDOUT,
            start_new_session=True,  # its own session; backends (setsid each) end when it dies
        )
        self._watchdog = start_watchdog(self._process.pid, self.python)
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            code = self._process.poll()
            if code is not None:
                in_use = "address already in use" in self.log_tail(50).lower()
                self.stop()
                if in_use:
                    return False
                raise PostgresError("PostgreSQL exited with status %d:\n%s" % (code, self.log_tail()))
            ready = subprocess.run(
                [os.path.join(self.bin, "pg_isready"), "-q", "-h", self.host, "-p", str(self.port), "-t", "2"],
                env=self._env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
            )
            if ready.returncode == 0:
                return True
            time.sleep(0.1)
        raise PostgresError(
            "PostgreSQL did not accept connections on port %d within %.0f s:\n%s"
            % (self.port, self.start_timeout, self.log_tail())
        )

    def create_database(self, name: str) -> str:
        """A new database; returns its address."""
        if self._process is None:
            raise PostgresError("the cluster is not running")
        self._run("createdb", "-h", self.host, "-p", str(self.port), "-U", SUPERUSER, name)
        self._databases.append(name)
        return self.uri(name)

    def stop(self) -> None:
        """A fast shutdown (sessions are ended, the data kept); the process group is
        killed when that takes longer than ``stop_timeout`` seconds or fails."""
        process = self._process
        try:
            if process is not None and process.poll() is None:
                try:
                    self._run("pg_ctl", "stop", "-D", self.data_dir, "-m", "fast", "-w",
                              "-t", str(int(self.stop_timeout)), timeout=self.stop_timeout + 10)
                    process.wait(timeout=self.stop_timeout)
                except (PostgresError, subprocess.TimeoutExpired):
                    pass  # killed below
        finally:
            if process is not None:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(process.pid, signal.SIGKILL)  # only what is left of the group
                with contextlib.suppress(subprocess.TimeoutExpired):
                    process.wait(timeout=self.stop_timeout)
                self._process = None
            watchdog, self._watchdog = self._watchdog, None
            if watchdog is not None:
                watchdog.kill()
                watchdog.wait(timeout=self.stop_timeout)
            if self._log_file is not None:
                self._log_file.close()
                self._log_file = None

    def cleanup(self) -> None:
        """Stop the server and remove the cluster's folder."""
        try:
            self.stop()
        finally:
            if self.root is not None:
                shutil.rmtree(self.root, ignore_errors=True)
                self.root = None
                self.port = None

    def __enter__(self) -> "PostgresCluster":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.cleanup()

    def log_tail(self, lines: int = 40) -> str:
        if self.root is None:
            return "(no log)"
        return read_tail(self.log_path, lines)
