"""A throwaway certificate authority for TLS peers on loopback, made with ``cryptography``.

``make_certificates(folder)`` writes, as PEM files in ``folder``: a self-signed CA,
a server certificate for ``127.0.0.1`` and ``localhost`` signed by it, and a client
certificate signed by it (for servers that ask for one)::

    made = make_certificates(tmp_path)
    made.ca                     # what the client trusts (MLFLOW_TRACKING_SERVER_CERT_PATH)
    made.server_cert, made.server_key
    made.client_pem             # client certificate and key in one file
                                # (MLFLOW_TRACKING_CLIENT_CERT_PATH)

Keys are ECDSA P-256 (made in a millisecond); the certificates carry the
extensions strict verifiers ask for (key usages, subject and authority key ids).
"""

import datetime
import ipaddress
import os
from typing import NamedTuple

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


class Certificates(NamedTuple):
    ca: str
    server_cert: str
    server_key: str
    client_cert: str
    client_key: str
    client_pem: str


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _key_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )


def _issue(subject, key, issuer, issuer_key, ca=False, usage=None, names=()):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateBuilder()
        .subject_name(_name(subject))
        .issuer_name(_name(issuer))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=not ca, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=ca, crl_sign=ca,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
    )
    if usage is not None:
        builder = builder.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(list(names)), critical=False)
    return builder.sign(issuer_key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)


def make_certificates(folder):
    """Make the CA, the server's and the client's certificates in ``folder``."""
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    server_key = ec.generate_private_key(ec.SECP256R1())
    client_key = ec.generate_private_key(ec.SECP256R1())
    ca = _issue("Test CA", ca_key, "Test CA", ca_key, ca=True)
    server = _issue(
        "127.0.0.1", server_key, "Test CA", ca_key, usage=ExtendedKeyUsageOID.SERVER_AUTH,
        names=(x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")),
    )
    client = _issue("test client", client_key, "Test CA", ca_key, usage=ExtendedKeyUsageOID.CLIENT_AUTH)
    contents = {
        "ca": ca,
        "server_cert": server,
        "server_key": _key_pem(server_key),
        "client_cert": client,
        "client_key": _key_pem(client_key),
        "client_pem": client + _key_pem(client_key),
    }
    paths = {}
    for field, data in contents.items():
        paths[field] = os.path.join(folder, field.replace("_", "-") + ".pem")
        descriptor = os.open(paths[field], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "wb") as f:
            f.write(data)
    return Certificates(**paths)
