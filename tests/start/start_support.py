"""Names shared by the tests of the start of tracking and their fixtures."""

INIT_LOGGER = "zolt_experiment_tracking.tracking.initialize"
TOKEN_LIFETIME = 3  # seconds an access token of the token server lives
# The bearer token of the tests that run without a login: MLflow's client and the
# server check send MLFLOW_TRACKING_TOKEN, so a proxy that admits only this value
# sees, and counts, every request of a start.
STATIC_TOKEN = "static-test-token"


def paths(proxy):
    """(method, path without query) of every request the proxy saw, in order."""
    return [(r.method, r.path.split("?")[0]) for r in proxy.requests]
