"""Plain Python twins of the project and experiment modules."""
from typing import Any, Dict, Optional

from mlflow.exceptions import RestException as MLFlowRestException

from zolt_experiment_tracking.entities.base_entity import BaseEntity
from zolt_experiment_tracking.exception import RestException
from zolt_experiment_tracking.tracking.client import Client

ITERATIONS = []


class Iteration:
    def __init__(self, experiment):
        self.experiment = experiment
        ITERATIONS.append(self)


class Project(BaseEntity):
    def __init__(self, name, description, client: Optional[Client] = None):
        super().__init__(name, description)
        self.client = client

    def get_experiment_meta(self, experiment_id: str):
        """
        Gets experiment meta data using experiment_id.

        :param str experiment_id: Experiment ID.
        :return Run Experiment: Experiment meta of given experiment_id.
        """
        _check_str("experiment_id", experiment_id)
        try:
            return self.client.get_experiment(experiment_id=experiment_id)
        except MLFlowRestException as e:
            raise RestException(e.json)

    def get_experiment_meta_by_name(self, experiment_name: str):
        """
        Gets experiment meta data using experiment_name.

        :param str experiment_name: Experiment name.
        :return Experiment: Experiment meta of given experiment_name.
        """
        _check_str("experiment_name", experiment_name)
        return self.client.get_experiment_by_name(experiment_name=experiment_name)

    def get_experiment(self, experiment_name: str, description: Optional[str] = None,
                       artifact_location: Optional[str] = None, tags: Optional[Dict[str, Any]] = None):
        """
        Get or create experiment for given experiment name.

        :param str experiment_name: Experiment name.
        :param description: Short description about experiment.
        :param artifact_location: The location to store run artifacts. If not provided, the server picks an appropriate default.
        :param tags: A dictionary of key-value pairs that are converted into
                     :py:class:`mlflow.entities.RunTag` objects.
        :return Experiment: Experiment object.
        """
        _check_str("experiment_name", experiment_name)
        experiment = self.get_experiment_meta_by_name(experiment_name)
        if not experiment:
            try:
                experiment_id = self.client.create_experiment(
                    experiment_name=experiment_name, artifact_location=artifact_location, tags=tags)
            except Exception as e:  # created by another job since the lookup: theirs
                experiment = None
                if getattr(e, "error_code", None) == "RESOURCE_ALREADY_EXISTS":
                    experiment = self.get_experiment_meta_by_name(experiment_name)
                if not experiment:
                    raise
            else:
                experiment = self.client.get_experiment(experiment_id)
        self.client.user.active_experiment = Experiment(experiment.name, description, experiment.experiment_id, self)
        self.client.user.active_project = self
        return self.client.user.active_experiment


class Experiment(BaseEntity):
    def __init__(self, name, description, experiment_id: Optional[str] = None, project: Optional[Project] = None):
        super().__init__(name, description)
        self.experiment_id = experiment_id
        self.project = project
        self.client = self.project.client if self.project else None

    def get_iteration_meta(self, iteration_id: str):
        """
        Gets iteration meta data using iteration_id.

        :param str iteration_id: Iteration ID.
        :return Run Iteration: Iteration meta of given iteration_id.
        """
        _check_str("iteration_id", iteration_id)
        try:
            return self.client.get_iteration(iteration_id=iteration_id)
        except MLFlowRestException as e:
            raise RestException(e.json)

    def get_iteration(self):
        """
        Create iteration under given experiment name.

        :return: Iteration: That was created.
        """
        return Iteration(experiment=self)


def _check_str(name, value):
    if value is not None and type(value) is not str:
        raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                        % (name, "str", type(value).__name__))
