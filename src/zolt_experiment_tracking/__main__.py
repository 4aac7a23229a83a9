"""The command line: ``python -m zolt_experiment_tracking <command>``.

``sync [--dir DIR]``   send the journals that processes left behind, end their runs
``status [--dir DIR]`` list the journals that wait to be sent
"""

import argparse
import sys


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m zolt_experiment_tracking")
    commands = parser.add_subparsers(dest="command", metavar="command")
    commands.required = True
    sync_parser = commands.add_parser("sync", help="send the journals left behind and end their runs")
    sync_parser.add_argument("--dir", help="the journal folder (default: ZOLT_TRACKING_DIR or ~/.cache/zolt_experiment_tracking)")
    status_parser = commands.add_parser("status", help="list the journals that wait to be sent")
    status_parser.add_argument("--dir", help="the journal folder (default: ZOLT_TRACKING_DIR or ~/.cache/zolt_experiment_tracking)")
    args = parser.parse_args(argv)

    from zolt_experiment_tracking.tracking import sync

    if args.command == "sync":
        return sync.sync(args.dir)
    return sync.status(args.dir)


if __name__ == "__main__":
    sys.exit(main())
