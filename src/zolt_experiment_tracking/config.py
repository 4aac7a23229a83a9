"""Authenticators configured through environment variables.

``check_auth_env_configs()`` builds the authenticator that the environment configures,
for a start that was given none:

Refresh-token login at the platform (``KervaAuthenticator``):

==============================  ========================================================
``ZOLT_KERVA_REFRESH_TOKEN``    the refresh token the platform issued to the user
``ZOLT_KERVA_TOKEN_ENDPOINT``   URL of the platform's token endpoint
``ZOLT_KERVA_USERINFO_ENDPOINT``  URL of the platform's user-info endpoint
``ZOLT_KERVA_CLIENT_ID``        optional: the OAuth client id sent with the exchange
==============================  ========================================================

Login in the browser with OpenID Connect (``OIDCAuthenticator``):

==============================  ========================================================
``ZOLT_OIDC_ISSUER_URL``        the provider's issuer URL (its discovery document lives
                                under ``/.well-known/openid-configuration``)
``ZOLT_OIDC_CLIENT_ID``         optional: a client registered at the provider; without
                                it, the client registers itself dynamically
``ZOLT_OIDC_CLIENT_SECRET``     optional, with the client id: the secret of a
                                confidential client; without it the client is public
``ZOLT_OIDC_HOSTNAME``          optional: the loopback host name of the login's local
                                listener, "localhost" (default) or a 127.x.x.x address
==============================  ========================================================

A variable set to an empty text counts as unset. URLs must use https; plain http is
accepted for a loopback host only (localhost, 127.x.x.x, [::1]), so that a refresh
token or secret never crosses a network in the clear.

An incomplete or contradictory configuration raises :class:`ConfigurationError`,
naming the variables at fault; no authenticator is built then.

When no variable of either group is set, the login that ``zolt-tracking login`` kept
on this machine is used (a ``StoredLoginAuthenticator``, see
:mod:`zolt_experiment_tracking.auth.stored_login`); without one the result is ``None``.
"""

import ipaddress
import os
from urllib.parse import urlsplit

from zolt_experiment_tracking.exception import ExperimentTrackingException

ENV_KERVA_REFRESH_TOKEN = "ZOLT_KERVA_REFRESH_TOKEN"
ENV_KERVA_TOKEN_ENDPOINT = "ZOLT_KERVA_TOKEN_ENDPOINT"
ENV_KERVA_USERINFO_ENDPOINT = "ZOLT_KERVA_USERINFO_ENDPOINT"
ENV_KERVA_CLIENT_ID = "ZOLT_KERVA_CLIENT_ID"

ENV_OIDC_ISSUER_URL = "ZOLT_OIDC_ISSUER_URL"
ENV_OIDC_CLIENT_ID = "ZOLT_OIDC_CLIENT_ID"
ENV_OIDC_CLIENT_SECRET = "ZOLT_OIDC_CLIENT_SECRET"
ENV_OIDC_HOSTNAME = "ZOLT_OIDC_HOSTNAME"

KERVA_VARIABLES = (ENV_KERVA_REFRESH_TOKEN, ENV_KERVA_TOKEN_ENDPOINT, ENV_KERVA_USERINFO_ENDPOINT, ENV_KERVA_CLIENT_ID)
OIDC_VARIABLES = (ENV_OIDC_ISSUER_URL, ENV_OIDC_CLIENT_ID, ENV_OIDC_CLIENT_SECRET, ENV_OIDC_HOSTNAME)

DEFAULT_OIDC_HOSTNAME = "localhost"


class ConfigurationError(ExperimentTrackingException, ValueError):
    """The environment configures a login incompletely or contradictorily."""


def _get(name):
    """The variable's value, or None when it is unset or empty."""
    value = os.environ.get(name)
    if value is None or not value.strip():
        return None
    return value


def _names(names):
    names = list(names)
    if len(names) == 1:
        return names[0]
    return ", ".join(names[:-1]) + " and " + names[-1]


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _check_url(name, value):
    """Refuse a value that is not an https URL (or an http URL of a loopback host)."""
    try:
        parts = urlsplit(value)
        scheme, host = parts.scheme, parts.hostname
        parts.port  # a malformed port raises here
    except ValueError:
        scheme = host = None
    if scheme not in ("http", "https") or not host:
        raise ConfigurationError(name + " must be an http or https URL with a host name")
    if scheme == "http" and not _is_loopback(host):
        raise ConfigurationError(
            name + " must be an https URL: plain http is accepted only for a loopback host "
            "(localhost, 127.x.x.x, [::1])"
        )
    return value


def _kerva(set_names):
    required = (ENV_KERVA_REFRESH_TOKEN, ENV_KERVA_TOKEN_ENDPOINT, ENV_KERVA_USERINFO_ENDPOINT)
    missing = [name for name in required if _get(name) is None]
    if missing:
        raise ConfigurationError(
            "Incomplete refresh-token login configuration: "
            + _names(set_names)
            + (" is" if len(set_names) == 1 else " are")
            + " set, but "
            + _names(missing)
            + (" is" if len(missing) == 1 else " are")
            + " not"
        )
    token_endpoint = _check_url(ENV_KERVA_TOKEN_ENDPOINT, _get(ENV_KERVA_TOKEN_ENDPOINT))
    userinfo_endpoint = _check_url(ENV_KERVA_USERINFO_ENDPOINT, _get(ENV_KERVA_USERINFO_ENDPOINT))
    from zolt_experiment_tracking.auth import authenticator

    return authenticator.KervaAuthenticator(
        _get(ENV_KERVA_REFRESH_TOKEN),
        token_endpoint,
        userinfo_endpoint,
        client_id=_get(ENV_KERVA_CLIENT_ID),
    )


def _oidc(set_names):
    url = _get(ENV_OIDC_ISSUER_URL)
    if url is None:
        raise ConfigurationError(
            "Incomplete browser login configuration: "
            + _names(set_names)
            + (" is" if len(set_names) == 1 else " are")
            + " set, but "
            + ENV_OIDC_ISSUER_URL
            + " is not"
        )
    _check_url(ENV_OIDC_ISSUER_URL, url)
    client_id = _get(ENV_OIDC_CLIENT_ID)
    client_secret = _get(ENV_OIDC_CLIENT_SECRET)
    if client_id is None and client_secret is not None:
        raise ConfigurationError(
            "Incomplete browser login configuration: "
            + ENV_OIDC_CLIENT_SECRET
            + " is set, but "
            + ENV_OIDC_CLIENT_ID
            + " is not; set the client id of a registered client (with its secret when it has one), "
            "or neither for dynamic registration"
        )
    if client_id is not None and client_secret is None:
        client_secret = ""  # a registered public client: no secret to present
    hostname = _get(ENV_OIDC_HOSTNAME) or DEFAULT_OIDC_HOSTNAME
    if hostname != "localhost" and not (_is_loopback(hostname) and ":" not in hostname):
        raise ConfigurationError(
            ENV_OIDC_HOSTNAME + " must be a loopback host name: localhost or a 127.x.x.x address"
        )
    from zolt_experiment_tracking.auth import authenticator

    return authenticator.OIDCAuthenticator(
        url,
        hostname=hostname,
        dcr_enabled=client_id is None,
        client_id=client_id,
        client_secret=client_secret,
    )


def check_auth_env_configs():
    """Return the authenticator that the environment configures, or ``None``.

    :raises ConfigurationError: when the variables of a login are incomplete or
        invalid, or when both logins are configured.
    :raises TokenStoreError: when the environment configures no login and the
        store of logins kept on this machine cannot be read.
    :return: A ``KervaAuthenticator`` for the ``ZOLT_KERVA_*`` variables, an
        ``OIDCAuthenticator`` for the ``ZOLT_OIDC_*`` variables; when neither is set,
        a ``StoredLoginAuthenticator`` for the latest login kept on this machine; all
        of them not yet logged in. ``None`` when there is none of these.
    """
    kerva = [name for name in KERVA_VARIABLES if _get(name) is not None]
    oidc = [name for name in OIDC_VARIABLES if _get(name) is not None]
    if kerva and oidc:
        raise ConfigurationError(
            "Both a refresh-token login ("
            + _names(kerva)
            + ") and a browser login ("
            + _names(oidc)
            + ") are configured; set the variables of only one of them"
        )
    if kerva:
        return _kerva(kerva)
    if oidc:
        return _oidc(oidc)
    return _stored_login()


def _stored_login():
    """The latest login kept on this machine, or None."""
    from zolt_experiment_tracking.auth import token_store

    store = token_store.TokenStore()
    login = store.default()
    if login is None:
        return None
    from zolt_experiment_tracking.auth import stored_login

    return stored_login.StoredLoginAuthenticator(login, store)
