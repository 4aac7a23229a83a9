from logging import Logger
from typing import Literal, overload

from zolt_experiment_tracking.auth.authenticator import Authenticator
from zolt_experiment_tracking.entities.experiment import Experiment
from zolt_experiment_tracking.entities.project import Project

logger: Logger

# Without an experiment (or with the default experiment's name) init returns
# the Project; with any other experiment, the Experiment. A str variable that
# holds "Default" at run time gives the Project, which no type can tell apart
# from another name: the overloads overlap there, knowingly.
@overload
def init(  # type: ignore[overload-overlap]
    project: str | Project,
    experiment: Literal["Default"] = "Default",
    use_if_exists: bool = True,
    tracking_uri: str = "http://localhost:5000",
    authenticator: Authenticator | None = None,
) -> Project: ...
@overload
def init(
    project: str | Project,
    experiment: str | Experiment,
    use_if_exists: bool = True,
    tracking_uri: str = "http://localhost:5000",
    authenticator: Authenticator | None = None,
) -> Experiment: ...
