"""What the integrations cost a training step: each framework's own run without a
logger, side by side with the same run logging through our integration.

    PYTHONPATH=src:$HOME/.cache/zolt-build/frameworks-3.11 python benchmarks/bench_integrations.py [--steps 200] [--rounds 3]

Starts its own MLflow tracking server (SQLite, one worker, this interpreter) and
trains, on CPU with one thread, a model small enough for the framework's own work
per step to dominate:

* PyTorch Lightning: a linear layer, one batch a step, ``self.log`` of the loss at
  every step (``log_every_n_steps=1``); without a logger (``logger=False``) and with
  ``ZoltLogger``;
* Hugging Face: a one-layer BERT of hidden size 16 on random token ids,
  ``logging_steps=1`` (loss, gradient norm, learning rate, epoch at every step);
  without a callback (``report_to="none"``) and with ``ZoltCallback``;
* Keras 3 on PyTorch: one Dense layer; without a callback and with
  ``ZoltCallback(log_every_n_steps=1)`` (every batch's metrics, and each epoch's).

Each round trains both variants of a framework in turn, ``--steps`` steps each;
``--rounds`` rounds, the median counts. Reported:

* the framework's own time per step (the run without a logger);
* ours per step: the time the training thread spends in the integration's hooks
  that run every step (Lightning's ``log_metrics``, the Trainer's ``on_log``, Keras'
  ``on_train_batch_end`` and ``on_epoch_end``), measured around each call;
* ours per run, wall and CPU: the run with the integration less the run without,
  in all: its start on the server, the params, and its end, which waits until the
  server has every value; the CPU time is this process's (all its threads: the
  sender's encoding and requests are in it, the server's storing is not). On a
  busy machine the steps' own jitter is of the order of these figures. System metrics are off (``ZOLT_TRACKING_SYSTEM_METRICS=0``)
so that only the integration is measured. After each run with the integration the
points are read back: every step of the framework's loss once.
"""

import argparse
import os
import platform
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

os.environ.setdefault("KERAS_BACKEND", "torch")
os.environ["ZOLT_TRACKING_SYSTEM_METRICS"] = "0"
os.environ.setdefault("MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT", "true")

from peers.mlflow_server import MLflowServer  # noqa: E402


class Clock:
    """Time spent in some methods of an object, summed."""

    def __init__(self, target, *names):
        self.seconds = 0.0
        for name in names:
            setattr(target, name, self._timed(getattr(target, name)))

    def _timed(self, method):
        def timed(*args, **kwargs):
            started = time.perf_counter()
            try:
                return method(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - started

        return timed


def lightning_bench(steps):
    import logging

    import lightning.pytorch as pl
    import torch

    logging.getLogger("lightning.pytorch").setLevel(logging.ERROR)

    from zolt_experiment_tracking.integrations.lightning import ZoltLogger

    class Linear(pl.LightningModule):
        def __init__(self):
            super().__init__()
            self.layer = torch.nn.Linear(8, 1)

        def training_step(self, batch, index):
            x, y = batch
            loss = torch.nn.functional.mse_loss(self.layer(x), y)
            self.log("loss", loss)
            return loss

        def configure_optimizers(self):
            return torch.optim.SGD(self.parameters(), lr=0.01)

    x = torch.randn(steps, 8, generator=torch.Generator().manual_seed(0))
    folder = tempfile.mkdtemp(prefix="bench-lightning-")

    def train(experiment, steps):
        loader = torch.utils.data.DataLoader(
            torch.utils.data.TensorDataset(x, x.sum(1, keepdim=True)), batch_size=1
        )
        logger = ZoltLogger(experiment) if experiment is not None else False
        clock = Clock(logger, "log_metrics") if logger else None
        trainer = pl.Trainer(
            max_epochs=1, logger=logger, accelerator="cpu", devices=1, log_every_n_steps=1, default_root_dir=folder,
            enable_progress_bar=False, enable_model_summary=False, enable_checkpointing=False,
        )
        trainer.fit(Linear(), loader)
        return (None, 0.0) if clock is None else (logger.run_id, clock.seconds)

    return train, "loss"


def transformers_bench(steps):
    import torch
    import transformers

    from zolt_experiment_tracking.integrations.transformers import ZoltCallback

    generator = torch.Generator().manual_seed(0)
    ids = torch.randint(1, 32, (steps, 8), generator=generator)
    labels = torch.randint(0, 2, (steps,), generator=generator)
    data = [{"input_ids": ids[i], "labels": labels[i]} for i in range(steps)]
    config = transformers.BertConfig(vocab_size=32, hidden_size=16, num_hidden_layers=1, num_attention_heads=2,
                                     intermediate_size=32, max_position_embeddings=16, num_labels=2)
    folder = tempfile.mkdtemp(prefix="bench-transformers-")

    def train(experiment, steps):
        callbacks = [ZoltCallback(experiment)] if experiment is not None else []
        clock = Clock(callbacks[0], "on_log") if callbacks else None
        arguments = transformers.TrainingArguments(
            output_dir=folder, per_device_train_batch_size=1, num_train_epochs=1, logging_steps=1, save_strategy="no",
            report_to="none", use_cpu=True, disable_tqdm=True, log_level="error",
        )
        trainer = transformers.Trainer(model=transformers.BertForSequenceClassification(config), args=arguments,
                                       train_dataset=data, callbacks=callbacks)
        trainer.remove_callback(transformers.PrinterCallback)  # no line on stdout per step
        trainer.train()
        return (None, 0.0) if clock is None else (callbacks[0].run_id, clock.seconds)

    return train, "loss"


def keras_bench(steps):
    import keras
    import numpy

    from zolt_experiment_tracking.integrations.keras import ZoltCallback

    x = numpy.random.default_rng(0).normal(size=(steps, 8)).astype("float32")
    y = x.sum(axis=1, keepdims=True)

    def train(experiment, steps):
        model = keras.Sequential([keras.Input((8,)), keras.layers.Dense(1)])
        model.compile(optimizer=keras.optimizers.SGD(learning_rate=0.01), loss="mse")
        callbacks = [ZoltCallback(experiment, log_every_n_steps=1)] if experiment is not None else []
        clock = Clock(callbacks[0], "on_train_batch_end", "on_epoch_end") if callbacks else None
        model.fit(x, y, batch_size=1, epochs=1, verbose=0, callbacks=callbacks)
        return (None, 0.0) if clock is None else (callbacks[0].run_id, clock.seconds)

    return train, "batch/loss"


BENCHES = {"lightning": lightning_bench, "transformers": transformers_bench, "keras": keras_bench}


def timed(train, experiment, steps):
    wall, cpu = time.perf_counter(), time.process_time()
    run_id, hooks = train(experiment, steps)
    return time.perf_counter() - wall, time.process_time() - cpu, run_id, hooks


def round_of(train, experiment, steps, mlflow_client, key, checks):
    """One round: (own wall per step, ours in hooks per step, ours wall per run, ours CPU per run)."""
    wall_none, cpu_none, _, _ = timed(train, None, steps)
    wall_ours, cpu_ours, run_id, hooks = timed(train, experiment, steps)
    checks.add(read_back(mlflow_client, run_id, key, steps))
    return wall_none / steps, hooks / steps, wall_ours - wall_none, cpu_ours - cpu_none


def read_back(mlflow_client, run_id, key, steps):
    """'ok' when the run is FINISHED with every step of ``key`` exactly once."""
    run = mlflow_client.get_run(run_id)
    seen = sorted(point.step for point in mlflow_client.get_metric_history(run_id, key))
    if run.info.status != "FINISHED":
        return "BAD: run %s" % run.info.status
    if len(seen) != steps or len(set(seen)) != steps:
        return "BAD: %d points of %s, %d steps, %d expected" % (len(seen), key, len(set(seen)), steps)
    return "ok"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--frameworks", nargs="+", choices=sorted(BENCHES), default=list(BENCHES))
    args = parser.parse_args()

    import torch

    torch.set_num_threads(1)
    from zolt_experiment_tracking.tracking.initialize import init

    print("CPython %s, %s, %d CPUs, load %s; %d steps a run, %d rounds"
          % (platform.python_version(), platform.machine(), os.cpu_count(),
             " ".join("%.2f" % x for x in os.getloadavg()), args.steps, args.rounds))
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-journals-") as journals, MLflowServer() as server:
        os.environ["ZOLT_TRACKING_DIR"] = journals
        mlflow_client = server.client()
        experiment = init("bench", "integrations-%d" % os.getpid(), tracking_uri=server.uri)
        for name in args.frameworks:
            train, key = BENCHES[name](args.steps)
            train(None, args.steps)  # warm-up: imports, first compilations
            checks = set()
            rounds = [round_of(train, experiment, args.steps, mlflow_client, key, checks) for _ in range(args.rounds)]
            medians = [statistics.median(column) for column in zip(*rounds)]
            rows.append([name] + medians + [", ".join(sorted(checks))])
            print("%s done" % name, file=sys.stderr)

    print("%-13s %12s %13s %9s %15s %14s  %s" % ("framework", "own us/step", "ours us/step", "ours/own",
                                                  "ours wall s/run", "ours CPU s/run", "read back"))
    for name, own, hooks, wall_run, cpu_run, checks in rows:
        print("%-13s %12.0f %13.1f %8.2f%% %15.3f %14.3f  %s"
              % (name, own * 1e6, hooks * 1e6, 100.0 * hooks / own, wall_run, cpu_run, checks))


if __name__ == "__main__":
    main()
