"""The package's request-auth provider for MLflow's client.

MLflow loads it from the entry point group ``mlflow.request_auth_provider`` and uses
it when ``MLFLOW_TRACKING_AUTH`` names it (``zolt_experiment_tracking``): every
request to the tracking server then carries a current access token of the logged-in
authenticator. See :mod:`zolt_experiment_tracking.auth.request_auth`.
"""

from mlflow.tracking.request_auth.abstract_request_auth_provider import RequestAuthProvider

from zolt_experiment_tracking.auth.request_auth import PROVIDER_NAME, BearerAuth


class ZoltRequestAuthProvider(RequestAuthProvider):
    """Bearer tokens from the authenticator that ``check_authentication`` published."""

    def get_name(self):
        return PROVIDER_NAME

    def get_auth(self):
        return BearerAuth()
