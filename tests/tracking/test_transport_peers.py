"""The TLS front and the forward proxy themselves, where a fault of theirs would
hide one of the client: a front that let a connection without its certificate
through, or a proxy that passed requests without recording them."""

import socket
import ssl
import threading
import time

import requests

from peers.forward_proxy import ForwardProxy


def test_the_front_asking_a_client_certificate_refuses_connections_without(tls_front_asking_client_cert, certificates):
    url = tls_front_asking_client_cert.url + "/health"
    refused = requests.get(url, verify=certificates.ca, timeout=(2, 10))
    assert refused.status_code == 400 and "certificate" in refused.text
    admitted = requests.get(url, verify=certificates.ca, cert=certificates.client_pem, timeout=(2, 10))
    assert (admitted.status_code, admitted.text) == (200, "OK")


def test_the_front_offers_http2_and_http11(tls_front, certificates):
    for offered, chosen in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1")):
        context = ssl.create_default_context(cafile=certificates.ca)
        context.set_alpn_protocols(offered)
        with socket.create_connection(("127.0.0.1", tls_front.port), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                assert tls.selected_alpn_protocol() == chosen


def test_the_forward_proxy_records_requests_and_tunnels(mlflow_server, tls_front, certificates):
    before = set(threading.enumerate())
    proxy = ForwardProxy().start()
    try:
        http = requests.get(mlflow_server.uri + "/health", proxies={"http": proxy.url}, timeout=(2, 10))
        with requests.Session() as session:  # its tunnel stays open until stop()
            tunnelled = session.get(
                tls_front.url + "/health", proxies={"https": proxy.url}, verify=certificates.ca, timeout=(2, 10)
            )
            assert (http.text, tunnelled.text) == ("OK", "OK")
            target = lambda url: url.split("://")[1]  # noqa: E731
            assert [(p.kind, p.target, p.path, p.status) for p in proxy.requests] == [
                ("request", target(mlflow_server.uri), "/health", 200),
                ("connect", target(tls_front.url), None, 200),
            ]
            started = time.monotonic()
            proxy.stop()
            assert time.monotonic() - started < 2
    finally:
        proxy.stop()
    assert proxy.handler_errors == []
    assert not [t for t in set(threading.enumerate()) - before if t.name.startswith("forward-proxy")]


def test_the_forward_proxy_refuses_what_is_not_a_proxy_request(mlflow_server):
    with ForwardProxy() as proxy:
        answer = requests.get(proxy.url + "/health", timeout=(2, 10))  # a plain request, not a proxy's
        assert answer.status_code == 400 and proxy.requests == []
