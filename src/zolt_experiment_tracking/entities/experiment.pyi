import mlflow.entities

from zolt_experiment_tracking.entities.base_entity import BaseEntity
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.entities.project import Project
from zolt_experiment_tracking.tracking.client import Client

class Experiment(BaseEntity):
    experiment_id: str | None
    project: Project | None
    # The project's client, or None without a project.
    client: Client | None
    def __init__(
        self,
        name: str,
        description: str | None,
        experiment_id: str | None = None,
        project: Project | None = None,
    ) -> None: ...
    def get_iteration_meta(self, iteration_id: str) -> mlflow.entities.Run: ...
    def get_iteration(self) -> Iteration: ...
