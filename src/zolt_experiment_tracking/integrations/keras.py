"""Keras 3: a callback that records the run in an experiment of ours::

    from zolt_experiment_tracking.integrations.keras import ZoltCallback

    model.fit(x, y, epochs=10, callbacks=[ZoltCallback(experiment)])

When training begins, the optimizer's config becomes params (``optimizer/<name>``,
nested values flattened) beside ``epochs``. The metrics Keras reports at the end of
each epoch (``loss``, ``val_loss``...) are logged at the epoch's number; with
``log_every_n_steps=n``, those of every n-th batch too, as ``batch/<name>`` at the
batch's number counted from the start of training. The run ends FINISHED when
training ends.

When ``fit()`` raises, Keras calls no callback: the run is then ended FAILED when
the interpreter exits on that error (KILLED on Ctrl-C), as every iteration is, or,
when the script caught the error and trains again with the same callback, FAILED as
the next training begins (and that training resumes the run).
"""

from typing import Any, Dict, Mapping, Optional

from zolt_experiment_tracking.entities.iteration import FAILED, FINISHED
from zolt_experiment_tracking.integrations.framework_run import FrameworkRun

try:
    import keras
except ImportError as _missing:
    raise ImportError(
        "zolt_experiment_tracking.integrations.keras needs Keras 3, which is not installed: pip install keras"
    ) from _missing

if int(str(keras.__version__).split(".")[0]) < 3:
    raise ImportError(
        "zolt_experiment_tracking.integrations.keras needs Keras 3, not Keras %s: pip install 'keras>=3'"
        % (keras.__version__,)
    )

BATCH_PREFIX = "batch/"


class ZoltCallback(keras.callbacks.Callback):
    """A Keras callback that records into a run of ``experiment``.

    :param experiment: The ``Experiment`` of ``init(...)``.
    :param int log_every_n_steps: Also log the metrics of every n-th batch;
        ``None``: those of each epoch only.
    :param name: The run's name (the server makes one up when ``None``).
    :param run_id: Resume this run of the experiment (a job restarted from a checkpoint).
    :param tags: More tags for the run.
    """

    def __init__(
        self,
        experiment: Any,
        log_every_n_steps: Optional[int] = None,
        name: Optional[str] = None,
        run_id: Optional[str] = None,
        tags: Optional[Mapping[str, Any]] = None,
    ) -> None:
        if log_every_n_steps is not None and (
            isinstance(log_every_n_steps, bool) or not isinstance(log_every_n_steps, int) or log_every_n_steps < 1
        ):
            raise ValueError("log_every_n_steps must be a positive int or None, not %r" % (log_every_n_steps,))
        super().__init__()
        self._run = FrameworkRun(experiment, name=name, run_id=run_id, tags=tags)
        self._every = log_every_n_steps
        self._batches = 0  # batches trained by this callback's fits
        self._training = False

    @property
    def run_id(self) -> Optional[str]:
        """The run's id, ``None`` before it started."""
        return self._run.run_id

    @property
    def iteration(self) -> Any:
        """The iteration of the run, ``None`` before it started."""
        return self._run.current

    def on_train_begin(self, logs: Optional[Mapping[str, Any]] = None) -> None:
        if self._training:
            self._run.end(FAILED)  # the last fit() raised: it never reached on_train_end
        self._training = True
        params: Dict[str, Any] = {"epochs": (self.params or {}).get("epochs")}
        optimizer = getattr(self.model, "optimizer", None)
        if optimizer is not None:
            params["optimizer"] = optimizer.get_config()
        self._run.log_params({key: value for key, value in params.items() if value is not None})

    def on_train_batch_end(self, batch: int, logs: Optional[Mapping[str, Any]] = None) -> None:
        step = self._batches
        self._batches = step + 1
        if self._every is not None and logs and step % self._every == 0:
            self._run.log_metrics({BATCH_PREFIX + str(key): value for key, value in logs.items()}, step)

    def on_epoch_end(self, epoch: int, logs: Optional[Mapping[str, Any]] = None) -> None:
        if logs:
            self._run.log_metrics(logs, epoch)

    def on_train_end(self, logs: Optional[Mapping[str, Any]] = None) -> None:
        self._training = False
        self._run.end(FINISHED)
