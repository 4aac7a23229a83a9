from zolt_experiment_tracking.entities.experiment import Experiment
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.entities.project import Project

class User:
    """Represents a user of this system."""

    username: str
    # "First Last" from the login name ("first.last@host").
    name: str
    active_iteration_stack: list[Iteration]
    active_experiment: Experiment | None
    active_project: Project | None
    def __init__(self, username: str) -> None: ...
    @staticmethod
    def create_terminal_user() -> User: ...
