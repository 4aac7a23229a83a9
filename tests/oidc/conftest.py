"""Fixtures for login tests: the real provider, the real browser, and a small
native app built on pyoidc that logs in through them the way an installed
application does (loopback redirect, PKCE S256, state and nonce)."""

import contextlib
import hmac
from typing import Any, Dict, List, Optional

import pytest
from oic import rndstr
from oic.oic import Client
from oic.oic.message import AuthorizationResponse, RegistrationResponse
from oic.utils.authn.client import CLIENT_AUTHN_METHOD
from oic.utils.settings import OicClientSettings

from peers.browser import browser  # noqa: F401  (fixture)
from peers.loopback import CallbackListener
from peers.oidc_provider import (  # noqa: F401  (fixtures)
    oidc_provider,
    oidc_provider_factory,
    static_client_secret,
)
from peers.sso_fixtures import sso_login, sso_provider, sso_proxy_factory  # noqa: F401  (fixtures)


class NativeApp:
    """A native OpenID client on pyoidc: one login, then token refreshes."""

    def __init__(self, issuer: str, callback: CallbackListener) -> None:
        self.callback = callback
        self.client = Client(
            client_authn_method=CLIENT_AUTHN_METHOD,
            settings=OicClientSettings(timeout=5),
        )
        self.provider_info = self.client.provider_config(issuer)
        self.authn_method = "client_secret_basic"
        self.state = ""
        self.nonce = ""
        self._verifier: Optional[str] = None

    def register(self, public: bool = True) -> None:
        """Dynamic registration as a native client of this loopback URI."""
        self.client.register(
            self.provider_info["registration_endpoint"],
            redirect_uris=[self.callback.redirect_uri],
            application_type="native",
            response_types=["code"],
            grant_types=["authorization_code", "refresh_token"],
            token_endpoint_auth_method="none" if public else "client_secret_basic",
        )
        self.authn_method = "" if public else "client_secret_basic"

    def use_static(self, client_id: str, client_secret: Optional[str] = None) -> None:
        """Use a pre-registered client with this loopback URI."""
        self.client.store_registration_info(RegistrationResponse(
            client_id=client_id,
            client_secret=client_secret,
            redirect_uris=[self.callback.redirect_uri],
        ))
        self.authn_method = "client_secret_basic" if client_secret else ""

    def authorization_url(self, scope: List[str], prompt: Optional[str] = "consent") -> str:
        """Start a login: fresh state, nonce and PKCE verifier."""
        self.state, self.nonce = rndstr(32), rndstr(32)
        pkce, self._verifier = self.client.add_code_challenge()
        args = dict(
            client_id=self.client.client_id,
            response_type="code",
            scope=scope,
            redirect_uri=self.callback.redirect_uri,
            state=self.state,
            nonce=self.nonce,
            **pkce,
        )
        if prompt:
            args["prompt"] = prompt
        request = self.client.construct_AuthorizationRequest(request_args=args)
        return request.request(self.client.authorization_endpoint)

    def _client_id_arg(self) -> Dict[str, str]:
        # Public clients name themselves in the body.
        return {} if self.authn_method else {"client_id": self.client.client_id}

    def finish(self, params: Dict[str, str]) -> Any:
        """Check the callback and exchange the code; returns the token response."""
        if "error" in params:
            raise AssertionError("login failed: %s" % params["error"])
        assert hmac.compare_digest(params.get("state", ""), self.state)
        response = self.client.parse_response(
            AuthorizationResponse, info=params, sformat="dict", keyjar=self.client.keyjar
        )
        tokens = self.client.do_access_token_request(
            state=self.state,
            request_args=dict(
                code=response["code"],
                redirect_uri=self.callback.redirect_uri,
                code_verifier=self._verifier,
                **self._client_id_arg(),
            ),
            authn_method=self.authn_method,
        )
        id_token = tokens["id_token"]  # signature, issuer, audience checked by pyoidc
        assert id_token["iss"] == self.provider_info["issuer"]
        assert id_token["aud"] == [self.client.client_id]
        assert hmac.compare_digest(id_token.get("nonce", ""), self.nonce)
        return tokens

    def refresh(self) -> Any:
        return self.client.do_access_token_refresh(
            state=self.state,
            request_args=self._client_id_arg(),
            authn_method=self.authn_method,
        )


@pytest.fixture
def callback_server():
    """``make(host="127.0.0.1")`` starts a loopback listener closed after the test."""
    with contextlib.ExitStack() as listeners:

        def make(host: str = "127.0.0.1") -> CallbackListener:
            return listeners.enter_context(CallbackListener(host))

        yield make


@pytest.fixture
def native_app(request, callback_server):
    """``make(host="127.0.0.1", provider=None)``: a ``NativeApp`` of ``provider``
    (the session's ``oidc_provider`` when None) with its own callback listener."""

    def make(host: str = "127.0.0.1", provider: Any = None) -> NativeApp:
        if provider is None:
            provider = request.getfixturevalue("oidc_provider")
        return NativeApp(provider.issuer, callback_server(host))

    return make
