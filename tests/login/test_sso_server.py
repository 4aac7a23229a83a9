"""A tracking server behind single sign-on: MLflow behind a proxy that takes only
JWT access tokens issued for it (signature, issuer, audience and expiry checked)
and grants permissions per experiment; the provider's user-info endpoint refuses
those tokens. The logins are the command line's, signed in by the real browser."""

import time
import uuid

import pytest
from peers.iterations import end_live_iterations
from peers.oidc_provider import STATIC_PUBLIC_ID
from peers.sso_fixtures import sso_provider, sso_provider_options, sso_proxy_factory  # noqa: F401  (fixtures)

from zolt_experiment_tracking.exception import ExperimentTrackingException

ADA, BOB, CAROL = "ada.lovelace", "bob.outsider", "carol.reader"


@pytest.fixture
def fresh_start():
    """A process that has not started tracking; its iterations end with the test."""
    from zolt_experiment_tracking import context

    saved = context.current_client
    context.current_client = context.CurrentClient()
    yield
    end_live_iterations()
    context.current_client = saved


class Site:
    """The proxy in front of the session's MLflow server, with two experiments of
    this test: ``shared`` (ada edits, bob and carol read) and ``secret`` (ada only)."""

    def __init__(self, mlflow_server, mlflow_client, sso_proxy_factory):
        tag = uuid.uuid4().hex[:8]
        self.shared, self.secret = "sso-shared-" + tag, "sso-secret-" + tag
        self.shared_id = mlflow_client.create_experiment(self.shared)
        mlflow_client.create_experiment(self.secret)
        self.run_id = mlflow_client.create_run(self.shared_id).info.run_id
        permissions = {
            ADA: {"default": "EDIT"},
            BOB: {self.shared: "READ"},
            CAROL: {self.shared: "READ"},
        }
        self.proxy = sso_proxy_factory(mlflow_server, permissions, can_create=[ADA])
        self.url = self.proxy.url


@pytest.fixture
def site(mlflow_server, mlflow_client, sso_proxy_factory, fresh_start):  # noqa: F811
    return Site(mlflow_server, mlflow_client, sso_proxy_factory)


@pytest.fixture
def log_in(cli, browser_here, device_login):
    """``log_in(provider, user, how="browser")``: a kept login by the command line."""

    def run(provider, user, how="browser", *extra):
        if how == "device":
            device_login(provider.issuer, user, ("--device",) + extra)
            return
        browser_here(user)
        result = cli("login", "--issuer", provider.issuer, *extra)
        assert result.code == 0, result

    return run


@pytest.mark.parametrize("how", ["browser", "device"])
def test_a_kept_login_tracks_through_single_sign_on(sso_provider, site, log_in, mlflow_client, caplog, how):  # noqa: F811
    from zolt_experiment_tracking.tracking.initialize import init

    log_in(sso_provider, ADA, how)
    # the provider serves its keys as application/jwk-set+json, which is right
    assert "Wrong Content_type" not in caplog.text
    experiment = init("sso", site.shared, tracking_uri=site.url)
    with experiment.get_iteration() as iteration:
        for step in range(400):
            iteration.log_metric("loss", 1.0 / (step + 1), step=step)
            if step % 50 == 0:
                time.sleep(0.05)  # the sender delivers while the loop logs

    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.status == "FINISHED"
    assert run.data.tags["mlflow.user"] == ADA
    assert len(mlflow_client.get_metric_history(iteration.run_id, "loss")) == 400
    requests = site.proxy.requests
    assert {r.user for r in requests if r.path != "/health"} == {ADA}
    assert [r for r in requests if r.status in (401, 403)] == []


def test_tokens_that_expire_while_the_loop_logs(oidc_provider_factory, static_client_secret, mlflow_server,
                                                mlflow_client, sso_proxy_factory, log_in, fresh_start):  # noqa: F811
    """Access tokens of 2 s, a loop of about 8 s: the kept login refreshes them (the
    provider rotates the refresh token) and the proxy never sees an expired one
    twice in a row."""
    from zolt_experiment_tracking.tracking.initialize import init

    provider = oidc_provider_factory(**sso_provider_options(static_client_secret, access_token_ttl=2))
    name = "sso-expiring-" + uuid.uuid4().hex[:8]
    proxy = sso_proxy_factory(mlflow_server, {ADA: {"default": "EDIT"}}, can_create=[ADA], provider=provider)
    log_in(provider, ADA)

    with init("sso", name, tracking_uri=proxy.url).get_iteration() as iteration:
        for step in range(800):
            iteration.log_metric("loss", 1.0 / (step + 1), step=step)
            time.sleep(0.01)

    run = mlflow_client.get_run(iteration.run_id)
    assert run.info.status == "FINISHED"
    assert len(mlflow_client.get_metric_history(iteration.run_id, "loss")) == 800
    statuses = [r.status for r in proxy.requests if r.path != "/health"]
    assert not any(a == b == 401 for a, b in zip(statuses, statuses[1:])), statuses


def _init(site, experiment):
    from zolt_experiment_tracking.tracking.initialize import init

    return init("sso", experiment, tracking_uri=site.url)


def _start_in_shared(site):
    return _init(site, site.shared).get_iteration()


def _resume_in_shared(site):
    from zolt_experiment_tracking.entities.iteration import Iteration

    return Iteration(_init(site, site.shared), run_id=site.run_id)


def _project_experiment(site):
    from zolt_experiment_tracking.tracking.initialize import init

    return init("sso", tracking_uri=site.url).get_experiment(site.secret)


REQUIRES = ("The tracking server at '{url}' requires a login (status 401: Authentication required): log in with: "
            "zolt-tracking login --issuer URL, pass an authenticator to init(), or configure one in the environment.")
NO_PERMISSION = ("The login has no permission to {what} on the tracking server at '{url}' (status 403: Permission "
                 "denied): ask the server's administrators for it.")

REFUSALS = [
    # case, who logs in, what is tried, the text (formatted with the site's names)
    ("no login", None, lambda s: _init(s, s.shared), REQUIRES),
    ("a login meant for another server", "other", lambda s: _init(s, s.shared),
     "The tracking server at '{url}' refused the login (status 401: Authentication required): log in again with: "
     "zolt-tracking login --issuer {other} --client-id " + STATIC_PUBLIC_ID),
    ("no permission on the experiment", BOB, lambda s: _init(s, s.secret),
     NO_PERMISSION.replace("{what}", "read experiment '{secret}'")),
    ("Project.get_experiment without permission", BOB, _project_experiment,
     NO_PERMISSION.replace("{what}", "read experiment '{secret}'")),
    ("read-only: a new experiment", CAROL, lambda s: _init(s, s.shared + "-new"),
     NO_PERMISSION.replace("{what}", "create experiment '{shared}-new'")),
    ("read-only: a new run", CAROL, _start_in_shared,
     NO_PERMISSION.replace("{what}", "start a run in experiment '{shared}'")),
    ("read-only: resuming a run", CAROL, _resume_in_shared,
     NO_PERMISSION.replace("{what}", "resume run {run_id} of experiment '{shared}'")),
]


@pytest.mark.parametrize("case,user,attempt,text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_say_what_to_do(sso_provider, oidc_provider, site, log_in, case, user, attempt, text):  # noqa: F811
    if user == "other":
        # Opaque tokens of another provider: the proxy refuses them.
        log_in(oidc_provider, ADA, "browser", "--client-id", STATIC_PUBLIC_ID)
    elif user is not None:
        log_in(sso_provider, user)

    with pytest.raises(ExperimentTrackingException) as failed:
        attempt(site)

    assert str(failed.value) == text.format(url=site.url, other=oidc_provider.issuer, secret=site.secret,
                                            shared=site.shared, run_id=site.run_id)
    assert failed.value.__cause__ is not None  # MLflow's own error
    refused = [r for r in site.proxy.requests if r.status in (401, 403)]
    assert len(refused) == 1, refused  # nothing is tried after a refusal
