"""Log in through the browser with OpenID Connect, then show who is logged in.

    ZOLT_OIDC_ISSUER_URL=https://login.example.com python examples/browser_login.py

The provider is given by environment variables:

    ZOLT_OIDC_ISSUER_URL     the provider's issuer URL (required)
    ZOLT_OIDC_CLIENT_ID      a client registered at the provider, with the secret below;
    ZOLT_OIDC_CLIENT_SECRET  without both, the login registers a client dynamically
                             (a registered public client takes an empty secret: "")
    ZOLT_OIDC_HOSTNAME       the loopback host of the login's local listener
                             (default "localhost"); a registered client must allow
                             http://<host>/callback as a redirect URI, any port
    ZOLT_EXAMPLE_DEBUG=1     show the login's debug log (it never holds a code,
                             token or secret)

The login opens the provider's page in your web browser; when no browser can be
opened it prints the address to open by hand. After the sign-in, the provider sends
the browser back to http://<host>:<port>/callback, where the login takes the answer.
"""

import logging
import os
import sys

from zolt_experiment_tracking.auth.authenticator import OIDCAuthenticator


def main() -> int:
    url = os.environ.get("ZOLT_OIDC_ISSUER_URL")
    if not url:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get("ZOLT_EXAMPLE_DEBUG") == "1":
        logging.basicConfig(level=logging.DEBUG, format="%(levelname)s %(name)s: %(message)s")
    client_id = os.environ.get("ZOLT_OIDC_CLIENT_ID")
    client_secret = os.environ.get("ZOLT_OIDC_CLIENT_SECRET")
    login = OIDCAuthenticator(
        url,
        hostname=os.environ.get("ZOLT_OIDC_HOSTNAME") or "localhost",
        dcr_enabled=client_id is None,
        client_id=client_id,
        client_secret=client_secret if client_id is not None else None,
    )

    user = login.authenticate()  # waits until the browser sign-in is done

    print("Logged in as %s (%s)" % (user.username, user.name))
    # token() hands out a current access token, refreshed when it is about to expire.
    print("Access token: %d characters, not shown" % len(login.token()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
