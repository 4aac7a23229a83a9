from typing import Any

import mlflow.entities

from zolt_experiment_tracking.entities.base_entity import BaseEntity
from zolt_experiment_tracking.entities.experiment import Experiment
from zolt_experiment_tracking.tracking.client import Client

class Project(BaseEntity):
    client: Client | None
    def __init__(self, name: str, description: str | None, client: Client | None = None) -> None: ...
    def get_experiment_meta(self, experiment_id: str) -> mlflow.entities.Experiment: ...
    def get_experiment_meta_by_name(self, experiment_name: str) -> mlflow.entities.Experiment | None: ...
    def get_experiment(
        self,
        experiment_name: str,
        description: str | None = None,
        artifact_location: str | None = None,
        tags: dict[str, Any] | None = None,
    ) -> Experiment: ...
