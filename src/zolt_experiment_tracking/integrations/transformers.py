"""Hugging Face Transformers: a ``TrainerCallback`` that records the run in an
experiment of ours::

    from zolt_experiment_tracking.integrations.transformers import ZoltCallback

    trainer = transformers.Trainer(model=model, args=args, train_dataset=data, callbacks=[ZoltCallback(experiment)])

When training begins, the training arguments and the model's config become params
(flattened, nested keys joined by ``/``; an argument wins over a config entry of the
same name, as in Transformers' own MLflow callback). Every dict the ``Trainer`` logs
(losses, learning rate, evaluation results) is logged at ``state.global_step``;
values that are not numbers are left out. The run ends FINISHED when training ends.

When ``train()`` raises, the ``Trainer`` calls no callback: the run is then ended
FAILED when the interpreter exits on that error (KILLED on Ctrl-C), as every
iteration is, or, when the script caught the error and trains again with the same
callback, FAILED as the next training begins (and that training resumes the run).
Only the main process (``state.is_world_process_zero``) logs.
"""

from typing import Any, Dict, Mapping, Optional

from zolt_experiment_tracking.entities.iteration import FAILED, FINISHED
from zolt_experiment_tracking.integrations.framework_run import FrameworkRun

try:
    from transformers import TrainerCallback
except ImportError as _missing:
    raise ImportError(
        "zolt_experiment_tracking.integrations.transformers needs Hugging Face Transformers, which is "
        "not installed: pip install transformers"
    ) from _missing


def _training_params(args: Any, model: Any) -> Dict[str, Any]:
    """The model's config and the training arguments, the arguments winning."""
    params: Dict[str, Any] = {}
    config = getattr(model, "config", None)
    if config is not None and hasattr(config, "to_dict"):
        params.update(config.to_dict())
    if args is not None:
        params.update(args.to_dict())
    return params


class ZoltCallback(TrainerCallback):
    """A ``TrainerCallback`` that records into a run of ``experiment``.

    :param experiment: The ``Experiment`` of ``init(...)``.
    :param name: The run's name (the server makes one up when ``None``).
    :param run_id: Resume this run of the experiment (a job restarted from a checkpoint).
    :param tags: More tags for the run.
    """

    def __init__(
        self,
        experiment: Any,
        name: Optional[str] = None,
        run_id: Optional[str] = None,
        tags: Optional[Mapping[str, Any]] = None,
    ) -> None:
        self._run = FrameworkRun(experiment, name=name, run_id=run_id, tags=tags)
        self._training = False

    @property
    def run_id(self) -> Optional[str]:
        """The run's id, ``None`` before it started."""
        return self._run.run_id

    @property
    def iteration(self) -> Any:
        """The iteration of the run, ``None`` before it started."""
        return self._run.current

    def on_train_begin(self, args: Any, state: Any, control: Any, model: Any = None, **kwargs: Any) -> None:
        if not state.is_world_process_zero:
            return
        if self._training:
            self._run.end(FAILED)  # the last train() raised: it never reached on_train_end
        self._training = True
        self._run.log_params(_training_params(args, model))

    def on_log(self, args: Any, state: Any, control: Any, logs: Optional[Mapping[str, Any]] = None, **kwargs: Any) -> None:
        if state.is_world_process_zero and logs:
            self._run.log_metrics(logs, state.global_step)

    def on_train_end(self, args: Any, state: Any, control: Any, **kwargs: Any) -> None:
        if not state.is_world_process_zero:
            return
        self._training = False
        self._run.end(FINISHED)
