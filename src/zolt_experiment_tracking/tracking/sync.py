"""Sending the journals that processes left behind, and listing them.

A run's journal stays on disk when its process could not deliver everything: the
server was down at exit, the time to end ran out, the process was killed or
crashed. ``python -m zolt_experiment_tracking sync`` sends each such journal to its
server (each value once, by the same rules as a live run), ends the run with the
status its process recorded (KILLED when the process died without one), and removes
the journal. ``python -m zolt_experiment_tracking status`` lists them.

A journal is left alone while the process that writes it lives: it holds the
journal's lock until it exits.

Journals of runs recorded offline (``ZOLT_TRACKING_MODE=offline``) are sent the
same way, after their run is created on the server: see
``zolt_experiment_tracking.tracking.offline``.
"""

import os
import sys
import time

from zolt_experiment_tracking.tracking import delivery as _delivery
from zolt_experiment_tracking.tracking import problems as _problems
from zolt_experiment_tracking.tracking import run_folder as _run_folder
from zolt_experiment_tracking.tracking import server as _server
from zolt_experiment_tracking.tracking import settings as _settings
from zolt_experiment_tracking.tracking import offline as _offline

KILLED = "KILLED"
# How long sync keeps trying a server that does not take the values, in seconds.
DEFAULT_GIVE_UP_AFTER = 30.0


class Progress:
    """A progress bar on a terminal, or nothing elsewhere."""

    def __init__(self, total, out, width=30):
        self.total = total
        self.done = 0
        self.out = out
        self.width = width
        self.tty = hasattr(out, "isatty") and out.isatty()
        self._last = 0.0

    def advance(self, count, label):
        self.done += count
        now = time.monotonic()
        if self.tty and (now - self._last >= 0.1 or self.done >= self.total):
            self._last = now
            filled = self.width if not self.total else int(self.width * min(self.done, self.total) / self.total)
            self.out.write(
                "\r[%s%s] %d/%d values  %s" % ("#" * filled, "." * (self.width - filled), self.done, self.total, label[:40])
            )
            self.out.flush()

    def finish(self):
        if self.tty and self.done:
            self.out.write("\n")
            self.out.flush()


def _login():
    """Log in as ``init`` does without an authenticator: the previous start's
    authenticator, else one configured in the environment."""
    from zolt_experiment_tracking import context
    from zolt_experiment_tracking.auth.lookup import check_authentication

    previous = context.current_client.authenticator if context.current_client else None
    return check_authentication(previous)


def _mlflow_client(uri, clients):
    client = clients.get(uri)
    if client is None:
        from mlflow.tracking import MlflowClient

        client = clients[uri] = MlflowClient(tracking_uri=uri)
    return client


def _resumed_since(mlflow_client, run_id, header):
    """True when another process resumed the run after this journal's process
    began to own it: that process ends the run, not this journal."""
    run = mlflow_client.get_run(run_id)
    resumed_at = run.data.tags.get(_run_folder.RESUMED_AT_TAG)
    if resumed_at is None:
        return False
    owned_since = header.get("owned_since") or header.get("start_time") or 0
    try:
        return int(resumed_at) > int(owned_since)
    except ValueError:
        return False


def _parents_first(folders):
    """The folders in start order, a run recorded offline after its parent."""
    by_local = {f.header.get("offline_run_id"): f for f in folders if f.header.get("offline_run_id")}

    def depth(folder):
        seen = 0
        parent = folder.header.get("parent_run_id") if folder.header.get("offline") else None
        while parent in by_local and seen < len(by_local):
            seen += 1
            parent = by_local[parent].header.get("parent_run_id")
        return seen

    return sorted(folders, key=lambda f: (depth(f), f.header.get("start_time") or 0))


def send_journal(folder, clients, created, give_up_after=None, on_progress=None, should_stop=None, tracking_uri=None):
    """Send one journal whose process is gone (its folder opened with its lock),
    end its run with the recorded status (KILLED when none was recorded) and
    remove it. Returns (values sent, values refused). Raises
    :class:`delivery.ServerUnreachable` when the server did not take values for
    ``give_up_after`` seconds, :class:`delivery.RunRefused` or
    :class:`offline.SyncRefused` when it refuses the run, and
    :class:`delivery.Abandoned` when ``should_stop()`` answered true; the folder
    is released in every case, and removed only when everything was sent.
    ``tracking_uri``: the journal's server address with the credentials that the
    journal does not keep (see :func:`server_address`)."""
    header = folder.header
    run_id = header.get("run_id")
    uri = server_address(header, tracking_uri)
    server = delivery = None
    removed = False
    try:
        mlflow_client = _mlflow_client(uri, clients)
        server = _server.Server(mlflow_client)
        if header.get("offline"):
            # Recorded offline: the run is made now (or found again, when a sync
            # made it before), and the journal goes on as any other.
            run_id, existed = _offline.create_run(mlflow_client, header, created)
            folder.update_header(run_id=run_id, offline=False)
            header = folder.header
            delivery = _delivery.Delivery(
                folder, server, run_id, should_stop=should_stop, give_up_after=give_up_after, stored_before=existed
            )
        else:
            delivery = _delivery.Delivery(
                folder, server, run_id, should_stop=should_stop, give_up_after=give_up_after, resumed=True
            )
        before_sent, before_refused = delivery.sent, delivery.refused
        delivery.on_progress = on_progress
        while delivery.send_available():
            pass
        if header.get("offline_run_id"):
            _offline.upload_artifacts(mlflow_client, folder.path, run_id)
        if header.get("owner", True) and not _resumed_since(mlflow_client, run_id, header):
            status = header.get("status") or KILLED
            end_time = header.get("end_time") or int(time.time() * 1000)
            outcome = server.end_run(run_id, status, end_time)
            if not outcome.ok:
                if outcome.status is None or outcome.status in (401, 408, 429) or outcome.status >= 500:
                    raise _delivery.ServerUnreachable(delivery.describe(outcome))
                raise _delivery.RunRefused("the run could not be ended: %s" % (delivery.describe(outcome),))
        folder.release(remove=True)
        removed = True
        return delivery.sent - before_sent, delivery.refused - before_refused
    finally:
        if not removed:
            folder.release()
        if delivery is not None:
            delivery.close()
        elif server is not None:
            server.close()


def server_address(header, tracking_uri=None):
    """The address to send a journal to: ``tracking_uri`` when it names the
    journal's server (the same address with a user name and password, which the
    journal does not keep), else the journal's own (MLflow's
    ``MLFLOW_TRACKING_USERNAME``/``MLFLOW_TRACKING_PASSWORD`` then log in)."""
    from zolt_experiment_tracking.utils.addresses import without_credentials

    recorded = header.get("tracking_uri")
    if tracking_uri and without_credentials(tracking_uri) == without_credentials(recorded):
        return tracking_uri
    return recorded


def sync(directory=None, out=None, give_up_after=DEFAULT_GIVE_UP_AFTER, tracking_uri=None):
    """Send every journal left behind under ``directory`` (default: the journal
    folder). ``tracking_uri``: the address of a server with its credentials, for
    the journals of that server. Returns the exit status: 0 when everything was
    sent, 1 otherwise."""
    out = sys.stderr if out is None else out
    root = _settings.journal_root() if directory is None else os.path.abspath(directory)
    folders = []
    in_use = 0
    broken = []
    for path in _run_folder.journal_folders(root):
        try:
            folder = _run_folder.RunFolder.open_orphan(path)
        except (OSError, ValueError) as exc:
            broken.append((path, exc))
            continue
        if folder is None:
            in_use += 1
        else:
            folders.append(folder)
    for path, exc in broken:
        out.write("sync: cannot read the journal %s: %s\n" % (path, exc))
    if not folders:
        out.write(
            "sync: nothing to send in %s%s\n" % (root, " (%d journal%s in use by running processes)" % (in_use, "" if in_use == 1 else "s") if in_use else "")
        )
        return 1 if broken else 0
    try:
        _login()
    except Exception as exc:
        for folder in folders:
            folder.release()
        out.write("sync: cannot log in: %s: %s\n" % (type(exc).__name__, exc))
        return 1

    folders = _parents_first(folders)
    total = sum(folder.journal.waiting for folder in folders)
    progress = Progress(total, out)
    clients = {}
    created = {}  # local ids of runs recorded offline -> the server's run ids
    unreachable = {}
    sent = refused = runs_done = 0
    failed = []
    for folder in folders:
        uri = folder.header.get("tracking_uri")
        if uri in unreachable:
            failed.append((folder.path, unreachable[uri]))
            folder.release()
            continue
        path = folder.path
        try:
            run_sent, run_refused = send_journal(
                folder, clients, created, give_up_after=give_up_after, tracking_uri=tracking_uri,
                on_progress=lambda count, run_id=folder.header.get("run_id"): progress.advance(count, run_id),
            )
        except _delivery.ServerUnreachable as exc:
            unreachable[uri] = str(exc)
            failed.append((path, str(exc)))
        except (_delivery.RunRefused, _offline.SyncRefused) as exc:
            failed.append((path, str(exc)))
        except Exception as exc:
            failed.append((path, "%s: %s" % (type(exc).__name__, exc)))
        else:
            sent += run_sent
            refused += run_refused
            runs_done += 1
    progress.finish()
    out.write(
        "sync: %d run%s sent and ended, %d value%s sent%s.\n"
        % (runs_done, "" if runs_done == 1 else "s", sent, "" if sent == 1 else "s",
           ", %d refused by the server" % refused if refused else "")
    )
    for path, reason in failed:
        out.write("sync: kept %s: %s\n" % (path, reason))
    if failed:
        out.write("sync: %d journal%s kept; run sync again when the server answers.\n" % (len(failed), "" if len(failed) == 1 else "s"))
    return 1 if failed or broken else 0


def status(directory=None, out=None):
    """List the journals under ``directory`` that wait to be sent. Returns 0."""
    from zolt_experiment_tracking.utils.addresses import without_credentials

    out = sys.stdout if out is None else out
    root = _settings.journal_root() if directory is None else os.path.abspath(directory)
    paths = _run_folder.journal_folders(root)
    if not paths:
        out.write("No journals in %s.\n" % (root,))
        return 0
    out.write("Journals in %s:\n" % (root,))
    for path in paths:
        name = os.path.basename(path)
        try:
            header = _run_folder.read_header(path)
        except (OSError, ValueError) as exc:
            out.write("  %s  unreadable: %s\n" % (name, exc))
            continue
        folder = None
        try:
            folder = _run_folder.RunFolder.open_orphan(path)
        except (OSError, ValueError) as exc:
            out.write("  %s  unreadable: %s\n" % (name, exc))
            continue
        if folder is None:
            state = "in use by a running process (pid %s)" % (header.get("pid"),)
        else:
            try:
                waiting = folder.journal.waiting
            finally:
                folder.release()
            recorded = header.get("status")
            state = "%s%d value%s waiting, %s" % (
                "recorded offline, " if header.get("offline") else "",
                waiting, "" if waiting == 1 else "s",
                "ended %s" % recorded if recorded else "process died (will end KILLED)",
            )
        out.write("  run %s (%s) on %s: %s\n" % (
            header.get("run_id"), header.get("run_name"), without_credentials(header.get("tracking_uri")), state))
    out.write("Send them with: %s\n" % (_problems.SYNC_COMMAND,))
    return 0
