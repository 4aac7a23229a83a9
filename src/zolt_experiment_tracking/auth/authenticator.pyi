from abc import ABC, abstractmethod
from logging import Logger
from typing import ClassVar

from zolt_experiment_tracking.auth.user import User

logger: Logger

class Authenticator(ABC):
    """Abstract class for Authentication."""

    USER_KEY: ClassVar[str]
    TOKEN_PROVIDER_KEY: ClassVar[str]
    # Extra arguments are accepted and ignored.
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    @staticmethod
    def cleanup() -> None: ...
    # Read-only: assigning raises AttributeError.
    @property
    def is_authenticated(self) -> bool: ...
    @abstractmethod
    def authenticate(self, **kwargs: object) -> User: ...
    def token(self) -> str: ...
    # Raises LookupError before a login; assigning raises AttributeError.
    @property
    def user(self) -> User: ...

class OIDCAuthenticator(Authenticator):
    """The browser login with OpenID Connect."""

    url: str
    hostname: str
    dcr_enabled: bool
    client_id: str | None
    client_secret: str | None
    def __init__(
        self,
        url: str,
        hostname: str = "localhost",
        dcr_enabled: bool = True,
        client_id: str | None = None,
        client_secret: str | None = None,
        *args: object,
        **kwargs: object,
    ) -> None: ...
    def authenticate(self, **kwargs: object) -> User: ...

class KervaAuthenticator(Authenticator):
    """The platform's refresh-token login."""

    def __init__(
        self,
        refresh_token: str,
        token_endpoint: str,
        userinfo_endpoint: str,
        client_id: str | None = None,
        *args: object,
        **kwargs: object,
    ) -> None: ...
    def authenticate(self, **kwargs: object) -> User: ...
