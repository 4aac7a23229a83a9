"""The package's tracking client: who is tracking, and where to.

A :class:`Client` carries the authenticator of a start, the :class:`User` on whose
behalf runs are recorded, and the address of the tracking server. It reaches the
server through MLflow's own tracking client, one per address, made on first use.
MLflow is imported only when a server call is made, so importing this module is
cheap.
"""

import logging
import os
import threading

from zolt_experiment_tracking.constants import DEFAULT_TRACK_SERVER

logger = logging.getLogger(__name__)

# MLflow's own variable for the tracking server's address.
MLFLOW_TRACKING_URI = "MLFLOW_TRACKING_URI"


def create_mlflow_client(uri):
    """Create MLflow's tracking client for the server at ``uri``.

    :param str uri: The tracking server's address.
    :return MlflowClient: ``mlflow.tracking.MlflowClient(tracking_uri=uri)``.
    """
    from mlflow.tracking import MlflowClient

    return MlflowClient(tracking_uri=uri)


def artifact_repository(mlflow_client, artifact_uri):
    """The artifact store of a run whose artifacts the tracking server serves
    (``mlflow-artifacts:`` locations), reached through ``mlflow_client``'s server:
    some MLflow versions would resolve such locations against the process-wide
    tracking address instead. ``None`` for other locations, which MLflow's client
    handles."""
    if not (artifact_uri or "").startswith("mlflow-artifacts:"):
        return None
    from mlflow.store.artifact.artifact_repository_registry import get_artifact_repository
    from mlflow.store.artifact.mlflow_artifacts_repo import MlflowArtifactsRepository

    return get_artifact_repository(MlflowArtifactsRepository.resolve_uri(artifact_uri, mlflow_client.tracking_uri))


class Client:
    """Tracking client of one start: its authenticator, its user and its server.

    :param authenticator: The authenticator of the start (what
        ``check_authentication`` returned), or a falsy value when nobody logged in.
    """

    def __init__(self, authenticator):
        self._authenticator = authenticator
        self._user = None
        self._tracking_uri = None
        self._mlflow_clients = {}
        self._lock = threading.Lock()

    def __repr__(self):
        from zolt_experiment_tracking.utils.addresses import without_credentials

        return "<Client: tracking_uri=%r, user=%r>" % (
            without_credentials(self.tracking_uri),
            None if self._user is None else self._user.username,
        )

    @property
    def authenticator(self):
        """The authenticator this client was built with (or took over by ``update``)."""
        return self._authenticator

    @property
    def user(self):
        """The user on whose behalf this client tracks.

        The authenticator's user when the authenticator is truthy and logged in,
        else the terminal's user (``User.create_terminal_user()``). Decided at the
        first read; every later read returns that same object, so the active
        project, experiment and iteration stack kept on it stay put.
        """
        user = self._user
        if user is None:
            with self._lock:
                user = self._user
                if user is None:
                    user = self._user = self._resolve_user()
        return user

    def _resolve_user(self):
        authenticator = self._authenticator
        if authenticator and authenticator.is_authenticated:
            user = authenticator.user
            if user is not None:
                return user
        from zolt_experiment_tracking.auth.user import User

        return User.create_terminal_user()

    @property
    def tracking_uri(self):
        """The tracking server's address, always a ``str``.

        Assign an address, or ``None`` for the default: then the address is MLflow's
        own ``MLFLOW_TRACKING_URI`` environment variable when it is set (read at
        each access), else ``constants.DEFAULT_TRACK_SERVER``.
        """
        uri = self._tracking_uri
        if uri is None:
            uri = os.environ.get(MLFLOW_TRACKING_URI) or DEFAULT_TRACK_SERVER
        return uri

    @tracking_uri.setter
    def tracking_uri(self, uri):
        if uri is not None and not isinstance(uri, str):
            raise TypeError(
                "tracking_uri must be a str or None, not %.200s" % (type(uri).__name__,)
            )
        self._tracking_uri = uri

    @property
    def mlflow_client(self):
        """MLflow's tracking client for the current ``tracking_uri``, made on first use."""
        uri = self.tracking_uri
        mlflow_client = self._mlflow_clients.get(uri)
        if mlflow_client is None:
            with self._lock:
                mlflow_client = self._mlflow_clients.get(uri)
                if mlflow_client is None:
                    from zolt_experiment_tracking.utils.addresses import without_credentials

                    logger.debug("MLflow client for " + without_credentials(uri))
                    mlflow_client = self._mlflow_clients[uri] = create_mlflow_client(uri)
        return mlflow_client

    def update(self, client):
        """Take over ``client``'s authenticator, user and tracking address.

        :param Client client: The client to take over from.
        """
        if client is None:
            raise TypeError("update() needs a client, not None")
        self._authenticator = client.authenticator
        self._user = client.user
        self.tracking_uri = client.tracking_uri

    def get_experiment_by_name(self, experiment_name):
        """Get the experiment record with the given name.

        :param str experiment_name: Experiment name.
        :return: MLflow's ``Experiment`` record, or ``None`` when no experiment has that name.
        """
        return self.mlflow_client.get_experiment_by_name(experiment_name)

    def create_experiment(self, experiment_name, artifact_location=None, tags=None):
        """Create an experiment.

        :param str experiment_name: Experiment name, unique on the server.
        :param artifact_location: Where the experiment's runs store artifacts; the
            server picks one when ``None``.
        :param tags: A dict of tag keys to values for the experiment, or ``None``.
        :return str: The new experiment's id.
        """
        return self.mlflow_client.create_experiment(
            experiment_name, artifact_location=artifact_location, tags=tags
        )

    def get_experiment(self, experiment_id):
        """Get the experiment record with the given id.

        :param str experiment_id: Experiment ID.
        :return: MLflow's ``Experiment`` record.
        :raises mlflow.exceptions.RestException: when the server refuses, e.g. for an unknown id.
        """
        return self.mlflow_client.get_experiment(experiment_id)

    def get_iteration(self, iteration_id):
        """Get the record of the iteration (MLflow run) with the given id.

        :param str iteration_id: Iteration (run) ID.
        :return: MLflow's ``Run`` record: ``info``, ``data`` (params, metrics, tags).
        :raises mlflow.exceptions.RestException: when the server refuses, e.g. for an unknown id.
        """
        return self.mlflow_client.get_run(iteration_id)
