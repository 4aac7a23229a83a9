"""A training run that outlives many access tokens, in a process of its own.

Started by test_token_freshness.py with the package's MLflow request-auth provider
registered as an installed entry point, and the refresh-token login configured in
the environment (ZOLT_KERVA_*). The tracking server sits behind a proxy that
rejects expired tokens. Prints one JSON line with what happened.

Phases:
1. control: with MLflow's default behaviour (MLFLOW_TRACKING_AUTH removed), the
   published token goes stale: a call made after its lifetime must be refused;
2. run: with the provider on, MLflow calls over ``RUN_SECONDS`` must all succeed.
"""
import json
import logging
import os
import sys
import time


def main():
    logging.basicConfig(level=logging.DEBUG, filename=os.environ["CHILD_LOG"], format="%(name)s %(message)s")
    lifetime = float(os.environ["TOKEN_LIFETIME"])
    run_seconds = float(os.environ["RUN_SECONDS"])

    from mlflow.exceptions import MlflowException
    from mlflow.tracking import MlflowClient

    from zolt_experiment_tracking.auth.lookup import check_authentication

    login = check_authentication(None)
    result = {
        "authenticator": type(login).__name__,
        "tracking_auth": os.environ.get("MLFLOW_TRACKING_AUTH"),
        "logname": os.environ.get("LOGNAME"),
    }
    client = MlflowClient(tracking_uri=os.environ["TRACKING_URI"])

    # 1. control
    selected = os.environ.pop("MLFLOW_TRACKING_AUTH", None)
    time.sleep(lifetime + 0.5)
    try:
        client.search_experiments()
        result["control"] = "accepted"
    except MlflowException as exc:
        refused = "401" in str(exc) or "UNAUTHENTICATED" in str(exc)
        result["control"] = "refused" if refused else "failed: " + str(exc)[:300]
    if selected is not None:
        os.environ["MLFLOW_TRACKING_AUTH"] = selected

    # 2. run
    result["run_started"] = time.time()
    experiment_id = client.create_experiment("fresh-tokens")
    run = client.create_run(experiment_id)
    run_id = run.info.run_id
    started = time.monotonic()
    step = 0
    while time.monotonic() - started < run_seconds:
        client.log_metric(run_id, "loss", 1.0 / (step + 1), step=step)
        step += 1
        time.sleep(0.2)
    client.log_param(run_id, "steps", str(step))
    client.set_terminated(run_id)
    history = client.get_metric_history(run_id, "loss")
    result.update(
        steps=step,
        metrics=len(history),
        status=client.get_run(run_id).info.status,
        elapsed=time.monotonic() - started,
    )
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
