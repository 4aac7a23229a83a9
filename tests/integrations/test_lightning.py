"""PyTorch Lightning's Trainer logging through ZoltLogger into a real MLflow server."""

import signal

import pytest

from frameworks import artifacts_of, framework, only_run, steps_of

torch = framework("torch")
pl = framework("lightning.pytorch")

from zolt_experiment_tracking.integrations.lightning import ZoltLogger  # noqa: E402

torch.set_num_threads(1)
BATCHES = 4  # 64 samples in batches of 16
EPOCHS = 2


class TinyModule(pl.LightningModule):
    def __init__(self, optimizer, layers, fail_at=None, fault=RuntimeError):
        super().__init__()
        self.save_hyperparameters("optimizer", "layers")
        self.layer = torch.nn.Linear(4, 1)
        self.fail_at = fail_at
        self.fault = fault

    def training_step(self, batch, index):
        if self.global_step == self.fail_at:
            raise self.fault("the model broke")
        x, y = batch
        loss = torch.nn.functional.mse_loss(self.layer(x), y)
        self.log("train_loss", loss, on_step=True, on_epoch=True)
        return loss

    def validation_step(self, batch, index):
        x, y = batch
        self.log("val_loss", torch.nn.functional.mse_loss(self.layer(x), y))

    def configure_optimizers(self):
        return torch.optim.SGD(self.parameters(), lr=self.hparams.optimizer["lr"])


def data():
    generator = torch.Generator().manual_seed(0)
    x = torch.randn(64, 4, generator=generator)
    dataset = torch.utils.data.TensorDataset(x, x.sum(dim=1, keepdim=True))
    return torch.utils.data.DataLoader(dataset, batch_size=16)


def trainer(logger, tmp_path):
    return pl.Trainer(
        max_epochs=EPOCHS, logger=logger, default_root_dir=str(tmp_path), accelerator="cpu", devices=1,
        log_every_n_steps=1, enable_progress_bar=False, enable_model_summary=False,
    )


def model(**faults):
    return TinyModule({"lr": 0.05, "name": "sgd", "schedule": {"warmup": 0}}, [4, 1], **faults)


def test_a_fit_is_a_run_with_its_steps_params_and_checkpoint(experiment, mlflow_client, tmp_path):
    logger = ZoltLogger(experiment, name="lit", log_model=True)
    trainer(logger, tmp_path).fit(model(), data(), data())

    run = only_run(mlflow_client, experiment)
    assert run.info.status == "FINISHED"
    assert run.info.run_name == "lit"
    assert logger.version == run.info.run_id and logger.name == experiment.name
    assert steps_of(mlflow_client, run, "train_loss_step") == list(range(BATCHES * EPOCHS))
    assert steps_of(mlflow_client, run, "train_loss_epoch") == [BATCHES - 1, 2 * BATCHES - 1]
    assert len(steps_of(mlflow_client, run, "val_loss")) == EPOCHS
    params = run.data.params
    assert params["optimizer/lr"] == "0.05" and params["optimizer/name"] == "sgd"
    assert params["optimizer/schedule/warmup"] == "0" and params["layers"] == "[4, 1]"
    assert artifacts_of(mlflow_client, run, "checkpoints") == ["checkpoints/epoch=1-step=8.ckpt"]


def test_a_test_after_the_fit_logs_into_the_same_run(experiment, mlflow_client, tmp_path):
    logger = ZoltLogger(experiment)
    fitted = trainer(logger, tmp_path)
    fitted.fit(model(), data())
    fitted.validate(dataloaders=data())

    run = only_run(mlflow_client, experiment)
    assert run.info.status == "FINISHED"
    assert len(steps_of(mlflow_client, run, "train_loss_step")) == BATCHES * EPOCHS
    assert "val_loss" in run.data.metrics


@pytest.mark.parametrize(
    "fault, raised, status",
    [(RuntimeError, RuntimeError, "FAILED"), (KeyboardInterrupt, SystemExit, "KILLED")],
)
def test_a_fit_that_breaks_ends_its_run_as_lightning_says(experiment, mlflow_client, tmp_path, fault, raised, status):
    handler = signal.getsignal(signal.SIGINT)  # Lightning ignores Ctrl-C while it shuts down
    try:
        with pytest.raises(raised):
            trainer(ZoltLogger(experiment), tmp_path).fit(model(fail_at=5, fault=fault), data())
    finally:
        signal.signal(signal.SIGINT, handler)

    run = only_run(mlflow_client, experiment)
    assert run.info.status == status
    assert steps_of(mlflow_client, run, "train_loss_step") == list(range(5))


def test_only_rank_zero_logs(experiment, mlflow_client, monkeypatch):
    from lightning.pytorch.utilities.rank_zero import rank_zero_only

    logger = ZoltLogger(experiment)
    monkeypatch.setattr(rank_zero_only, "rank", 1)
    logger.log_hyperparams({"lr": 0.1})
    logger.log_metrics({"loss": 1.0}, step=0)
    logger.finalize("success")
    assert logger.version is None and logger.run_id is None
    assert mlflow_client.search_runs([experiment.experiment_id]) == []


def test_values_mlflow_refuses_are_mended_or_left_out_with_a_warning(experiment, mlflow_client):
    from zolt_experiment_tracking.integrations import IntegrationWarning

    logger = ZoltLogger(experiment)
    with pytest.warns(IntegrationWarning) as caught:
        logger.log_metrics({"acc@1": 0.5, "note": "text", "loss": 0.25}, step=3)
        logger.log_hyperparams({"batch[0]": 8, "long": "x" * 7000})
    logger.finalize("success")

    run = only_run(mlflow_client, experiment)
    assert run.data.metrics == {"acc_1": 0.5, "loss": 0.25}
    assert run.data.params == {"batch_0_": "8", "long": "x" * 6000}
    messages = sorted(str(w.message) for w in caught)
    assert len(messages) == 3, messages
    assert "metric 'acc@1' is logged as 'acc_1'" in messages[0]
    assert "metric 'note': a str is not a number; left out" in messages[1]
    assert "param 'batch[0]' is logged as 'batch_0_'" in messages[2]


def test_an_offline_fit_is_recorded_by_sync(mlflow_server, mlflow_client, monkeypatch, tmp_path, request):
    from zolt_experiment_tracking.tracking.initialize import init
    from zolt_experiment_tracking.tracking.sync import sync

    monkeypatch.setenv("ZOLT_TRACKING_MODE", "offline")
    monkeypatch.setenv("LOGNAME", "tester")
    name = "offline-%s" % (request.node.name,)
    experiment = init("integrations", name, tracking_uri=mlflow_server.uri)
    trainer(ZoltLogger(experiment, name="lit", log_model=True), tmp_path).fit(model(), data())
    assert mlflow_client.get_experiment_by_name(name) is None  # nothing sent yet

    monkeypatch.delenv("ZOLT_TRACKING_MODE")
    assert sync() == 0
    runs = mlflow_client.search_runs([mlflow_client.get_experiment_by_name(name).experiment_id])
    assert len(runs) == 1
    run = runs[0]
    assert run.info.status == "FINISHED" and run.info.run_name == "lit"
    assert steps_of(mlflow_client, run, "train_loss_step") == list(range(BATCHES * EPOCHS))
    assert run.data.params["optimizer/lr"] == "0.05"
    assert artifacts_of(mlflow_client, run, "checkpoints") == ["checkpoints/epoch=1-step=8.ckpt"]
