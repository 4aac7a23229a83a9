from logging import Logger

from zolt_experiment_tracking.auth.authenticator import Authenticator

logger: Logger

def check_authentication(authenticator: Authenticator | None) -> Authenticator | None:
    """The authenticator given, else the environment's; logged in, its token and user published."""
