"""A tracking server behind single sign-on, as pytest fixtures.

* ``sso_provider`` (session): an :class:`~peers.oidc_provider.OIDCProvider` whose
  access tokens are JWTs for the tracking server, audience ``SSO_RESOURCE``
  (``resource=`` of the provider). Its two static native clients are those of
  ``oidc_provider``, ``zolt-confidential`` (secret ``static_client_secret``) and
  ``zolt-public``, here with the device_code grant as well. Access tokens live
  ``SSO_ACCESS_TOKEN_TTL`` = 60 s: long enough for a few device logins (some
  seconds each) and the requests of a test to fit in one token's life. A test
  about expiry or refresh starts a provider of its own with short-lived tokens,
  ``oidc_provider_factory(**sso_provider_options(static_client_secret,
  access_token_ttl=2))``.
* ``sso_proxy_factory``: ``make(mlflow_server, permissions=None, can_create=(),
  provider=None, **options)`` starts an :class:`~peers.sso_proxy.SSOProxy` in
  front of that MLflow server for the tokens of ``provider`` (``sso_provider``
  when None; audience its ``resource`` unless ``audience=`` says otherwise);
  every proxy is stopped after the test.
* ``sso_login`` (needs ``browser``): ``sso_login("ada")`` signs ada in to
  ``sso_provider`` with a device login (RFC 8628) of ``zolt-public`` in the real
  browser and returns the token response (``access_token``, ``id_token``,
  ``refresh_token``, ...). :func:`device_login` does the same for any provider.

A conftest imports the fixtures it uses together with ``static_client_secret``
(and ``browser`` for ``sso_login``)::

    from peers.oidc_provider import static_client_secret  # noqa: F401
    from peers.sso_fixtures import sso_login, sso_provider, sso_proxy_factory  # noqa: F401

    def test_edit(mlflow_server, sso_proxy_factory, sso_login):
        proxy = sso_proxy_factory(mlflow_server, {"ada": {"default": "EDIT"}}, can_create=["ada"])
        token = sso_login("ada")["access_token"]
"""

import contextlib
import time
from typing import Any, Dict, Iterable, Iterator, Mapping, Optional

import pytest
import requests

from peers.oidc_provider import (
    STATIC_CONFIDENTIAL_ID,
    STATIC_PUBLIC_ID,
    OIDCProvider,
    native_client,
)
from peers.sso_proxy import SSOProxy

SSO_RESOURCE = "https://tracking.example/api"
SSO_ACCESS_TOKEN_TTL = 60
SSO_SCOPE = "openid profile email offline_access"
DEVICE_CODE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
HTTP_TIMEOUT = 5.0


def device_login(provider: OIDCProvider, browser: Any, username: str,
                 client_id: str = STATIC_PUBLIC_ID, scope: str = SSO_SCOPE) -> Dict[str, Any]:
    """The token response of a device login of ``username`` (public client
    ``client_id``, which needs the device_code grant), approved in ``browser``."""
    metadata = provider.discovery()
    with requests.Session() as session:
        started = session.post(metadata["device_authorization_endpoint"], timeout=HTTP_TIMEOUT,
                               data={"client_id": client_id, "scope": scope})
        started.raise_for_status()
        device = started.json()
        browser.complete_device_login(device["verification_uri"], device["user_code"], username)
        deadline = time.monotonic() + 30
        while True:
            answer = session.post(metadata["token_endpoint"], timeout=HTTP_TIMEOUT, data={
                "grant_type": DEVICE_CODE_GRANT,
                "device_code": device["device_code"],
                "client_id": client_id,
            })
            if answer.status_code == 200:
                return answer.json()
            error = answer.json().get("error")
            if error not in ("authorization_pending", "slow_down") or time.monotonic() > deadline:
                raise AssertionError("device login of %s failed: %s" % (username, error))
            time.sleep(device.get("interval", 1))


def sso_provider_options(client_secret: str, **overrides: Any) -> Dict[str, Any]:
    """The settings of ``sso_provider`` (``OIDCProvider`` keywords), with ``overrides``."""
    grants = ["authorization_code", "refresh_token", DEVICE_CODE_GRANT]
    options: Dict[str, Any] = dict(
        clients=[
            native_client(STATIC_CONFIDENTIAL_ID, client_secret, grant_types=grants),
            native_client(STATIC_PUBLIC_ID, grant_types=grants),
        ],
        access_token_ttl=SSO_ACCESS_TOKEN_TTL,
        resource=SSO_RESOURCE,
    )
    options.update(overrides)
    return options


@pytest.fixture(scope="session")
def sso_provider(tmp_path_factory, static_client_secret) -> Iterator[OIDCProvider]:
    """The session's provider of JWT access tokens for ``SSO_RESOURCE``."""
    provider = OIDCProvider(log_dir=tmp_path_factory.mktemp("sso-provider"),
                            **sso_provider_options(static_client_secret))
    with provider:
        yield provider


@pytest.fixture
def sso_proxy_factory(request) -> Iterator:
    """``make(mlflow_server, permissions=None, can_create=(), provider=None,
    **options)``: an SSOProxy in front of ``mlflow_server``, stopped after the test."""
    with contextlib.ExitStack() as proxies:

        def make(mlflow_server: Any, permissions: Optional[Mapping[str, Mapping[str, str]]] = None,
                 can_create: Iterable[str] = (), provider: Optional[OIDCProvider] = None,
                 **options: Any) -> SSOProxy:
            if provider is None:
                provider = request.getfixturevalue("sso_provider")
            options.setdefault("audience", provider.resource)
            return proxies.enter_context(SSOProxy(
                mlflow_server.uri, provider.issuer, permissions=permissions,
                can_create=can_create, **options))

        yield make


@pytest.fixture
def sso_login(sso_provider, browser):
    """``sso_login(username)``: the token response of a device login to ``sso_provider``."""

    def login(username: str, scope: str = SSO_SCOPE) -> Dict[str, Any]:
        return device_login(sso_provider, browser, username, scope=scope)

    return login
