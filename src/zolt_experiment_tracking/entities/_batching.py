"""Background delivery of a run's values in MLflow log-batch requests.

The logging threads put values into a :class:`ValueBuffer`; one sender thread
per run takes them out in order and sends them with MLflow's log-batch request,
within its limits (1000 metrics, 100 params, 100 tags, 1000 values and 1 MB per
request).

What is in the buffer, in logging order:

* a metric: the tuple ``(key, value, step, when)``: ``value`` an ``int`` or
  ``float``, ``step`` an ``int`` or ``None`` (step 0), ``when`` either a ``float``
  (seconds since the epoch, taken by ``time.time()`` on the logging thread) or an
  ``int`` (milliseconds, given by the caller);
* a param or a tag: an ``mlflow.entities.Param`` or ``RunTag`` with ``str``
  key and value, already checked;
* a flush marker (:class:`FlushMarker`): set by the sender once every value put
  in before it has been accepted by the server (or delivery has stopped).

When values are sent:

* as soon as a full request's worth (1000 values) is waiting: the sender looks
  every ``tick`` seconds;
* values that wait less than a full request go at the latest ``interval`` seconds
  after the sender first saw them;
* at once, everything, when a flush marker is put in (``flush`` and ``close``).

Errors: the first request that fails stops delivery. The failed request's values
and everything logged after them stay here, in order, unsent (``unsent``); nothing
is dropped and nothing is sent again. ``on_error`` is called once, on the sender
thread, with MLflow's exception, and waiting flush markers are released.

The buffer is the only object the logging threads touch; it can be replaced by any
object with the same four methods (``append``, ``take``, ``snapshot``,
``__len__``), e.g. a native one.
"""

import collections
import json
import logging
import threading
import time

logger = logging.getLogger(__name__)

# MLflow's limits for one log-batch request.
MAX_METRICS_PER_BATCH = 1000
MAX_PARAMS_PER_BATCH = 100
MAX_TAGS_PER_BATCH = 100
MAX_VALUES_PER_BATCH = 1000
MAX_BATCH_BYTES = 1000000

# JSON bytes of a request around its values, and of one metric besides its key:
# {"key": ..., "value": -1.2345678901234567e-300, "timestamp": "...", "step": "..."},
_REQUEST_OVERHEAD = 200
_METRIC_OVERHEAD = 100
_ENTITY_OVERHEAD = 30


class ValueBuffer:
    """First-in first-out buffer between the logging threads and the sender.

    ``append`` is called by any thread; ``take``, ``snapshot`` and ``len`` by the
    sender. Each call is atomic with respect to the others.
    """

    __slots__ = ("_items", "append")

    def __init__(self):
        self._items = collections.deque()
        #: Put one item at the end (the logging threads' only call).
        self.append = self._items.append

    def __len__(self):
        return len(self._items)

    def take(self, count):
        """Remove and return up to ``count`` items from the front, in order."""
        items = self._items
        popleft = items.popleft
        count = min(count, len(items))
        return [popleft() for _ in range(count)]

    def snapshot(self):
        """A list of the items now in the buffer, in order, without removing them."""
        return list(self._items)


class FlushMarker:
    """Set once every value put in the buffer before this marker has been sent,
    or delivery has stopped."""

    __slots__ = ("_event",)

    def __init__(self):
        self._event = threading.Event()

    def set(self):
        self._event.set()

    def is_set(self):
        return self._event.is_set()

    def wait(self, timeout=None):
        return self._event.wait(timeout)


class BatchSender:
    """The sender thread of one run.

    :param log_batch: ``log_batch(run_id, metrics=..., params=..., tags=...)``,
        MLflow's synchronous log-batch call; raises on failure.
    :param str run_id: The run the values belong to.
    :param on_error: Called once, on the sender thread, with the exception of the
        first failed request.
    :param float interval: Longest wait, in seconds, of values that do not fill a request.
    :param float tick: How often, in seconds, the sender looks for a full request.
    """

    def __init__(self, log_batch, run_id, on_error=None, interval=1.0, tick=0.05, name=None):
        from mlflow.entities import Metric, Param, RunTag

        self._Metric = Metric
        self._Param = Param
        self._RunTag = RunTag
        self._log_batch = log_batch
        self.run_id = run_id
        self._on_error = on_error
        self.interval = interval
        self.tick = tick
        self.buffer = ValueBuffer()
        #: Values taken from the buffer and not yet accepted by the server, in order.
        self._pending = []
        #: Number of values the server has accepted.
        self.sent = 0
        #: Number of log-batch requests the server has accepted.
        self.requests = 0
        #: The exception of the failed request, or None.
        self.error = None
        self._wake = threading.Event()
        self._lock = threading.Lock()
        self._markers = 0  # flush markers put in and not yet set
        self._closing = False
        self._abandoned = False
        self._key_sizes = {}
        self._thread = threading.Thread(
            target=self._run, name=name or ("log-batch " + run_id), daemon=True
        )
        self._thread.start()

    # -- calling side ------------------------------------------------------

    def flush_marker(self):
        """Put a flush marker into the buffer and wake the sender; returns the marker."""
        marker = FlushMarker()
        with self._lock:
            self._markers += 1
            self.buffer.append(marker)
        self._wake.set()
        if self.error is not None or not self._thread.is_alive():
            marker.set()  # delivery has stopped or the sender is gone: nobody else would
        return marker

    def close(self, timeout=None):
        """Send everything logged so far, then stop the sender thread.

        Waits at most ``timeout`` seconds (``None``: until the sender is done, each
        request being bounded by MLflow's own HTTP time limit). Returns ``True``
        when the sender finished: everything was sent or delivery stopped on an
        error; ``False`` when the time ran out, in which case the sender stops after
        the request in progress and the rest stays in ``unsent``.
        """
        self._closing = True
        finished = self.flush_marker().wait(timeout)
        if not finished:
            self._abandoned = True
            self._wake.set()
        # The thread ends right after the marker, or after the request in flight.
        self._thread.join(None if finished else 0.1)
        if self.error is not None:
            return True
        return finished and not self._pending and not len(self.buffer)

    @property
    def alive(self):
        return self._thread.is_alive()

    @property
    def unsent(self):
        """The values not accepted by the server, in logging order, as MLflow entities
        (``Metric``, ``Param``, ``RunTag``)."""
        items = list(self._pending) + self.buffer.snapshot()
        return [self._entity(item) for item in items if item.__class__ is not FlushMarker]

    def _entity(self, item):
        if item.__class__ is tuple:
            key, value, step, when = item
            return self._Metric(key, float(value), when if when.__class__ is int else int(when * 1000), step or 0)
        return item

    # -- sender thread -----------------------------------------------------

    def _run(self):
        first_seen = None  # when the sender first saw the values now waiting
        try:
            while True:
                stopped = self.error is not None or self._abandoned
                if stopped:
                    # Nothing more is sent: only markers to release, until closed.
                    self._release_markers()
                    if self._closing:
                        return
                woken = self._wake.wait(None if stopped else self.tick)
                if woken:
                    self._wake.clear()
                if stopped or self.error is not None or self._abandoned:
                    continue
                if not (self._pending or len(self.buffer)):
                    first_seen = None
                    continue
                now = time.monotonic()
                if first_seen is None:
                    first_seen = now
                flush_all = woken or self._closing or now - first_seen >= self.interval
                self._send_ready(flush_all)
                if not (self._pending or len(self.buffer)):
                    first_seen = None
                    if self._closing:
                        return
        except BaseException as exc:  # a fault of the sender itself: report it like a failed request
            logger.debug("sender of run " + self.run_id + " failed: " + repr(exc))
            self._fail(exc)
        finally:
            self._release_markers()

    def _send_ready(self, flush_all):
        """Send full requests; with ``flush_all``, or while a flush marker waits,
        also partial ones."""
        pending = self._pending
        while self.error is None and not self._abandoned:
            if len(pending) < MAX_VALUES_PER_BATCH:
                pending.extend(self.buffer.take(MAX_VALUES_PER_BATCH - len(pending)))
            if not pending:
                return
            full = len(pending) >= MAX_VALUES_PER_BATCH
            if not (full or flush_all or self._markers):
                return
            count, metrics, params, tags = self._cut(pending)
            if count == 0 and pending[0].__class__ is not FlushMarker:
                raise RuntimeError("a value does not fit in a log-batch request")
            if metrics or params or tags:
                try:
                    self._log_batch(self.run_id, metrics=metrics, params=params, tags=tags)
                except BaseException as exc:
                    self._fail(exc)
                    return
                self.sent += len(metrics) + len(params) + len(tags)
                self.requests += 1
            del pending[:count]
            while pending and pending[0].__class__ is FlushMarker:
                self._set_marker(pending.pop(0))
            if not full and not self._markers:
                return  # a partial request went: wait for more values

    def _cut(self, pending):
        """The longest run of values at the front of ``pending`` that fits one request,
        ending before a flush marker. Returns (count, metrics, params, tags)."""
        Metric, Param, RunTag = self._Metric, self._Param, self._RunTag
        metrics, params, tags = [], [], []
        tag_keys = set()
        size = _REQUEST_OVERHEAD + len(self.run_id)
        key_sizes = self._key_sizes
        count = 0
        for item in pending:
            cls = item.__class__
            if cls is tuple:
                if len(metrics) >= MAX_METRICS_PER_BATCH:
                    break
                key, value, step, when = item
                key_size = key_sizes.get(key)
                if key_size is None:
                    key_size = key_sizes[key] = len(json.dumps(key))
                size += key_size + _METRIC_OVERHEAD
                if size > MAX_BATCH_BYTES:
                    break
                metrics.append(
                    Metric(
                        key,
                        float(value),
                        when if when.__class__ is int else int(when * 1000),
                        step or 0,
                    )
                )
            elif cls is FlushMarker:
                break
            else:
                if cls is Param:
                    if len(params) >= MAX_PARAMS_PER_BATCH:
                        break
                elif len(tags) >= MAX_TAGS_PER_BATCH or item.key in tag_keys:
                    # A tag set twice goes in the next request, so the later value wins.
                    break
                size += len(json.dumps(item.key)) + len(json.dumps(item.value)) + _ENTITY_OVERHEAD
                if size > MAX_BATCH_BYTES:
                    break
                if cls is Param:
                    params.append(item)
                else:
                    tag_keys.add(item.key)
                    tags.append(item)
            count += 1
            if count >= MAX_VALUES_PER_BATCH:
                break
        return count, metrics, params, tags

    def _fail(self, exc):
        if self.error is not None:
            return
        self.error = exc
        logger.debug("delivery to run " + self.run_id + " stopped: " + repr(exc))
        if self._on_error is not None:
            try:
                self._on_error(exc)
            except BaseException as callback_exc:  # the error itself is kept in self.error
                logger.debug("error callback failed: " + repr(callback_exc))
        self._release_markers()

    def _set_marker(self, marker):
        with self._lock:
            self._markers -= 1
        marker.set()

    def _release_markers(self):
        for item in list(self._pending) + self.buffer.snapshot():
            if item.__class__ is FlushMarker and not item.is_set():
                self._set_marker(item)
