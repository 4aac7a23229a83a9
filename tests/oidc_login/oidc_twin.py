"""A plain Python twin of the native ``OIDCAuthenticator``, with the same name,
signatures, docstrings and flow.

``make(base)`` runs the class statement in a copy of the namespace of ``base`` (the
native ``zolt_experiment_tracking.auth.authenticator`` module), so that the twin has
the same collaborators and the same base class.
"""
import types

OIDC_SOURCE = '''
class OIDCAuthenticator(Authenticator):
    """Implementation for OIDC Authentication"""

    def __init__(self, url, hostname="localhost", dcr_enabled=True, client_id=None, client_secret=None,
                 *args, **kwargs):
        self.url = url
        self.hostname = hostname
        if dcr_enabled:
            if client_id is not None or client_secret is not None:
                raise ValueError("When dcr_enabled is enabled, client_id and client_secret should be empty!")
        elif client_id is None or client_secret is None:
            raise ValueError("When dcr_enabled is disabled, client_id and client_secret should not be empty!")
        self.dcr_enabled = dcr_enabled
        self.client_id = client_id
        self.client_secret = client_secret
        super().__init__(*args, **kwargs)

    def authenticate(self, **kwargs) -> User:
        import ipaddress
        import sys

        self.cleanup()
        client = Client(client_authn_method=CLIENT_AUTHN_METHOD)
        state = rndstr(32)
        nonce = rndstr(32)
        pkce_args, code_verifier = client.add_code_challenge()
        queue = Queue()
        handler = get_disposable_handler(client, state, queue, nonce=nonce, code_verifier=code_verifier)
        server = HTTPServer((self.hostname, 0), handler)
        try:
            address = server.server_address[0]
            if not ipaddress.ip_address(address).is_loopback:
                raise ValueError(f"The login listener must bind a loopback address, and {self.hostname!r} "
                                 f"is {address}!")
            port = server.server_port
            thread = Thread(target=server.serve_forever, name="zolt-login-listener", daemon=True)
            thread.start()
            try:
                logger.debug(f"Handler started listening 'http://{self.hostname}':{port}")
                redirect_uri = f"http://{self.hostname}:{port}/callback"
                try:
                    provider_info = client.provider_config(self.url)
                except (requests.ConnectionError, requests.Timeout) as exc:
                    raise ExperimentTrackingException(
                        f"The login provider at '{self.url}' could not be reached ({type(exc).__name__}): "
                        "check the issuer URL and the network connection.") from exc
                if self.dcr_enabled:
                    args = {"redirect_uris": [redirect_uri], "application_type": "native",
                            "response_types": ["code"], "grant_types": ["authorization_code", "refresh_token"],
                            "token_endpoint_auth_method": "none"}
                    client.register(provider_info["registration_endpoint"], **args)
                else:
                    info = {"client_id": self.client_id, "client_secret": self.client_secret,
                            "redirect_uris": [redirect_uri]}
                    if not self.client_secret:
                        info["token_endpoint_auth_method"] = "none"
                    client_reg = RegistrationResponse(**info)
                    client.store_registration_info(client_reg)
                args = {"client_id": client.client_id, "response_type": "code",
                        "scope": ["openid", "offline_access", "profile", "email"], "nonce": nonce,
                        "redirect_uri": client.registration_response["redirect_uris"][0], "state": state,
                        "prompt": "consent", **pkce_args}
                auth_req = client.construct_AuthorizationRequest(request_args=args)
                logged = auth_req.to_dict()
                logged.update(state="<redacted>", nonce="<redacted>")
                logger.debug(f"auth_req: {logged}")
                login_url = auth_req.request(client.authorization_endpoint)
                if not webbrowser.open(login_url, new=0, autoraise=True):
                    print("No web browser could be opened. To log in, open this address in a browser:\\n"
                          + login_url, file=sys.stderr, flush=True)
                refresh_token = queue.get(timeout=300)
                if isinstance(refresh_token, BaseException):
                    raise refresh_token
                username = queue.get(timeout=300)
                thread.join(2)
            finally:
                server.shutdown()
                thread.join(2)
                logger.debug(f"Handler stopped listening '{self.hostname}':{port}")
        finally:
            server.server_close()
        secret = client.client_secret
        method = client.registration_response["token_endpoint_auth_method"]
        if secret and method in ("client_secret_basic", "client_secret_post"):
            token_provider = zolt_authn.TokenProvider(refresh_token=refresh_token, client_id=client.client_id,
                                                      token_endpoint_url=provider_info["token_endpoint"],
                                                      client_secret=secret, client_auth=method)
        else:
            token_provider = zolt_authn.TokenProvider(refresh_token=refresh_token, client_id=client.client_id,
                                                      token_endpoint_url=provider_info["token_endpoint"])
        return super().authenticate(**{Authenticator.USER_KEY: User(username),
                                       Authenticator.TOKEN_PROVIDER_KEY: token_provider})
'''


def make(base):
    """A module like ``base`` whose ``OIDCAuthenticator`` is the Python twin."""
    module = types.ModuleType(base.__name__)
    module.__dict__.update(
        {k: v for k, v in vars(base).items() if k not in ("__spec__", "__loader__", "OIDCAuthenticator")}
    )
    exec(compile(OIDC_SOURCE, __file__ + ":OIDCAuthenticator", "exec"), module.__dict__)
    return module
