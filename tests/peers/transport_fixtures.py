"""The peers of the tests over the transports, as pytest fixtures: a CA and its
certificates, nginx fronts ending TLS before the session's MLflow server, and a
forward proxy.

``certificates`` and the fronts live for the session (nginx starts in some
50 ms, but every test of a session can share one); ``tls_front_asking_client_cert``
refuses connections without a client certificate of the CA. ``forward_proxy`` is a
fresh :class:`peers.forward_proxy.ForwardProxy` for each test, so that what it
recorded is that test's.
"""

import pytest

from peers.certificates import make_certificates
from peers.forward_proxy import ForwardProxy
from peers.tls_front import TLSFront


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certificates"))


@pytest.fixture(scope="session")
def tls_front(mlflow_server, certificates):
    """nginx with TLS, HTTP/1.1 and HTTP/2, in front of the session's MLflow server."""
    with TLSFront(mlflow_server.uri, certificates) as front:
        yield front


@pytest.fixture(scope="session")
def tls_front_asking_client_cert(mlflow_server, certificates):
    """The same, refusing connections without a client certificate of the CA."""
    with TLSFront(mlflow_server.uri, certificates, client_certificate=True) as front:
        yield front


@pytest.fixture
def forward_proxy():
    with ForwardProxy() as proxy:
        yield proxy
    assert proxy.handler_errors == []
