"""Names of the environment variables the library reads and writes, and its defaults."""

# The login name of the current user. MLflow takes the run's user from it too.
ENV_LOGNAME = "LOGNAME"
# Backup of the terminal's login name while a logged-in user's name stands in ENV_LOGNAME.
ENV_BCK_LOGNAME = "ZOLT_BCK_LOGNAME"
# The access token; MLflow's client sends it as a bearer token.
ENV_MLFLOW_TRACKING_TOKEN = "MLFLOW_TRACKING_TOKEN"
# The tracking server's address in the hosted deployment.
ENV_EXP_TRACKING_SERVER_URI = "ZOLT_EXP_TRACKING_SERVER_URI"

DEFAULT_TRACK_SERVER = "http://localhost:5000"
DEFAULT_EXPERIMENT_NAME = "Default"
ANON_USER = "anonymous"
