"""Journals that dead processes left behind, sent by the next job without a command.

When a process's first iteration starts delivering to a server, a background
thread takes over the journals on this machine that belong to processes that are
gone (their lock is free) and to the same server address, one at a time, and does
with each what ``python -m zolt_experiment_tracking sync`` does: each value once,
the run ended with the status its process recorded (KILLED when it died without
one), the folder removed. A journal recorded offline is sent this way too, once
its process is gone and tracking is online.

Nothing waits for it: not the training loop, not ``init``, not the process's exit
(a journal half-sent then stays for the next job, with what the server acknowledged
recorded). Two processes never send the same journal at once: each holds the
journal's lock while it sends. ``ZOLT_TRACKING_AUTO_SYNC=0`` turns it off.
"""

import logging
import os
import socket
import sys
import threading

from zolt_experiment_tracking.tracking import delivery as _delivery
from zolt_experiment_tracking.tracking import run_folder as _run_folder
from zolt_experiment_tracking.tracking import settings as _settings
from zolt_experiment_tracking.tracking import offline as _offline

logger = logging.getLogger(__name__)

# How long a leftover journal's server may not take values before the thread
# leaves the journal for the next job, in seconds.
GIVE_UP_AFTER = 60.0
# Seconds after the first iteration's start before the thread begins: the start of
# the training loop has the machine to itself.
START_DELAY = 2.0

_lock = threading.Lock()
_started = set()  # (process id, server address) whose leftovers were taken over
_stopping = threading.Event()


def take_over(tracking_uri):
    """Send, in the background, the journals that dead processes left for
    ``tracking_uri``: once per process and server address."""
    if not tracking_uri or not _settings.auto_sync_enabled() or _offline.is_offline():
        return None
    from zolt_experiment_tracking.utils.addresses import without_credentials

    key = (os.getpid(), without_credentials(tracking_uri))
    with _lock:
        if key in _started:
            return None
        _started.add(key)
        _stopping.clear()
    thread = threading.Thread(
        target=_run, args=(tracking_uri, _settings.journal_root()), name="zolt leftovers", daemon=True
    )
    thread.start()
    return thread


def stop():
    """Stop taking over journals (at exit): the journal being sent stays, with what
    the server acknowledged, for the next job."""
    _stopping.set()


def _candidates(tracking_uri, root):
    """The folders under ``root`` that may be leftovers for ``tracking_uri``."""
    from zolt_experiment_tracking.utils.addresses import without_credentials

    shown = without_credentials(tracking_uri)
    host = socket.gethostname()
    for path in _run_folder.journal_folders(root):
        try:
            header = _run_folder.read_header(path)
        except (OSError, ValueError):
            continue  # sync reports what it cannot read
        if without_credentials(header.get("tracking_uri")) != shown:
            continue
        if header.get("pid") == os.getpid() and header.get("host") == host:
            continue  # this process's own, kept by an end that gave up: not a dead process's
        if header.get("host") not in (None, host) and not header.get("offline"):
            # A journal of another machine (a shared home folder): its process may
            # live there. An offline journal copied over is meant to be sent.
            continue
        yield path


def _run(tracking_uri, root):
    if _stopping.wait(START_DELAY):
        return
    from zolt_experiment_tracking.tracking import sync as _sync

    clients = {}
    created = {}
    try:
        for path in _candidates(tracking_uri, root):
            if _stopping.is_set():
                return
            try:
                folder = _run_folder.RunFolder.open_orphan(path)
            except (OSError, ValueError) as exc:
                logger.debug("leftover journal " + path + " not opened: " + repr(exc))
                continue
            if folder is None:
                continue  # its process lives, or another one sends it
            run_id = folder.header.get("run_id")
            try:
                sent, refused = _sync.send_journal(
                    folder, clients, created, give_up_after=GIVE_UP_AFTER, should_stop=_stopping.is_set,
                    tracking_uri=tracking_uri,
                )
            except _delivery.Abandoned:
                return
            except _delivery.ServerUnreachable as exc:
                _say("the journal %s of run %s waits for the next job: %s" % (path, run_id, exc))
                return  # the same server for all of them
            except Exception as exc:
                _say("the journal %s of run %s waits: %s" % (path, run_id, _describe(exc)))
                continue
            _say(
                "sent the journal that an earlier process left for run %s: %d value%s%s, run ended %s"
                % (run_id, sent, "" if sent == 1 else "s",
                   " (%d refused by the server)" % refused if refused else "",
                   folder.header.get("status") or "KILLED")
            )
    except Exception as exc:  # never in the way of the job
        _say("sending the journals that earlier processes left stopped: %s" % (_describe(exc),))


def _describe(exc):
    if isinstance(exc, (_delivery.RunRefused, _offline.SyncRefused)):
        return str(exc)
    return "%s: %s" % (type(exc).__name__, exc)


def _say(text):
    try:
        sys.stderr.write("zolt_experiment_tracking: " + text + "\n")
    except (OSError, ValueError):
        pass
