"""The provider's key sets, as pyoidc fetches them to check ID tokens.

pyoidc takes a key set (``jwks_uri``) only as ``application/json`` and logs a
warning, "Wrong Content_type", for any other type: also for
``application/jwk-set+json``, the type RFC 7517 made for key sets, which many
providers serve. That warning of a correct answer is dropped here; a key set of
any other type still warns.
"""

import logging
import threading

# The media type of a JSON Web Key Set (RFC 7517).
JWK_SET_TYPE = "application/jwk-set+json"

_JwkSetBundle = None


def jwk_set_bundle_class():
    """pyoidc's ``KeyBundle``, quiet about a key set served as ``application/jwk-set+json``."""
    global _JwkSetBundle
    if _JwkSetBundle is None:
        from oic.utils import keyio

        class JwkSetBundle(keyio.KeyBundle):
            def _parse_remote_response(self, response):
                content_type = response.headers.get("Content-Type", "").split(";")[0].strip().lower()
                if content_type != JWK_SET_TYPE:
                    return super()._parse_remote_response(response)
                # drop that one warning of this thread, here
                quiet = _WrongContentTypeFilter(threading.get_ident())
                keyio.logger.addFilter(quiet)
                try:
                    return super()._parse_remote_response(response)
                finally:
                    keyio.logger.removeFilter(quiet)

        _JwkSetBundle = JwkSetBundle
    return _JwkSetBundle


def quiet_key_sets(keyjar, issuer):
    """Let the key sets that ``keyjar`` fetches for ``issuer`` (pyoidc's own bundles,
    made by its provider discovery) be quiet about ``application/jwk-set+json``."""
    from oic.utils import keyio

    quiet = jwk_set_bundle_class()
    for bundle in keyjar.issuer_keys.get(issuer, ()):
        if type(bundle) is keyio.KeyBundle:
            bundle.__class__ = quiet  # a subclass with no state of its own


class _WrongContentTypeFilter(logging.Filter):
    def __init__(self, thread):
        super().__init__()
        self.thread = thread

    def filter(self, record):
        return not (record.thread == self.thread and record.levelno == logging.WARNING
                    and record.msg == "Wrong Content_type")
