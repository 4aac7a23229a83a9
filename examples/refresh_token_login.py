"""Start tracking with the platform's refresh-token login, configured in the environment.

    ZOLT_KERVA_REFRESH_TOKEN=<your refresh token> \\
    ZOLT_KERVA_TOKEN_ENDPOINT=https://login.example.com/token \\
    ZOLT_KERVA_USERINFO_ENDPOINT=https://login.example.com/userinfo \\
    python examples/refresh_token_login.py --tracking-uri https://tracking.example.com

Variables (a value may be empty, which counts as unset):

    ZOLT_KERVA_REFRESH_TOKEN      the refresh token the platform issued to you
    ZOLT_KERVA_TOKEN_ENDPOINT     the platform's token endpoint (https; http only on loopback)
    ZOLT_KERVA_USERINFO_ENDPOINT  the platform's user-info endpoint
    ZOLT_KERVA_CLIENT_ID          optional: the OAuth client id sent with the exchange
    ZOLT_EXAMPLE_DEBUG=1          show the debug log (it never holds a token)

``init`` is given no authenticator: it builds the refresh-token login from these
variables, logs in, and every request to the tracking server carries a current
access token from then on, refreshed before it expires (with the package
installed, its MLflow request-auth plugin does that for MLflow's own client too).
A later ``init`` in the same process reuses the login. In code, the same login
is ``KervaAuthenticator(refresh_token, token_endpoint, userinfo_endpoint)``,
passed as ``init(..., authenticator=...)``.
"""

import argparse
import logging
import os
import sys
from typing import List, Optional

from zolt_experiment_tracking import context
from zolt_experiment_tracking.constants import DEFAULT_TRACK_SERVER
from zolt_experiment_tracking.tracking.initialize import init

REQUIRED = ("ZOLT_KERVA_REFRESH_TOKEN", "ZOLT_KERVA_TOKEN_ENDPOINT", "ZOLT_KERVA_USERINFO_ENDPOINT")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tracking-uri", default=DEFAULT_TRACK_SERVER, help="tracking server (%(default)s)")
    parser.add_argument("--project", default="examples", help="project name (%(default)s)")
    parser.add_argument("--experiment", default="refresh-token-login", help="experiment name (%(default)s)")
    args = parser.parse_args(argv)
    if not all(os.environ.get(name) for name in REQUIRED):
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get("ZOLT_EXAMPLE_DEBUG") == "1":
        logging.basicConfig(level=logging.DEBUG, format="%(levelname)s %(name)s: %(message)s")

    experiment = init(args.project, args.experiment, tracking_uri=args.tracking_uri)
    login = context.current_client.authenticator
    print("Logged in as %s (%s) with %s" % (login.user.username, login.user.name, type(login).__name__))
    print("Experiment %r (id %s)" % (experiment.name, experiment.experiment_id))

    with experiment.get_iteration() as iteration:
        iteration.log_param("login", type(login).__name__)
        for step in range(20):
            iteration.log_metric("score", step / 20.0, step=step)
    print("Run %s %s" % (iteration.run_id, iteration.status))
    print("See it at %s/#/experiments/%s/runs/%s" % (
        args.tracking_uri.rstrip("/"), experiment.experiment_id, iteration.run_id))
    return 0 if iteration.status == "FINISHED" else 1


if __name__ == "__main__":
    sys.exit(main())
