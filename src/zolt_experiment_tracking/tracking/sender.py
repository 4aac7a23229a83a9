"""The thread that delivers one live run's journal, and the wait for it at the end.

The thread never stops on its own while the process lives: a passing fault is
retried by the delivery policy (``delivery.Delivery``), and an error that the
policy did not foresee is said once (a :class:`DeliveryWarning` for each kind) and
followed by a backoff, after which delivery starts again from the journal's
acknowledged position, exactly as a new process would. Only a refusal of the run
itself (deleted, not found, not allowed) ends it; the values then stay in the
journal.

The end waits as long as delivery makes progress: it gives up after a stretch
without any value delivered (``ZOLT_TRACKING_END_TIMEOUT``), or at a hard deadline
when there is one (SIGTERM, an explicit ``timeout``).
"""

import random
import threading
import time
import warnings

from .delivery import MAX_VALUES_PER_BATCH, Abandoned, Delivery, DeliveryWarning, RunRefused
from .server import IN_FLIGHT, describe_error
from .settings import ENV_JOURNAL_MAX_MB, RETRY_BASE_WAIT, journal_max_bytes, retry_max_wait


_ROUND_VALUES = IN_FLIGHT * MAX_VALUES_PER_BATCH


class Sender:
    """The thread that delivers one live run's journal.

    Values go as soon as a full request's worth is waiting (the thread looks every
    ``tick`` seconds), fewer at the latest ``interval`` seconds after the thread
    first saw them, and everything at once when a flush is waited for. Once a
    round of requests is answered, the next goes at once only when a full round's
    worth waits (``IN_FLIGHT`` full requests); less waits for the next look. Much
    of a round's cost (the thread's turn with the GIL, a request's own work, the
    server's) does not grow with what it carries, so a loop that logs fast pays
    for a few full rounds, not for many small ones.
    """

    def __init__(self, folder, server, run_id, interval=1.0, tick=0.05, name=None):
        self.folder = folder
        self.journal = folder.journal
        self.interval = interval
        self.tick = tick
        self._cond = threading.Condition()
        self._flush_waiters = 0
        self._stopping = False
        self._dropped_reported = 0
        self._finished = False
        self._orphaned = False
        self._hurry = False
        self.restarts = 0  # times delivery started again after an unexpected error
        self.delivery = Delivery(folder, server, run_id, should_stop=self._should_stop, wait=self._wait)
        self.delivery.on_progress = self._progress
        self._thread = threading.Thread(target=self._run, name=name or ("zolt sender " + run_id), daemon=True)
        self._thread.start()

    # -- calling side ------------------------------------------------------

    @property
    def alive(self):
        return self._thread.is_alive()

    def flush(self, timeout=None, target=None):
        """Wait until every value appended before the call (or the first ``target``
        values) has been delivered or refused. Returns False when the time ran out
        or delivery cannot finish."""
        deadline = None if timeout is None else time.monotonic() + timeout
        return self.drain(target=target, deadline=deadline)

    def drain(self, target=None, stall=None, deadline=None, progress=None):
        """Wait until every value appended before the call (or the first ``target``
        values) has been delivered or refused, as long as delivery makes progress:
        give up after ``stall`` seconds in which no value was delivered, or at the
        monotonic time ``deadline``. ``progress(done, total)`` is called a few
        times a second with the values delivered since the call, of those waiting
        then. Returns True when everything was delivered."""
        target = self.journal.records if target is None else target
        with self._cond:
            self._flush_waiters += 1
            self._cond.notify_all()
            try:
                first = best = self.delivery.count
                moved = time.monotonic()
                while self.delivery.count < target:
                    if self._finished or self.delivery.run_refused is not None:
                        return False
                    now = time.monotonic()
                    if self.delivery.count > best:  # a restart may go back to the last ack
                        best = self.delivery.count
                        moved = now
                    wait = 0.25
                    if stall is not None:
                        if now - moved >= stall:
                            return False
                        wait = min(wait, moved + stall - now)
                    if deadline is not None:
                        if now >= deadline:
                            return False
                        wait = min(wait, deadline - now)
                    if progress is not None:
                        progress(max(0, best - first), max(0, target - first))
                    self._cond.wait(wait)
                if progress is not None:
                    progress(target - first, target - first)
                return True
            finally:
                self._flush_waiters -= 1

    def close(self, stall=None, deadline=None, progress=None):
        """Deliver what was appended (see :meth:`drain`), then stop the thread.
        Returns (delivered, stopped, interrupted): whether everything was
        delivered, whether the thread has stopped, and whether Ctrl-C ended the
        wait. A thread that cannot stop in time (a request in flight) stops after
        that request and then releases the folder itself."""
        target = self.journal.records
        done = interrupted = False
        try:
            done = self.drain(target, stall, deadline, progress)
        except KeyboardInterrupt:
            interrupted = True
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        self._thread.join(0.0 if interrupted else 5.0 if done else 0.2)
        with self._cond:
            if not self._finished:
                self._orphaned = True
            return self.delivery.count >= target, self._finished, interrupted

    def hurry(self):
        """Send everything now, without waiting for the interval (at exit: all
        senders send at once while the iterations end one by one)."""
        with self._cond:
            self._hurry = True
            self._cond.notify_all()

    def _progress(self, count):
        with self._cond:
            self._cond.notify_all()  # drain() waiters look again

    def _should_stop(self):
        return self._stopping and not self._flush_waiters

    def _wait(self, seconds):
        # Delivery waits here between attempts, however long the server is away.
        self._report_dropped()
        with self._cond:
            if not self._should_stop():
                self._cond.wait(seconds)

    def _pause(self, seconds):
        """Wait ``seconds`` unless told to stop; returns False when stopping."""
        deadline = time.monotonic() + seconds
        while not self._should_stop():
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            self._wait(min(left, 0.25))
        return False

    # -- sender thread -----------------------------------------------------

    def _run(self):
        failures = 0
        try:
            while True:
                before = self.delivery.count
                try:
                    if failures:
                        self.delivery.restart()
                    self._deliver()
                    return  # told to stop
                except (Abandoned, RunRefused):
                    return
                except Exception as exc:  # not foreseen: said once, then again from the last ack
                    failures = 1 if self.delivery.count > before else failures + 1
                    self._unexpected(exc)
                    wait = min(retry_max_wait(), RETRY_BASE_WAIT * (2 ** min(failures - 1, 30)))
                    if not self._pause(random.uniform(wait / 2, wait)):
                        return
                    self.restarts += 1
        finally:
            self.delivery.close()
            with self._cond:
                self._finished = True
                orphaned = self._orphaned
                self._cond.notify_all()
            if orphaned:
                # end() gave up waiting for this thread: the folder is this thread's to release.
                self.folder.release(remove=False)

    def _unexpected(self, exc):
        delivery = self.delivery
        delivery.last_problem = "delivery starts again after an unexpected error (%s)" % (describe_error(exc),)
        delivery.warn_once(
            ("unexpected", type(exc).__name__),
            "delivery of run %s met an unexpected error (%s); it starts again from what the server "
            "acknowledged, and the values wait in the journal %s meanwhile"
            % (delivery.run_id, describe_error(exc), self.folder.path),
        )

    def _deliver(self):
        """Send what the journal holds, as it comes, until told to stop."""
        first_seen = None
        while True:
            with self._cond:
                if self._should_stop():
                    return
                urgent = self._flush_waiters > 0 or self._hurry
                if not (urgent and self.journal.waiting):
                    self._cond.wait(self.tick)
                    urgent = self._flush_waiters > 0 or self._hurry
                if self._should_stop():
                    return
            self._report_dropped()
            waiting = self.journal.waiting
            if not waiting:
                first_seen = None
                continue
            now = time.monotonic()
            if first_seen is None:
                first_seen = now
            if not (urgent or waiting >= MAX_VALUES_PER_BATCH or now - first_seen >= self.interval):
                continue
            self.delivery.send_available(
                keep_going=lambda: bool(
                    self._flush_waiters or self._hurry or self.journal.waiting >= _ROUND_VALUES
                )
            )
            if not self.journal.waiting:
                first_seen = None

    def _report_dropped(self):
        dropped = self.journal.dropped
        if dropped and not self._dropped_reported:
            self._dropped_reported = dropped
            warnings.warn(
                "zolt_experiment_tracking: the journal of run %s (%s) has reached its size limit of %d MiB (%s): "
                "values logged while the server does not take the backlog are not kept"
                % (self.delivery.run_id, self.folder.path, journal_max_bytes() // (1024 * 1024), ENV_JOURNAL_MAX_MB),
                DeliveryWarning,
            )
