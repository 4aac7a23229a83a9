"""Iterations: the runs of an experiment, with logging that a tracking outage cannot hurt.

``Iteration(experiment=...)`` starts an MLflow run in the experiment. Its logging
calls check their input, append the values to the run's journal on disk and return
at once; a sender thread of the iteration sends them to the server in MLflow
log-batch requests (see ``zolt_experiment_tracking.tracking.delivery``). ``end()``
sends what is left and ends the run::

    with experiment.get_iteration() as iteration:
        iteration.log_params({"lr": 0.1, "depth": 3})
        for step in range(epochs):
            iteration.log_metric("loss", loss, step=step)

The journal: a value whose logging call returned is on disk, in a folder of the run
under ``ZOLT_TRACKING_DIR`` (default ``~/.cache/zolt_experiment_tracking``), and
survives the death of the process (SIGKILL, the OOM killer, a crash in native
code). The folder is removed once the server has everything and the run is ended;
otherwise the next job that tracks to the same server sends what it holds, in the
background (or ``python -m zolt_experiment_tracking sync``, at once).

When values arrive: full requests of 1000 values go as soon as they are ready,
fewer values at the latest ``interval`` seconds (1 s) after they were logged, and
everything at ``flush()``, ``end()`` and at interpreter exit.

Logging calls raise only for bad input, naming the key (``TypeError`` for a key,
value, step or timestamp of the wrong type, ``ValueError`` for a key MLflow refuses,
a value no MLflow server could take, a param changed after it was logged), and for
an iteration that has ended or belongs to another process. Delivery problems never
raise: passing faults are retried until the server answers, values the server
refuses are reported as :class:`DeliveryWarning` and listed by
:attr:`Iteration.refused`, and :attr:`Iteration.delivery` tells where delivery
stands.

Nesting: the client's user keeps a stack of active iterations. A new iteration is
a child of the one on top (MLflow's parent-run tag), is pushed on the stack when it
starts, and removes itself when it ends, in whatever order iterations end.

The end waits while delivery makes progress: ``end()``, the ``with`` block and the
interpreter's exit wait as long as the server takes values (progress on standard
error when that lasts more than a few seconds) and give up after
``ZOLT_TRACKING_END_TIMEOUT`` seconds (30) without any value delivered;
``end(timeout=...)`` and SIGTERM (``ZOLT_TRACKING_SIGTERM_TIMEOUT``, 30) bound the
wait in all. What is not sent stays in the journal with the run's final status,
one line on standard error says so, and the next job that tracks to the same server
sends it. Ctrl-C during the wait stops it at once, the same way. At exit,
iterations not ended end FINISHED, or FAILED (KILLED on ``KeyboardInterrupt``) when
the interpreter exits on an unhandled exception; on SIGTERM they end KILLED.

``os.fork()``: an iteration belongs to the process that started it. In a child
process, logging on an inherited iteration raises ``ValueError``, and ending it does
nothing: the child's exit never ends the parent's run. Iterations started in the
child are the child's own.
"""

import collections
import logging
import os
import posixpath
import re
import sys
import threading
import time
from typing import Any, List, Mapping, Optional, SupportsFloat, Type
from types import TracebackType

from zolt_experiment_tracking.entities import process_exit
from zolt_experiment_tracking.entities.statuses import FAILED, FINISHED, KILLED, RUNNING
from zolt_experiment_tracking.exception import ExperimentTrackingException  # noqa: F401 (kept for callers)
from zolt_experiment_tracking.tracking import delivery as _delivery
from zolt_experiment_tracking.tracking import problems as _problems
from zolt_experiment_tracking.tracking import run_folder as _run_folder
from zolt_experiment_tracking.tracking import server as _server
from zolt_experiment_tracking.tracking import settings as _settings
from zolt_experiment_tracking.tracking import offline as _offline
from zolt_experiment_tracking.tracking import refusals
from zolt_experiment_tracking.tracking import rendered as _rendered
from zolt_experiment_tracking.tracking import system_sampling as _system_sampling
from zolt_experiment_tracking.tracking.delivery import DeliveryWarning  # noqa: F401 (re-exported)

logger = logging.getLogger(__name__)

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

_END_STATUSES = (FINISHED, FAILED, KILLED)


def _shorten(value, limit=100):
    try:
        text = repr(value)
    except ValueError:  # an int too long for its decimal form
        text = "<%s of %d bits>" % (type(value).__name__, value.bit_length())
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
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as exc:
        # e.g. a file name decoded with surrogateescape: no server could store it
        raise ValueError(
            "%s %r: the value is not valid Unicode (a lone surrogate %r at position %d); "
            "encode or replace it first" % (kind, key, text[exc.start], exc.start)
        ) from None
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
    if cls is float:
        return value
    if isinstance(value, (bool, str, bytes, bytearray)) or value is None:
        raise TypeError(
            "Metric %r: value must be a real number, not %.200s" % (key, type(value).__name__)
        )
    try:
        return float(value)  # ints, numpy scalars, 0-d arrays, tensors of one element, Decimal...
    except OverflowError:
        raise ValueError(
            "Metric %r: value %s is out of the range of a 64-bit float" % (key, _shorten(value, 40))
        ) from None
    except (TypeError, ValueError):
        raise TypeError(
            "Metric %r: value must be a real number, not %.200s" % (key, type(value).__name__)
        ) from None


def _source_name():
    main = sys.argv[0] if sys.argv and sys.argv[0] else ""
    return os.path.abspath(main) if main and main != "-c" else "<console>"


Delivery = collections.namedtuple("Delivery", "sent waiting refused dropped journal problem")
Delivery.__doc__ = """Where delivery of an iteration's values stands.

sent: values the server has accepted; waiting: values logged and not yet accepted
(in the journal); refused: values the server refused (see ``Iteration.refused``);
dropped: values not kept because the journal had reached its size limit; journal:
the journal's folder; problem: the last delivery problem while it lasts, else None.
"""


class Iteration:
    """One iteration (an MLflow run) of an experiment.

    :param experiment: The ``Experiment`` the run belongs to; its ``client``
        reaches the server and its ``experiment_id`` names the experiment.
    :param name: The run's name; the server makes one up when ``None``.
    :param tags: More tags for the run, a dict of keys to values.
    :param float interval: Longest time, in seconds, that logged values wait before
        they are sent.
    :param str run_id: Continue this existing run of the experiment instead of
        starting one (a job restarted from a checkpoint): it is RUNNING again, and
        this iteration ends it. A run ended FINISHED is resumed only with
        ``reopen_finished=True``. An unknown run, or a run of another experiment,
        raises ``ValueError`` before anything changes.
    :param bool attach: With ``run_id``: log into that running run alongside the
        process that started it (the other ranks of a distributed job). Ending this
        iteration sends what it logged; the run is ended by its starter.
    :param bool reopen_finished: Allow ``run_id`` to name a run that ended FINISHED.
    """

    def __init__(
        self,
        experiment: Any,
        name: Optional[str] = None,
        tags: Optional[Mapping[str, Any]] = None,
        interval: float = 1.0,
        run_id: Optional[str] = None,
        attach: bool = False,
        reopen_finished: bool = False,
    ) -> None:
        if name is not None and not isinstance(name, str):
            raise TypeError("Iteration name must be a str or None, not %.200s" % (type(name).__name__,))
        if run_id is not None and not isinstance(run_id, str):
            raise TypeError("run_id must be a str or None, not %.200s" % (type(run_id).__name__,))
        if attach and run_id is None:
            raise ValueError("attach=True needs the run_id of the run to attach to")
        client = getattr(experiment, "client", None)
        if not client:
            raise ValueError(
                "Experiment %r has no tracking client: get experiments through init() "
                "or Project.get_experiment()" % (getattr(experiment, "name", experiment),)
            )
        offline = _offline.is_offline()
        experiment_id = getattr(experiment, "experiment_id", None)
        if experiment_id is None and not offline:
            raise ValueError(
                "Experiment %r has no experiment id" % (getattr(experiment, "name", experiment),)
            )
        if offline and run_id is not None:
            raise ValueError(
                "Resuming or attaching to run %s needs the tracking server, and tracking is offline (%s=%s)"
                % (run_id, _offline.ENV_TRACKING_MODE, _offline.OFFLINE)
            )
        system_interval = None if attach else _system_sampling.interval()  # a bad setting fails here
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
        self._artifact_repository = None
        self._status = RUNNING
        self._params = {}
        self._metric_keys = set()
        self._ending = False
        self._ended = False
        self._inherited = False
        self._end_lock = threading.Lock()
        self._offline = offline
        self._owner = not attach
        self._owned_since = None  # set when this process resumes a run
        self._system = None  # the system-metrics sampler, once the run is registered
        system_first_step = 0

        from zolt_experiment_tracking.model import tags as tag_keys

        from zolt_experiment_tracking.utils.addresses import without_credentials

        # a password in the address stays in memory: the journal keeps the address without it
        header = {"tracking_uri": without_credentials(client.tracking_uri), "owner": self._owner}
        if run_id is not None:
            run = self._existing_run(run_id, experiment_id, name, attach, reopen_finished)
            self._run_id = run.info.run_id
            self._name = run.info.run_name
            self._artifact_uri = run.info.artifact_uri
            self._parent_run_id = run.data.tags.get(MLFLOW_PARENT_RUN_ID)
            self._params = dict(run.data.params)
            system_first_step = _system_sampling.next_step(run)
            header.update(experiment_id=str(experiment_id), run_id=self._run_id, run_name=self._name,
                          start_time=run.info.start_time, attached=bool(attach),
                          owned_since=self._owned_since)
            run_tags = extra_tags
        else:
            parent = stack[-1] if stack else None
            self._parent_run_id = getattr(parent, "run_id", None)
            run_tags = {
                MLFLOW_USER: str(self._user.username),
                MLFLOW_SOURCE_NAME: _source_name(),
                MLFLOW_SOURCE_TYPE: "LOCAL",
            }
            if name is not None:
                run_tags[tag_keys.EXP_STORE_RUN_NAME] = name
            if self._parent_run_id is not None and not offline:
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
            start_time = _now_ms()
            if offline:
                # Created on the server by sync, from what the header keeps.
                self._run_id = _offline.new_run_id()
                self._name = name
                self._artifact_uri = None
                header.update(
                    offline=True, offline_run_id=self._run_id, run_id=self._run_id, run_name=name,
                    experiment_id=None, experiment_name=getattr(experiment, "name", None), start_time=start_time,
                    tags=run_tags, parent_run_id=self._parent_run_id,
                )
            else:
                run = refusals.calling(
                    self._mlflow_client, "start a run in experiment '%s'" % (getattr(experiment, "name", experiment_id),),
                    self._mlflow_client.create_run, experiment_id, start_time=start_time, tags=run_tags, run_name=name,
                )
                self._run_id = run.info.run_id
                self._name = run.info.run_name
                self._artifact_uri = run.info.artifact_uri
                header.update(experiment_id=str(experiment_id), run_id=self._run_id, run_name=self._name,
                              start_time=start_time)

        self._folder = _run_folder.RunFolder.create(header)
        self._journal = journal = self._folder.journal
        journal.known = self._metric_keys
        journal.fallback = self._log_metric_checked
        journal.metrics_fallback = self._log_metrics_checked
        if offline:
            self._server = None
            self._sender = _offline.OfflineSender()
        else:
            from zolt_experiment_tracking.tracking import leftovers
            from zolt_experiment_tracking.tracking.sender import Sender

            self._server = _server.Server(self._mlflow_client)
            self._sender = Sender(
                self._folder, self._server, self._run_id, interval=interval, name="zolt iteration " + self._run_id
            )
            # journals that dead processes left for this server go in the background
            leftovers.take_over(client.tracking_uri)
        if type(self).log_metric is Iteration.log_metric:
            # The common case runs in the journal itself: a known key, a float or
            # int value, an int step or none, no timestamp or an int one.
            self.log_metric = journal.log_metric
        if type(self).log_metrics is Iteration.log_metrics:
            self.log_metrics = journal.log_metrics  # the same, for a dict of metrics at one step
        if run_id is not None:
            for key, text in run_tags.items():
                journal.append_tag(key, text)
        elif name is None and not offline:
            # The server chose the name; record it under the package's key too.
            journal.append_tag(tag_keys.EXP_STORE_RUN_NAME, self._name)
        stack.append(self)
        process_exit.register(self)
        self._system = _system_sampling.start(
            system_interval, self.log_metrics, "zolt system metrics " + self._run_id, system_first_step
        )
        logger.debug("iteration " + repr(self._name) + " started as run " + self._run_id)

    def _existing_run(self, run_id, experiment_id, name, attach, reopen_finished):
        """The server's record of the run to resume or attach to, checked; a resumed
        run is RUNNING again. Nothing changes when a check fails."""
        from zolt_experiment_tracking.utils.addresses import without_credentials
        from mlflow.entities import LifecycleStage
        from mlflow.exceptions import MlflowException

        reading = "read run %s of experiment '%s'" % (run_id, getattr(self._experiment, "name", experiment_id))
        try:
            run = refusals.calling(self._mlflow_client, reading, self._mlflow_client.get_run, run_id)
        except MlflowException as exc:
            if exc.error_code in ("RESOURCE_DOES_NOT_EXIST", "INVALID_PARAMETER_VALUE"):
                raise ValueError(
                    "No run %r on the tracking server at %s" % (run_id, without_credentials(self._client.tracking_uri))
                ) from exc
            raise
        info = run.info
        if str(info.experiment_id) != str(experiment_id):
            raise ValueError(
                "Run %s belongs to experiment %s, not to experiment %r (%s)"
                % (run_id, info.experiment_id, getattr(self._experiment, "name", None), experiment_id)
            )
        if info.lifecycle_stage != LifecycleStage.ACTIVE:
            raise ValueError("Run %s is deleted; restore it on the server first" % (run_id,))
        if name is not None and name != info.run_name:
            raise ValueError(
                "Run %s is named %r, not %r: leave the name out to resume or attach to it" % (run_id, info.run_name, name)
            )
        if attach:
            if info.status != RUNNING:
                raise ValueError(
                    "Run %s has ended %s: only a running run can be attached to; resume it first" % (run_id, info.status)
                )
        elif info.status != RUNNING:
            if info.status == FINISHED and not reopen_finished:
                raise ValueError(
                    "Run %s has ended FINISHED: pass reopen_finished=True to resume it anyway" % (run_id,)
                )
        if not attach:
            # From now on this process ends the run: a journal that an earlier owner
            # left behind only delivers its values (sync compares the times).
            self._owned_since = _now_ms()
            resuming = "resume run %s of experiment '%s'" % (run_id, getattr(self._experiment, "name", experiment_id))
            refusals.calling(self._mlflow_client, resuming, self._mlflow_client.set_tag,
                             run_id, _run_folder.RESUMED_AT_TAG, str(self._owned_since))
            if info.status != RUNNING:
                refusals.calling(self._mlflow_client, resuming, self._mlflow_client.update_run, run_id, status=RUNNING)
        return run

    # -- what it is --------------------------------------------------------

    @property
    def run_id(self) -> str:
        """The MLflow run id."""
        return self._run_id

    @property
    def name(self) -> Optional[str]:
        """The run's name."""
        return self._name

    @property
    def experiment(self) -> Any:
        """The experiment this iteration belongs to."""
        return self._experiment

    @property
    def parent_run_id(self) -> Optional[str]:
        """The run id of the iteration this one was started under, or ``None``."""
        return self._parent_run_id

    @property
    def status(self) -> str:
        """``RUNNING`` until ended; then ``FINISHED``, ``FAILED`` or ``KILLED``."""
        return self._status

    @property
    def journal_path(self) -> str:
        """The folder of the run's journal (removed once everything was delivered)."""
        return self._folder.path

    @property
    def sent(self) -> int:
        """How many values (metric points, params, tags) the server has accepted."""
        return self._sender.delivery.sent

    @property
    def waiting(self) -> int:
        """How many logged values the server has not accepted (or refused) yet."""
        return self._waiting()

    def _waiting(self):
        delivery = self._sender.delivery
        try:
            return max(0, self._journal.records - delivery.count)
        except ValueError:  # the journal was closed meanwhile
            return 0

    @property
    def refused(self) -> "List[_delivery.RefusedValue]":
        """The values the server refused, as ``RefusedValue(kind, key, value, reason)``."""
        return list(self._sender.delivery.refused_values)

    @property
    def delivery(self) -> Delivery:
        """Where delivery stands: a :class:`Delivery`; costs the same whatever the backlog."""
        sender = self._sender.delivery
        problem = sender.run_refused or sender.last_problem
        try:
            dropped = self._journal.dropped
        except ValueError:
            dropped = 0
        return Delivery(sender.sent, self._waiting(), sender.refused, dropped, self._folder.path, problem)

    def __repr__(self):
        return "<Iteration: name=%r, run_id=%r, status=%r>" % (self._name, self._run_id, self._status)

    # -- logging -----------------------------------------------------------

    def log_metric(
        self, key: str, value: SupportsFloat, step: Optional[int] = None, timestamp: Optional[int] = None
    ) -> None:
        """Log one point of a metric.

        :param str key: Metric name.
        :param value: A real number (``int``, ``float``, numpy scalar...; not ``bool``).
        :param int step: The point's step; 0 when ``None``.
        :param int timestamp: Milliseconds since the epoch; now when ``None``.
        """
        # Instances call the journal's log_metric instead, which comes back to
        # _log_metric_checked for whatever it does not take itself.
        self._log_metric_checked(key, value, step, timestamp)

    def _log_metric_checked(self, key, value, step, timestamp):
        if self._ending or self._journal.inherited:
            self._refuse(key)
        key, value, step, when = self._metric_item(key, value, step, timestamp, None)
        self._journal.append_metric(key, value, step, when)

    def log_metrics(
        self, metrics: Mapping[str, SupportsFloat], step: Optional[int] = None, timestamp: Optional[int] = None
    ) -> None:
        """Log several metrics at the same step and time.

        :param dict metrics: Metric names to values.
        :param int step: The points' step; 0 when ``None``.
        :param int timestamp: Milliseconds since the epoch; now when ``None``.
        """
        # Instances call the journal's log_metrics instead, which comes back to
        # _log_metrics_checked for whatever it does not take itself.
        self._log_metrics_checked(metrics, step, timestamp)

    def _log_metrics_checked(
        self, metrics: Mapping[str, SupportsFloat], step: Optional[int], timestamp: Optional[int]
    ) -> None:
        if self._ending or self._journal.inherited:
            self._refuse(next(iter(metrics), None))
        now = _now_ms()
        items = [self._metric_item(key, value, step, timestamp, now) for key, value in metrics.items()]
        append = self._journal.append_metric
        for key, value, step_, when in items:
            append(key, value, step_, when)

    def _metric_item(self, key, value, step, timestamp, now):
        if not (key.__class__ is str and key in self._metric_keys):
            _check_key(key, "Metric")
            if key.__class__ is str:
                self._metric_keys.add(key)
            else:
                key = str.__str__(key)
        value = _metric_value(key, value)
        step = 0 if step is None else _check_int64(key, step, "step")
        if timestamp is None:
            when = _now_ms() if now is None else now
        else:
            when = _check_int64(key, timestamp, "timestamp")
            if when < 0:
                raise ValueError("Metric %r: timestamp %d is negative" % (key, when))
        return key, value, step, when

    def log_param(self, key: str, value: Any) -> None:
        """Log a param: a value the run was given. A param keeps its first value:
        logging it again with the same value does nothing, with another value raises
        ``ValueError``.

        :param str key: Param name.
        :param value: Its value; stored as its ``str()``.
        """
        self.log_params({key: value})

    def log_params(self, params: Mapping[str, Any]) -> None:
        """Log several params at once; see :meth:`log_param`.

        :param dict params: Param names to values.
        """
        if self._ending or self._journal.inherited:
            self._refuse(next(iter(params), None))
        new = {}
        for key, value in params.items():
            key = _check_key(key, "Param")
            text = _check_text(key, value, "Param", MAX_PARAM_VALUE_LENGTH)
            logged = self._params.get(key)
            if logged is not None and logged != text:
                raise ValueError(
                    "Param %r was already logged with value %s; MLflow keeps a param's first "
                    "value and refuses %s" % (key, _shorten(logged), _shorten(text))
                )
            if logged is None:
                new[key] = text
        append = self._journal.append_param
        for key, text in new.items():
            self._params[key] = text
            append(key, text)

    def set_tag(self, key: str, value: Any) -> None:
        """Set a tag of the run; a later value replaces an earlier one.

        :param str key: Tag name.
        :param value: Its value; stored as its ``str()``.
        """
        self.set_tags({key: value})

    def set_tags(self, tags: Mapping[str, Any]) -> None:
        """Set several tags at once; see :meth:`set_tag`.

        :param dict tags: Tag names to values.
        """
        if self._ending or self._journal.inherited:
            self._refuse(next(iter(tags), None))
        items = [
            (_check_key(key, "Tag"), _check_text(key, value, "Tag", MAX_TAG_VALUE_LENGTH))
            for key, value in tags.items()
        ]
        append = self._journal.append_tag
        for key, text in items:
            append(key, text)

    def log_artifact(self, local_path: str, artifact_path: Optional[str] = None) -> None:
        """Upload a local file as an artifact of the run; returns when it is stored
        (offline: copied into the journal, for sync to upload).

        :param str local_path: The file.
        :param str artifact_path: The folder in the run's artifacts to put it in.
        """
        self._store_artifacts(local_path, artifact_path, False)

    def log_artifacts(self, local_dir: str, artifact_path: Optional[str] = None) -> None:
        """Upload the files of a local folder as artifacts of the run; returns when
        they are stored (offline: copied into the journal, for sync to upload).

        :param str local_dir: The folder.
        :param str artifact_path: The folder in the run's artifacts to put them in.
        """
        self._store_artifacts(local_dir, artifact_path, True)

    def log_figure(self, figure: Any, artifact_file: str) -> None:
        """Save a figure as an artifact of the run, as :meth:`log_artifact` stores a file.

        :param figure: A matplotlib ``Figure`` (saved in the format of the extension:
            .png, .jpg, .svg, .pdf...) or a plotly figure (.html, loading plotly.js
            from its CDN; .png, .jpg, .webp, .svg or .pdf with kaleido installed).
        :param str artifact_file: Its path in the run's artifacts, e.g. ``"plots/loss.png"``.
        """
        self._store_rendered(_rendered.write_figure, figure, artifact_file)

    def log_image(self, image: Any, artifact_file: str) -> None:
        """Save an image as an artifact of the run, as :meth:`log_artifact` stores a file.

        :param image: A PIL image, or a numpy array of shape HxW, HxWx1 (grey),
            HxWx3 (RGB) or HxWx4 (RGBA) with integers in 0..255, floats in [0, 1]
            or booleans (a mask: black and white).
        :param str artifact_file: Its path in the run's artifacts; the extension
            names the format Pillow writes (.png, .jpg, .webp, .tiff...).
        """
        self._store_rendered(_rendered.write_image, image, artifact_file)

    def log_dict(self, dictionary: Mapping[Any, Any], artifact_file: str) -> None:
        """Save a dict as a JSON or YAML artifact of the run, as :meth:`log_artifact`
        stores a file. A value the format cannot hold is written as its ``str()``.

        :param dict dictionary: The values.
        :param str artifact_file: Its path in the run's artifacts, ending in .json,
            .yaml or .yml (YAML needs PyYAML).
        """
        self._store_rendered(_rendered.write_dict, dictionary, artifact_file)

    def log_text(self, text: str, artifact_file: str) -> None:
        """Save text, as UTF-8, as an artifact of the run, as :meth:`log_artifact`
        stores a file.

        :param str text: The text.
        :param str artifact_file: Its path in the run's artifacts, e.g. ``"notes/summary.md"``.
        """
        self._store_rendered(_rendered.write_text, text, artifact_file)

    def _store_rendered(self, write, value, artifact_file):
        if self._ending or self._journal.inherited:
            self._refuse(artifact_file)
        with _rendered.rendered(write, value, artifact_file) as (path, folder):
            self._store_artifacts(path, folder, False)

    def _store_artifacts(self, local_path, artifact_path, is_folder):
        if self._ending or self._journal.inherited:
            self._refuse(local_path)
        if self._offline:
            _offline.keep_artifacts(self._folder.path, local_path, artifact_path, is_folder)
            return
        repository = self._artifact_repository
        if repository is None:
            from zolt_experiment_tracking.tracking.client import artifact_repository

            repository = self._artifact_repository = artifact_repository(self._mlflow_client, self._artifact_uri)
        if repository is not None:
            (repository.log_artifacts if is_folder else repository.log_artifact)(local_path, artifact_path)
        elif is_folder:
            self._mlflow_client.log_artifacts(self._run_id, local_path, artifact_path)
        else:
            self._mlflow_client.log_artifact(self._run_id, local_path, artifact_path)

    def flush(self, timeout: Optional[float] = None) -> bool:
        """Wait until every value logged so far has been accepted (or refused) by
        the server. Never raises for delivery problems.

        :param float timeout: Longest wait in seconds; ``None`` waits until done.
        :return bool: ``True`` when all was delivered, ``False`` when the time ran
            out or delivery of the run has stopped (see :attr:`delivery`).
        """
        if self._ended or self._inherited or self._journal.inherited:
            return not self._inherited and self._waiting() == 0
        return self._sender.flush(timeout)

    def _refuse(self, key):
        """Raise the reason why logging ``key`` is not possible now."""
        what = "any more" if key is None else _shorten(key)
        if self._inherited or self._journal.inherited:
            raise ValueError(
                "Iteration %r (run %s) belongs to the process that started it, not to this one "
                "(made by fork): cannot log %s; start a new iteration in this process"
                % (self._name, self._run_id, what)
            )
        raise ValueError("Iteration %r (run %s) has ended: cannot log %s" % (self._name, self._run_id, what))

    # -- ending ------------------------------------------------------------

    def end(self, status: str = FINISHED, timeout: Optional[float] = None) -> bool:
        """Send what is left and end the run with ``status``.

        Ending an ended iteration does nothing. Waits as long as the server takes
        values (with progress on standard error when that lasts), and gives up
        after ``ZOLT_TRACKING_END_TIMEOUT`` seconds (30) in which no value was
        delivered. Never raises for delivery problems: what is not sent stays in
        the journal with the final status (the next job that tracks to the server
        sends it), and one line on standard error says so. Ctrl-C stops the wait
        at once, with the same outcome, and is raised again.

        :param str status: ``FINISHED``, ``FAILED`` or ``KILLED``.
        :param float timeout: Longest wait in seconds, in all, ending the run on the
            server included; ``None``: as long as delivery makes progress.
        :return bool: ``True`` when every value was delivered and the run ended on
            the server (for an iteration attached to another process's run: when
            every value was delivered; that process ends the run).
        """
        if status not in _END_STATUSES:
            raise ValueError(
                "Iteration status must be one of %s, not %r" % (", ".join(_END_STATUSES), status)
            )
        deadline = None if timeout is None else time.monotonic() + max(0.0, float(timeout))
        ended, interrupted = self._end(status, _settings.end_timeout(), deadline)
        if interrupted:
            raise KeyboardInterrupt
        return ended

    def _end(self, status, stall, deadline):
        """End the run: wait for delivery while it makes progress (``stall``
        seconds without progress at most, until the monotonic ``deadline`` when
        there is one), then end it on the server. Returns (ended on the server,
        interrupted by Ctrl-C)."""
        if self._inherited or self._journal.inherited:
            return False, False  # the parent's run: not this process's to end
        system_interrupted = _system_sampling.stop(self._system)  # its last sample goes in before the end
        with self._end_lock:
            if self._ended:
                return self._ended_on_server, False
            self._ending = True
            self._journal.known = None  # the journal's shortcut now comes back here, and is refused
            end_time = _now_ms()
            problem = None
            try:
                self._folder.record_end(status, end_time)
            except OSError as exc:
                problem = "the final status could not be written to the journal: %s" % (exc,)
            progress = None
            if not self._offline:
                from zolt_experiment_tracking.tracking.progress import EndProgress

                progress = EndProgress("zolt_experiment_tracking: run %s (%s)" % (self._run_id, self._name))
            started = time.monotonic()
            try:
                delivered, stopped, interrupted = self._sender.close(0.0 if system_interrupted else stall, deadline, progress)
                interrupted = interrupted or system_interrupted
            finally:
                if progress is not None:
                    progress.finish()
            waiting = self._waiting()
            delivery = self._sender.delivery
            ended_on_server = False
            if self._offline:
                problem = "tracking is offline (%s=%s)" % (_offline.ENV_TRACKING_MODE, _offline.OFFLINE)
            elif interrupted:
                problem = "the wait for delivery was interrupted"
            elif delivered and delivery.run_refused is None and not self._owner:
                ended_on_server = True  # attached: the process that started the run ends it
            elif delivered and delivery.run_refused is None:
                limit = stall if stall else _settings.request_timeout()
                if deadline is not None:
                    limit = min(limit, deadline - time.monotonic())
                outcome = self._server.end_run(self._run_id, status, end_time, limit=max(1.0, limit))
                ended_on_server = outcome.ok
                if not outcome.ok:
                    problem = "the run could not be ended on the server (%s)" % (delivery.describe(outcome),)
            elif delivery.run_refused is not None:
                problem = delivery.run_refused
            self._status = status
            self._ended = True
            self._ended_on_server = ended_on_server
            self._leave()
            if stopped:
                self._folder.release(remove=ended_on_server and problem is None)
        logger.debug("iteration " + repr(self._name) + " ended " + status)
        if not ended_on_server:
            if problem is None:
                if deadline is not None and time.monotonic() >= deadline:
                    why = "within %.3g s" % (time.monotonic() - started,)
                else:
                    why = "(none delivered for %g s)" % (stall,)
                problem = "%d value%s not sent %s" % (waiting, "" if waiting == 1 else "s", why)
                if delivery.last_problem:
                    problem += ": " + delivery.last_problem
            sys.stderr.write(
                "zolt_experiment_tracking: run %s (%s) ended %s, but %s; %d value%s and the status are kept "
                "in %s; %s\n"
                % (
                    self._run_id, self._name, status, problem, waiting, "" if waiting == 1 else "s",
                    self._folder.path, _leftover_hint(self._offline),
                )
            )
        return ended_on_server, interrupted

    _ended_on_server = False

    def _leave(self):
        stack = self._user.active_iteration_stack
        for index in range(len(stack) - 1, -1, -1):
            if stack[index] is self:
                del stack[index]
                break
        process_exit.forget(self)

    def __enter__(self) -> "Iteration":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool:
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


def _now_ms():
    return int(time.time() * 1000)


def _leftover_hint(offline):
    """How the values kept in a journal will be sent."""
    if not offline and _settings.auto_sync_enabled():
        return "the next job that tracks to this server sends them, or now: %s" % (_problems.SYNC_COMMAND,)
    return "send them with: %s" % (_problems.SYNC_COMMAND,)
