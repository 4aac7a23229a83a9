"""Delivery of journaled values to the tracking server, with no end while the process lives.

Every value an iteration accepts is first appended to the run's journal on disk
(``zolt_experiment_tracking.tracking.journal``, native). A sender thread per run
(``zolt_experiment_tracking.tracking.sender``) reads the journal in order, sends the
values in MLflow log-batch requests, and acknowledges in the journal what the
server accepted, so that a process that dies leaves behind exactly what is still to
send (the next job that tracks to the server sends it,
``zolt_experiment_tracking.tracking.leftovers``, or ``python -m
zolt_experiment_tracking sync``).

The rules of delivery:

* A passing fault never stops delivery: connection errors, time-outs, cut
  responses, 408, 429 and 5xx answers are retried with capped exponential backoff
  and full jitter, honouring ``Retry-After``; a 401 is retried with a fresh token.
  Meanwhile the journal keeps what is logged, and the backlog drains in order when
  the server answers again.
* A request the server refuses as invalid (another 4xx about the values) is split
  until the refused values are isolated; they are reported (one
  :class:`DeliveryWarning` each, naming key and reason) and the rest is delivered.
  A refusal of the run itself (deleted, not found, not allowed) stops delivery of
  the run, with one warning; the values stay in the journal.
* Each value once: a request whose answer was lost may have been stored. Before such
  a request is sent again, what the server stored of its keys at the request's steps
  is read back (the whole history on servers without step-range reads) and the
  points already stored are left out (params and tags are idempotent on MLflow's
  stores: a param logged again with the same value and a tag set again to the same
  value change nothing).

Requests go through MLflow's REST helper (``mlflow.utils.rest_utils.http_request``)
with MLflow's own retries turned off, so that MLflow's authentication, TLS settings
and request-header providers (and the package's fresh-token provider) all apply,
under this module's retry policy alone. The log-batch requests of the sending path,
the hot one, are made the way that helper makes them, with what stays the same from
one request to the next (request headers, proxies, netrc, CA bundle, credentials for
a second) worked out once instead of at every request (:meth:`Server._direct_post`).
To a plain http:// server without a proxy, such a request, prepared by requests as
before, is written and its answer read by a kept-open native connection
(``zolt_experiment_tracking.tracking.wire``) without the GIL, and the requests in
flight together are written together and answered in one such call, so that the
sender seldom needs the GIL while the training loop holds it; TLS, proxies and
redirects stay with requests and its worker threads.
"""

import base64
import collections
import fcntl
import io
import json
import logging
import math
import os
import random
import re
import shutil
import socket
import sys
import threading
import time
import warnings

logger = logging.getLogger(__name__)

# -- settings ------------------------------------------------------------------

ENV_TRACKING_DIR = "ZOLT_TRACKING_DIR"
ENV_JOURNAL_MAX_MB = "ZOLT_TRACKING_JOURNAL_MAX_MB"
ENV_END_TIMEOUT = "ZOLT_TRACKING_END_TIMEOUT"
ENV_REQUEST_TIMEOUT = "ZOLT_TRACKING_REQUEST_TIMEOUT"
ENV_RETRY_MAX_WAIT = "ZOLT_TRACKING_RETRY_MAX_WAIT"
ENV_HANDLE_SIGTERM = "ZOLT_TRACKING_HANDLE_SIGTERM"
ENV_SIGTERM_TIMEOUT = "ZOLT_TRACKING_SIGTERM_TIMEOUT"

DEFAULT_JOURNAL_MAX_MB = 1024
DEFAULT_END_TIMEOUT = 30.0
DEFAULT_SIGTERM_TIMEOUT = 30.0
DEFAULT_REQUEST_TIMEOUT = 30.0
DEFAULT_RETRY_MAX_WAIT = 30.0
# First backoff step, in seconds; doubled after each failed attempt up to the cap.
RETRY_BASE_WAIT = 0.5
# Longest Retry-After honoured, in seconds.
RETRY_AFTER_CAP = 600.0

HEADER_NAME = "run.json"
LOCK_NAME = "lock"
HEADER_FORMAT = 1

SYNC_COMMAND = "python -m zolt_experiment_tracking sync"

# The run tag that says when a process last resumed the run (ms since the epoch):
# a journal whose process owned the run before that does not end it.
RESUMED_AT_TAG = "zolt_experiment_tracking.resumedAt"

LOG_BATCH = "/api/2.0/mlflow/runs/log-batch"
UPDATE_RUN = "/api/2.0/mlflow/runs/update"
METRIC_HISTORY = "/api/2.0/mlflow/metrics/get-history"
# A metric's points within a range of steps (MLflow 2.9 and later), at most
# INTERVAL_MAX_RESULTS of them: fewer means all of them.
METRIC_HISTORY_INTERVAL = "/ajax-api/2.0/mlflow/metrics/get-history-bulk-interval"
INTERVAL_MAX_RESULTS = 2500

# MLflow's limits for one log-batch request (1 MB of JSON in all).
MAX_VALUES_PER_BATCH = 1000
MAX_METRICS_PER_BATCH = 1000
MAX_PARAMS_PER_BATCH = 100
MAX_TAGS_PER_BATCH = 100
MAX_BATCH_BYTES = 950000
_BATCH_LIMITS = dict(
    max_values=MAX_VALUES_PER_BATCH,
    max_metrics=MAX_METRICS_PER_BATCH,
    max_params=MAX_PARAMS_PER_BATCH,
    max_tags=MAX_TAGS_PER_BATCH,
    max_bytes=MAX_BATCH_BYTES,
)

# Log-batch requests in flight together for one run, when the server is slow.
IN_FLIGHT = 4

# Seconds the sending path keeps MLflow's host credentials before reading them again.
CREDENTIALS_TTL = 1.0

# Reads of what the server stored that it may answer with an error before a request
# is sent again without that read.
READ_BACK_ATTEMPTS = 3

# Answers that mean "try again later"; 401 also gets a fresh token first.
_TRANSIENT_STATUSES = frozenset((401, 408, 425, 429))
# Answers that refuse the values of a request (split it to find which).
_VALUE_REFUSALS = frozenset((400, 413, 422))


class DeliveryWarning(UserWarning):
    """A delivery problem: values the server refused, a journal that reached its
    size limit, values left for ``sync``. Never raised into the training loop."""


def float_setting(name, default, unit="seconds"):
    """A number from the environment variable ``name`` (``default`` when unset)."""
    text = os.environ.get(name)
    if not text:
        return default
    try:
        value = float(text)
    except ValueError:
        raise ValueError("%s must be a number of %s, not %r" % (name, unit, text)) from None
    if not value >= 0:
        raise ValueError("%s must not be negative, not %r" % (name, text))
    return value


def end_timeout():
    """Seconds without progress after which ``end()`` and the interpreter's exit
    stop waiting for delivery."""
    return float_setting(ENV_END_TIMEOUT, DEFAULT_END_TIMEOUT)


def sigterm_timeout():
    """Seconds that the end on SIGTERM waits for delivery, in all (the scheduler's
    kill follows soon)."""
    return float_setting(ENV_SIGTERM_TIMEOUT, DEFAULT_SIGTERM_TIMEOUT)


def request_timeout():
    """Time limit of one request to the tracking server, in seconds."""
    return float_setting(ENV_REQUEST_TIMEOUT, DEFAULT_REQUEST_TIMEOUT) or DEFAULT_REQUEST_TIMEOUT


def retry_max_wait():
    """Longest wait between two attempts, in seconds."""
    return float_setting(ENV_RETRY_MAX_WAIT, DEFAULT_RETRY_MAX_WAIT)


def journal_max_bytes():
    """Disk bound of one run's journal in bytes (0: no bound)."""
    text = os.environ.get(ENV_JOURNAL_MAX_MB)
    if not text:
        return DEFAULT_JOURNAL_MAX_MB * 1024 * 1024
    try:
        megabytes = int(text)
    except ValueError:
        raise ValueError("%s must be a whole number of MiB, not %r" % (ENV_JOURNAL_MAX_MB, text)) from None
    if megabytes < 0:
        raise ValueError("%s must not be negative, not %r" % (ENV_JOURNAL_MAX_MB, text))
    return megabytes * 1024 * 1024


def journal_root():
    """The folder that holds the journals: ``ZOLT_TRACKING_DIR``, else
    ``zolt_experiment_tracking`` in the user's cache folder (``$XDG_CACHE_HOME`` or
    ``~/.cache``)."""
    root = os.environ.get(ENV_TRACKING_DIR)
    if not root:
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        root = os.path.join(cache, "zolt_experiment_tracking")
    return os.path.abspath(root)


def sigterm_handling_enabled():
    return os.environ.get(ENV_HANDLE_SIGTERM, "1").strip().lower() not in ("0", "false", "no", "off")


# -- the run's folder ------------------------------------------------------------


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
        from .leftovers import enabled

        sys.stderr.write(
            "zolt_experiment_tracking: %d journal%s of earlier runs wait%s to be sent (in %s); %s\n"
            % (count, "" if count == 1 else "s", "s" if count == 1 else "", root,
               ("the first iteration sends those of its server in the background, or now: " if enabled()
                else "send %s with: " % ("it" if count == 1 else "them")) + SYNC_COMMAND)
        )


# -- talking to the server -----------------------------------------------------


class Outcome:
    """What became of one request."""

    __slots__ = ("ok", "status", "transient", "ambiguous", "retry_after", "reason", "error_code", "timed_out")

    def __init__(
        self, ok, status=None, transient=False, ambiguous=False, retry_after=None, reason="", error_code=None,
        timed_out=False,
    ):
        self.ok = ok
        self.timed_out = timed_out  # no answer in time: the server may still be working on it
        self.status = status  # HTTP status, None when no answer came
        self.transient = transient  # worth trying again as it is
        self.ambiguous = ambiguous  # the server may have stored it
        self.retry_after = retry_after
        self.reason = reason
        self.error_code = error_code

    def __repr__(self):
        return "<Outcome ok=%s status=%s transient=%s ambiguous=%s reason=%r>" % (
            self.ok, self.status, self.transient, self.ambiguous, self.reason,
        )


def _json_float(value):
    # As MLflow's client writes doubles in JSON: non-finite values as strings.
    if value != value:
        return "NaN"
    if value in (math.inf, -math.inf):
        return "Infinity" if value > 0 else "-Infinity"
    return value


def encode_log_batch(run_id, metrics, params, tags):
    """The JSON body of a log-batch request, as bytes."""
    body = {
        "run_id": run_id,
        "metrics": [
            {"key": key, "value": _json_float(value), "timestamp": timestamp, "step": step}
            for key, value, timestamp, step in metrics
        ],
        "params": [{"key": key, "value": value} for key, value in params],
        "tags": [{"key": key, "value": value} for key, value in tags],
    }
    return json.dumps(body, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode("utf-8")


def _parse_retry_after(value):
    if not value:
        return None
    try:
        seconds = float(value)
    except ValueError:
        from email.utils import parsedate_to_datetime

        try:
            when = parsedate_to_datetime(value)
        except (TypeError, ValueError, IndexError):
            return None
        if when is None:
            return None
        seconds = when.timestamp() - time.time()
    if seconds != seconds:
        return None
    return min(max(seconds, 0.0), RETRY_AFTER_CAP)


def _error_text(response):
    try:
        data = json.loads(response.text)
    except ValueError:
        data = None
    if isinstance(data, dict):
        return str(data.get("message") or data.get("error_code") or ""), data.get("error_code")
    text = " ".join(response.text.split())
    return (text[:200] + "...") if len(text) > 200 else text, None


# MLflow's error codes of a passing fault; every other code refuses the request.
_TRANSIENT_ERROR_CODES = frozenset((
    "INTERNAL_ERROR", "TEMPORARILY_UNAVAILABLE", "REQUEST_LIMIT_EXCEEDED", "DEADLINE_EXCEEDED", "ABORTED",
    "IO_ERROR", "RESOURCE_EXHAUSTED",
))


def _error_answer(data):
    """The outcome of a 200 whose body is an MLflow error (a proxy or gateway that
    answers every request with 200): that error, not a success."""
    error_code = str(data.get("error_code"))
    reason = "%s: %s" % (error_code, data.get("message") or "")
    if error_code in _TRANSIENT_ERROR_CODES:
        # the server may have stored part of it before it failed
        return Outcome(False, 200, transient=True, ambiguous=True, reason=reason, error_code=error_code)
    status = {"PERMISSION_DENIED": 403, "UNAUTHENTICATED": 401, "RESOURCE_DOES_NOT_EXIST": 404}.get(error_code, 400)
    if status == 401:
        return Outcome(False, 401, transient=True, reason=reason, error_code=error_code)
    return Outcome(False, status, reason=reason, error_code=error_code)


def _failure_chain(exc):
    seen = []
    while exc is not None and len(seen) < 10:
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def _not_sent(exc):
    """True when the request certainly did not reach the server: the connection
    was refused or could not be made in time."""
    import requests

    try:
        from urllib3.exceptions import NewConnectionError
    except ImportError:  # pragma: no cover
        NewConnectionError = ()
    from .wire import ConnectError

    for item in _failure_chain(exc):
        if isinstance(item, (requests.exceptions.ConnectTimeout, NewConnectionError, ConnectionRefusedError, ConnectError)):
            return True
        reason = getattr(item, "reason", None)
        if isinstance(reason, (NewConnectionError, ConnectionRefusedError)):
            return True
        for arg in getattr(item, "args", ()):
            if isinstance(arg, (NewConnectionError, ConnectionRefusedError)):
                return True
            if isinstance(getattr(arg, "reason", None), (NewConnectionError, ConnectionRefusedError)):
                return True
    return False


def _timed_out(exc):
    import requests

    return any(
        isinstance(item, (requests.exceptions.Timeout, socket.timeout))
        or "timed out" in str(item).lower()
        for item in _failure_chain(exc)
    )


def _describe(exc):
    chain = _failure_chain(exc)
    inner = chain[-1] if chain else exc
    text = str(inner) or type(inner).__name__
    text = " ".join(text.split())
    return "%s: %s" % (type(inner).__name__, text[:200])


def host_creds_of(mlflow_client):
    """MLflow's host credentials of a REST tracking client, or ``None`` for other stores."""
    store = getattr(getattr(mlflow_client, "_tracking_client", None), "store", None)
    get_host_creds = getattr(store, "get_host_creds", None)
    return get_host_creds if callable(get_host_creds) else None


class Server:
    """The requests delivery makes, each one attempt with a time limit."""

    def __init__(self, mlflow_client, timeout=None):
        self.mlflow_client = mlflow_client
        self._get_host_creds = host_creds_of(mlflow_client)
        self.timeout = timeout
        self._headers = None  # MLflow's request headers, resolved on first use
        self._creds = None  # (MLflow's host credentials, when they were read)
        self._templates = {}  # what each log-batch request of the sending path shares
        self._heads = {}  # by template: (credentials, head up to the body's length, the rest)
        self._session = None  # the connections of the sending path, kept open
        self._session_lock = threading.Lock()
        # Native connections of the sending path to plain http:// servers, idle ones
        # by (host, port, Host header); the generation changes when they are closed.
        self._wire_idle = {}
        self._wire_generation = 0
        self._wire_pid = os.getpid()
        self._wire_refused = set()  # templates whose server redirected: requests follows
        self._interval_reads = True  # False once the server showed it has no step-range reads

    def _timeout(self, limit=None):
        timeout = self.timeout if self.timeout is not None else request_timeout()
        if limit is not None:
            timeout = max(0.5, min(timeout, limit))
        return timeout

    def _request(self, method, endpoint, limit=None, **kwargs):
        """One attempt: (response, None) or (None, exception)."""
        from mlflow.utils.rest_utils import http_request

        try:
            response = http_request(
                self._get_host_creds(),
                endpoint,
                method,
                max_retries=0,
                backoff_factor=0,
                backoff_jitter=0,
                retry_codes=(),
                timeout=self._timeout(limit),
                raise_on_status=False,
                respect_retry_after_header=False,
                **kwargs
            )
        except Exception as exc:  # MLflow wraps every transport error in MlflowException
            return None, exc
        return response, None

    def _outcome(self, response, error):
        if error is not None:
            not_sent = _not_sent(error)
            return Outcome(
                False, transient=True, ambiguous=not not_sent, reason=_describe(error),
                timed_out=not not_sent and _timed_out(error),
            )
        status = response.status_code
        if status == 200:
            try:
                data = response.json()
            except ValueError:
                # a 200 without its JSON body was cut or is not from MLflow: stored or not, unknown
                return Outcome(False, status, transient=True, ambiguous=True, reason="unreadable answer to status 200")
            if isinstance(data, dict) and "error_code" in data:
                return _error_answer(data)
            return Outcome(True, status)
        reason, error_code = _error_text(response)
        reason = reason or ("status %d" % status)
        if status in _TRANSIENT_STATUSES or status >= 500:
            return Outcome(
                False,
                status,
                transient=True,
                ambiguous=status >= 500,
                retry_after=_parse_retry_after(response.headers.get("Retry-After")),
                reason="status %d: %s" % (status, reason),
                error_code=error_code,
            )
        return Outcome(False, status, reason=reason, error_code=error_code)

    @property
    def speaks_rest(self):
        """True for a tracking server (REST); false for a local store."""
        return self._get_host_creds is not None

    def log_batch(self, run_id, metrics, params, tags, limit=None):
        if self._get_host_creds is None:
            return self._log_batch_local(run_id, metrics, params, tags)
        return self.post_log_batch(encode_log_batch(run_id, metrics, params, tags), limit)

    def post_log_batch(self, body, limit=None):
        """One log-batch request with a body already encoded (bytes of JSON)."""
        outcome = self._direct_post(LOG_BATCH, body, limit)
        if outcome is None:
            outcome = self._outcome(*self._request(
                "POST", LOG_BATCH, limit, data=body, extra_headers={"Content-Type": "application/json"}
            ))
        return outcome

    def host_creds(self):
        """MLflow's host credentials for the sending path, read again at most every
        ``CREDENTIALS_TTL`` seconds: MLflow works them out from the environment and
        its credentials file at each call (a file lookup, up to 0.3 ms a request).
        A 401 makes the next request read them at once (:meth:`forget_credentials`)."""
        now = time.monotonic()
        known = self._creds
        if known is None or now - known[1] >= CREDENTIALS_TTL:
            known = self._creds = (self._get_host_creds(), now)
        return known[0]

    def forget_credentials(self):
        self._creds = None

    def _direct_post(self, endpoint, body, limit):
        """The log-batch request of the sending path, made as MLflow's helper makes
        it with requests (its request headers, the credentials of each request with
        the package's fresh token, its TLS settings and auth providers; requests'
        proxies, CA bundle and netrc from the environment) but with what does not
        change from one request to the next worked out once per server: MLflow's
        request-header providers look for a Databricks runtime at each call (about
        2 ms), and requests reads the proxy settings of the whole environment twice
        a request (about 0.5 ms). ``None`` for credentials that only MLflow's helper
        handles (Databricks SDK, AWS SigV4, OAuth client secrets, workspaces).
        Returns its outcome."""
        prepared = self._prepare(self._basis(endpoint), body)
        if prepared is None:
            return None
        if prepared.head is not None:
            try:
                return self._wire_post(prepared, limit)
            except _Redirected:
                pass
        return self._outcome(*self._send(prepared, limit))

    def _basis(self, endpoint):
        """(credentials, session, template) of the sending path's requests to
        ``endpoint``, or ``None`` for credentials that only MLflow's helper
        handles: worked out once for the requests of a round."""
        creds = self._direct_creds()
        if creds is None:
            return None
        session = self._connections()
        return creds, session, self._template(session, creds, endpoint)

    def _prepare(self, basis, body):
        """The :class:`_Prepared` request of the sending path with ``body``, from
        what :meth:`_basis` gave, or ``None`` for credentials that only MLflow's
        helper handles (``basis`` is ``None``)."""
        if basis is None:
            return None
        creds, session, found = basis
        key, _, _, settings, target = found
        if target is None or key in self._wire_refused:
            return _Prepared(session, settings, key, None, target, body, self._request_of(session, creds, found, body))
        # A request's head changes with its credentials (the same object until they
        # are read again), the cookies of the session and the auth of each request;
        # without the last two, the head of the last request of these credentials
        # serves again with the body's length in it.
        known = self._heads.get(key)
        if (known is not None and known[0] is creds and not creds.auth and type(body) is bytes
                and not len(session.cookies)):
            head = known[1] + str(len(body)).encode() + known[2]
            return _Prepared(session, settings, key, head, target, body,
                             lambda: self._request_of(session, creds, found, body))
        request = self._request_of(session, creds, found, body)
        head = _wire_head(request, target[2])
        if head is not None and not creds.auth and not len(session.cookies):
            length = b"\r\nContent-Length: "
            before, _, after = head.partition(length + str(len(body)).encode() + b"\r\n")
            if after:
                self._heads[key] = (creds, before + length, b"\r\n" + after)
        return _Prepared(session, settings, key, head, target, body, request)

    @staticmethod
    def _request_of(session, creds, template_found, body):
        """requests' PreparedRequest of a log-batch request, made from its template
        in the steps of requests' own preparation, in its order: headers, cookies,
        body, auth."""
        _, template, environment_auth, _, _ = template_found
        request = template.copy()
        if creds.username and creds.password and creds.auth not in _KUBERNETES_AUTH:
            token = base64.standard_b64encode(("%s:%s" % (creds.username, creds.password)).encode()).decode()
            request.headers["Authorization"] = "Basic " + token
        elif creds.token:
            request.headers["Authorization"] = "Bearer %s" % (creds.token,)
        request.headers.pop("Cookie", None)
        request.prepare_cookies(session.cookies.copy())
        request.prepare_body(body, None)
        if creds.auth:
            from mlflow.tracking.request_auth.registry import fetch_auth

            request.prepare_auth(fetch_auth(creds.auth))
        elif environment_auth is not None:
            request.prepare_auth(environment_auth)
        return request

    def _direct_creds(self):
        """MLflow's host credentials when the sending path makes its requests itself;
        ``None`` for those that only MLflow's helper handles."""
        creds = self.host_creds()
        if any(getattr(creds, name, None) for name in _HELPER_ONLY_CREDENTIALS) or _request_workspace():
            return None
        return creds

    def _send(self, prepared, limit):
        """(response, None) or (None, exception) of a prepared request sent by requests."""
        try:
            response = prepared.session.send(
                prepared.request, timeout=self._timeout(limit), allow_redirects=True, **prepared.settings
            )
        except Exception as exc:
            return None, exc
        return response, None

    def sends_together(self):
        """True when log-batch requests go over native connections (a plain http://
        server, no proxy), which :meth:`post_log_batches` writes together."""
        creds = self._direct_creds() if self._get_host_creds is not None else None
        if creds is None:
            return False
        key, _, _, _, target = self._template(self._connections(), creds, LOG_BATCH)
        return target is not None and key not in self._wire_refused

    def post_log_batches(self, bodies, limit=None):
        """The outcomes of log-batch requests sent together: over native connections,
        one each, all written before any answer is read, in one call without the GIL
        (the training loop is not interrupted for each of them). A request that only
        requests can send goes alone, first."""
        from .wire import exchange

        outcomes = [None] * len(bodies)
        together = []
        basis = self._basis(LOG_BATCH)
        for i, body in enumerate(bodies):
            prepared = self._prepare(basis, body)
            if prepared is None:
                outcomes[i] = self.post_log_batch(body, limit)
            elif prepared.head is None:
                outcomes[i] = self._outcome(*self._send(prepared, limit))
            else:
                together.append((i, prepared))
        taken = [self._take_connection(prepared.target) for _, prepared in together]
        results = exchange(
            [(connection, prepared.head, prepared.body) for (_, prepared), (connection, _) in zip(together, taken)],
            self._timeout(limit),
        ) if together else []
        for (i, prepared), (connection, generation), result in zip(together, taken, results):
            if isinstance(result, BaseException):  # the connection closed itself
                outcomes[i] = self._outcome(None, result)
                continue
            self._give_back_connection(prepared.target, connection, generation)
            try:
                outcomes[i] = self._wire_outcome(prepared, result)
            except _Redirected:
                outcomes[i] = self._outcome(*self._send(prepared, limit))
        return outcomes

    def _wire_post(self, prepared, limit):
        """The outcome of a prepared request sent through a kept-open native
        connection (its head already written as http.client writes it); raises
        :class:`_Redirected` for a redirect, which requests is to follow. Waiting,
        writing and reading run without the GIL."""
        connection, generation = self._take_connection(prepared.target)
        try:
            result = connection.request(prepared.head, prepared.body, self._timeout(limit))
        except Exception as exc:  # the connection closed itself
            return self._outcome(None, exc)
        self._give_back_connection(prepared.target, connection, generation)
        return self._wire_outcome(prepared, result)

    def _wire_outcome(self, prepared, result):
        """The outcome of a native connection's answer; raises :class:`_Redirected`
        for a redirect (requests is to send the request again and follow it: from
        then on, it sends this server's requests)."""
        status, reason, headers, content = result
        if status == 200 and not any(name.lower() in _CHANGES_THE_SESSION for name, _ in headers):
            # The common answer: stored. Nothing of it goes into the session, so no
            # response object is needed to tell (one whose body does not read as
            # JSON takes the general way, to be judged as requests reads it).
            if content == b"{}":  # what MLflow's server answers
                return Outcome(True, status)
            try:
                data = json.loads(content)
            except ValueError:
                pass
            else:
                if isinstance(data, dict) and "error_code" in data:
                    return _error_answer(data)
                return Outcome(True, status)
        if status in _REDIRECTS and any(name.lower() == "location" for name, _ in headers):
            self._wire_refused.add(prepared.key)
            raise _Redirected()
        try:
            response = _wire_response(prepared.session, prepared.request, status, reason, headers, content)
        except Exception as exc:  # a body that does not decode, as requests would raise it
            return self._outcome(None, exc)
        return self._outcome(response, None)

    def _take_connection(self, target):
        from .wire import Connection

        with self._session_lock:
            if self._wire_pid != os.getpid():
                # Forked: the connections are the parent's (closing them here leaves the parent's open).
                self._wire_idle = {}
                self._wire_pid = os.getpid()
            idle = self._wire_idle.get(target)
            generation = self._wire_generation
            if idle:
                return idle.pop(), generation
        return Connection(target[0], target[1]), generation

    def _give_back_connection(self, target, connection, generation):
        with self._session_lock:
            if connection.open and generation == self._wire_generation and self._wire_pid == os.getpid():
                idle = self._wire_idle.setdefault(target, [])
                if len(idle) <= IN_FLIGHT:
                    idle.append(connection)
                    return
        connection.close()

    def _template(self, session, creds, endpoint):
        """(key, prepared request, auth from the environment, send settings, native
        connection target or None) shared by the log-batch requests to one address
        with one TLS setting."""
        key = (creds.host, endpoint, creds.verify, creds.client_cert_path)
        found = self._templates.get(key)
        if found is None:
            import requests

            headers = self._headers
            if headers is None:
                from mlflow.tracking.request_header.registry import resolve_request_headers

                headers = self._headers = dict(resolve_request_headers())
            headers = dict(headers)
            headers["Content-Type"] = "application/json"
            url = creds.host.rstrip("/") + endpoint
            # An auth that does nothing keeps the one from the environment (netrc,
            # or the address's user and password) out of the template: requests
            # uses it only for a request that has no auth of its own.
            template = session.prepare_request(requests.Request("POST", url, headers=headers, auth=_no_auth))
            environment_auth = requests.utils.get_netrc_auth(template.url) if session.trust_env else None
            if not environment_auth:
                from_url = requests.utils.get_auth_from_url(template.url)
                environment_auth = from_url if any(from_url) else None
            if isinstance(environment_auth, tuple):
                environment_auth = requests.auth.HTTPBasicAuth(*environment_auth)
            settings = session.merge_environment_settings(template.url, {}, None, creds.verify, creds.client_cert_path)
            found = self._templates[key] = (key, template, environment_auth, settings, _wire_target(template, settings))
        return found

    def _connections(self):
        with self._session_lock:
            if self._session is None:
                import requests

                session = requests.Session()
                adapter = requests.adapters.HTTPAdapter(pool_maxsize=IN_FLIGHT + 1, max_retries=0)
                session.mount("http://", adapter)
                session.mount("https://", adapter)
                self._session = session
            return self._session

    def close(self):
        """Close the connections of the sending path (those serving a request close
        when it is done)."""
        with self._session_lock:
            session, self._session = self._session, None
            idle, self._wire_idle = self._wire_idle, {}
            self._wire_generation += 1
        for connections in idle.values():
            for connection in connections:
                connection.close()
        if session is not None:
            session.close()

    def _log_batch_local(self, run_id, metrics, params, tags):
        # A tracking URI that is not a server (a local store): MLflow's client call.
        from mlflow.entities import Metric, Param, RunTag
        from mlflow.exceptions import MlflowException

        try:
            self.mlflow_client.log_batch(
                run_id,
                metrics=[Metric(k, v, t, s) for k, v, t, s in metrics],
                params=[Param(k, v) for k, v in params],
                tags=[RunTag(k, v) for k, v in tags],
                synchronous=True,
            )
        except MlflowException as exc:
            if exc.error_code == "INVALID_PARAMETER_VALUE":
                return Outcome(False, 400, reason=exc.message, error_code=exc.error_code)
            return Outcome(False, transient=True, ambiguous=True, reason=_describe(exc))
        except Exception as exc:
            return Outcome(False, transient=True, ambiguous=True, reason=_describe(exc))
        return Outcome(True, 200)

    def end_run(self, run_id, status, end_time, limit=None):
        """End the run on the server: one request, nothing fetched before it."""
        if self._get_host_creds is None:
            try:
                self.mlflow_client.set_terminated(run_id, status, end_time)
            except Exception as exc:
                return Outcome(False, reason=_describe(exc))
            return Outcome(True, 200)
        body = json.dumps({"run_id": run_id, "run_uuid": run_id, "status": status, "end_time": end_time}).encode()
        response, error = self._request(
            "POST", UPDATE_RUN, limit, data=body, extra_headers={"Content-Type": "application/json"}
        )
        return self._outcome(response, error)

    def stored_points_between(self, run_id, key, first_step, last_step, limit=None):
        """The points of a metric the server has stored at steps ``first_step`` to
        ``last_step``, as :meth:`stored_points` gives them, read with the server's
        step-range read: the cost of the batch, not of the run's history. Servers
        without it, and ranges with more points than one such read gives, are read
        whole. The set may hold points outside the range."""
        if self._get_host_creds is not None and self._interval_reads:
            params = {
                "run_ids": run_id, "metric_key": key, "start_step": int(first_step), "end_step": int(last_step),
                "max_results": INTERVAL_MAX_RESULTS,
            }
            response, error = self._request("GET", METRIC_HISTORY_INTERVAL, limit, params=params)
            if error is not None:
                return None if _not_sent(error) else False
            if response.status_code in (400, 404, 405, 501):
                self._interval_reads = False  # an older server: its whole history from now on
            elif response.status_code == 200:
                try:
                    metrics = response.json().get("metrics", ())
                except (ValueError, AttributeError):
                    metrics = None
                if metrics is not None and len(metrics) < INTERVAL_MAX_RESULTS:
                    return {
                        _point(float(m.get("value", 0.0)), int(m.get("timestamp", 0)), int(m.get("step", 0)))
                        for m in metrics if m.get("run_id", run_id) == run_id
                    }
        return self.stored_points(run_id, key, limit)

    def stored_points(self, run_id, key, limit=None):
        """The points of a metric the server has stored, as a set of comparable
        (value, timestamp, step) triples; ``None`` when the read failed, and
        ``False`` when the server answered it with an error or not in time (some
        servers cannot answer for a very long history)."""
        if self._get_host_creds is None:
            try:
                history = self.mlflow_client.get_metric_history(run_id, key)
            except Exception:
                return None
            return {_point(m.value, m.timestamp, m.step) for m in history}
        points = set()
        page_token = None
        while True:
            params = {"run_id": run_id, "run_uuid": run_id, "metric_key": key, "max_results": 25000}
            if page_token:
                params["page_token"] = page_token
            response, error = self._request("GET", METRIC_HISTORY, limit, params=params)
            if error is not None:
                return None if _not_sent(error) else False
            if response.status_code != 200:
                return False
            try:
                data = response.json()
            except ValueError:
                return False
            for metric in data.get("metrics", ()):
                points.add(_point(float(metric.get("value", 0.0)), int(metric.get("timestamp", 0)), int(metric.get("step", 0))))
            page_token = data.get("next_page_token")
            if not page_token:
                return points


_MAX_FLOAT = sys.float_info.max

# Credentials that MLflow's own request helper handles alone.
_HELPER_ONLY_CREDENTIALS = ("use_databricks_sdk", "aws_sigv4", "client_secret", "workspace_id")
_KUBERNETES_AUTH = ("kubernetes", "kubernetes-namespaced")


_UNRESOLVED = object()
_get_request_workspace = _UNRESOLVED


def _request_workspace():
    # Looked up once: an import that fails (MLflow before workspaces) searches the
    # whole path again at every try.
    global _get_request_workspace
    if _get_request_workspace is _UNRESOLVED:
        try:
            from mlflow.utils.workspace_context import get_request_workspace
        except ImportError:
            get_request_workspace = None
        _get_request_workspace = get_request_workspace
    return None if _get_request_workspace is None else _get_request_workspace()


def _no_auth(request):
    return request


_REDIRECTS = frozenset((301, 302, 303, 307, 308))
# Answer headers that change a session (cookies) or what the body is.
_CHANGES_THE_SESSION = frozenset(("set-cookie", "content-encoding"))


class _Redirected(Exception):
    """A native connection's request was answered with a redirect."""


class _Prepared:
    """A log-batch request of the sending path: its session, send settings and
    template key, its head for a native connection to ``target`` (``None`` when
    requests is to send it), its body, and requests' PreparedRequest of it, made
    when first needed (a native connection needs only the head)."""

    __slots__ = ("session", "settings", "key", "head", "target", "body", "_request")

    def __init__(self, session, settings, key, head, target, body, request):
        self.session = session
        self.settings = settings
        self.key = key
        self.head = head
        self.target = target
        self.body = body
        self._request = request

    @property
    def request(self):
        if callable(self._request):
            self._request = self._request()
        return self._request


def _wire_target(template, settings):
    """(host, port, Host header) of a native connection for the requests of
    ``template``, or ``None`` when only requests can send them: TLS, a proxy,
    response hooks, or a host name that http.client would write otherwise."""
    import requests
    from urllib3.util import parse_url

    url = parse_url(template.url)
    if url.scheme != "http" or not url.host or any(template.hooks.values()):
        return None
    if requests.utils.select_proxy(template.url, settings.get("proxies") or {}):
        return None
    host = url.host
    if not host.isascii() or host.endswith(".") or host != host.lower():
        return None
    if "%" in host:  # an IPv6 zone
        return None
    port = url.port or 80
    dns_host = host[1:-1] if host.startswith("[") else host  # IPv6: bracketed in the Host header only
    return dns_host, port, host if port == 80 else "%s:%d" % (host, port)


def _wire_head(request, host):
    """The request line and headers of a prepared request as http.client writes
    them for urllib3 (Host first, then the request's headers in order), or
    ``None`` for headers that only http.client's own checks should see."""
    headers = request.headers
    if "Host" in headers or "Accept-Encoding" not in headers or "User-Agent" not in headers:
        return None
    if not isinstance(request.body, bytes):
        return None
    lines = ["POST %s HTTP/1.1" % request.path_url, "Host: " + host]
    for name, value in headers.items():
        if isinstance(value, bytes):
            value = value.decode("latin-1")
        elif not isinstance(value, str):
            value = str(value)
        if _UNSAFE_IN_HEAD.search(name) or _UNSAFE_IN_HEAD.search(value) or ":" in name:
            return None  # a header that http.client refuses: requests raises its error
        lines.append("%s: %s" % (name, value))
    lines.append("\r\n")
    try:
        return "\r\n".join(lines).encode("latin-1")
    except UnicodeEncodeError:
        return None


_UNSAFE_IN_HEAD = re.compile("[\r\n\0]")


def _wire_response(session, request, status, reason, headers, content):
    """A requests response of a native connection's answer, with what Session.send
    does to one: cookies into the session's jar, the body decoded as urllib3 does."""
    import requests

    merged = requests.structures.CaseInsensitiveDict()
    for name, value in headers:
        merged[name] = merged[name] + ", " + value if name in merged else value
    response = requests.models.Response()
    response.status_code = status
    response.reason = reason
    response.headers = merged
    response.url = request.url
    response.request = request
    response.encoding = requests.utils.get_encoding_from_headers(merged)
    coding = merged.get("Content-Encoding", "").strip().lower()
    if coding and coding != "identity" and content:
        from urllib3.response import HTTPResponse

        raw = HTTPResponse(
            body=io.BytesIO(content), headers=dict(merged), status=status, preload_content=False, decode_content=True
        )
        try:
            content = raw.read()
        except Exception as exc:
            raise requests.exceptions.ContentDecodingError(exc)
    response._content = content
    if "Set-Cookie" in merged:
        import http.client

        raw_head = b"".join(("%s: %s\r\n" % (name, value)).encode("latin-1") for name, value in headers) + b"\r\n"
        message = http.client.parse_headers(io.BytesIO(raw_head))
        for jar in (session.cookies, response.cookies):
            jar.extract_cookies(requests.cookies.MockResponse(message), requests.cookies.MockRequest(request))
    return response


def _point(value, timestamp, step):
    # The SQL store keeps infinities as the largest finite doubles.
    if value != value:
        value = "nan"
    elif value >= _MAX_FLOAT:
        value = math.inf
    elif value <= -_MAX_FLOAT:
        value = -math.inf
    return (value, int(timestamp), int(step))


# -- the policy --------------------------------------------------------------------


class Abandoned(Exception):
    """Delivery gave up: the time allowed ran out, or the sender is stopping."""


class RunRefused(Exception):
    """The server refuses every value of the run (deleted, not found, not allowed)."""


RefusedValue = collections.namedtuple("RefusedValue", "kind key value reason")


class Delivery:
    """Sends one journal's values in order, each once, with the retry policy.

    ``should_stop()`` is asked between attempts and while waiting; when it answers
    true, :class:`Abandoned` is raised and nothing more is acknowledged.
    ``give_up_after``, when set, ends the retries of an unreachable server after that
    many seconds (``sync``); a live sender has no such limit.
    """

    def __init__(
        self, folder, server, run_id, should_stop=None, wait=None, give_up_after=None, on_refused=None, resumed=False,
        stored_before=False,
    ):
        self.folder = folder
        self.journal = folder.journal
        self.server = server
        self.run_id = run_id
        asked = should_stop or (lambda: False)
        # Once a batch failed for good, the other requests in flight stop too.
        self._cancelled = False
        self.should_stop = lambda: self._cancelled or asked()
        self._wait = wait or time.sleep
        self.give_up_after = give_up_after
        self.on_refused = on_refused
        position, count, sent, refused = self.journal.acked
        self.position = position
        self.count = count
        self.sent = sent
        self.refused = refused
        self.refused_values = []
        self.requests = 0
        self.failures = 0
        self.last_problem = None
        self.run_refused = None
        self._unauthorized = 0  # 401s in a row: one is a stale token, two a refused login
        self._warned = set()  # kinds of problems said once already in a warning
        header = getattr(folder, "header", None) or {}
        from zolt_experiment_tracking.utils.validation import without_credentials

        self.uri = without_credentials(header.get("tracking_uri"))
        self.experiment = header.get("experiment_name") or header.get("experiment_id")
        self._max_wait = retry_max_wait()
        # A journal taken over from a process that died may have had its next
        # request in flight: the first batch is read back before it is sent.
        self._in_doubt = resumed
        # A run that may hold any of the journal's points already (a journal sent
        # once before): each key's stored points are read once, and left out.
        self._stored_before = stored_before
        self._stored_points = {}
        self._pool = None
        self.on_progress = None  # called with the number of values of each batch done

    def restart(self):
        """Start again from the journal's acknowledged position, as a new process
        would after this one died: whatever was in flight or handled without being
        acknowledged is read back before it is sent again."""
        if self._pool is not None:
            self._pool.stop()
            self._pool = None
        self._cancelled = False
        self.position, self.count, self.sent, self.refused = self.journal.acked
        self._in_doubt = True

    def describe(self, outcome):
        """The text of a failed request's outcome, for the user (:mod:`problems`)."""
        from . import problems

        return problems.describe(outcome, self.uri, self.run_id, self.experiment, self._unauthorized >= 2)

    def warn_once(self, kind, text):
        """One :class:`DeliveryWarning` for each kind of problem."""
        if kind in self._warned:
            return
        self._warned.add(kind)
        warnings.warn("zolt_experiment_tracking: " + text, DeliveryWarning, stacklevel=3)

    def _answered_ok(self):
        if self.last_problem is not None:
            logger.debug("delivery to run " + self.run_id + " goes on after: " + self.last_problem)
        self.last_problem = None
        self._unauthorized = 0

    # What a batch of values is, for splitting: a list of (kind, item).

    def read_batch(self, position=None):
        """(count, next_position, metrics, params, tags) of the batch at ``position``
        (default: where delivery stands)."""
        return self.journal.read(self.position if position is None else position, **_BATCH_LIMITS)

    def send_next(self):
        """Send the next batch; returns the number of values it held (0 when the
        journal has nothing more)."""
        if self.run_refused is not None:
            raise RunRefused(self.run_refused)
        count, next_position, metrics, params, tags = self.read_batch()
        if count == 0:
            return 0
        known = 0
        in_doubt = self._in_doubt
        if self._stored_before and metrics:
            left = self._not_stored_before(metrics)
            if left is None:
                in_doubt = True  # read back by the batch instead
            else:
                known = len(metrics) - len(left)
                metrics = left
        accepted, refused = self._deliver(metrics, params, tags, in_doubt)
        accepted += known
        self._in_doubt = False
        self.sent += accepted
        self.refused += refused
        self.count += count
        self.position = next_position
        self.journal.ack(self.position, self.count, self.sent, self.refused)
        if self.on_progress is not None:
            self.on_progress(count)
        return count

    def send_available(self, window=IN_FLIGHT, keep_going=None):
        """Send what the journal holds, with up to ``window`` requests in flight
        together, acknowledging in order; returns the number of values delivered
        or refused. Batches of metric points go together; a batch with params or
        tags goes alone, after everything before it was answered, so that they keep
        their order (a tag set twice ends with its later value). The server keeps
        metric points by step and timestamp, whatever order requests arrive in.
        ``keep_going()`` is asked before each batch after the first."""
        if self.run_refused is not None:
            raise RunRefused(self.run_refused)
        if not self.server.speaks_rest or self._in_doubt or self._stored_before or window <= 1:
            return self.send_next()
        if self.server.sends_together():
            return self._send_in_rounds(window, keep_going)
        workers = self._workers(window)
        in_flight = collections.deque()
        position = self.position
        done = 0
        try:
            while True:
                for start, count, after, body in self._next_batches(
                    position, window - len(in_flight), bool(done or in_flight), bool(in_flight), keep_going
                ):
                    in_flight.append((workers.submit(self._send_one, start, count, body), count, after))
                    position = after
                if not in_flight:
                    return done
                task, count, after = in_flight[0]
                accepted, refused = task.result()
                in_flight.popleft()
                self.sent += accepted
                self.refused += refused
                self.count += count
                self.position = after
                self.journal.ack(self.position, self.count, self.sent, self.refused)
                done += count
                if self.on_progress is not None:
                    self.on_progress(count)
        except BaseException:
            self._cancelled = True
            raise
        finally:
            if in_flight:
                # Requests may still be on their way: whoever sends them next reads back first.
                self._in_doubt = True

    def _next_batches(self, position, room, asked, busy, keep_going, ack=None):
        """Up to ``room`` batches from ``position``, read and encoded by the journal
        in one call: [(position, count, after, body)]. ``asked``: ``keep_going()``
        is asked first (this delivery sent some already); whenever it answers no,
        a round is one batch at most, the first, and none when asked. A batch with
        params or tags comes alone, in order with all around it: not while requests
        are in flight (``busy``) or after other batches. ``ack``: the arguments of
        the journal's ack of the round before, written first whatever comes next
        (with the encoding, in one wait for the GIL instead of two)."""
        batches = 0
        if room > 0:
            more = keep_going is None or keep_going()
            if more or not asked:
                batches = room if more else 1
        if batches and not self.should_stop():
            return self.journal.encode_round(position, self.run_id, batches, not busy, ack=ack, **_BATCH_LIMITS)
        if ack is not None:
            self.journal.ack(*ack)
        if batches:
            raise Abandoned()
        return []

    def _send_in_rounds(self, window, keep_going):
        """:meth:`send_available` over native connections: a round of up to
        ``window`` requests written together and answered together, their answers
        handled in order and acknowledged once per round. A round costs the calling
        thread two waits for the GIL (to encode, to send), where a request on a
        worker thread costs several."""
        position = self.position
        done = 0
        answered = []  # the batches of the round sent, until each is handled
        ack = None  # the round's ack, written with the next round's encoding
        handled = 0
        try:
            while True:
                round_ = self._next_batches(position, window, bool(done), False, keep_going, ack)
                if ack is not None:
                    ack = None
                    # flush() waiters look again once the ack is written
                    if self.on_progress is not None:
                        self.on_progress(handled)
                if not round_:
                    return done
                position = round_[-1][2]
                answered = list(round_)
                outcomes = self.server.post_log_batches([body for _, _, _, body in round_])
                handled = 0
                for (start, count, after, _), outcome in zip(round_, outcomes):
                    self.requests += 1
                    accepted, refused = self._answered(start, count, outcome)
                    answered.pop(0)
                    self.sent += accepted
                    self.refused += refused
                    self.count += count
                    self.position = after
                    handled += count
                ack = (self.position, self.count, self.sent, self.refused)
                done += handled
        except BaseException:
            self._cancelled = True
            raise
        finally:
            if answered:
                # Answered, maybe stored, not handled: whoever sends them next reads back first.
                self._in_doubt = True

    def close(self):
        """Stop the threads of the requests in flight and close the connections."""
        if self._pool is not None:
            self._pool.stop()
            self._pool = None
        self.server.close()

    def _workers(self, window):
        if self._pool is None or self._pool.size < window:
            self._pool = _Workers(window, "zolt sender " + self.run_id)
        return self._pool

    def _send_one(self, position, count, body):
        """One batch, encoded by the journal, in one request; whatever goes wrong
        takes the general path, with the batch read as values. Returns (accepted,
        refused). Runs on a worker thread."""
        if self.should_stop():
            raise Abandoned()
        outcome = self.server.post_log_batch(body)
        self.requests += 1
        return self._answered(position, count, outcome)

    def _answered(self, position, count, outcome):
        """(accepted, refused) of the batch at ``position`` whose request had
        ``outcome``: whatever went wrong takes the general path, with the batch read
        as values."""
        if outcome.ok:
            self._answered_ok()
            return count, 0
        # The same records as encoded: the batch may have ended at the journal's end
        # then, and the loop has logged more since.
        read_count, _, metrics, params, tags = self.journal.read(position, **dict(_BATCH_LIMITS, max_values=count))
        if read_count != count:
            raise JournalMismatch("the journal read %d values where it encoded %d" % (read_count, count))
        if not outcome.transient:
            return self._isolate(metrics, params, tags, outcome)
        self._wait_to_retry(outcome, 0, outcome.ambiguous and bool(metrics))
        return self._deliver(metrics, params, tags, outcome.ambiguous)

    def _deliver(self, metrics, params, tags, in_doubt=False):
        """Deliver one batch; returns (accepted, refused) counts."""
        total = len(metrics) + len(params) + len(tags)
        outcome, metrics = self._attempt_until_answered(metrics, params, tags, in_doubt)
        if outcome.ok:
            return total, 0  # points found already stored count as accepted
        accepted, refused = self._isolate(metrics, params, tags, outcome)
        return total - refused, refused

    def _attempt_until_answered(self, metrics, params, tags, in_doubt=False):
        """Try until the server accepts or refuses the request. Returns the outcome
        and the metrics as finally sent (points found stored are left out). With
        ``in_doubt``, what the server stored is read back before the first attempt."""
        ambiguous = in_doubt
        unreadable = 0
        attempt = 0
        failing_since = None
        while True:
            if self.should_stop():
                raise Abandoned()
            if ambiguous and metrics:
                stored = self._stored(metrics)
                if stored is False:
                    unreadable += 1
                if stored is False and unreadable >= READ_BACK_ATTEMPTS:
                    # The server answers, but not this read: sending again is better than
                    # never (MLflow's SQL stores drop the duplicates themselves).
                    logger.debug("delivery to run " + self.run_id + " sends again without reading back")
                    ambiguous = False
                    outcome = None
                elif stored is None or stored is False:
                    outcome = Outcome(False, transient=True, reason="could not read back what the server stored")
                else:
                    metrics = [m for m in metrics if _point(m[1], m[2], m[3]) not in stored.get(m[0], ())]
                    ambiguous = False
                    outcome = None
            else:
                outcome = None
            if outcome is None:
                if not (metrics or params or tags):
                    return Outcome(True, 200), metrics
                outcome = self.server.log_batch(self.run_id, metrics, params, tags)
                self.requests += 1
                if outcome.ok:
                    self._answered_ok()
                    return outcome, metrics
                if not outcome.transient:
                    return outcome, metrics
                if outcome.ambiguous:
                    ambiguous = True
                    unreadable = 0  # read back again before the next attempt
            now = time.monotonic()
            failing_since = failing_since or now
            if self.give_up_after is not None and now - failing_since >= self.give_up_after:
                raise ServerUnreachable(self.describe(outcome))
            self._wait_to_retry(outcome, attempt, ambiguous and bool(metrics))
            attempt += 1

    def _wait_to_retry(self, outcome, attempt, reading_back):
        """Count a failed attempt and wait before the next: capped exponential
        backoff with full jitter, or what ``Retry-After`` asks."""
        self.failures += 1
        if outcome.status == 401:
            self._unauthorized += 1
            _invalidate_token()
            self.server.forget_credentials()
        else:
            self._unauthorized = 0
        self.last_problem = self.describe(outcome)
        logger.debug("delivery to run " + self.run_id + " failed, will retry: " + outcome.reason)
        if self._unauthorized >= 2:
            # a fresh token did not cure it: delivery goes on trying (a login
            # elsewhere on the machine cures it), and the user hears of it once
            self.warn_once("login", "delivery of run %s waits: %s" % (self.run_id, self.last_problem))
        delay = random.uniform(0, min(self._max_wait, RETRY_BASE_WAIT * (2 ** min(attempt, 30))))
        if outcome.retry_after is not None:
            delay = outcome.retry_after
        elif outcome.timed_out and reading_back:
            # The server may still be storing the request that timed out: give it
            # time to finish before reading back what it stored.
            delay = max(delay, self.server._timeout())
        self._sleep(delay)

    def _sleep(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            if self.should_stop():
                raise Abandoned()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self._wait(min(left, 0.1))

    def _stored(self, metrics):
        """What the server stored of the keys of ``metrics``: a dict, ``None`` when
        it could not be read, ``False`` when the server cannot answer the read."""
        steps = {}
        for key, _, _, step in metrics:
            low, high = steps.get(key, (step, step))
            steps[key] = (min(low, step), max(high, step))
        stored = {}
        for key, (low, high) in steps.items():
            points = self.server.stored_points_between(self.run_id, key, low, high)
            if points is None or points is False:
                return points
            stored[key] = points
        return stored

    def _not_stored_before(self, metrics):
        """The points of ``metrics`` that the server did not hold before this
        delivery began, each key's history read once; ``None`` when it cannot be read."""
        cache = self._stored_points
        for key in {m[0] for m in metrics}:
            if key not in cache:
                points = self.server.stored_points(self.run_id, key)
                if points is None or points is False:
                    return None
                cache[key] = points
        return [m for m in metrics if _point(m[1], m[2], m[3]) not in cache[m[0]]]

    def _isolate(self, metrics, params, tags, outcome):
        """The server refused the request: find the values it refuses by splitting."""
        if _refuses_the_run(outcome):
            from . import problems

            if outcome.status == 403 or outcome.error_code == "PERMISSION_DENIED":
                self.run_refused = problems.permission_refused(
                    self.run_id, self.experiment, problems._bare_reason(outcome.status, outcome.reason))
                later = "once the permission is granted"
            else:
                self.run_refused = "the server refuses values for run %s: %s" % (self.run_id, outcome.reason)
                later = "once the run can take them again (restored, say)"
            self.warn_once("run", "%s; delivery of the run has stopped and its values stay in the journal %s; "
                           "send them %s with: %s" % (self.run_refused, self.folder.path, later, SYNC_COMMAND))
            raise RunRefused(self.run_refused)
        values = [("metric", m) for m in metrics] + [("param", p) for p in params] + [("tag", t) for t in tags]
        if len(values) == 1:
            kind, item = values[0]
            self._report_refused(kind, item, outcome.reason)
            return 0, 1
        half = len(values) // 2
        accepted = refused = 0
        for part in (values[:half], values[half:]):
            part_metrics = [item for kind, item in part if kind == "metric"]
            part_params = [item for kind, item in part if kind == "param"]
            part_tags = [item for kind, item in part if kind == "tag"]
            part_total = len(part)
            answer, part_metrics = self._attempt_until_answered(part_metrics, part_params, part_tags)
            if answer.ok:
                accepted += part_total
            else:
                a, r = self._isolate(part_metrics, part_params, part_tags, answer)
                accepted += a
                refused += r
        return accepted, refused

    def _report_refused(self, kind, item, reason):
        key = item[0]
        value = item[1]
        self.refused_values.append(RefusedValue(kind, key, value, reason))
        warnings.warn(
            "zolt_experiment_tracking: the tracking server refused %s %r of run %s: %s" % (kind, key, self.run_id, reason),
            DeliveryWarning,
            stacklevel=2,
        )
        if self.on_refused is not None:
            self.on_refused(kind, key, value, reason)


class ServerUnreachable(Exception):
    """``sync`` gave up on a server that did not take the values in time; the
    message says why (:mod:`problems`)."""


class JournalMismatch(RuntimeError):
    """A batch read again from the journal is not the batch that was sent."""


def _refuses_the_run(outcome):
    if outcome.status in (403, 404) or outcome.error_code in ("RESOURCE_DOES_NOT_EXIST", "PERMISSION_DENIED"):
        return True
    if outcome.status not in _VALUE_REFUSALS:
        return True  # another 4xx: nothing about the values
    text = (outcome.reason or "").lower()
    return "active state" in text or "deleted" in text or "does not exist" in text


def _invalidate_token():
    try:
        from zolt_experiment_tracking.auth.request_auth import invalidate_token

        invalidate_token()
    except Exception as exc:
        logger.debug("could not drop the cached access token: " + repr(exc))


class _Task:
    __slots__ = ("function", "args", "value", "error", "done")

    def __init__(self, function, args):
        self.function = function
        self.args = args
        self.value = self.error = None
        self.done = threading.Event()

    def result(self):
        self.done.wait()
        if self.error is not None:
            raise self.error
        return self.value


class _Workers:
    """Daemon threads that make requests of one run in parallel. Daemon threads,
    unlike concurrent.futures', never hold up the interpreter's exit, which has its
    own time limit."""

    def __init__(self, size, name):
        import queue

        self.size = size
        self._tasks = queue.SimpleQueue()
        self._threads = [
            threading.Thread(target=self._run, name="%s #%d" % (name, i), daemon=True) for i in range(size)
        ]
        for thread in self._threads:
            thread.start()

    def submit(self, function, *args):
        task = _Task(function, args)
        self._tasks.put(task)
        return task

    def _run(self):
        while True:
            task = self._tasks.get()
            if task is None:
                return
            try:
                task.value = task.function(*task.args)
            except BaseException as exc:  # handed to whoever waits for the result
                task.error = exc
            finally:
                task.done.set()

    def stop(self):
        for _ in self._threads:
            self._tasks.put(None)
