"""The command line: ``python -m zolt_experiment_tracking <command>``.

``sync [--dir DIR] [--timeout SECONDS]``   send the journals that processes left behind, end their runs
``status [--dir DIR]`` list the journals that wait to be sent
``login [--issuer URL] [--client-id ID] [--device]``   log in once for this machine
``logout [--issuer URL] [--client-id ID]``   revoke the kept login and forget it
``whoami``   show who is logged in on this machine

Installed, the same commands run as ``zolt-tracking <command>``.
"""

import argparse
import sys


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m zolt_experiment_tracking")
    commands = parser.add_subparsers(dest="command", metavar="command")
    commands.required = True
    sync_parser = commands.add_parser("sync", help="send the journals left behind and end their runs")
    sync_parser.add_argument("--dir", help="the journal folder (default: ZOLT_TRACKING_DIR or ~/.cache/zolt_experiment_tracking)")
    sync_parser.add_argument(
        "--timeout", type=float, default=None, metavar="SECONDS",
        help="how long to keep trying a server that does not take the values (default: 30)",
    )
    sync_parser.add_argument(
        "--tracking-uri", metavar="URI",
        help="the server's address with its user name and password, which journals do not keep "
             "(or set MLFLOW_TRACKING_USERNAME and MLFLOW_TRACKING_PASSWORD)",
    )
    status_parser = commands.add_parser("status", help="list the journals that wait to be sent")
    status_parser.add_argument("--dir", help="the journal folder (default: ZOLT_TRACKING_DIR or ~/.cache/zolt_experiment_tracking)")
    from zolt_experiment_tracking.auth import cli as login_cli

    login_cli.add_commands(commands)
    args = parser.parse_args(argv)

    if args.command in ("login", "logout", "whoami"):
        try:
            return login_cli.run(args)
        except login_cli.UsageError as exc:
            commands.choices[args.command].error(str(exc))

    from zolt_experiment_tracking.tracking import sync

    if args.command == "sync":
        if args.timeout is not None and not args.timeout > 0:
            parser.error("--timeout must be a positive number of seconds")
        return sync.sync(args.dir, give_up_after=sync.DEFAULT_GIVE_UP_AFTER if args.timeout is None else args.timeout,
                         tracking_uri=args.tracking_uri)
    return sync.status(args.dir)


if __name__ == "__main__":
    sys.exit(main())
