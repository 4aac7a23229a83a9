"""A run that outlives many access tokens never sends a stale one.

A real MLflow tracking server stands behind a proxy that admits only requests with a
valid, unexpired access token of the token server. The run happens in a child
process in which the package's request-auth provider is an installed entry point,
as it is after ``pip install``.
"""
import json
import os
import subprocess
import sys

import pytest

from peers.auth_proxy import AuthProxy
from peers.entry_points import provider_site
from peers.paths import PACKAGE_PATH
from peers.token_server import TokenServer
from zolt_experiment_tracking.auth import mlflow_auth, request_auth

HERE = os.path.dirname(os.path.abspath(__file__))
LIFETIME = 3  # seconds an access token lives
RUN_SECONDS = 4 * LIFETIME


def test_provider_names_itself_and_hands_out_bearer_auth():
    provider = mlflow_auth.ZoltRequestAuthProvider()
    assert provider.get_name() == "zolt_experiment_tracking"
    assert isinstance(provider.get_auth(), request_auth.BearerAuth)


def test_run_outlives_many_access_tokens(mlflow_server, tmp_path):
    with TokenServer(access_token_lifetime=LIFETIME) as tokens, AuthProxy(
        mlflow_server.uri, tokens.is_valid_access_token
    ) as proxy:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("MLFLOW_", "ZOLT_"))}
        env.update(
            PYTHONPATH=os.pathsep.join([provider_site(tmp_path / "site"), PACKAGE_PATH, env.get("PYTHONPATH", "")]),
            ZOLT_KERVA_REFRESH_TOKEN=tokens.issue_refresh_token(),
            ZOLT_KERVA_TOKEN_ENDPOINT=tokens.token_url,
            ZOLT_KERVA_USERINFO_ENDPOINT=tokens.userinfo_url,
            TRACKING_URI=proxy.url,
            TOKEN_LIFETIME=str(LIFETIME),
            RUN_SECONDS=str(RUN_SECONDS),
            CHILD_LOG=str(tmp_path / "child.log"),
            MLFLOW_HTTP_REQUEST_MAX_RETRIES="0",
            MLFLOW_DISABLE_TELEMETRY="true",
            DO_NOT_TRACK="true",
            LOGNAME="terminal.user",
        )
        child = subprocess.run(
            [sys.executable, os.path.join(HERE, "mlflow_run_child.py")],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=RUN_SECONDS + 180,
        )
        assert child.returncode == 0, child.stderr[-3000:]
        result = json.loads(child.stdout.strip().splitlines()[-1])

    assert result["authenticator"] == "KervaAuthenticator"
    assert result["tracking_auth"] == "zolt_experiment_tracking"
    assert result["logname"] == "jdoe"
    # Without the provider, the published token goes stale and the proxy refuses it.
    assert result["control"] == "refused"
    refused = proxy.rejected()
    assert refused and all(r.token is not None and r.time < result["run_started"] for r in refused)

    # With it, every call over several lifetimes went through with a valid token.
    assert result["elapsed"] >= RUN_SECONDS and result["status"] == "FINISHED"
    assert result["metrics"] == result["steps"] >= 10
    admitted = [r for r in proxy.admitted() if r.time > result["run_started"]]
    assert len(admitted) >= result["steps"]
    assert all(r.status == 200 for r in admitted)
    assert admitted[-1].time - admitted[0].time >= 3 * LIFETIME
    assert len({r.token for r in admitted}) >= 4  # the token was renewed at least every lifetime

    # DEBUG logging of the child (MLflow, urllib3, the login) holds no token.
    log = (tmp_path / "child.log").read_text()
    assert "Access token refreshed" in log
    for secret in tokens.issued_access_tokens + tokens.issued_refresh_tokens:
        assert secret not in log and secret not in child.stderr
