"""Iterations: the runs of an experiment, with logging that does not wait for the server.

``Iteration(experiment=...)`` starts an MLflow run in the experiment. Its logging
calls check their input, put the values into a buffer and return at once; a
sender thread of the iteration sends them to the server with MLflow's log-batch
request (see ``_batching``). ``end()`` sends what is left and ends the run::

    with experiment.get_iteration() as iteration:
        iteration.log_params({"lr": 0.1, "depth": 3})
        for step in range(epochs):
            iteration.log_metric("loss", loss, step=step)

When values arrive: full requests of 1000 values go as soon as they are ready,
fewer values at the latest ``interval`` seconds (1 s) after they were logged, and
everything at ``flush()``, ``end()`` and at interpreter exit.

Bad input raises at once, naming the key, and leaves everything logged before in
place: ``TypeError`` for a key, value, step or timestamp of the wrong type,
``ValueError`` for a key MLflow refuses, a value too long, a param changed after it
was logged, or an iteration that has ended.

Server errors: values reach the server in the order they were logged. When the
server refuses a request or cannot be reached (after MLflow's own retries),
delivery stops: the values of that request and everything logged after them stay
unsent, in order, and are listed by :attr:`Iteration.unsent`; nothing is dropped
silently and nothing is sent twice. From then on every logging call raises
:class:`ExperimentTrackingException` (its cause is MLflow's exception) without
logging anything, and ``end()`` ends the run as FAILED, and raises the same error
if no logging call has raised it yet.

Nesting: the client's user keeps a stack of active iterations. A new iteration is
a child of the one on top (MLflow's parent-run tag), is pushed on the stack when it
starts, and removes itself when it ends, in whatever order iterations end.

Interpreter exit: iterations that were not ended are ended at exit, children
first, after their values have been sent: FINISHED, or FAILED (KILLED on
``KeyboardInterrupt``) when the interpreter exits on an unhandled exception. The
wait is bounded by ``exit_timeout`` seconds in all; what cannot be sent in time is
reported on standard error.
"""

import atexit
import logging
import os
import posixpath
import re
import sys
import threading
from time import time as _time

from zolt_experiment_tracking.entities._batching import BatchSender
from zolt_experiment_tracking.exception import ExperimentTrackingException

logger = logging.getLogger(__name__)

#: Seconds that the interpreter's exit waits, in all, for the values of iterations
#: that were not ended.
exit_timeout = 30.0

# MLflow's standard tags, shown by its own UI.
MLFLOW_RUN_NAME = "mlflow.runName"
MLFLOW_PARENT_RUN_ID = "mlflow.parentRunId"
MLFLOW_USER = "mlflow.user"
MLFLOW_SOURCE_NAME = "mlflow.source.name"
MLFLOW_SOURCE_TYPE = "mlflow.source.type"

# MLflow's limits on keys and values.
MAX_KEY_LENGTH = 250
MAX_PARAM_VALUE_LENGTH = 6000
MAX_TAG_VALUE_LENGTH = 8000
_KEY_PATTERN = re.compile(r"[/\w.\- :]*")
_KEY_CHARACTERS = (
    "names may only contain alphanumerics, underscores (_), dashes (-), periods (.),"
    " spaces ( ), colons (:) and slashes (/)"
)
_INT64_MIN = -(2 ** 63)
_INT64_MAX = 2 ** 63 - 1

RUNNING = "RUNNING"
FINISHED = "FINISHED"
FAILED = "FAILED"
KILLED = "KILLED"
_END_STATUSES = (FINISHED, FAILED, KILLED)

# Param and RunTag of mlflow.entities, loaded with the first iteration.
_Param = None
_RunTag = None

# Iterations not yet ended, by id, in start order: ended at interpreter exit.
_live = {}
_live_lock = threading.Lock()
_exit_hook_registered = False


def _load_mlflow():
    global _Param, _RunTag
    if _RunTag is None:
        from mlflow.entities import Param, RunTag

        _Param = Param
        _RunTag = RunTag


def _shorten(value, limit=100):
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _check_key(key, kind):
    """Check a metric, param or tag key against MLflow's rules; returns it."""
    if not isinstance(key, str):
        raise TypeError("%s key must be a str, not %.200s" % (kind, type(key).__name__))
    if not key:
        raise ValueError("%s key must not be empty" % (kind,))
    if len(key) > MAX_KEY_LENGTH:
        raise ValueError(
            "Invalid %s key %s: %d characters, the limit is %d"
            % (kind.lower(), _shorten(key), len(key), MAX_KEY_LENGTH)
        )
    if _KEY_PATTERN.fullmatch(key) is None:
        raise ValueError("Invalid %s key %s: %s" % (kind.lower(), _shorten(key), _KEY_CHARACTERS))
    normal = posixpath.normpath(key)
    if normal != key or normal == "." or normal.startswith("..") or normal.startswith("/"):
        raise ValueError(
            "Invalid %s key %s: as a path it would resolve to %r"
            % (kind.lower(), _shorten(key), normal)
        )
    return key


def _check_text(key, value, kind, limit):
    """The text form of a param or tag value, checked; returns it."""
    text = value if isinstance(value, str) else str(value)
    if len(text) > limit:
        raise ValueError(
            "%s %r: the value has %d characters, the limit is %d" % (kind, key, len(text), limit)
        )
    if "\x00" in text:
        raise ValueError("%s %r: the value contains a NUL character" % (kind, key))
    return text


def _check_int64(key, value, what):
    if value.__class__ is bool or not isinstance(value, int):
        try:
            import numbers

            if isinstance(value, numbers.Integral) and not isinstance(value, bool):
                value = int(value)
            else:
                raise TypeError
        except TypeError:
            raise TypeError(
                "Metric %r: %s must be an int, not %.200s" % (key, what, type(value).__name__)
            ) from None
    if not _INT64_MIN <= value <= _INT64_MAX:
        raise ValueError("Metric %r: %s %d is out of the 64-bit range" % (key, what, value))
    return value


def _metric_value(key, value):
    """A metric value as MLflow takes it: a real number, ``bool`` excluded; NaN and
    infinities are allowed."""
    cls = value.__class__
    if cls is float or cls is int:
        return value
    if isinstance(value, (bool, str, bytes, bytearray)) or value is None:
        raise TypeError(
            "Metric %r: value must be a real number, not %.200s" % (key, type(value).__name__)
        )
    try:
        return float(value)  # numpy scalars, 0-d arrays, tensors of one element, Decimal...
    except (TypeError, ValueError, OverflowError):
        raise TypeError(
            "Metric %r: value must be a real number, not %.200s" % (key, type(value).__name__)
        ) from None


def _source_name():
    main = sys.argv[0] if sys.argv and sys.argv[0] else ""
    return os.path.abspath(main) if main and main != "-c" else "<console>"


class Iteration:
    """One iteration (an MLflow run) of an experiment.

    :param experiment: The ``Experiment`` the run belongs to; its ``client``
        reaches the server and its ``experiment_id`` names the experiment.
    :param name: The run's name; the server makes one up when ``None``.
    :param tags: More tags for the run, a dict of keys to values.
    :param float interval: Longest time, in seconds, that logged values wait before
        they are sent.
    """

    def __init__(self, experiment, name=None, tags=None, interval=1.0):
        if name is not None and not isinstance(name, str):
            raise TypeError("Iteration name must be a str or None, not %.200s" % (type(name).__name__,))
        client = getattr(experiment, "client", None)
        if not client:
            raise ValueError(
                "Experiment %r has no tracking client: get experiments through init() "
                "or Project.get_experiment()" % (getattr(experiment, "name", experiment),)
            )
        experiment_id = getattr(experiment, "experiment_id", None)
        if experiment_id is None:
            raise ValueError(
                "Experiment %r has no experiment id" % (getattr(experiment, "name", experiment),)
            )
        _load_mlflow()
        extra_tags = {}
        for key, value in (tags or {}).items():
            extra_tags[_check_key(key, "Tag")] = _check_text(key, value, "Tag", MAX_TAG_VALUE_LENGTH)

        self._experiment = experiment
        self._client = client
        mlflow_client = getattr(client, "mlflow_client", None)
        if mlflow_client is None:
            from zolt_experiment_tracking.tracking.client import create_mlflow_client

            mlflow_client = create_mlflow_client(client.tracking_uri)
        self._mlflow_client = mlflow_client
        self._user = client.user
        stack = self._user.active_iteration_stack
        parent = stack[-1] if stack else None
        self._parent_run_id = getattr(parent, "run_id", None)

        from zolt_experiment_tracking.model import tags as tag_keys

        run_tags = {
            MLFLOW_USER: str(self._user.username),
            MLFLOW_SOURCE_NAME: _source_name(),
            MLFLOW_SOURCE_TYPE: "LOCAL",
        }
        if name is not None:
            run_tags[tag_keys.EXP_STORE_RUN_NAME] = name
        if self._parent_run_id is not None:
            run_tags[MLFLOW_PARENT_RUN_ID] = self._parent_run_id
            run_tags[tag_keys.EXP_STORE_PARENT_RUN_ID] = self._parent_run_id
        project = getattr(experiment, "project", None)
        if project is not None:
            if getattr(project, "name", None) is not None:
                run_tags[tag_keys.EXP_STORE_PROJECT_NAME] = str(project.name)
            if getattr(project, "description", None) is not None:
                run_tags[tag_keys.EXP_STORE_PROJECT_DESCRIPTION] = str(project.description)
        if getattr(experiment, "description", None) is not None:
            run_tags[tag_keys.EXP_STORE_EXPERIMENT_DESCRIPTION] = str(experiment.description)
        run_tags.update(extra_tags)

        run = self._mlflow_client.create_run(
            experiment_id, start_time=int(_time() * 1000), tags=run_tags, run_name=name
        )
        self._run_id = run.info.run_id
        self._name = run.info.run_name
        self._artifact_uri = run.info.artifact_uri
        self._artifact_repository = None
        self._status = RUNNING
        self._params = {}
        self._metric_keys = set()
        self._error_reported = False
        self._ending = False
        self._ended = False
        self._end_lock = threading.Lock()
        # True once logging must go through _refuse: ending, ended, or delivery stopped
        # (see _block).
        self._blocked = False
        self._sender = BatchSender(
            _SyncLogBatch(self._mlflow_client),
            self._run_id,
            on_error=self._delivery_stopped,
            interval=interval,
            name="zolt iteration " + self._run_id,
        )
        self._append = self._sender.buffer.append
        if type(self).log_metric is Iteration.log_metric:
            self.log_metric = self._fast_log_metric()
        if name is None:
            # The server chose the name; record it under the package's key too.
            self._append(_RunTag(tag_keys.EXP_STORE_RUN_NAME, self._name))
        stack.append(self)
        _register(self)
        logger.debug("iteration " + repr(self._name) + " started as run " + self._run_id)

    # -- what it is --------------------------------------------------------

    @property
    def run_id(self):
        """The MLflow run id."""
        return self._run_id

    @property
    def name(self):
        """The run's name."""
        return self._name

    @property
    def experiment(self):
        """The experiment this iteration belongs to."""
        return self._experiment

    @property
    def parent_run_id(self):
        """The run id of the iteration this one was started under, or ``None``."""
        return self._parent_run_id

    @property
    def status(self):
        """``RUNNING`` until ended; then ``FINISHED``, ``FAILED`` or ``KILLED``."""
        return self._status

    @property
    def sent(self):
        """How many values (metric points, params, tags) the server has accepted."""
        return self._sender.sent

    @property
    def error(self):
        """MLflow's exception that stopped delivery, or ``None``."""
        return self._sender.error

    @property
    def unsent(self):
        """Values that were logged but not accepted by the server (after delivery
        stopped on an error, or ``end`` ran out of time), in logging order, as MLflow
        ``Metric``, ``Param`` and ``RunTag`` entities."""
        return self._sender.unsent

    def __repr__(self):
        return "<Iteration: name=%r, run_id=%r, status=%r>" % (self._name, self._run_id, self._status)

    # -- logging -----------------------------------------------------------

    def log_metric(self, key, value, step=None, timestamp=None):
        """Log one point of a metric.

        :param str key: Metric name.
        :param value: A real number (``int``, ``float``, numpy scalar...; not ``bool``).
        :param int step: The point's step; 0 when ``None``.
        :param int timestamp: Milliseconds since the epoch; now when ``None``.
        """
        # Instances call the closure made by _fast_log_metric instead; this is the
        # same call without the shortcut.
        self._log_metric_checked(key, value, step, timestamp)

    def _fast_log_metric(self):
        """``log_metric`` for this instance, as a closure over what it needs, so that
        the common case (a known key, a float or int value, an int step in the 64-bit
        range or none, no timestamp) costs no attribute lookup. Logging is blocked by
        emptying the set of known keys: every call then takes the checked path."""
        known_keys = self._metric_keys
        append = self._append
        checked = self._log_metric_checked
        now = _time

        def log_metric(key, value, step=None, timestamp=None):
            try:
                if (
                    key in known_keys
                    and (value.__class__ is float or value.__class__ is int)
                    and timestamp is None
                    and (
                        step is None
                        or (
                            step.__class__ is int
                            and -0x8000000000000000 <= step <= 0x7FFFFFFFFFFFFFFF
                        )
                    )
                ):
                    append((key, value, step, now()))
                    return
            except TypeError:  # an unhashable key: explained by the checked path
                pass
            checked(key, value, step, timestamp)

        log_metric.__name__ = "log_metric"
        log_metric.__qualname__ = "Iteration.log_metric"
        log_metric.__doc__ = Iteration.log_metric.__doc__
        return log_metric

    def _log_metric_checked(self, key, value, step, timestamp):
        if self._blocked:
            self._refuse(key)
        item = self._metric_item(key, value, step, timestamp, _time())
        if self._blocked:  # blocked meanwhile, after the key was learnt
            self._metric_keys.clear()
            self._refuse(key)
        self._append(item)

    def log_metrics(self, metrics, step=None, timestamp=None):
        """Log several metrics at the same step and time.

        :param dict metrics: Metric names to values.
        :param int step: The points' step; 0 when ``None``.
        :param int timestamp: Milliseconds since the epoch; now when ``None``.
        """
        if self._blocked:
            self._refuse(next(iter(metrics), None))
        now = _time()
        items = [self._metric_item(key, value, step, timestamp, now) for key, value in metrics.items()]
        if self._blocked:  # blocked meanwhile, after the keys were learnt
            self._metric_keys.clear()
            self._refuse(next(iter(metrics), None))
        append = self._append
        for item in items:
            append(item)

    def _metric_item(self, key, value, step, timestamp, now):
        if not (isinstance(key, str) and key in self._metric_keys):
            _check_key(key, "Metric")
            self._metric_keys.add(key)
        value = _metric_value(key, value)
        if step is not None:
            step = _check_int64(key, step, "step")
        if timestamp is None:
            when = now
        else:
            when = _check_int64(key, timestamp, "timestamp")
            if when < 0:
                raise ValueError("Metric %r: timestamp %d is negative" % (key, when))
        return (key, value, step, when)

    def log_param(self, key, value):
        """Log a param: a value the run was given. A param keeps its first value:
        logging it again with the same value does nothing, with another value raises
        ``ValueError``.

        :param str key: Param name.
        :param value: Its value; stored as its ``str()``.
        """
        self.log_params({key: value})

    def log_params(self, params):
        """Log several params at once; see :meth:`log_param`.

        :param dict params: Param names to values.
        """
        if self._blocked:
            self._refuse(next(iter(params), None))
        new = {}
        for key, value in params.items():
            _check_key(key, "Param")
            text = _check_text(key, value, "Param", MAX_PARAM_VALUE_LENGTH)
            logged = self._params.get(key)
            if logged is not None and logged != text:
                raise ValueError(
                    "Param %r was already logged with value %s; MLflow keeps a param's first "
                    "value and refuses %s" % (key, _shorten(logged), _shorten(text))
                )
            if logged is None:
                new[key] = text
        append = self._append
        for key, text in new.items():
            self._params[key] = text
            append(_Param(key, text))

    def set_tag(self, key, value):
        """Set a tag of the run; a later value replaces an earlier one.

        :param str key: Tag name.
        :param value: Its value; stored as its ``str()``.
        """
        self.set_tags({key: value})

    def set_tags(self, tags):
        """Set several tags at once; see :meth:`set_tag`.

        :param dict tags: Tag names to values.
        """
        if self._blocked:
            self._refuse(next(iter(tags), None))
        items = [
            _RunTag(_check_key(key, "Tag"), _check_text(key, value, "Tag", MAX_TAG_VALUE_LENGTH))
            for key, value in tags.items()
        ]
        append = self._append
        for item in items:
            append(item)

    def log_artifact(self, local_path, artifact_path=None):
        """Upload a local file as an artifact of the run; returns when it is stored.

        :param str local_path: The file.
        :param str artifact_path: The folder in the run's artifacts to put it in.
        """
        if self._blocked:
            self._refuse(local_path)
        repository = self._artifacts()
        if repository is None:
            self._mlflow_client.log_artifact(self._run_id, local_path, artifact_path)
        else:
            repository.log_artifact(local_path, artifact_path)

    def log_artifacts(self, local_dir, artifact_path=None):
        """Upload the files of a local folder as artifacts of the run; returns when
        they are stored.

        :param str local_dir: The folder.
        :param str artifact_path: The folder in the run's artifacts to put them in.
        """
        if self._blocked:
            self._refuse(local_dir)
        repository = self._artifacts()
        if repository is None:
            self._mlflow_client.log_artifacts(self._run_id, local_dir, artifact_path)
        else:
            repository.log_artifacts(local_dir, artifact_path)

    def _artifacts(self):
        """The artifact store of a run whose artifacts the tracking server serves
        (``mlflow-artifacts:`` locations), reached through this client's server: some
        MLflow versions would resolve such locations against the process-wide tracking
        address instead. ``None`` for other locations, which MLflow's client handles."""
        repository = self._artifact_repository
        if repository is None and (self._artifact_uri or "").startswith("mlflow-artifacts:"):
            from mlflow.store.artifact.artifact_repository_registry import get_artifact_repository
            from mlflow.store.artifact.mlflow_artifacts_repo import MlflowArtifactsRepository

            uri = MlflowArtifactsRepository.resolve_uri(
                self._artifact_uri, self._mlflow_client.tracking_uri
            )
            repository = self._artifact_repository = get_artifact_repository(uri)
        return repository

    def flush(self, timeout=None):
        """Wait until every value logged so far has been accepted by the server.

        :param float timeout: Longest wait in seconds; ``None`` waits until done.
        :return bool: ``True`` when all was sent, ``False`` when the time ran out.
        :raises ExperimentTrackingException: when delivery has stopped on an error.
        """
        if self._blocked:
            self._refuse(None)
        done = self._sender.flush_marker().wait(timeout)
        if self._sender.error is not None:
            self._refuse(None)
        return done

    def _refuse(self, key):
        """Raise the reason why logging ``key`` is not possible now."""
        if self._ending:
            raise ValueError(
                "Iteration %r (run %s) has ended: cannot log %s"
                % (self._name, self._run_id, "any more" if key is None else _shorten(key))
            )
        error = self._sender.error
        if error is not None:
            self._error_reported = True
            raise self._delivery_error(error) from error
        raise RuntimeError("logging blocked without a reason")  # never: _blocked follows one

    def _delivery_error(self, error):
        unsent = len(self._sender.unsent)
        message = (getattr(error, "message", None) or str(error) or type(error).__name__).rstrip()
        if not message.endswith("."):
            message += "."
        return ExperimentTrackingException(
            "Logging to iteration %r (run %s) failed: %s Delivery has stopped; %s not sent "
            "(see Iteration.unsent)."
            % (
                self._name,
                self._run_id,
                message,
                "1 logged value was" if unsent == 1 else "%d logged values were" % unsent,
            ),
            error_code=getattr(error, "error_code", None),
        )

    def _delivery_stopped(self, error):
        # Called on the sender thread: from now on, logging calls raise.
        self._block()

    def _block(self):
        self._blocked = True
        self._metric_keys.clear()  # sends log_metric's shortcut to the checked path

    # -- ending ------------------------------------------------------------

    def end(self, status=FINISHED, timeout=None):
        """Send what is left and end the run with ``status``.

        Ending an ended iteration does nothing. When logged values could not all be
        sent, a run that was to be FINISHED ends as FAILED.

        :param str status: ``FINISHED``, ``FAILED`` or ``KILLED``.
        :param float timeout: Longest wait in seconds for the values still to send;
            ``None`` waits until they are sent (each request is bounded by MLflow's
            own HTTP time limit). When the time runs out the run ends as FAILED
            (if it was to be FINISHED), the values not sent are listed by ``unsent``,
            and the request in flight, if any, may still arrive.
        :raises ExperimentTrackingException: when delivery stopped on an error that
            no logging call has raised yet, or the time ran out.
        """
        if status not in _END_STATUSES:
            raise ValueError(
                "Iteration status must be one of %s, not %r" % (", ".join(_END_STATUSES), status)
            )
        with self._end_lock:
            if self._ended:
                return
            self._ending = True
            self._block()
            finished = self._sender.close(timeout)
            error = self._sender.error
            final = status
            if status == FINISHED and (error is not None or not finished):
                final = FAILED
            try:
                self._mlflow_client.set_terminated(self._run_id, final, int(_time() * 1000))
                self._status = final
            finally:
                self._ended = True
                self._leave()
        logger.debug("iteration " + repr(self._name) + " ended " + final)
        if not finished:
            unsent = len(self._sender.unsent)
            raise ExperimentTrackingException(
                "Iteration %r (run %s) ended before its values were sent: %d not sent within "
                "%s s (see Iteration.unsent)." % (self._name, self._run_id, unsent, timeout)
            )
        if error is not None and not self._error_reported:
            self._error_reported = True
            raise self._delivery_error(error) from error

    def _leave(self):
        stack = self._user.active_iteration_stack
        for index in range(len(stack) - 1, -1, -1):
            if stack[index] is self:
                del stack[index]
                break
        with _live_lock:
            _live.pop(id(self), None)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        if exc_type is None:
            status = FINISHED
        elif issubclass(exc_type, KeyboardInterrupt):
            status = KILLED
        elif issubclass(exc_type, SystemExit) and exc.code in (None, 0):
            status = FINISHED
        else:
            status = FAILED
        self.end(status)
        return False


class _SyncLogBatch:
    """MLflow's log-batch call, always synchronous (whatever MLflow's async setting)."""

    __slots__ = ("_log_batch",)

    def __init__(self, mlflow_client):
        self._log_batch = mlflow_client.log_batch

    def __call__(self, run_id, metrics=(), params=(), tags=()):
        self._log_batch(run_id, metrics=metrics, params=params, tags=tags, synchronous=True)


# -- interpreter exit -------------------------------------------------------


def _register(iteration):
    global _exit_hook_registered
    with _live_lock:
        _live[id(iteration)] = iteration
        if not _exit_hook_registered:
            atexit.register(_end_all_at_exit)
            _exit_hook_registered = True


def _exit_status():
    """How the interpreter is leaving: FINISHED, or FAILED/KILLED after an unhandled
    exception of a script."""
    if hasattr(sys, "ps1"):  # interactive: errors shown at the prompt were not fatal
        return FINISHED
    last = getattr(sys, "last_type", None)
    if last is None:
        return FINISHED
    return KILLED if issubclass(last, KeyboardInterrupt) else FAILED


def _end_all_at_exit():
    import time

    with _live_lock:
        iterations = list(_live.values())
    if not iterations:
        return
    status = _exit_status()
    deadline = time.monotonic() + exit_timeout
    for iteration in iterations:  # all senders send at once
        iteration._sender.flush_marker()
    for iteration in reversed(iterations):  # children first
        try:
            iteration.end(status, timeout=max(0.0, deadline - time.monotonic()))
        except Exception as exc:
            sys.stderr.write(
                "zolt_experiment_tracking: at exit, iteration %r (run %s): %s\n"
                % (iteration.name, iteration.run_id, exc)
            )
