"""The login commands: ``login``, ``logout`` and ``whoami``.

``login [--issuer URL] [--client-id ID] [--device]`` logs the user in once for this
machine and keeps the refresh token in the token store
(:mod:`zolt_experiment_tracking.auth.token_store`), where ``init`` finds it:

* in the browser, as ``OIDCAuthenticator`` does (loopback listener, PKCE);
* with ``--device``, or when no browser can be opened here (none is found, or this is
  an SSH session without a display, whose loopback a browser elsewhere cannot
  reach), with the device authorization grant (RFC 8628,
  :mod:`zolt_experiment_tracking.auth.device`): it shows an address and a code to
  enter in a browser on any device, and waits until the user has approved.

The issuer is ``--issuer``, else ``ZOLT_OIDC_ISSUER_URL``, else the one of the latest
stored login. The client is ``--client-id`` (a public client registered at the
provider), else ``ZOLT_OIDC_CLIENT_ID``, else the registered client of an earlier
login at that issuer; without one, the login registers a public client dynamically.

``logout`` revokes the refresh token at the provider's revocation endpoint (RFC
7009), when the provider has one, and removes it from the store. ``whoami`` shows
the user, the issuer and when a fresh access token expires.

Exit status: 0 done; 1 the command failed (the message says why); 2 wrong usage;
130 cancelled with Ctrl-C. Results go to standard output, prompts and errors to
standard error. No token, code or secret is ever printed or logged.
"""

import datetime
import logging
import os
import queue
import sys
import time
import webbrowser

import requests

from zolt_experiment_tracking import config
from zolt_experiment_tracking.auth import device
from zolt_experiment_tracking.auth.token_store import StoredLogin, TokenStore
from zolt_experiment_tracking.exception import ExperimentTrackingException

logger = logging.getLogger(__name__)

CLIENT_NAME = "zolt-tracking"
SCOPE = "openid offline_access profile email"
HTTP_TIMEOUT = (10, 30)
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_CANCELLED = 0, 1, 2, 130


class UsageError(Exception):
    """The command was called wrongly; the message says how."""


def add_commands(commands):
    """Add ``login``, ``logout`` and ``whoami`` to an argparse subparsers object."""
    login = commands.add_parser("login", help="log in once for this machine and keep the login")
    login.add_argument("--issuer", metavar="URL",
                       help="the OpenID provider (default: ZOLT_OIDC_ISSUER_URL, else the latest login's)")
    login.add_argument("--client-id", metavar="ID",
                       help="a public client registered at the provider (default: ZOLT_OIDC_CLIENT_ID; "
                            "without one the login registers a client)")
    login.add_argument("--device", action="store_true",
                       help="log in with a code entered in a browser on another device (RFC 8628)")
    logout = commands.add_parser("logout", help="revoke the kept login at the provider and forget it")
    logout.add_argument("--issuer", metavar="URL", help="the login to forget (default: the latest)")
    logout.add_argument("--client-id", metavar="ID", help="with --issuer: the login's client id")
    commands.add_parser("whoami", help="show who is logged in on this machine")


def run(args):
    """Run the login command in ``args``; returns the exit status."""
    out, err = sys.stdout, sys.stderr
    try:
        if args.command == "login":
            return _login(args.issuer, args.client_id, args.device, out, err)
        if args.command == "logout":
            return _logout(args.issuer, args.client_id, out, err)
        return _whoami(out, err)
    except KeyboardInterrupt:
        err.write("\nLogin cancelled.\n" if args.command == "login" else "\nCancelled.\n")
        err.flush()
        return EXIT_CANCELLED
    except ExperimentTrackingException as exc:
        err.write(str(exc) + "\n")
        return EXIT_FAILED
    except Exception as exc:
        # Failures of the libraries underneath (pyoidc's discovery and registration,
        # sockets): their messages name addresses, never a token of this login.
        known = (OSError, ValueError, LookupError, RuntimeError)
        if not isinstance(exc, known) and not type(exc).__module__.startswith("oic."):
            raise
        logger.debug(args.command + " failed", exc_info=True)
        err.write(args.command.capitalize() + " failed: " + type(exc).__name__ + ": " + device.provider_text(exc)
                  + "\n")
        return EXIT_FAILED


# -- provider ------------------------------------------------------------------


def _check_url(name, value):
    try:
        return config._check_url(name, value)
    except config.ConfigurationError as exc:
        raise ExperimentTrackingException(str(exc)) from None


def _discover(issuer):
    """The provider's discovery document, with its endpoints checked."""
    url = issuer.rstrip("/") + "/.well-known/openid-configuration"
    try:
        response = requests.get(url, headers={"Accept": "application/json"}, timeout=HTTP_TIMEOUT, verify=True)
    except requests.RequestException as exc:
        raise ExperimentTrackingException(
            "The OpenID provider " + issuer + " could not be reached (" + type(exc).__name__ + ")") from None
    try:
        metadata = response.json() if response.status_code == 200 else None
    except ValueError:
        metadata = None
    if not isinstance(metadata, dict):
        raise ExperimentTrackingException(
            "The OpenID provider " + issuer + " has no discovery document at " + url
            + " (status " + str(response.status_code) + ")")
    if not isinstance(metadata.get("issuer"), str) or metadata["issuer"].rstrip("/") != issuer.rstrip("/"):
        raise ExperimentTrackingException(
            "The discovery document at " + url + " names another issuer: "
            + device.provider_text(metadata.get("issuer")))
    if not isinstance(metadata.get("token_endpoint"), str):
        raise ExperimentTrackingException("The OpenID provider " + issuer + " names no token endpoint")
    for name in ("token_endpoint", "device_authorization_endpoint", "registration_endpoint",
                 "revocation_endpoint", "userinfo_endpoint"):
        if metadata.get(name) is not None:
            _check_url("The provider's " + name, metadata[name])
    return metadata


def _device_username(metadata, client_id, tokens):
    """The user's name, ``preferred_username``, else ``email``: from the verified ID
    token of the token response, else from the user-info endpoint.

    Providers in front of SSO-protected servers issue access tokens for the tracking
    server only and refuse them at their own userinfo endpoint: with an ID token at
    hand, that endpoint is asked only when the token names neither claim."""
    id_token = tokens.get("id_token")
    if id_token is None:
        return _username(metadata, tokens)
    jwks_uri = metadata.get("jwks_uri")
    if not isinstance(jwks_uri, str) or not jwks_uri:
        raise ExperimentTrackingException(
            "The OpenID provider names no jwks_uri, whose keys are needed to check the ID token")
    _check_url("The provider's jwks_uri", jwks_uri)
    claims = device.id_token_claims(id_token, metadata["issuer"], jwks_uri, client_id)
    for name in ("preferred_username", "email"):
        if isinstance(claims.get(name), str) and claims[name]:
            return claims[name]
    return _username(metadata, tokens, claims.get("sub"))


def _username(metadata, tokens, subject=None):
    """The user's name from the user-info endpoint: ``preferred_username``, else
    ``email``; when ``subject`` is given, the answer must be about it."""
    url = metadata.get("userinfo_endpoint")
    if not url:
        raise ExperimentTrackingException("The OpenID provider names no userinfo endpoint to learn the user's name")
    try:
        response = requests.get(url, headers={"Authorization": "Bearer " + tokens["access_token"],
                                              "Accept": "application/json"},
                                timeout=HTTP_TIMEOUT, verify=True, allow_redirects=False)
    except requests.RequestException as exc:
        raise ExperimentTrackingException(
            "The userinfo endpoint " + url + " could not be reached (" + type(exc).__name__ + ")") from None
    try:
        claims = response.json() if response.status_code == 200 else None
    except ValueError:
        claims = None
    if not isinstance(claims, dict):
        raise ExperimentTrackingException(
            "The userinfo endpoint " + url + " answered with status " + str(response.status_code))
    if subject is not None and claims.get("sub") != subject:
        raise ExperimentTrackingException(
            "The userinfo endpoint " + url + " answered for another subject than the ID token")
    for name in ("preferred_username", "email"):
        if isinstance(claims.get(name), str):
            return claims[name]
    raise ExperimentTrackingException(
        "Couldn't find 'preferred_username', 'email' attributes in the userinfo response for the endpoint: " + url)


def _browser_available():
    """Whether a browser opened here can reach this machine's loopback listener."""
    try:
        webbrowser.get()
    except webbrowser.Error:
        return False
    remote = os.environ.get("SSH_CONNECTION") or os.environ.get("SSH_TTY")
    display = os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")
    return not (remote and not display)


def _environment_note(err):
    configured = [name for name in config.KERVA_VARIABLES + config.OIDC_VARIABLES if config._get(name)]
    if configured:
        err.write("Note: the environment configures a login (" + ", ".join(configured)
                  + "); init uses that one, not the login kept on this machine.\n")


# -- login ---------------------------------------------------------------------


def _login(issuer, client_id, use_device, out, err):
    store = TokenStore()
    # A store that could not keep the login fails now, before the user signs in.
    store.check_usable()
    latest = store.default() if issuer is None and not config._get(config.ENV_OIDC_ISSUER_URL) else None
    issuer = issuer or config._get(config.ENV_OIDC_ISSUER_URL) or (latest.issuer if latest else None)
    if not issuer:
        raise UsageError("login needs --issuer URL (or ZOLT_OIDC_ISSUER_URL)")
    try:
        config._check_url("--issuer", issuer)
    except config.ConfigurationError as exc:
        raise UsageError(str(exc)) from None
    if client_id is None:
        client_id = config._get(config.ENV_OIDC_CLIENT_ID)
    if client_id is None:
        earlier = store.find(issuer)
        if earlier is not None and earlier.client_registered:
            client_id = earlier.client_id
    registered = client_id is not None

    metadata = _discover(issuer)
    if use_device and not metadata.get("device_authorization_endpoint"):
        raise ExperimentTrackingException(
            "The OpenID provider " + issuer + " does not offer the device login (its discovery document names "
            "no device_authorization_endpoint); log in without --device")
    if not use_device and not _browser_available():
        if metadata.get("device_authorization_endpoint"):
            err.write("No browser can be opened here: logging in with a code instead.\n")
            use_device = True
        else:
            err.write("No browser can be opened here, and " + issuer + " offers no device login: open the "
                      "address below in a browser that reaches this machine.\n")
    err.flush()

    if use_device:
        refresh_token, client_id, username = _device_login(issuer, metadata, client_id, err)
    else:
        refresh_token, client_id, username = _browser_login(issuer, metadata, client_id)

    login = StoredLogin(
        issuer=metadata["issuer"],
        client_id=client_id,
        username=username,
        token_endpoint=metadata["token_endpoint"],
        userinfo_endpoint=metadata.get("userinfo_endpoint"),
        revocation_endpoint=metadata.get("revocation_endpoint"),
        client_registered=registered,
    )
    try:
        kept = store.save(login, refresh_token)
    except BaseException:
        # A store that broke since the check: the new login is not left alive at the
        # provider with nobody holding it.
        if login.revocation_endpoint:
            why = _revoke(login, refresh_token)
            err.write("The login could not be kept; " + ("it was revoked at the provider.\n" if why is None
                      else "revoking it at the provider failed: " + why + ".\n"))
            err.flush()
        raise
    out.write("Logged in to " + kept.issuer + " as " + username + ".\n")
    out.write("The login is kept in " + store.describe(kept) + "; init uses it when no other login is given.\n")
    _environment_note(err)
    return EXIT_OK


def _device_login(issuer, metadata, client_id, err):
    if client_id is None:
        if not metadata.get("registration_endpoint"):
            raise ExperimentTrackingException(
                "The OpenID provider " + issuer + " offers no client registration: log in with --client-id")
        client_id = device.register_client(metadata["registration_endpoint"], CLIENT_NAME)
    authorization = device.request_authorization(metadata["device_authorization_endpoint"], client_id, SCOPE)
    err.write("To log in, open " + device.provider_text(authorization.verification_uri)
              + " in a browser on any device and enter the code " + device.provider_text(authorization.user_code)
              + "\n")
    if authorization.verification_uri_complete:
        err.write("Or open this address, which has the code filled in: "
                  + device.provider_text(authorization.verification_uri_complete) + "\n")
    err.write("Waiting for the login to be approved (the code expires in " + _lifetime(authorization.expires_in)
              + "; Ctrl-C cancels) ...\n")
    err.flush()
    tokens = device.poll(metadata["token_endpoint"], client_id, authorization)
    refresh_token = tokens.get("refresh_token")
    if not isinstance(refresh_token, str) or not refresh_token:
        raise ExperimentTrackingException(
            "The OpenID provider issued no refresh token; the client needs the refresh_token grant and the "
            "offline_access scope")
    return refresh_token, client_id, _device_username(metadata, client_id, tokens)


def _lifetime(seconds):
    """A code's lifetime as the prompt states it, never longer than it is: "45
    seconds", "1 minute", "2 minutes 30 seconds"."""
    seconds = max(0, int(seconds))
    minutes, rest = divmod(seconds, 60)
    parts = []
    if minutes:
        parts.append("%d minute%s" % (minutes, "" if minutes == 1 else "s"))
    if rest or not minutes:
        parts.append("%d second%s" % (rest, "" if rest == 1 else "s"))
    return " ".join(parts)


def _browser_login(issuer, metadata, client_id):
    from zolt_experiment_tracking.auth import authenticator

    hostname = config._get(config.ENV_OIDC_HOSTNAME) or config.DEFAULT_OIDC_HOSTNAME
    login = authenticator.OIDCAuthenticator(
        issuer,
        hostname=hostname,
        dcr_enabled=client_id is None,
        client_id=client_id,
        client_secret=None if client_id is None else "",
    )
    try:
        user = login.authenticate()
    except queue.Empty:
        raise ExperimentTrackingException("The login timed out: no answer came from the browser") from None
    provider = login._Authenticator__token_provider
    if getattr(provider, "_client_secret", None):
        raise ExperimentTrackingException(
            "The OpenID provider gave the client a secret, which a login kept on this machine cannot use; "
            "log in with the --client-id of a public client")
    return provider.refresh_token, provider.client_id, user.username


# -- logout --------------------------------------------------------------------


def _revoke(login, refresh_token):
    """None when revoked, else why not."""
    try:
        response = requests.post(
            login.revocation_endpoint,
            data={"token": refresh_token, "token_type_hint": "refresh_token", "client_id": login.client_id},
            headers={"Accept": "application/json"},
            timeout=HTTP_TIMEOUT,
            verify=True,
            allow_redirects=False,
        )
    except requests.RequestException as exc:
        return "it could not be reached (" + type(exc).__name__ + ")"
    if response.status_code == 200:
        return None
    why = "it answered with status " + str(response.status_code)
    try:
        body = response.json()
    except ValueError:
        body = None
    if isinstance(body, dict) and body.get("error"):
        why += ": " + device.provider_text(str(body["error"]).replace(refresh_token, "[redacted]"))
    return why


def _logout(issuer, client_id, out, err):
    if client_id is not None and issuer is None:
        raise UsageError("--client-id needs --issuer")
    store = TokenStore()
    login = store.default() if issuer is None else store.find(issuer, client_id)
    if login is None:
        err.write("Not logged in" + ("" if issuer is None else " to " + issuer) + " on this machine.\n")
        return EXIT_FAILED
    with store.lock():
        # Under the lock: no other process refreshes (and so rotates) the token
        # between its revocation and its removal.
        try:
            refresh_token = store.refresh_token(login)
        except ExperimentTrackingException as exc:
            err.write(str(exc) + "\n")
            refresh_token = None
        failure = None
        if refresh_token is not None and login.revocation_endpoint:
            failure = _revoke(login, refresh_token)
        store.remove(login)
    who = login.username + " at " + login.issuer
    if refresh_token is None:
        out.write("Logged out " + who + " on this machine (no refresh token was kept to revoke).\n")
    elif not login.revocation_endpoint:
        out.write("Logged out " + who + ": the refresh token is removed from this machine; the provider offers "
                  "no revocation, so it stays valid there until it expires.\n")
    elif failure is None:
        out.write("Logged out " + who + ": the refresh token is revoked at the provider and removed from this "
                  "machine.\n")
    else:
        out.write("Logged out " + who + " on this machine.\n")
        err.write("Revoking the refresh token at " + login.revocation_endpoint + " failed: " + failure
                  + "; it stays valid at the provider until it expires.\n")
        return EXIT_FAILED
    return EXIT_OK


# -- whoami --------------------------------------------------------------------


def _when(expires_at):
    if expires_at is None:
        return "unknown"
    moment = datetime.datetime.fromtimestamp(expires_at).astimezone().strftime("%Y-%m-%d %H:%M:%S %Z")
    return moment + " (in %d s)" % max(0, int(round(expires_at - time.time())))


def _whoami(out, err):
    store = TokenStore()
    login = store.default()
    if login is None:
        err.write("Not logged in on this machine. Log in with: zolt-tracking login --issuer URL\n")
        return EXIT_FAILED
    from zolt_experiment_tracking.auth import stored_login

    provider = stored_login.token_provider(store, login)
    stored_login.first_token(provider, login)
    out.write("User: " + login.username + "\n")
    out.write("Issuer: " + login.issuer + "\n")
    out.write("Client: " + login.client_id + "\n")
    out.write("Access token expires: " + _when(provider.expires_at) + "\n")
    out.write("Kept in: " + store.describe(login) + "\n")
    _environment_note(err)
    return EXIT_OK
