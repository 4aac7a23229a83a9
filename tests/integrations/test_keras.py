"""Keras 3 (on PyTorch) logging through ZoltCallback into a real MLflow server."""

import textwrap

import pytest

from frameworks import framework, only_run, run_script, steps_of

framework("torch")
framework("keras")

from tiny_keras import BATCH, EPOCHS, SAMPLES, data, dense  # noqa: E402
from zolt_experiment_tracking.integrations.keras import ZoltCallback  # noqa: E402

BATCHES = SAMPLES // BATCH * EPOCHS


def test_a_fit_is_a_run_with_epoch_and_batch_metrics_and_the_optimizer(experiment, mlflow_client):
    x, y = data()
    dense().fit(x, y, batch_size=BATCH, epochs=EPOCHS, validation_split=0.25, verbose=0,
                callbacks=[ZoltCallback(experiment, log_every_n_steps=2, name="dense")])

    run = only_run(mlflow_client, experiment)
    assert run.info.status == "FINISHED" and run.info.run_name == "dense"
    for key in ("loss", "mae", "val_loss", "val_mae"):
        assert steps_of(mlflow_client, run, key) == list(range(EPOCHS)), key
    batches = 3 * EPOCHS  # 48 of the 64 samples train, in batches of 16
    assert steps_of(mlflow_client, run, "batch/loss") == list(range(0, batches, 2))
    params = run.data.params
    assert params["epochs"] == str(EPOCHS)
    assert params["optimizer/name"] == "sgd" and float(params["optimizer/learning_rate"]) == pytest.approx(0.05)  # a float32


SCRIPT = textwrap.dedent(
    """
    import sys
    import keras
    from tiny_keras import data, dense
    from zolt_experiment_tracking.integrations.keras import ZoltCallback
    from zolt_experiment_tracking.tracking.initialize import init

    class Breaks(keras.callbacks.Callback):
        def on_epoch_begin(self, epoch, logs=None):
            if epoch == 1:
                raise RuntimeError("the data broke")

    experiment = init("integrations", sys.argv[2], tracking_uri=sys.argv[1])
    x, y = data()
    dense().fit(x, y, batch_size=16, epochs=3, verbose=0, callbacks=[ZoltCallback(experiment), Breaks()])
    """
)


def test_a_fit_that_raises_ends_its_run_failed(experiment, mlflow_client, tmp_path):
    # Keras calls no callback when fit() raises: the run ends FAILED as the script
    # dies of the error.
    done = run_script(tmp_path, SCRIPT, experiment.client.tracking_uri, experiment.name)
    assert done.returncode == 1 and "RuntimeError: the data broke" in done.stderr, done.stderr

    run = only_run(mlflow_client, experiment)
    assert run.info.status == "FAILED"
    assert steps_of(mlflow_client, run, "loss") == [0]
