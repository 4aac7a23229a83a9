"""A run's journal folder: its lock, its header (``run.json``) and its journal; and
the journals that processes left behind.

A folder is held under an exclusive lock by the process that writes or sends its
journal; a folder whose lock is free belongs to no live process (``sync`` and the
next job's take-over send it). A finished folder is renamed out of the listing
under its lock before it is deleted, so that no other process can open it half
gone.
"""

import fcntl
import json
import logging
import os
import shutil
import socket
import sys
import threading

from .problems import SYNC_COMMAND
from .settings import auto_sync_enabled, journal_max_bytes, journal_root

logger = logging.getLogger(__name__)

HEADER_NAME = "run.json"
LOCK_NAME = "lock"
HEADER_FORMAT = 1

# The run tag that says when a process last resumed the run (ms since the epoch):
# a journal whose process owned the run before that does not end it.
RESUMED_AT_TAG = "zolt_experiment_tracking.resumedAt"


def _write_json_atomically(path, data):
    temporary = path + ".tmp"
    with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
        json.dump(data, f, sort_keys=True)
        f.write("\n")
    os.replace(temporary, path)


class RunFolder:
    """One run's folder of the journal: the header (``run.json``: format, server
    address, experiment and run ids, the owning process, final status once known),
    the lock that the owning process holds while it lives, and the native journal.

    The lock is an ``flock`` on ``lock``: the kernel drops it when the process dies,
    so a folder whose lock can be taken belongs to nobody and waits for ``sync``.
    """

    def __init__(self, path, header, journal, lock_fd):
        self.path = path
        self.header = header
        self.journal = journal
        self._lock_fd = lock_fd
        self._lock = threading.Lock()

    @classmethod
    def create(cls, header, max_bytes=None):
        from zolt_experiment_tracking.tracking.journal import Journal

        root = journal_root()
        os.makedirs(root, mode=0o700, exist_ok=True)
        name = "%s-%d-%s" % (header["run_id"], os.getpid(), os.urandom(3).hex())
        path = os.path.join(root, name)
        os.mkdir(path, 0o700)
        lock_fd = None
        try:
            lock_fd = _take_lock(path, blocking=True)
            header = dict(header, format=HEADER_FORMAT, pid=os.getpid(), host=socket.gethostname())
            header.setdefault("status", None)
            header.setdefault("end_time", None)
            _write_json_atomically(os.path.join(path, HEADER_NAME), header)
            journal = Journal(path, create=True, max_bytes=journal_max_bytes() if max_bytes is None else max_bytes)
        except BaseException:
            if lock_fd is not None:
                os.close(lock_fd)
            shutil.rmtree(path, ignore_errors=True)
            raise
        return cls(path, header, journal, lock_fd)

    @classmethod
    def open_orphan(cls, path):
        """Open a folder whose owner is gone, taking its lock; ``None`` when a live
        process holds it."""
        from zolt_experiment_tracking.tracking.journal import Journal

        try:
            lock_fd = _take_lock(path, blocking=False)
        except FileNotFoundError:  # removed since it was listed
            return None
        if lock_fd is None:
            return None
        try:
            if not _still_there(path, lock_fd):
                # sent and removed by another process since it was listed: its lock
                # was on the folder that is going away
                os.close(lock_fd)
                return None
            header = read_header(path)
            journal = Journal(path, create=False, max_bytes=0)
        except BaseException:
            os.close(lock_fd)
            raise
        return cls(path, header, journal, lock_fd)

    def record_end(self, status, end_time):
        """Write the final status into the header, before the wait for delivery, so
        that it survives whatever comes next."""
        self.update_header(status=status, end_time=end_time)

    def update_header(self, **changes):
        """Replace the header with one that has ``changes`` (atomically)."""
        self.header = dict(self.header, **changes)
        _write_json_atomically(os.path.join(self.path, HEADER_NAME), self.header)

    def release(self, remove=False):
        """Close the journal and give up the lock; with ``remove``, delete the folder
        first (everything in it was delivered)."""
        with self._lock:
            if self._lock_fd is None:
                return
            self.journal.close()
            if remove:
                # Out of the list first, under the lock: a process that opened the
                # lock file meanwhile finds the folder gone once it gets the lock,
                # instead of a half-removed journal that would read as unsent.
                parent, name = os.path.split(self.path)
                doomed = os.path.join(parent, "." + name + ".removed")
                try:
                    os.rename(self.path, doomed)
                except OSError:
                    doomed = self.path
                shutil.rmtree(doomed, ignore_errors=True)
            os.close(self._lock_fd)
            self._lock_fd = None


def _take_lock(path, blocking):
    fd = os.open(os.path.join(path, LOCK_NAME), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if blocking else fcntl.LOCK_NB))
    except BlockingIOError:
        os.close(fd)
        return None
    except BaseException:
        os.close(fd)
        raise
    return fd


def _still_there(path, lock_fd):
    """True when ``lock_fd`` is the lock file that ``path`` holds now."""
    try:
        return os.path.samestat(os.fstat(lock_fd), os.stat(os.path.join(path, LOCK_NAME)))
    except FileNotFoundError:
        return False


def read_header(path):
    with open(os.path.join(path, HEADER_NAME), encoding="utf-8") as f:
        header = json.load(f)
    if header.get("format") != HEADER_FORMAT:
        raise ValueError("journal %s has format %r; this version reads format %d" % (path, header.get("format"), HEADER_FORMAT))
    return header


def journal_folders(root=None):
    """The run folders under ``root`` (default: :func:`journal_root`), oldest first."""
    root = journal_root() if root is None else root
    try:
        names = os.listdir(root)
    except FileNotFoundError:
        return []
    folders = [os.path.join(root, name) for name in names if not name.startswith(".")]
    folders = [path for path in folders if os.path.isfile(os.path.join(path, HEADER_NAME))]
    return sorted(folders, key=lambda path: os.stat(path).st_mtime)


def is_owned(path):
    """True while a live process holds the folder's lock."""
    fd = _take_lock(path, blocking=False)
    if fd is None:
        return True
    os.close(fd)
    return False


def waiting_journals(root=None):
    """Folders left behind by processes that are gone (their lock is free)."""
    waiting = []
    for path in journal_folders(root):
        try:
            if not is_owned(path):
                waiting.append(path)
        except OSError:
            continue
    return waiting


def report_waiting_journals():
    """One line on standard error when journals of earlier runs wait to be sent."""
    try:
        root = journal_root()
        count = len(waiting_journals(root))
    except Exception as exc:  # a notice only: never in the way of a start
        logger.debug("journal check failed: " + repr(exc))
        return
    if count:
        sys.stderr.write(
            "zolt_experiment_tracking: %d journal%s of earlier runs wait%s to be sent (in %s); %s\n"
            % (count, "" if count == 1 else "s", "s" if count == 1 else "", root,
               ("the first iteration sends those of its server in the background, or now: " if auto_sync_enabled()
                else "send %s with: " % ("it" if count == 1 else "them")) + SYNC_COMMAND)
        )
