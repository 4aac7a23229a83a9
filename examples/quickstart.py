"""Quickstart: start tracking, record one training run, and say where to see it.

    python examples/quickstart.py [--tracking-uri URL] [--steps N]

``scripts/quickstart`` sets everything up and runs this; on your own, start an
MLflow tracking server first (``mlflow server --host 127.0.0.1 --port 5000``).

What it does: ``init`` logs in when a login is configured in the environment (see
README), checks that the server answers, and gets the experiment, creating it on
the first run and reusing it afterwards (the example asks the server beforehand,
to say which). An iteration (an MLflow run) then records the run's parameters and
a metric for every training step; the logging calls return at once and the values
travel to the server in batches. Leaving the ``with`` block ends the run: FINISHED,
or FAILED if the loop raised. At the end it prints the links to the experiment's
runs and to this run in MLflow's UI.
"""

import argparse
import math
import os
import random
import sys
import time
from types import TracebackType
from typing import TYPE_CHECKING, List, NoReturn, Optional, Tuple, Type, Union

from zolt_experiment_tracking.constants import DEFAULT_TRACK_SERVER
from zolt_experiment_tracking.tracking.initialize import init

if TYPE_CHECKING:
    from tqdm import tqdm


class TextBar:
    """A progress bar on standard error, for when tqdm is not installed."""

    def __init__(self, total: int, desc: str, width: int = 30) -> None:
        self.total, self.desc, self.width, self.done = total, desc, width, 0
        self._draw()

    def update(self, n: int = 1) -> None:
        self.done += n
        if self.done == self.total or self.done % max(1, self.total // 100) == 0:
            self._draw()

    def set_postfix_str(self, text: str) -> None:
        self._postfix = text

    def _draw(self) -> None:
        filled = self.width * self.done // max(1, self.total)
        sys.stderr.write(
            "\r%s [%s%s] %d/%d %s" % (self.desc, "#" * filled, "." * (self.width - filled), self.done, self.total,
                                      getattr(self, "_postfix", ""))
        )
        sys.stderr.flush()

    def close(self) -> None:
        sys.stderr.write("\n")

    def __enter__(self) -> "TextBar":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()


def progress_bar(total: int, desc: str) -> "Union[TextBar, tqdm[NoReturn]]":
    try:
        from tqdm import tqdm
    except ImportError:
        return TextBar(total, desc)
    return tqdm(total=total, desc=desc, unit="step")


def train_step(step: int, rng: random.Random) -> Tuple[float, float]:
    """A made-up training step: a loss that falls and an accuracy that rises, with noise."""
    loss = 2.0 * math.exp(-step / 80.0) + 0.05 + rng.uniform(-0.02, 0.02)
    accuracy = 0.98 - 0.88 * math.exp(-step / 60.0) + rng.uniform(-0.01, 0.01)
    return loss, accuracy


def experiment_on_server(tracking_uri: str, name: str) -> Optional[bool]:
    """Whether the experiment ``name`` is on the server already, asked with one
    request of MLflow's REST protocol: ``None`` when the server does not say (it is
    down, wants a login, or is no MLflow server), which ``init`` then reports."""
    import requests

    headers = {}
    if os.environ.get("MLFLOW_TRACKING_TOKEN"):
        headers["Authorization"] = "Bearer " + os.environ["MLFLOW_TRACKING_TOKEN"]
    try:
        with requests.get(tracking_uri.rstrip("/") + "/api/2.0/mlflow/experiments/get-by-name",
                          params={"experiment_name": name}, headers=headers, timeout=(3, 10)) as answer:
            if answer.status_code == 200:
                return True
            if answer.status_code == 404 and "RESOURCE_DOES_NOT_EXIST" in answer.text:
                return False
    except requests.RequestException:
        return None  # init's own check of the server says what is wrong
    return None


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tracking-uri", default=DEFAULT_TRACK_SERVER, help="tracking server (%(default)s)")
    parser.add_argument("--project", default="quickstart", help="project name (%(default)s)")
    parser.add_argument("--experiment", default="quickstart", help="experiment name (%(default)s)")
    parser.add_argument("--steps", type=int, default=300, help="training steps to record (%(default)s)")
    parser.add_argument("--step-time", type=float, default=0.01, help="seconds one step takes (%(default)s)")
    args = parser.parse_args(argv)

    existed = experiment_on_server(args.tracking_uri, args.experiment)
    experiment = init(args.project, args.experiment, tracking_uri=args.tracking_uri)
    print("Experiment %r (id %s) of project %r at %s: %s" % (
        experiment.name, experiment.experiment_id, args.project, args.tracking_uri,
        {True: "reused", False: "created", None: "ready"}[existed]))

    params = {"learning_rate": 0.01, "batch_size": 64, "optimizer": "adam", "steps": args.steps}
    rng = random.Random(42)
    with experiment.get_iteration() as iteration:
        iteration.log_params(params)
        with progress_bar(args.steps, "training") as bar:
            for step in range(args.steps):
                loss, accuracy = train_step(step, rng)
                iteration.log_metrics({"loss": loss, "accuracy": accuracy}, step=step)
                bar.update(1)
                time.sleep(args.step_time)
    print("Run %r (id %s) %s: %d params, %d steps of loss and accuracy" % (
        iteration.name, iteration.run_id, iteration.status, len(params), args.steps))
    # MLflow's UI: the experiment's runs, and the run. (The bare experiment address,
    # #/experiments/<id>, opens an overview page in MLflow 3 instead of the runs.)
    runs = "%s/#/experiments/%s/runs" % (args.tracking_uri.rstrip("/"), experiment.experiment_id)
    print("See the experiment's runs at %s" % runs)
    print("See this run at %s/%s" % (runs, iteration.run_id))
    return 0 if iteration.status == "FINISHED" else 1


if __name__ == "__main__":
    sys.exit(main())
