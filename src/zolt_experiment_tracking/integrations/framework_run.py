"""The run behind an integration, and logging of what a framework hands over.

A :class:`FrameworkRun` starts its iteration when the framework first logs (or at
the start of training), ends it when training ends, and, when the framework logs
again after that (a test or an evaluation after ``fit``), resumes the same run on
the server. Offline, an ended run cannot be resumed: what comes after its end is an
:class:`IntegrationWarning` and is not kept.

A framework hands over whatever its users put in their metrics and hyperparameters.
The common case, a dict of numbers with keys MLflow takes, goes to the journal in one
call; anything else is taken key by key: a key with characters MLflow refuses is
logged with those characters replaced by ``_``, a value that is not a number is left
out of the metrics, and whatever still cannot be logged is one warning per key.
Training never stops for it.
"""

import re
import warnings
from typing import Any, Dict, Mapping, Optional, Set

from zolt_experiment_tracking.entities.iteration import RUNNING, Iteration
from zolt_experiment_tracking.integrations.hyperparams import flatten, param_text

# Characters MLflow refuses in a key, as the iteration checks them.
_REFUSED_IN_KEYS = re.compile(r"[^/\w.\- :]")


class IntegrationWarning(UserWarning):
    """A value a framework handed to an integration was not logged; training went on."""


def _warn(text: str) -> None:
    warnings.warn("zolt_experiment_tracking: " + text, IntegrationWarning, stacklevel=4)


class FrameworkRun:
    """The iteration an integration logs into, started on first use.

    :param experiment: The ``Experiment`` of ``init(...)``.
    :param name: The run's name (the server makes one up when ``None``).
    :param run_id: Resume this run of the experiment instead of starting one.
    :param tags: More tags for the run.
    """

    def __init__(
        self,
        experiment: Any,
        name: Optional[str] = None,
        run_id: Optional[str] = None,
        tags: Optional[Mapping[str, Any]] = None,
    ) -> None:
        if name is not None and not isinstance(name, str):
            raise TypeError("name must be a str or None, not %.200s" % (type(name).__name__,))
        if run_id is not None and not isinstance(run_id, str):
            raise TypeError("run_id must be a str or None, not %.200s" % (type(run_id).__name__,))
        if not getattr(experiment, "client", None):
            raise ValueError(
                "Experiment %r has no tracking client: get experiments through init() "
                "or Project.get_experiment()" % (getattr(experiment, "name", experiment),)
            )
        self.experiment = experiment
        self._name = name
        self._run_id = run_id
        self._tags = dict(tags) if tags else None
        self._iteration: Optional[Iteration] = None
        self._warned: Set[str] = set()

    @property
    def run_id(self) -> Optional[str]:
        """The run's id once it started (or the one to resume), else ``None``."""
        return self._iteration.run_id if self._iteration is not None else self._run_id

    @property
    def current(self) -> Optional[Iteration]:
        """The iteration, running or ended, or ``None`` before the first start."""
        return self._iteration

    def iteration(self) -> Iteration:
        """The running iteration: started on first use, the same run resumed after
        its end. The first start raises what ``Iteration`` raises (a wrong experiment,
        a server that refuses the run): training has not begun yet."""
        iteration = self._iteration
        if iteration is not None and iteration.status == RUNNING:
            return iteration
        if iteration is None:
            iteration = Iteration(self.experiment, name=self._name, tags=self._tags, run_id=self._run_id)
        else:
            iteration = Iteration(self.experiment, run_id=iteration.run_id, reopen_finished=True)
        self._iteration = iteration
        return iteration

    def _live(self) -> Optional[Iteration]:
        """The running iteration, or ``None`` (with a warning) when the ended run
        cannot be resumed."""
        if self._iteration is None or self._iteration.status == RUNNING:
            return self.iteration()
        try:
            return self.iteration()
        except Exception as exc:
            self._warn_once(
                "resume",
                "run %s ended and cannot be resumed (%s: %s): values logged after its end are not kept"
                % (self._iteration.run_id, type(exc).__name__, exc),
            )
            return None

    def end(self, status: str) -> None:
        """End the iteration with ``status`` (FINISHED, FAILED, KILLED), when it runs."""
        iteration = self._iteration
        if iteration is not None and iteration.status == RUNNING:
            iteration.end(status)

    # -- logging -------------------------------------------------------------

    def log_metrics(self, metrics: Mapping[str, Any], step: Optional[int]) -> None:
        """Log the numbers of ``metrics`` at ``step``; keys MLflow refuses are
        mended or warned about, values that are not numbers are left out."""
        iteration = self._live()
        if iteration is None:
            return
        try:
            iteration.log_metrics(metrics, step=step)
            return
        except (TypeError, ValueError):
            pass  # something in it is not plainly a metric: key by key
        for key, value in metrics.items():
            self._log_metric(iteration, key, value, step)

    def _log_metric(self, iteration: Iteration, key: Any, value: Any, step: Optional[int]) -> None:
        name = key if isinstance(key, str) else str(key)
        try:
            iteration.log_metric(name, value, step=step)
            return
        except (TypeError, ValueError) as exc:
            if isinstance(exc, TypeError) and self._not_a_number(value):
                self._warn_once("value " + name, "metric %r: a %.200s is not a number; left out" % (name, type(value).__name__))
                return
            problem = exc
        mended = self._mended("metric", name)
        if mended != name:
            try:
                iteration.log_metric(mended, value, step=step)
                return
            except (TypeError, ValueError) as exc:
                problem = exc
        self._warn_once("metric " + name, "metric %r not logged: %s" % (name, problem))

    def _mended(self, kind: str, key: str) -> str:
        """``key`` with the characters MLflow refuses replaced by ``_`` (said once)."""
        mended = _REFUSED_IN_KEYS.sub("_", key)
        if mended != key:
            self._warn_once("%s key %s" % (kind, key), "%s %r is logged as %r: MLflow refuses its characters" % (kind, key, mended))
        return mended

    @staticmethod
    def _not_a_number(value: Any) -> bool:
        try:
            float(value)
        except (TypeError, ValueError):
            return True
        return isinstance(value, (bool, str, bytes))

    def log_params(self, params: Mapping[Any, Any]) -> None:
        """Log ``params`` flattened (nested keys joined by ``/``), each value as
        text within MLflow's limit; a param that cannot be logged is a warning."""
        iteration = self._live()
        if iteration is None:
            return
        flat: Dict[str, str] = {}
        for key, value in flatten(params).items():
            flat[self._mended("param", key)] = param_text(value)
        try:
            iteration.log_params(flat)
            return
        except (TypeError, ValueError):
            pass  # one of them is refused: the others still go in
        for key, text in flat.items():
            try:
                iteration.log_params({key: text})
            except (TypeError, ValueError) as exc:
                self._warn_once("param " + key, "param %r not logged: %s" % (key, exc))

    def log_artifact(self, local_path: str, artifact_path: Optional[str]) -> bool:
        """Store a file as an artifact of the run; ``False`` (with a warning) when
        it could not be stored, offline bound or server trouble alike."""
        iteration = self._live()
        if iteration is None:
            return False
        try:
            iteration.log_artifact(local_path, artifact_path)
        except Exception as exc:
            _warn("%s was not stored in run %s: %s: %s" % (local_path, iteration.run_id, type(exc).__name__, exc))
            return False
        return True

    def _warn_once(self, what: str, text: str) -> None:
        if what not in self._warned:
            self._warned.add(what)
            _warn(text)
