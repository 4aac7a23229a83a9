"""PyTorch Lightning: a logger that records the run in an experiment of ours::

    from zolt_experiment_tracking.integrations.lightning import ZoltLogger

    trainer = lightning.pytorch.Trainer(logger=ZoltLogger(experiment), max_epochs=10)

Metrics are logged at Lightning's global step; hyperparameters (``save_hyperparameters``)
become params flattened as MLflow's Lightning logger flattens them; the run ends when
Lightning finalizes the logger: FINISHED after success, FAILED after an error, KILLED
after Ctrl-C or SIGTERM. A later ``trainer.test()`` or ``validate()`` logs into the
same run again (resumed on the server). With ``log_model=True`` the checkpoints of
the ``ModelCheckpoint`` callback are stored as artifacts of the run under
``checkpoints/`` when training ends, with ``log_model="all"`` each one as soon as it
is saved. Under DDP only rank 0 logs.

Works with the ``lightning`` package (``lightning.pytorch``) and with the older
``pytorch_lightning``; importing this module imports the one installed.
"""

import os
import sys
from typing import Any, Dict, Mapping, Optional, Union

from zolt_experiment_tracking.entities.iteration import FAILED, FINISHED, KILLED, Iteration
from zolt_experiment_tracking.integrations.framework_run import FrameworkRun

try:
    from lightning.pytorch.loggers.logger import Logger, rank_zero_experiment
    from lightning.pytorch.utilities.rank_zero import rank_zero_only
except ImportError as _lightning_missing:
    try:
        from pytorch_lightning.loggers.logger import Logger, rank_zero_experiment
        from pytorch_lightning.utilities.rank_zero import rank_zero_only
    except ImportError:
        raise ImportError(
            "zolt_experiment_tracking.integrations.lightning needs PyTorch Lightning, which is not "
            "installed: pip install lightning"
        ) from _lightning_missing

# Lightning's words for how a stage ended, as run statuses.
_STATUSES = {"success": FINISHED, "finished": FINISHED, "failed": FAILED, "killed": KILLED, "interrupted": KILLED}
# Exceptions in flight that mean the job was stopped rather than broken.
_STOPPED_BY = ("KeyboardInterrupt", "SIGTERMException")

CHECKPOINTS_FOLDER = "checkpoints"


def _run_status(status: str) -> str:
    """The run status for Lightning's ``finalize(status)``: FAILED while an
    interruption (Ctrl-C, Lightning's SIGTERM exception) is being handled is KILLED."""
    mapped = _STATUSES.get(str(status).lower(), FAILED)
    if mapped == FAILED:
        in_flight = sys.exc_info()[0]
        if in_flight is not None and any(cls.__name__ in _STOPPED_BY for cls in in_flight.__mro__):
            return KILLED
    return mapped


class ZoltLogger(Logger):
    """A Lightning logger that records into a run of ``experiment``.

    :param experiment: The ``Experiment`` of ``init(...)``.
    :param name: The run's name (the server makes one up when ``None``).
    :param run_id: Resume this run of the experiment (a job restarted from a checkpoint).
    :param log_model: ``True``: store the checkpoints that ``ModelCheckpoint`` keeps
        as artifacts when training ends; ``"all"``: each checkpoint when it is saved;
        ``False``: none.
    :param tags: More tags for the run.
    """

    def __init__(
        self,
        experiment: Any,
        name: Optional[str] = None,
        run_id: Optional[str] = None,
        log_model: Union[bool, str] = False,
        tags: Optional[Mapping[str, Any]] = None,
    ) -> None:
        super().__init__()
        if log_model not in (True, False, "all"):
            raise ValueError("log_model must be True, False or 'all', not %r" % (log_model,))
        self._run = FrameworkRun(experiment, name=name, run_id=run_id, tags=tags)
        self._log_model = log_model
        self._checkpoint_callback: Any = None
        self._stored: Dict[str, float] = {}  # checkpoint path -> its modification time when stored

    # -- what Lightning asks -------------------------------------------------

    @property
    def name(self) -> Optional[str]:
        """The experiment's name (Lightning's folder of checkpoints is ``<name>/<version>``)."""
        name = getattr(self._run.experiment, "name", None)
        return None if name is None else str(name)

    @property
    def version(self) -> Optional[str]:
        """The run's id, once the run started on this process (rank 0), else ``None``."""
        if rank_zero_only.rank != 0:
            return None
        if self._run.current is None:
            self._run.iteration()  # Lightning names the folder of checkpoints after it
        return self._run.run_id

    @property
    def save_dir(self) -> Optional[str]:
        return None

    @property
    @rank_zero_experiment
    def experiment(self) -> Iteration:
        """The iteration of the run (on rank 0; elsewhere Lightning's stand-in that
        does nothing): ``logger.experiment.log_figure(...)``, say."""
        return self._run.iteration()

    @property
    def run_id(self) -> Optional[str]:
        """The run's id, ``None`` before it started."""
        return self._run.run_id

    # -- logging ---------------------------------------------------------------

    @rank_zero_only
    def log_metrics(self, metrics: Mapping[str, float], step: Optional[int] = None) -> None:
        self._run.log_metrics(metrics, step)

    @rank_zero_only
    def log_hyperparams(self, params: Any, *args: Any, **kwargs: Any) -> None:
        self._run.log_params({} if params is None else params)

    @rank_zero_only
    def after_save_checkpoint(self, checkpoint_callback: Any) -> None:
        if self._log_model == "all":
            self._store_checkpoints(checkpoint_callback)
        elif self._log_model:
            self._checkpoint_callback = checkpoint_callback

    @rank_zero_only
    def finalize(self, status: str) -> None:
        if self._run.current is None:
            return  # nothing was logged: no run to end
        if self._checkpoint_callback is not None:
            self._store_checkpoints(self._checkpoint_callback)
            self._checkpoint_callback = None
        self._run.end(_run_status(status))

    def _store_checkpoints(self, callback: Any) -> None:
        """Store the checkpoints the callback keeps that were not stored as they are now."""
        paths = set(getattr(callback, "best_k_models", None) or ())
        for attribute in ("best_model_path", "last_model_path"):
            path = getattr(callback, attribute, None)
            if path:
                paths.add(path)
        for path in sorted(str(p) for p in paths):
            try:
                modified = os.stat(path).st_mtime
            except OSError:
                continue  # removed since (save_top_k keeps the best only)
            if self._stored.get(path) != modified and self._run.log_artifact(path, CHECKPOINTS_FOLDER):
                self._stored[path] = modified
