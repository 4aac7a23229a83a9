"""Access tokens from an OAuth 2.0 refresh token.

``TokenProvider`` exchanges a refresh token at a token endpoint (the refresh-token
grant) and hands out the access token until shortly before it expires::

    provider = TokenProvider(refresh_token=rt, client_id="cli",
                             token_endpoint_url="https://login.example.com/token")
    headers = {"Authorization": "Bearer " + provider.token()}

Importing the package loads only the standard library; ``requests`` is imported on
the first refresh.
"""

from zolt_authn._provider import TokenError, TokenProvider

__all__ = ["TokenError", "TokenProvider"]
__version__ = "0.1.0"
