"""From login to a recorded run, through a tracking server that only admits valid,
unexpired bearer tokens (a loopback proxy in front of a real MLflow server), the
way a hosted deployment guards its server.

Logins: the refresh-token login against the platform's token and user-info
endpoints (the token server), and once against the real OpenID Connect provider,
with a refresh token that a browser login obtained. Access tokens live a few
seconds, so the logging outlives several of them.
"""

import base64
import hashlib
import hmac
import os
import secrets
import time
from urllib.parse import urlencode

import pytest
import requests

from start_support import TOKEN_LIFETIME, paths
from peers.auth_proxy import AuthProxy
from peers.browser import browser  # noqa: F401  (fixture)
from peers.loopback import CallbackListener
from peers.oidc_provider import oidc_provider_factory  # noqa: F401  (fixture)
from peers.token_server import TokenServer
from zolt_experiment_tracking import context
from zolt_experiment_tracking.exception import ExperimentTrackingException, ServerNotAccessibleException

HEALTH = ("GET", "/health")


def log_for(iteration, seconds, every=0.04):
    """Log params and a metric step every ``every`` seconds for ``seconds``; returns the values."""
    params = {"learning_rate": "0.01", "layers": "4", "optimizer": "adam"}
    iteration.log_params(params)
    values = []
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        step = len(values)
        values.append((step, 1.0 / (step + 1)))
        iteration.log_metric("loss", values[-1][1], step=step)
        time.sleep(every)
    iteration.end()
    return params, values


def assert_recorded(mlflow_client, iteration, experiment_id, params, values):
    """MLflow's own client, straight to the server, reads back every value."""
    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.experiment_id == experiment_id and run.info.status == "FINISHED"
    assert run.data.params == params
    history = sorted((m.step, m.value) for m in mlflow_client.get_metric_history(iteration.run_id, "loss"))
    assert history == values


def assert_fresh_tokens(proxy, since, lifetime):
    """Every request after ``since`` was admitted, and the token changed as it aged."""
    assert proxy.rejected() == []
    admitted = [r for r in proxy.admitted() if r.time >= since]
    assert all(r.status == 200 for r in admitted)
    assert admitted[-1].time - admitted[0].time >= 3 * lifetime
    assert len({r.token for r in admitted}) >= 4


def test_login_to_recorded_run(
    initialize, provider_installed, token_server, guarded, kerva, mlflow_client, unique_name, caplog
):
    caplog.set_level("DEBUG")
    login = kerva()
    name = unique_name()

    first = initialize.init("proj", name, tracking_uri=guarded.url, authenticator=login)

    assert login.is_authenticated and login.user.username == "jdoe"
    assert os.environ["LOGNAME"] == "jdoe"
    assert first.experiment_id == mlflow_client.get_experiment_by_name(name).experiment_id
    assert login.user.active_experiment is first and login.user.active_project is first.project
    assert context.current_client.authenticator is login

    # A second start without an authenticator takes the first one's: no new login.
    logins = token_server.count("/userinfo")
    second = initialize.init("proj", name, tracking_uri=guarded.url)
    assert context.current_client.authenticator is login and second.client.authenticator is login
    assert token_server.count("/userinfo") == logins
    assert second.experiment_id == first.experiment_id
    assert login.user.active_experiment is second

    started = time.time()
    iteration = second.get_iteration()
    params, values = log_for(iteration, 4 * TOKEN_LIFETIME)
    assert len(values) >= 100
    assert_recorded(mlflow_client, iteration, first.experiment_id, params, values)
    assert_fresh_tokens(guarded, started, TOKEN_LIFETIME)
    assert {r.path.split("?")[0] for r in guarded.requests if r.time < started} == {
        "/health",
        "/api/2.0/mlflow/experiments/get-by-name",
        "/api/2.0/mlflow/experiments/create",
        "/api/2.0/mlflow/experiments/get",
    }
    # No token of the session in any log record.
    for secret in token_server.issued_access_tokens + token_server.issued_refresh_tokens:
        assert secret not in caplog.text


def _deleted(mlflow_client, name):
    mlflow_client.delete_experiment(mlflow_client.create_experiment(name))


# name: (setup on the server, arguments, keyword arguments, exception type, server asked)
FAILURES = {
    "empty project name": (None, ("",), {}, ExperimentTrackingException, False),
    "existing experiment, reuse off": (
        lambda client, name: client.create_experiment(name), ("proj",), {"use_if_exists": False}, Exception, True,
    ),
    "deleted experiment": (_deleted, ("proj",), {}, ExperimentTrackingException, True),
    "server down": (None, ("proj",), {"tracking_uri": "closed"}, ServerNotAccessibleException, False),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failed_start_keeps_the_users_active_experiment(
    initialize, token_server, guarded, kerva, mlflow_client, unique_name, closed_port, case
):
    setup, args, kwargs, exc_type, asked = FAILURES[case]
    login = kerva()
    active = initialize.init("proj", unique_name(), tracking_uri=guarded.url, authenticator=login)
    project = login.user.active_project
    name = unique_name()
    if setup is not None:
        setup(mlflow_client, name)
    kwargs = dict(kwargs)
    if kwargs.get("tracking_uri") == "closed":
        kwargs["tracking_uri"] = closed_port
    kwargs.setdefault("tracking_uri", guarded.url)
    before = len(guarded.requests)
    # A new login of the given authenticator is made first, as always.
    fresh = kerva()

    with pytest.raises(exc_type) as failed:
        initialize.init(*(args + (name,)), authenticator=fresh, **kwargs)

    assert type(failed.value) is exc_type
    assert fresh.is_authenticated and context.current_client.authenticator is fresh
    assert fresh.user.active_experiment is None and fresh.user.active_project is None
    assert login.user.active_experiment is active and login.user.active_project is project
    assert len(guarded.requests) > before if asked else len(guarded.requests) == before
    assert guarded.rejected() == []


REFUSALS = {
    "token of another platform": (
        True,
        "The tracking server at '%s' refused the access token (status 401): log in again, "
        "or check that the login is meant for this server.",
    ),
    "no login": (
        False,
        "The tracking server at '%s' requires a login (status 401): log in with: zolt-tracking login "
        "--issuer URL, pass an authenticator to init(), or configure one in the environment.",
    ),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_server_that_refuses_the_caller_is_reported_as_such(initialize, mlflow_server, kerva, case):
    with_login, message = REFUSALS[case]
    # The proxy admits tokens of another platform only.
    with TokenServer() as other, AuthProxy(mlflow_server.uri, other.is_valid_access_token) as proxy:
        login = kerva() if with_login else None
        address = proxy.url
        with pytest.raises(ExperimentTrackingException) as failed:
            initialize.init("proj", "x", tracking_uri=address + "/", authenticator=login)
    assert str(failed.value) == message % address
    assert not isinstance(failed.value, ServerNotAccessibleException)
    assert paths(proxy) == [HEALTH]
    assert (proxy.requests[0].token is not None) is with_login


def test_login_configured_in_the_environment(
    initialize, provider_installed, token_server, guarded, mlflow_client, unique_name, monkeypatch
):
    monkeypatch.setenv("ZOLT_KERVA_REFRESH_TOKEN", token_server.issue_refresh_token())
    monkeypatch.setenv("ZOLT_KERVA_TOKEN_ENDPOINT", token_server.token_url)
    monkeypatch.setenv("ZOLT_KERVA_USERINFO_ENDPOINT", token_server.userinfo_url)
    name = unique_name()
    experiment = initialize.init("proj", name, tracking_uri=guarded.url)
    assert type(context.current_client.authenticator).__name__ == "KervaAuthenticator"
    assert experiment.client.user.username == "jdoe"
    iteration = experiment.get_iteration()
    iteration.log_metric("accuracy", 0.5, step=0)
    iteration.end()
    assert [m.value for m in mlflow_client.get_metric_history(iteration.run_id, "accuracy")] == [0.5]
    assert guarded.rejected() == []


# -- the real OpenID Connect provider --------------------------------------


def browser_refresh_token(provider, browser, username):  # noqa: F811
    """A user's login in the browser, as a native app does it: (client id, refresh token)."""
    metadata = provider.discovery()
    client = provider.register(
        application_type="native",
        redirect_uris=["http://127.0.0.1/callback"],
        grant_types=["authorization_code", "refresh_token"],
        response_types=["code"],
        token_endpoint_auth_method="none",
    )
    verifier = secrets.token_urlsafe(48)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    state = secrets.token_urlsafe(16)
    with CallbackListener() as callback:
        url = metadata["authorization_endpoint"] + "?" + urlencode({
            "client_id": client["client_id"],
            "response_type": "code",
            "scope": "openid offline_access profile email",
            "redirect_uri": callback.redirect_uri,
            "state": state,
            "nonce": secrets.token_urlsafe(16),
            "code_challenge": challenge,
            "code_challenge_method": "S256",
            "prompt": "consent",
        })
        assert browser.complete_login(url, username).status == 200
        answer = callback.wait(timeout=10)
    assert hmac.compare_digest(answer.get("state", ""), state)
    tokens = requests.post(metadata["token_endpoint"], timeout=10, data={
        "grant_type": "authorization_code",
        "code": answer["code"],
        "redirect_uri": callback.redirect_uri,
        "client_id": client["client_id"],
        "code_verifier": verifier,
    })
    assert tokens.status_code == 200, tokens.text
    return client["client_id"], tokens.json()["refresh_token"]


OIDC_TOKEN_LIFETIME = 2


def test_login_to_recorded_run_with_the_openid_provider(
    initialize, provider_installed, oidc_provider_factory, browser, mlflow_server, mlflow_client,  # noqa: F811
    unique_name,
):
    from zolt_experiment_tracking.auth.authenticator import KervaAuthenticator

    provider = oidc_provider_factory(access_token_ttl=OIDC_TOKEN_LIFETIME)
    client_id, refresh_token = browser_refresh_token(provider, browser, "ada.lovelace")
    metadata = provider.discovery()
    login = KervaAuthenticator(
        refresh_token, metadata["token_endpoint"], metadata["userinfo_endpoint"], client_id=client_id
    )

    def valid(token):
        return provider.userinfo(token) is not None

    with AuthProxy(mlflow_server.uri, valid) as proxy:
        name = unique_name()
        experiment = initialize.init("proj", name, tracking_uri=proxy.url, authenticator=login)
        assert experiment.client.user.username == "ada.lovelace"
        again = initialize.init("proj", name, tracking_uri=proxy.url)
        assert again.experiment_id == experiment.experiment_id

        started = time.time()
        iteration = again.get_iteration()
        params, values = log_for(iteration, 4 * OIDC_TOKEN_LIFETIME)
        assert_recorded(mlflow_client, iteration, experiment.experiment_id, params, values)
        assert_fresh_tokens(proxy, started, OIDC_TOKEN_LIFETIME)
    assert proxy.handler_errors == []
