"""System metrics of a run: the machine's CPU, memory, disk, network and NVIDIA GPU
use, logged into the iteration that owns the run while it lives.

A daemon thread takes a sample 1 s after the start (CPU use needs an interval to
mean anything), then every ``ZOLT_TRACKING_SYSTEM_METRICS_INTERVAL`` seconds (10),
and a last one when the iteration ends, so a run of a second or more has two points
at least. Samples go through the iteration's journal under MLflow's names with its
``system/`` prefix, at step 0, 1, 2... as MLflow numbers them (a resumed run's
go on after its last); delivery, offline
mode and ``sync`` treat them as any other metric. ``ZOLT_TRACKING_SYSTEM_METRICS=0``
turns sampling off. The readings themselves are in
:mod:`zolt_experiment_tracking.tracking.system_metrics`.

Sampling never raises into the training loop: a reading that fails is one warning,
and sampling stops.
"""

import math
import os
import threading
import time
import warnings

from zolt_experiment_tracking.tracking import settings as _settings

ENV_SYSTEM_METRICS = "ZOLT_TRACKING_SYSTEM_METRICS"
ENV_SYSTEM_METRICS_INTERVAL = "ZOLT_TRACKING_SYSTEM_METRICS_INTERVAL"
DEFAULT_INTERVAL = 10.0
PREFIX = "system/"
# Seconds from the start to the first sample, and the longest wait at the end for
# a sample under way.
FIRST_SAMPLE_DELAY = 1.0
STOP_TIMEOUT = 5.0


class SystemMetricsWarning(UserWarning):
    """System metrics could not be read; sampling of the run stopped."""


def interval():
    """Seconds between two samples, or ``None`` when sampling is off. A value that
    is not a positive number of seconds raises ``ValueError`` naming the variable."""
    if not _settings.switch_setting(ENV_SYSTEM_METRICS):
        return None
    text = os.environ.get(ENV_SYSTEM_METRICS_INTERVAL)
    value = _settings.float_setting(ENV_SYSTEM_METRICS_INTERVAL, DEFAULT_INTERVAL)
    if not 0 < value < math.inf:
        raise ValueError("%s must be a positive number of seconds, not %r" % (ENV_SYSTEM_METRICS_INTERVAL, text))
    return value


def next_step(run):
    """The step after the last system-metric sample of ``run`` (an MLflow run as the
    server has it): a resumed run's samples go on from there, as MLflow numbers
    them; 0 for a run without any."""
    # run.data.metrics keeps values only; the latest point of each key, step and
    # all, is what MLflow's own system-metrics monitor reads too.
    steps = [metric.step for metric in getattr(run.data, "_metric_objs", ()) if metric.key.startswith(PREFIX)]
    return max(steps) + 1 if steps else 0


class SystemSampling:
    """Samples every ``every`` seconds into ``log_metrics(values, step=n)`` on a
    daemon thread named ``name``, from step ``first_step`` on, until :meth:`stop`."""

    def __init__(self, every, log_metrics, name, first_step=0):
        from zolt_experiment_tracking.tracking.system_metrics import Sampler

        self._every = every
        self._log_metrics = log_metrics
        self._first_step = first_step
        self._stopping = threading.Event()
        self._sampler = Sampler()  # the first readings: CPU use is measured from here
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        try:
            self._thread.start()
        except BaseException:
            self._sampler.close()
            raise

    @property
    def thread(self):
        return self._thread

    def _run(self):
        sampler = self._sampler
        step = self._first_step
        due = time.monotonic() + min(FIRST_SAMPLE_DELAY, self._every)
        try:
            while True:
                last = self._stopping.wait(max(0.0, due - time.monotonic()))
                values = sampler.sample()
                if values:
                    self._log_metrics({PREFIX + key: value for key, value in values.items()}, step=step)
                    step += 1
                if last:
                    return
                due = max(due + self._every, time.monotonic())  # no burst after a stall
        except Exception as exc:
            if not self._stopping.is_set():  # once the run ends, a late sample has nowhere to go
                warnings.warn(
                    "zolt_experiment_tracking: system metrics stopped: %s: %s" % (type(exc).__name__, exc),
                    SystemMetricsWarning,
                )
        finally:
            sampler.close()

    def stop(self):
        """Take the last sample and wait for it (``STOP_TIMEOUT`` at most). Returns
        True when Ctrl-C cut the wait short."""
        self._stopping.set()
        if self._thread is threading.current_thread():
            return False
        try:
            self._thread.join(STOP_TIMEOUT)
        except KeyboardInterrupt:
            return True
        return False


def start(every, log_metrics, name, first_step=0):
    """A :class:`SystemSampling` when ``every`` is a number of seconds; ``None`` when
    sampling is off (``every`` is ``None``) or the first readings failed (a warning)."""
    if every is None:
        return None
    try:
        return SystemSampling(every, log_metrics, name, first_step)
    except Exception as exc:
        warnings.warn(
            "zolt_experiment_tracking: no system metrics: %s: %s" % (type(exc).__name__, exc),
            SystemMetricsWarning,
            stacklevel=3,
        )
        return None


def stop(sampling):
    """Stop ``sampling`` (a :class:`SystemSampling` or ``None``); True when Ctrl-C cut
    the wait short."""
    return sampling is not None and sampling.stop()
