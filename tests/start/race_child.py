"""One of several processes that start tracking with the same new experiment at once.

Started by test_init_race.py. Every process looks the experiment up (it is not
there yet) and then waits for all the others before it creates it, so that all
creates race for the name. Prints one JSON line: the experiment id, or the error.

Environment: TRACKING_URI, EXPERIMENT, USE_IF_EXISTS ("1"/"0"), GATE_DIR, INDEX,
RACERS (how many processes race, 2 by default).
"""
import json
import logging
import os
import sys
import time

GATE_WAIT = 120.0


def wait_for_each_other(gate_dir, index, racers):
    open(os.path.join(gate_dir, "looked-up-%s" % index), "w").close()
    deadline = time.monotonic() + GATE_WAIT
    while len([n for n in os.listdir(gate_dir) if n.startswith("looked-up-")]) < racers:
        if time.monotonic() > deadline:
            raise RuntimeError("the other processes did not get to their creates in time")
        time.sleep(0.01)


def main():
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    logger = logging.getLogger("zolt_experiment_tracking.tracking.initialize")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Keep())

    from zolt_experiment_tracking.tracking import initialize

    real_factory = initialize.create_mlflow_client

    class GatedClient:
        """MLflow's client, whose create waits until every process has looked up."""

        def __init__(self, client):
            self._client = client

        def __getattr__(self, name):
            return getattr(self._client, name)

        def create_experiment(self, *args, **kwargs):
            wait_for_each_other(os.environ["GATE_DIR"], os.environ["INDEX"], int(os.environ.get("RACERS", "2")))
            return self._client.create_experiment(*args, **kwargs)

    initialize.create_mlflow_client = lambda uri: GatedClient(real_factory(uri))
    try:
        experiment = initialize.init(
            "proj",
            os.environ["EXPERIMENT"],
            use_if_exists=os.environ["USE_IF_EXISTS"] == "1",
            tracking_uri=os.environ["TRACKING_URI"],
        )
        result = {"experiment_id": experiment.experiment_id, "name": experiment.name}
    except Exception as exc:
        result = {"error": type(exc).__name__, "message": str(exc)}
    result["logs"] = records
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
