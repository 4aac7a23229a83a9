"""The SSO peers end to end: a provider whose access tokens are JWTs for the
tracking server, and the proxy that checks them and experiment permissions in
front of a real MLflow server."""

import threading
import time
import uuid

import jwt
import requests
from cryptography.hazmat.primitives.asymmetric import rsa
from mlflow.entities import Metric
from mlflow.tracking import MlflowClient

from peers.oidc_provider import STATIC_PUBLIC_ID
from peers.sso_fixtures import SSO_RESOURCE, sso_provider_options
from peers.sso_proxy import SSOProxy

SCOPE = ["openid", "offline_access", "profile", "email"]
API = "/api/2.0/mlflow/"
UNAUTHENTICATED = {"detail": "Authentication required"}
DENIED = {"message": "Permission denied"}


def bearer(token):
    return {"Authorization": "Bearer " + token} if token else {}


def verified_claims(provider, token):
    key = jwt.PyJWKClient(provider.discovery()["jwks_uri"]).get_signing_key_from_jwt(token)
    return jwt.decode(token, key.key, algorithms=["RS256"], audience=SSO_RESOURCE,
                      issuer=provider.issuer, options={"require": ["exp", "iat", "sub"]})


def test_access_tokens_are_jwts_for_the_tracking_server(
        oidc_provider_factory, static_client_secret, browser, native_app,
        mlflow_server, sso_proxy_factory):
    provider = oidc_provider_factory(**sso_provider_options(static_client_secret, access_token_ttl=2))
    app = native_app(provider=provider)
    app.use_static(STATIC_PUBLIC_ID)
    browser.complete_login(app.authorization_url(SCOPE), "ada.lovelace")
    tokens = app.finish(app.callback.wait())  # the ID token as without a resource

    assert (tokens["id_token"]["sub"], tokens["id_token"]["email"]) == ("ada.lovelace", "ada.lovelace@example.com")
    access = tokens["access_token"]
    assert jwt.get_unverified_header(access)["typ"] == "at+jwt"
    claims = verified_claims(provider, access)
    assert (claims["aud"], claims["sub"], claims["client_id"]) == (SSO_RESOURCE, "ada.lovelace", STATIC_PUBLIC_ID)
    assert set(claims["scope"].split()) == set(SCOPE)
    assert claims["exp"] - claims["iat"] == 2
    userinfo = requests.get(provider.discovery()["userinfo_endpoint"], headers=bearer(access), timeout=5)
    assert (userinfo.status_code, userinfo.json()["error"]) == (401, "invalid_token")

    proxy = sso_proxy_factory(mlflow_server, {"ada.lovelace": {"default": "READ"}}, provider=provider)

    def search(token):
        return requests.post(proxy.url + API + "experiments/search", json={"max_results": 1},
                             headers=bearer(token), timeout=10)

    assert search(access).status_code == 200
    time.sleep(tokens["expires_in"] + 1)
    expired = search(access)
    assert (expired.status_code, expired.json()) == (401, UNAUTHENTICATED)

    refreshed = app.refresh()
    assert refreshed["id_token"]["sub"] == "ada.lovelace"
    assert refreshed["refresh_token"] != tokens["refresh_token"]
    assert verified_claims(provider, refreshed["access_token"])["sub"] == "ada.lovelace"
    assert search(refreshed["access_token"]).status_code == 200
    assert [(r.user, r.status, r.reason) for r in proxy.requests] == [
        ("ada.lovelace", 200, None), (None, 401, "ExpiredSignatureError"), ("ada.lovelace", 200, None)]


def test_proxy_admits_by_token_and_experiment_permission(
        mlflow_server, mlflow_client, sso_provider, sso_proxy_factory, sso_login, monkeypatch):
    suffix = uuid.uuid4().hex[:8]
    shared, private = "sso-shared-" + suffix, "sso-private-" + suffix
    proxy = sso_proxy_factory(mlflow_server, {"ada": {shared: "EDIT"}, "grace": {shared: "READ"}},
                              can_create=["ada"])
    ada = sso_login("ada")
    tokens = {"ada": ada["access_token"], "grace": sso_login("grace")["access_token"],
              "mallory": sso_login("mallory")["access_token"], None: None, "garbage": "not.a.jwt",
              "id token": ada["id_token"]}  # signed by the provider, but for the client
    header = jwt.get_unverified_header(tokens["ada"])
    tokens["forged"] = jwt.encode(jwt.decode(tokens["ada"], options={"verify_signature": False}),
                                  rsa.generate_private_key(public_exponent=65537, key_size=2048),
                                  algorithm="RS256", headers={"kid": header["kid"], "typ": "at+jwt"})

    # An EDIT user, with MLflow's own client; she may manage what she creates.
    monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", tokens["ada"])
    client = MlflowClient(tracking_uri=proxy.url)
    experiment_id = client.create_experiment(shared)
    run_id = client.create_run(experiment_id).info.run_id
    client.log_batch(run_id, metrics=[Metric("loss", 0.5, 0, 0)])
    private_run_id = client.create_run(client.create_experiment(private)).info.run_id
    monkeypatch.delenv("MLFLOW_TRACKING_TOKEN")

    artifact = "/api/2.0/mlflow-artifacts/artifacts/%s/%s/artifacts/note.txt" % (experiment_id, run_id)
    bulk = API + "metrics/get-history-bulk-interval"

    def batch(value):
        return {"run_id": run_id, "metrics": [{"key": "loss", "value": value, "timestamp": 0, "step": 1}]}

    cases = [
        ("ada", "PUT", artifact, b"hello", 200),
        ("grace", "GET", API + "experiments/get-by-name", {"experiment_name": shared}, 200),
        ("grace", "GET", API + "runs/get", {"run_id": run_id}, 200),
        ("grace", "GET", artifact, None, 200),
        ("grace", "GET", bulk, {"run_ids": [run_id], "metric_key": "loss"}, 200),
        ("grace", "GET", bulk, {"run_ids": [run_id, private_run_id], "metric_key": "loss"}, 403),
        ("grace", "POST", API + "runs/search", {"experiment_ids": [experiment_id]}, 200),
        ("grace", "POST", API + "runs/create", {"experiment_id": experiment_id}, 403),
        ("grace", "POST", API + "runs/log-batch", batch(0.9), 403),
        ("grace", "PUT", artifact, b"overwritten", 403),
        ("grace", "POST", API + "experiments/create", {"name": "sso-new-" + suffix}, 403),
        ("ada", "POST", API + "runs/log-batch", batch(0.1), 200),
        ("ada", "GET", API + "runs/get", {"run_id": "0" * 32}, 404),  # unknown: MLflow answers
        ("mallory", "GET", API + "experiments/get-by-name", {"experiment_name": shared}, 403),
        ("mallory", "GET", "/ajax-api/2.0/mlflow/experiments/get", {"experiment_id": experiment_id}, 403),
        ("mallory", "GET", API + "experiments/get-by-name", {"experiment_name": "sso-none-" + suffix}, 404),
        (None, "GET", API + "experiments/get-by-name", {"experiment_name": shared}, 401),
        ("garbage", "GET", API + "experiments/get-by-name", {"experiment_name": shared}, 401),
        ("forged", "GET", API + "experiments/get-by-name", {"experiment_name": shared}, 401),
        ("id token", "GET", API + "experiments/get-by-name", {"experiment_name": shared}, 401),
        (None, "GET", "/health", None, 200),
    ]
    answers = []
    for who, method, path, payload, _ in cases:
        if method == "GET":
            options = {"params": payload}
        else:
            options = {"data": payload} if isinstance(payload, bytes) else {"json": payload}
        answers.append(requests.request(method, proxy.url + path, headers=bearer(tokens[who]),
                                        timeout=10, **options))
    assert [(c[0], c[1], c[2], a.status_code) for c, a in zip(cases, answers)] == \
        [(c[0], c[1], c[2], c[4]) for c in cases]
    for answer in answers:
        if answer.status_code == 401:
            assert (answer.json(), answer.headers["WWW-Authenticate"]) == (UNAUTHENTICATED, "Bearer")
        elif answer.status_code == 403:
            assert answer.json() == DENIED
        elif answer.status_code == 404:
            assert answer.json()["error_code"] == "RESOURCE_DOES_NOT_EXIST"
    assert requests.get(mlflow_server.uri + artifact, timeout=10).text == "hello"
    assert sorted(m.value for m in mlflow_client.get_metric_history(run_id, "loss")) == [0.1, 0.5]

    # The record names the user, never a token.
    recorded = proxy.requests[-len(cases):]
    assert [r.user for r in recorded] == [c[0] if c[0] in ("ada", "grace", "mallory") else None for c in cases]
    assert not any(token in repr(vars(r)) for r in proxy.requests for token in tokens.values() if token)

    # A token for another audience; stopping leaves no handler behind, even of a
    # keep-alive connection still open.
    before = set(threading.enumerate())
    with requests.Session() as session:
        with SSOProxy(mlflow_server.uri, sso_provider.issuer, "https://other.example/api") as other:
            refused = session.get(other.url + API + "experiments/get-by-name", headers=bearer(tokens["ada"]),
                                  params={"experiment_name": shared}, timeout=10)
            assert (refused.status_code, other.requests[-1].reason) == (401, "InvalidAudienceError")
        assert set(threading.enumerate()) <= before
