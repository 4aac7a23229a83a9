"""An MLflow request-auth plugin that signs each request itself, as gateways that
check a signature of every request ask (AWS SigV4 is one).

``SigningAuthProvider`` (MLflow's ``RequestAuthProvider``, named ``NAME``) hands
MLflow a ``requests.auth.AuthBase`` that adds ``SIGNATURE_HEADER``: an HMAC of the
request's method, path and body. Registered as an entry point of the group
``mlflow.request_auth_provider`` (:func:`peers.entry_points.entry_point_site`)
and chosen with ``MLFLOW_TRACKING_AUTH=NAME``; ``signature(...)`` is what a
server checks a request against.
"""

import hashlib
import hmac
from urllib.parse import urlsplit

import requests
from mlflow.tracking.request_auth.abstract_request_auth_provider import RequestAuthProvider

NAME = "signing-under-test"
SIGNATURE_HEADER = "X-Test-Signature"
_KEY = b"a key the server shares"
TARGET = "%s:SigningAuthProvider" % __name__


def signature(method, path, body):
    message = b"\n".join((method.encode(), path.encode(), body or b""))
    return hmac.new(_KEY, message, hashlib.sha256).hexdigest()


class SigningAuth(requests.auth.AuthBase):
    def __call__(self, request):
        body = request.body.encode() if isinstance(request.body, str) else request.body
        parts = urlsplit(request.url)
        path = parts.path + ("?" + parts.query if parts.query else "")
        request.headers[SIGNATURE_HEADER] = signature(request.method, path, body)
        return request


class SigningAuthProvider(RequestAuthProvider):
    def get_name(self):
        return NAME

    def get_auth(self):
        return SigningAuth()
