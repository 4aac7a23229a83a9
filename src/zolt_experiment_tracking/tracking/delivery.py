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

The rooms of delivery: ``settings`` (what the environment sets), ``run_folder``
(a run's journal folder, its lock and header, and the journals left behind),
``server`` (the requests to the tracking server and their outcomes), this module
(the policy: order, retries, isolation and read-back) and ``sender`` (the thread).
"""

import collections
import logging
import random
import threading
import time
import warnings

from .problems import SYNC_COMMAND
from .server import IN_FLIGHT, Outcome, stored_point
from .settings import RETRY_BASE_WAIT, retry_max_wait

logger = logging.getLogger(__name__)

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

# Reads of what the server stored that it may answer with an error before a request
# is sent again without that read.
READ_BACK_ATTEMPTS = 3

# Answers that refuse the values of a request (split it to find which).
_VALUE_REFUSALS = frozenset((400, 413, 422))


class DeliveryWarning(UserWarning):
    """A delivery problem: values the server refused, a journal that reached its
    size limit, values left for ``sync``. Never raised into the training loop."""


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
        from zolt_experiment_tracking.utils.addresses import without_credentials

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

    def _next_batches(self, position, room, asked, busy, keep_going):
        """Up to ``room`` batches from ``position``, read and encoded by the journal
        in one call: [(position, count, after, body)]. ``asked``: ``keep_going()``
        is asked first (this delivery sent some already); whenever it answers no,
        a round is one batch at most, the first, and none when asked. A batch with
        params or tags comes alone, in order with all around it: not while requests
        are in flight (``busy``) or after other batches."""
        batches = self._round_size(room, asked, keep_going)
        if batches:
            return self.journal.encode_round(position, self.run_id, batches, not busy, **_BATCH_LIMITS)
        return []

    def _round_size(self, room, asked, keep_going, ack=None, position=None):
        """How many batches the next round may hold (see :meth:`_next_batches`):
        none when the journal holds nothing from ``position`` on (when given).
        When none, ``ack`` (the arguments of the journal's ack of the round before,
        which a round writes first otherwise) is written here; a delivery told to
        stop writes it and raises :class:`Abandoned`."""
        batches = 0
        if room > 0:
            more = keep_going is None or keep_going()
            if more or not asked:
                batches = room if more else 1
        if batches and self.should_stop():
            if ack is not None:
                self.journal.ack(*ack)
            raise Abandoned()
        if batches and (position is None or position < self.journal.end):
            return batches
        if ack is not None:
            self.journal.ack(*ack)
        return 0

    def _send_in_rounds(self, window, keep_going):
        """:meth:`send_available` through libcurl: a round of up to ``window``
        requests in flight together and answered together, their answers
        handled in order and acknowledged once per round. The journal reads and
        encodes the round (after writing the ack of the round before) in the
        transport's own stretch without the GIL, so a round costs the calling
        thread one wait for the GIL, where a request on a worker thread costs
        several."""
        position = self.position
        done = 0
        answered = []  # the batches of the round sent, until each is handled
        ack = None  # the round's ack, written with the next round's encoding
        handled = 0
        try:
            while True:
                batches = self._round_size(window, bool(done), keep_going, ack, position)
                if batches:
                    round_ = self.journal.round(position, self.run_id, batches, True, ack=ack, **_BATCH_LIMITS)
                    answered = None  # may be in flight from here on
                    try:
                        outcomes = self.server.post_log_batches(round_)
                    finally:
                        # made (the ack written, the batches read) by now in any case
                        round_ = round_.result()
                    answered = list(round_)
                if ack is not None:
                    ack = None
                    # flush() waiters look again once the ack is written
                    if self.on_progress is not None:
                        self.on_progress(handled)
                if not batches or not round_:
                    return done
                position = round_[-1][2]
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
            if answered or answered is None:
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
                    metrics = [m for m in metrics if stored_point(m[1], m[2], m[3]) not in stored.get(m[0], ())]
                    ambiguous = False
                    outcome = None
            else:
                outcome = None
            if outcome is None:
                if not (metrics or params or tags):
                    self._answered_ok()  # the read-back found all of it stored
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
        return [m for m in metrics if stored_point(m[1], m[2], m[3]) not in cache[m[0]]]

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
