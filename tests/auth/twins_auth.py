"""Plain Python twins of the native login modules, with the same names and signatures.

``authenticator`` and ``lookup`` stand for zolt_experiment_tracking.auth.authenticator
and zolt_experiment_tracking.auth.lookup: the native modules must give the same
results, raise the same exceptions with the same messages, and carry the same
signatures, docstrings and class layouts.
"""
import types


def _module(name, source):
    module = types.ModuleType(name)
    module.__file__ = __file__
    exec(compile(source, __file__ + ":" + name, "exec"), module.__dict__)
    return module


AUTHENTICATOR_SOURCE = '''
import logging
import os
import webbrowser
from abc import ABC, abstractmethod
from zolt_experiment_tracking.auth.loopback import LoopbackHTTPServer as HTTPServer
from queue import Queue
from threading import Thread

import zolt_authn
import requests
from oic import rndstr
from oic.oic import Client
from oic.oic.message import RegistrationResponse
from oic.utils.authn.client import CLIENT_AUTHN_METHOD

from zolt_experiment_tracking.auth.user import User
from zolt_experiment_tracking.auth.utils import get_disposable_handler
from zolt_experiment_tracking.constants import ENV_LOGNAME, ENV_MLFLOW_TRACKING_TOKEN, ENV_BCK_LOGNAME
from zolt_experiment_tracking.exception import ExperimentTrackingException

logger = logging.getLogger(__name__)


class Authenticator(ABC):
    """Abstract class for Authentication."""

    USER_KEY = "USER_KEY"
    TOKEN_PROVIDER_KEY = "TOKEN_PROVIDER_KEY"

    def __init__(self, *args, **kwargs):
        self.__user = None
        self.__token_provider = None

    @staticmethod
    def cleanup():
        """Clearing-up previous authentication envs."""
        if ENV_LOGNAME in os.environ:
            if ENV_BCK_LOGNAME in os.environ:
                os.environ[ENV_LOGNAME] = os.environ[ENV_BCK_LOGNAME]
                del os.environ[ENV_BCK_LOGNAME]
            else:
                os.environ[ENV_BCK_LOGNAME] = os.environ[ENV_LOGNAME]
        if ENV_MLFLOW_TRACKING_TOKEN in os.environ:
            del os.environ[ENV_MLFLOW_TRACKING_TOKEN]

    @property
    def is_authenticated(self) -> bool:
        """Returns True if authenticated. False, otherwise."""
        return bool(self.__user)

    @is_authenticated.setter
    def is_authenticated(self, value):
        raise AttributeError("Cannot change is_authenticated value!")

    @abstractmethod
    def authenticate(self, **kwargs) -> User:
        """Start authentication flow.
        Implementations MUST call this method once authentication is successful"""
        self.__user = kwargs[self.USER_KEY]
        self.__token_provider = kwargs[self.TOKEN_PROVIDER_KEY]
        return self.__user

    def token(self):
        """Retrieve access token."""
        if self.__token_provider is None:
            raise LookupError("Token provider is not initialized!")
        return str(self.__token_provider.token())

    @property
    def user(self):
        """Retrieve user name."""
        if self.__user is None:
            raise LookupError("User is not found!, please login first!")
        return self.__user

    @user.setter
    def user(self, value):
        raise AttributeError("Assigning user not allowed!")


{OIDC_SOURCE}

class KervaAuthenticator(Authenticator):
    """Implementation for Zolt Kerva Cloud Authentication"""

    def __init__(self, refresh_token, token_endpoint, userinfo_endpoint, client_id=None, *args, **kwargs):
        self._access_token = None
        self._refresh_token = refresh_token
        self._token_endpoint = token_endpoint
        self._userinfo_endpoint = userinfo_endpoint
        self._client_id = client_id
        super().__init__(*args, **kwargs)

    def authenticate(self, **kwargs) -> User:
        self.cleanup()
        provider = self._Authenticator__token_provider
        newest = getattr(provider, "refresh_token", None)
        if provider is not None and isinstance(newest, str) and newest:
            self._refresh_token = newest
        from urllib.parse import quote_plus

        payload = "refresh_token=" + quote_plus(f"{self._refresh_token}") + "&grant_type=refresh_token"
        if self._client_id is not None:
            payload += "&client_id=" + quote_plus(f"{self._client_id}")
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        token_resp = requests.request("POST", self._token_endpoint, headers=headers, data=payload,
                                      timeout=(10, 30), verify=True, allow_redirects=False)
        if token_resp.status_code != 200:
            raise ExperimentTrackingException(
                f"Authentication failed for the endpoint: {self._token_endpoint}, "
                f"status: {token_resp.status_code}!")
        token_resp_json = token_resp.json()
        self._access_token = token_resp_json["access_token"]
        self._refresh_token = token_resp_json["refresh_token"]
        headers["Authorization"] = f"Bearer {self._access_token}"
        userinfo_resp = requests.request("GET", self._userinfo_endpoint, headers=headers,
                                         timeout=(10, 30), verify=True)
        if userinfo_resp.status_code != 200:
            raise ExperimentTrackingException(
                f"User info request failed for the endpoint: {self._userinfo_endpoint}, "
                f"status: {userinfo_resp.status_code}!")
        userinfo_resp_json = userinfo_resp.json()
        if "preferred_username" in userinfo_resp_json:
            username = userinfo_resp_json["preferred_username"]
        elif "email" in userinfo_resp_json:
            username = userinfo_resp_json["email"]
        else:
            raise ExperimentTrackingException(
                "Couldn't find 'preferred_username', 'email' attributes in the userinfo response for the "
                f"endpoint: {self._userinfo_endpoint}, status: {userinfo_resp.status_code}")
        token_provider = zolt_authn.TokenProvider(refresh_token=self._refresh_token, client_id=self._client_id,
                                                  token_endpoint_url=self._token_endpoint)
        return super().authenticate(**{Authenticator.USER_KEY: User(username),
                                       Authenticator.TOKEN_PROVIDER_KEY: token_provider})
'''

LOOKUP_SOURCE = '''
import logging
import os
from typing import Optional

from zolt_experiment_tracking.auth.authenticator import Authenticator
from zolt_experiment_tracking.config import check_auth_env_configs
from zolt_experiment_tracking.constants import ENV_MLFLOW_TRACKING_TOKEN, ENV_LOGNAME

logger = logging.getLogger(__name__)


def check_authentication(authenticator) -> Optional[Authenticator]:
    """
    Check for authenticator configurations. If available, sets token and username.
    1. If authenticator is passed, then authenticate
    2. If not specified, check for previous authenticator, or else check for env variables
    3. At last, If authenticator is available, retrieve new token and username
"""
    if not authenticator:
        authenticator = check_auth_env_configs()
    if not authenticator:
        return authenticator
    logger.debug(f"Using {authenticator.__class__.__name__}")
    if not authenticator.is_authenticated:
        logger.debug(f"Authenticating using {authenticator.__class__.__name__}")
        authenticator.authenticate()
    username = authenticator.user.username
    os.environ[ENV_MLFLOW_TRACKING_TOKEN] = token = authenticator.token()
    os.environ[ENV_LOGNAME] = username
    from zolt_experiment_tracking.auth import request_auth

    request_auth.publish(authenticator, token)
    logger.debug(f"Using username:{username} using {authenticator.__class__.__name__}")
    return authenticator
'''

def _oidc_source():
    """The browser login's twin class, kept with the browser-login tests."""
    import importlib.util
    import os

    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "oidc_login", "oidc_twin.py")
    spec = importlib.util.spec_from_file_location("oidc_twin_source", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.OIDC_SOURCE.strip("\n")


authenticator = _module(
    "zolt_experiment_tracking.auth.authenticator", AUTHENTICATOR_SOURCE.replace("{OIDC_SOURCE}", _oidc_source())
)
lookup = _module("zolt_experiment_tracking.auth.lookup", LOOKUP_SOURCE)
