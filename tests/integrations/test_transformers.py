"""Hugging Face's Trainer logging through ZoltCallback into a real MLflow server."""

import textwrap

from frameworks import framework, only_run, run_script, steps_of

torch = framework("torch")
transformers = framework("transformers")

from tiny_bert import BATCH, EPOCHS, SAMPLES, Tokens, arguments, tiny_bert  # noqa: E402
from zolt_experiment_tracking.integrations.transformers import ZoltCallback  # noqa: E402

STEPS = SAMPLES // BATCH * EPOCHS


def test_a_training_is_a_run_with_its_steps_and_params(experiment, mlflow_client, tmp_path):
    callback = ZoltCallback(experiment, name="bert")
    trainer = transformers.Trainer(model=tiny_bert(), args=arguments(tmp_path), train_dataset=Tokens(), callbacks=[callback])
    trainer.train()

    run = only_run(mlflow_client, experiment)
    assert run.info.status == "FINISHED" and run.info.run_name == "bert"
    assert steps_of(mlflow_client, run, "loss") == list(range(1, STEPS + 1))
    assert steps_of(mlflow_client, run, "learning_rate") == list(range(1, STEPS + 1))
    assert steps_of(mlflow_client, run, "train_runtime") == [STEPS]
    params = run.data.params
    assert params["learning_rate"] == "0.01" and params["num_train_epochs"] == "2"  # the arguments
    assert params["hidden_size"] == "16" and params["id2label/1"] == "LABEL_1"  # the model's config

    trainer.evaluate(Tokens())  # after the end: the same run, resumed
    assert callback.iteration.flush(30)
    run = only_run(mlflow_client, experiment)
    assert steps_of(mlflow_client, run, "eval_loss") == [STEPS]
    assert run.info.status == "RUNNING"  # until the interpreter's exit ends it


SCRIPT = textwrap.dedent(
    """
    import sys
    import transformers
    from tiny_bert import Tokens, arguments, tiny_bert
    from zolt_experiment_tracking.integrations.transformers import ZoltCallback
    from zolt_experiment_tracking.tracking.initialize import init
    import pathlib

    class Breaks(transformers.TrainerCallback):
        def on_step_end(self, args, state, control, **kwargs):
            if state.global_step == 3:
                raise RuntimeError("the data broke")

    experiment = init("integrations", sys.argv[2], tracking_uri=sys.argv[1])
    transformers.Trainer(model=tiny_bert(), args=arguments(pathlib.Path(sys.argv[3])), train_dataset=Tokens(),
                         callbacks=[ZoltCallback(experiment), Breaks()]).train()
    """
)


def test_a_training_that_raises_ends_its_run_failed(experiment, mlflow_client, tmp_path):
    # The Trainer calls no callback when train() raises: the run ends FAILED as the
    # script dies of the error.
    done = run_script(tmp_path, SCRIPT, experiment.client.tracking_uri, experiment.name, tmp_path)
    assert done.returncode == 1 and "RuntimeError: the data broke" in done.stderr, done.stderr

    run = only_run(mlflow_client, experiment)
    assert run.info.status == "FAILED"
    assert steps_of(mlflow_client, run, "loss") == [1, 2]
