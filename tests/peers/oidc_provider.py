"""A real OpenID Connect provider for tests: ``oidc-provider`` run by Node.

``OIDCProvider`` starts ``tests/peers/oidc/provider.mjs`` on a free port of
127.0.0.1, waits until its discovery document answers and stops the process by
its id. Use it as a context manager or through the fixtures at the end of this
module::

    with OIDCProvider(clients=[native_client("app", redirect_hosts=["127.0.0.1"])]) as op:
        op.issuer                      # "http://127.0.0.1:<port>"
        op.discovery()["token_endpoint"]
        op.userinfo(access_token)      # how a resource server checks a bearer token

What the provider does:

* dynamic registration is open (no initial access token); a registration that
  names only ``redirect_uris`` gets the authorization_code and refresh_token
  grants and ``client_secret_basic``;
* native clients (``application_type`` "native") with a loopback redirect URI
  such as ``http://127.0.0.1/callback`` accept that URI with any port;
* its development login page accepts any login name and password; the account's
  ``sub`` and ``preferred_username`` are the login name, ``email`` is
  ``<login>@example.com`` (scopes ``profile`` and ``email``);
* PKCE with S256 is required on every authorization request (``pkce_required``);
* refresh tokens: with ``refresh_tokens="offline_access"`` only when the
  authorization request has scope ``offline_access`` and ``prompt=consent`` and
  the client has the refresh_token grant; with ``"always"`` whenever the client
  has the grant. pyoidc's ``register(endpoint, redirect_uris=[...])`` asks for
  the authorization_code grant only; ``force_refresh_grant=True`` adds
  refresh_token to every client. Refresh tokens of public clients rotate on
  every use (the spent one is refused with invalid_grant);
* device codes live ``device_code_ttl`` seconds (600 by default);
* with ``userinfo_refuses_access_tokens=True`` the userinfo endpoint answers 401
  ``invalid_token`` to every access token, as an SSO provider does whose access
  tokens are issued for the tracking server only (off by default);
* access tokens are opaque and live ``access_token_ttl`` seconds (accepted
  ``clock_tolerance`` seconds longer, 0 by default); a resource
  server checks one with :meth:`OIDCProvider.userinfo` (bearer call to the
  userinfo endpoint, needs scope openid) or :meth:`OIDCProvider.introspect`
  (RFC 7662, authenticated with a confidential client).
* with ``resource="https://tracking.example/api"`` (the tracking server's
  audience; None by default) every access token, from the authorization_code,
  refresh_token and device_code grants alike, is a JWT (RFC 9068, RS256, signed
  with the provider's key published at ``jwks_uri``) with ``iss``, ``aud`` = that
  resource, ``exp``, ``sub`` (the login name), ``client_id`` and ``scope``, as an
  SSO provider issues them for the tracking server. Clients neither send a
  ``resource`` parameter nor ask for other scopes. ID tokens and refresh tokens
  are issued as without it, except that with ``id_token_claims=False`` the ID
  token still carries every granted claim (the access token cannot reach the
  userinfo endpoint, which answers 401 ``invalid_token`` to it).
  :class:`peers.sso_proxy.SSOProxy` checks these tokens.

The Node process logs to ``<log_dir>/oidc-provider.log``; tokens are never logged.
"""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Optional

import pytest
import requests

PROVIDER_DIR = Path(__file__).resolve().parent / "oidc"
PROVIDER_SCRIPT = PROVIDER_DIR / "provider.mjs"
HTTP_TIMEOUT = 5.0


class ProviderStartError(RuntimeError):
    """The provider process did not come up."""


def free_port(host: str = "127.0.0.1") -> int:
    """A port that was free on ``host`` a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def native_client(
    client_id: str,
    client_secret: Optional[str] = None,
    redirect_hosts: Iterable[str] = ("127.0.0.1", "localhost"),
    path: str = "/callback",
    **metadata: Any,
) -> Dict[str, Any]:
    """Metadata of a static native client whose redirect URIs are loopback ones.

    ``http://<host>/callback`` is registered without a port, so any port of a
    loopback listener is accepted. Without ``client_secret`` the client is public
    (``token_endpoint_auth_method`` "none"), otherwise it authenticates with
    ``client_secret_basic``.
    """
    client = {
        "client_id": client_id,
        "application_type": "native",
        "redirect_uris": ["http://%s%s" % (host, path) for host in redirect_hosts],
        "grant_types": ["authorization_code", "refresh_token"],
        "response_types": ["code"],
    }
    if client_secret is None:
        client["token_endpoint_auth_method"] = "none"
    else:
        client["client_secret"] = client_secret
        client["token_endpoint_auth_method"] = "client_secret_basic"
    client.update(metadata)
    return client


class OIDCProvider:
    """One ``oidc-provider`` process on 127.0.0.1."""

    def __init__(
        self,
        clients: Iterable[Dict[str, Any]] = (),
        access_token_ttl: int = 5,
        clock_tolerance: int = 0,
        refresh_tokens: str = "offline_access",
        force_refresh_grant: bool = False,
        pkce_required: bool = True,
        id_token_claims: bool = True,
        claims: Optional[Dict[str, List[str]]] = None,
        device_code_ttl: int = 600,
        userinfo_refuses_access_tokens: bool = False,
        resource: Optional[str] = None,
        log_dir: Optional[os.PathLike] = None,
        node: str = "node",
        start_timeout: float = 30.0,
    ) -> None:
        if refresh_tokens not in ("offline_access", "always"):
            raise ValueError("refresh_tokens must be 'offline_access' or 'always'")
        self.clients = [dict(c) for c in clients]
        self.access_token_ttl = access_token_ttl
        self.clock_tolerance = clock_tolerance
        self.refresh_tokens = refresh_tokens
        self.force_refresh_grant = force_refresh_grant
        self.pkce_required = pkce_required
        self.id_token_claims = id_token_claims
        self.claims = claims
        self.device_code_ttl = device_code_ttl
        self.userinfo_refuses_access_tokens = userinfo_refuses_access_tokens
        self.resource = resource
        self.node = node
        self.start_timeout = start_timeout
        self._own_log_dir = log_dir is None
        self._log_dir = Path(log_dir) if log_dir is not None else None
        self._process: Optional[subprocess.Popen] = None
        self._log_file = None
        self._metadata: Optional[Dict[str, Any]] = None
        self.host = "127.0.0.1"
        self.port: Optional[int] = None

    # -- lifecycle ---------------------------------------------------------

    @property
    def issuer(self) -> str:
        if self.port is None:
            raise RuntimeError("the provider is not running")
        return "http://%s:%d" % (self.host, self.port)

    @property
    def pid(self) -> Optional[int]:
        return self._process.pid if self._process is not None else None

    @property
    def log_path(self) -> Path:
        if self._log_dir is None:
            raise RuntimeError("the provider has not been started")
        return self._log_dir / "oidc-provider.log"

    def start(self) -> "OIDCProvider":
        if self._process is not None:
            raise RuntimeError("the provider is already running")
        if not (PROVIDER_DIR / "node_modules" / "oidc-provider").is_dir():
            raise ProviderStartError(
                "oidc-provider is not installed; run scripts/install-peers"
            )
        if self._log_dir is None:
            self._log_dir = Path(tempfile.mkdtemp(prefix="oidc-provider-"))
        self._log_dir.mkdir(parents=True, exist_ok=True)
        try:
            # A port picked here can be taken before Node binds it: try again.
            for _ in range(3):
                self.port = free_port(self.host)
                if self._spawn_and_wait():
                    return self
            raise ProviderStartError(
                "oidc-provider could not bind a port:\n" + self.log_tail()
            )
        except BaseException:
            self.stop()
            raise

    def _spawn_and_wait(self) -> bool:
        self._metadata = None
        settings = {
            "host": self.host,
            "port": self.port,
            "issuer": self.issuer,
            "clients": self.clients,
            "access_token_ttl": self.access_token_ttl,
            "clock_tolerance": self.clock_tolerance,
            "refresh_tokens": self.refresh_tokens,
            "force_refresh_grant": self.force_refresh_grant,
            "pkce_required": self.pkce_required,
            "id_token_claims": self.id_token_claims,
            "device_code_ttl": self.device_code_ttl,
            "userinfo_refuses_access_tokens": self.userinfo_refuses_access_tokens,
            "resource": self.resource,
        }
        if self.claims is not None:
            settings["claims"] = self.claims
        # Client secrets go through a private file, not the command line.
        settings_path = self._log_dir / "settings.json"
        fd = os.open(str(settings_path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(settings, f)

        self._log_file = open(self.log_path, "ab")
        self._process = subprocess.Popen(
            [self.node, str(PROVIDER_SCRIPT), str(settings_path)],
            cwd=str(PROVIDER_DIR),
            stdin=subprocess.DEVNULL,
            stdout=self._log_file,
            stderr=subprocess.STDOUT,
            env=dict(os.environ, NODE_ENV="development"),
        )
        url = self.issuer + "/.well-known/openid-configuration"
        deadline = time.monotonic() + self.start_timeout
        with requests.Session() as session:
            while time.monotonic() < deadline:
                code = self._process.poll()
                if code is not None:
                    self._reap()
                    if code == 3:  # address in use
                        return False
                    raise ProviderStartError(
                        "oidc-provider exited with status %d:\n%s" % (code, self.log_tail())
                    )
                try:
                    response = session.get(url, timeout=1.0)
                    if response.status_code == 200 and response.json().get("issuer") == self.issuer:
                        return True
                except (requests.ConnectionError, requests.Timeout, ValueError):
                    pass
                time.sleep(0.1)
        raise ProviderStartError(
            "oidc-provider did not answer at %s within %.0f s:\n%s"
            % (url, self.start_timeout, self.log_tail())
        )

    def _reap(self) -> None:
        if self._process is not None:
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait(timeout=5)
            self._process = None
        if self._log_file is not None:
            self._log_file.close()
            self._log_file = None

    def stop(self) -> None:
        """Stop the process by its id (SIGTERM, then SIGKILL after 5 s)."""
        process = self._process
        if process is not None and process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(process.pid, signal.SIGKILL)
        self._reap()

    def cleanup(self) -> None:
        """Stop the process and remove the log folder when this object made it."""
        self.stop()
        if self._own_log_dir and self._log_dir is not None:
            shutil.rmtree(str(self._log_dir), ignore_errors=True)
            self._log_dir = None

    def __enter__(self) -> "OIDCProvider":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.cleanup()

    def log_tail(self, lines: int = 40) -> str:
        try:
            with open(self.log_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except (OSError, RuntimeError):
            return "(no log)"
        return "\n".join(text.splitlines()[-lines:])

    # -- protocol helpers --------------------------------------------------

    def discovery(self) -> Dict[str, Any]:
        """The provider's metadata (fetched once per start)."""
        if self._metadata is None:
            response = requests.get(
                self.issuer + "/.well-known/openid-configuration", timeout=HTTP_TIMEOUT
            )
            response.raise_for_status()
            self._metadata = response.json()
        return self._metadata

    def register(self, **metadata: Any) -> Dict[str, Any]:
        """Register a client dynamically; returns the registration response."""
        response = requests.post(
            self.discovery()["registration_endpoint"], json=metadata, timeout=HTTP_TIMEOUT
        )
        if response.status_code != 201:
            raise RuntimeError("registration failed: %s" % response.text)
        return response.json()

    def userinfo(self, access_token: str) -> Optional[Dict[str, Any]]:
        """The user's claims if ``access_token`` is valid now, else None.

        This is how a resource server (e.g. a proxy in front of the tracking
        server) checks a bearer token: 200 with claims when valid, 401 when
        expired, revoked or unknown.
        """
        response = requests.get(
            self.discovery()["userinfo_endpoint"],
            headers={"Authorization": "Bearer " + access_token},
            timeout=HTTP_TIMEOUT,
        )
        if response.status_code == 401:
            return None
        response.raise_for_status()
        return response.json()

    def introspect(self, token: str, client_id: str, client_secret: str) -> Dict[str, Any]:
        """RFC 7662 introspection with a confidential client; ``{"active": False}``
        for a token that is not valid."""
        response = requests.post(
            self.discovery()["introspection_endpoint"],
            data={"token": token},
            auth=(client_id, client_secret),
            timeout=HTTP_TIMEOUT,
        )
        response.raise_for_status()
        return response.json()


# -- pytest fixtures -------------------------------------------------------
#
# Import them into a conftest.py (``from peers.oidc_provider import
# oidc_provider``) or use the factory for providers with other settings.

STATIC_CONFIDENTIAL_ID = "zolt-confidential"
STATIC_PUBLIC_ID = "zolt-public"


@pytest.fixture(scope="session")
def static_client_secret() -> str:
    import secrets

    return secrets.token_urlsafe(32)


@pytest.fixture(scope="session")
def oidc_provider(tmp_path_factory, static_client_secret) -> Iterator[OIDCProvider]:
    """A provider for the whole session, with two static native clients:
    ``zolt-confidential`` (secret ``static_client_secret``) and ``zolt-public``.
    Access tokens live 5 s."""
    provider = OIDCProvider(
        clients=[
            native_client(STATIC_CONFIDENTIAL_ID, static_client_secret),
            native_client(STATIC_PUBLIC_ID),
        ],
        log_dir=tmp_path_factory.mktemp("oidc-provider"),
    )
    with provider:
        yield provider


@pytest.fixture
def oidc_provider_factory(tmp_path) -> Iterator:
    """``make(**settings)`` starts a provider that is stopped after the test."""
    started: List[OIDCProvider] = []

    def make(**settings: Any) -> OIDCProvider:
        settings.setdefault("log_dir", tmp_path / ("oidc-provider-%d" % len(started)))
        provider = OIDCProvider(**settings)
        started.append(provider)
        return provider.start()

    yield make
    for provider in started:
        provider.cleanup()
