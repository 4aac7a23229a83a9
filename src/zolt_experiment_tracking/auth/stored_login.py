"""The login kept on this machine, as an authenticator.

``zolt-tracking login`` keeps a refresh token in the token store
(:mod:`zolt_experiment_tracking.auth.token_store`). When a start is given no
authenticator, has none from an earlier start and the environment configures no
login, ``check_auth_env_configs`` hands it a :class:`StoredLoginAuthenticator` for
the latest stored login (:func:`from_store`).

Its token provider refreshes under the store's lock: before each refresh it takes
the newest refresh token from the store (another process may have rotated it), and
it writes each rotated token back before it lets go of the lock. So any number of
processes on the machine can use one login, even where the provider rotates refresh
tokens on every use and refuses a spent one. A token that cannot be written back
(a full disk, a locked keyring) stays in the process, which goes on working and
tries the write again at its next refresh.

A stored login that the provider no longer accepts (expired, revoked, its client
deleted) ends the login with an ``ExperimentTrackingException`` that names the
command to log in again; the start never goes on without a login instead.
"""

import contextlib
import logging

import zolt_authn
from zolt_authn._provider import DEFAULT_TIMEOUT

from zolt_experiment_tracking.auth.authenticator import Authenticator
from zolt_experiment_tracking.auth.token_store import TokenStore, TokenStoreError
from zolt_experiment_tracking.auth.user import User
from zolt_experiment_tracking.exception import ExperimentTrackingException

logger = logging.getLogger(__name__)

# OAuth errors of a token endpoint that mean the login itself is gone.
LOGIN_GONE_ERRORS = ("invalid_grant", "invalid_client", "unauthorized_client")


class StoredLoginError(ExperimentTrackingException):
    """The stored login can no longer be used; the message says how to log in again."""


def login_gone_message(login, why):
    return (
        "The stored login of " + login.username + " at " + login.issuer + " " + why
        + ". Log in again with: " + login.login_command()
    )


class _StoreSync:
    """Keeps one token provider and the store in step (used under the store's lock)."""

    def __init__(self, store, login, refresh_token):
        self.store = store
        self.login = login
        self.last_seen = refresh_token  # the store's token as this process last knew it
        self.unsaved = None  # a rotated token that could not be written yet

    @contextlib.contextmanager
    def guard(self, current):
        with self.store.lock():
            stored = self.store.refresh_token(self.login)
            if stored is not None and stored != self.last_seen:
                # Another process rotated the token: go on from the newest one.
                self.last_seen, self.unsaved = stored, None
                yield stored
                return
            if stored is not None and self.unsaved is not None and self.unsaved == current:
                self._save(current)
            yield None

    def on_rotate(self, refresh_token):
        self._save(refresh_token)

    def _save(self, refresh_token):
        try:
            kept = self.store.set_refresh_token(self.login, refresh_token)
        except TokenStoreError as exc:
            self.unsaved = refresh_token
            logger.warning("The rotated refresh token could not be stored (" + str(exc)
                           + "); this process keeps using it")
            return
        self.unsaved = None
        if kept:
            self.last_seen = refresh_token
        else:
            logger.debug("The stored login is gone (logged out); the rotated token is not stored")


def token_provider(store, login, timeout=DEFAULT_TIMEOUT):
    """A ``zolt_authn.TokenProvider`` for the stored ``login``, kept in step with the
    store. Raises :class:`StoredLoginError` when the store holds no token for it."""
    refresh_token = store.refresh_token(login)
    if refresh_token is None:
        raise StoredLoginError(login_gone_message(login, "has no refresh token in " + store.describe(login)))
    sync = _StoreSync(store, login, refresh_token)
    return zolt_authn.TokenProvider(
        refresh_token=refresh_token,
        client_id=login.client_id,
        token_endpoint_url=login.token_endpoint,
        timeout=timeout,
        refresh_guard=sync.guard,
        on_rotate=sync.on_rotate,
    )


def first_token(provider, login):
    """The provider's first access token; a login the provider refuses raises
    :class:`StoredLoginError`, any other failure an ``ExperimentTrackingException``."""
    try:
        return provider.token()
    except zolt_authn.TokenError as exc:
        if exc.error in LOGIN_GONE_ERRORS:
            raise StoredLoginError(login_gone_message(
                login, "is no longer valid (" + exc.error + "): it has expired or was revoked")) from None
        raise ExperimentTrackingException(
            "The stored login of " + login.username + " at " + login.issuer + " could not be refreshed: " + str(exc)
        ) from exc


class StoredLoginAuthenticator(Authenticator):
    """Logs in with the login that ``zolt-tracking login`` kept on this machine."""

    def __init__(self, login, store=None, *args, **kwargs):
        self.login = login
        self.store = store if store is not None else TokenStore()
        super().__init__(*args, **kwargs)

    def authenticate(self, **kwargs):
        self.cleanup()
        provider = token_provider(self.store, self.login)
        first_token(provider, self.login)
        return super().authenticate(**{
            Authenticator.USER_KEY: User(self.login.username),
            Authenticator.TOKEN_PROVIDER_KEY: provider,
        })

    def __repr__(self):
        return "<StoredLoginAuthenticator issuer=%r client_id=%r username=%r>" % (
            self.login.issuer, self.login.client_id, self.login.username)


def from_store(store=None):
    """An authenticator for the latest stored login, or None when none is kept."""
    store = store if store is not None else TokenStore()
    login = store.default()
    return None if login is None else StoredLoginAuthenticator(login, store)
