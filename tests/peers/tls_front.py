"""A real TLS front on loopback: Debian's nginx ending TLS before a tracking server.

``TLSFront`` runs ``nginx`` (``scripts/install-peers`` installs it) in the
foreground as one process (``daemon off``, ``master_process off``), with a
configuration, pid file, logs and temporary folders of its own in a private
folder, listening on a free port of 127.0.0.1 with HTTP/1.1 and HTTP/2 (ALPN),
and passing every request on to ``upstream`` (an http URL, normally a real MLflow
tracking server) over kept-open connections::

    made = make_certificates(tmp_path)
    with MLflowServer() as server, TLSFront(server.uri, made) as front:
        front.url               # "https://127.0.0.1:<port>"; clients trust made.ca

``plain=True`` makes it listen on a second port without TLS as well (HTTP/1.1,
``front.plain_url``), in front of the same upstream: the same server with and
without TLS, for a benchmark to compare.
``client_certificate=True`` makes the front ask for a client certificate and
refuse connections without one signed by the CA (``ssl_verify_client on``).
``stop()`` ends the process by its id (SIGTERM, then SIGKILL) and removes the
folder when the front made it, on every path.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Optional
from urllib.parse import urlsplit

from peers.mlflow_server import free_port, read_tail, start_watchdog

NGINX = "/usr/sbin/nginx"

_CONFIG = """\
daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{
    worker_connections 1024;
}}
http {{
    access_log off;
    client_body_temp_path {root}/client-body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    client_max_body_size 0;
    # Bodies are kept in memory, not in a file, so that a request goes upstream in
    # one write: its head and a body read from a file go in two, and the second
    # waits on the first one's acknowledgement (Nagle's algorithm against the
    # tracking server's delayed ACK: some 40 ms a request).
    client_body_buffer_size 1m;
    keepalive_timeout 75s;
    keepalive_requests 100000;
    upstream tracking {{
        server {upstream};
        keepalive 32;
    }}
    server {{
        listen 127.0.0.1:{port} ssl http2;
{plain}        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
{client}
        location / {{
            proxy_pass http://tracking;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $http_host;
            proxy_read_timeout 300s;
            proxy_send_timeout 300s;
        }}
    }}
}}
"""

_CLIENT = """\
        ssl_client_certificate {ca};
        ssl_verify_client on;
"""


class TLSFrontError(RuntimeError):
    """nginx did not come up."""


class TLSFront:
    """One nginx process ending TLS on 127.0.0.1 in front of ``upstream``."""

    def __init__(
        self,
        upstream: str,
        certificates,
        client_certificate: bool = False,
        plain: bool = False,
        root: Optional[os.PathLike] = None,
        start_timeout: float = 10.0,
        stop_timeout: float = 10.0,
    ) -> None:
        parts = urlsplit(upstream)
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError("upstream must be an http URL")
        if not os.access(NGINX, os.X_OK):
            raise TLSFrontError("%s is missing: scripts/install-peers installs it" % NGINX)
        self.upstream = "%s:%d" % (parts.hostname, parts.port or 80)
        self.certificates = certificates
        self.client_certificate = client_certificate
        self.plain = plain
        self.plain_port: Optional[int] = None
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.host = "127.0.0.1"
        self.port: Optional[int] = None
        self._own_root = root is None
        self._root = Path(root) if root is not None else None
        self._process: Optional[subprocess.Popen] = None
        self._watchdog: Optional[subprocess.Popen] = None

    @property
    def url(self) -> str:
        if self.port is None:
            raise RuntimeError("the TLS front is not running")
        return "https://%s:%d" % (self.host, self.port)

    @property
    def pid(self) -> int:
        """nginx's process id (one process: it serves the connections itself)."""
        if self._process is None:
            raise RuntimeError("the TLS front is not running")
        return self._process.pid

    @property
    def plain_url(self) -> str:
        if self.plain_port is None:
            raise RuntimeError("the TLS front has no plain port running")
        return "http://%s:%d" % (self.host, self.plain_port)

    @property
    def log_path(self) -> Path:
        return self._root / "error.log"

    def start(self) -> "TLSFront":
        if self._process is not None:
            raise RuntimeError("the TLS front is already running")
        if self._root is None:
            self._root = Path(tempfile.mkdtemp(prefix="tls-front-"))
        self._root.mkdir(parents=True, exist_ok=True)
        try:
            for _ in range(3):  # a port picked here can be taken before nginx binds it
                self.port = free_port(self.host)
                if self.plain:
                    self.plain_port = free_port(self.host)
                if self._spawn_and_wait():
                    return self
            raise TLSFrontError("nginx could not bind a port:\n" + read_tail(self.log_path))
        except BaseException:
            self.stop()
            raise

    def _write_config(self) -> Path:
        root = self._root
        for folder in ("client-body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (root / folder).mkdir(exist_ok=True)
        client = _CLIENT.format(ca=self.certificates.ca) if self.client_certificate else ""
        plain = "        listen 127.0.0.1:%d;\n" % self.plain_port if self.plain else ""
        config = root / "nginx.conf"
        config.write_text(_CONFIG.format(
            root=root, port=self.port, plain=plain, upstream=self.upstream, client=client,
            cert=self.certificates.server_cert, key=self.certificates.server_key,
        ))
        return config

    def _spawn_and_wait(self) -> bool:
        config = self._write_config()
        with open(str(self.log_path), "ab") as log:
            self._process = subprocess.Popen(
                [NGINX, "-p", str(self._root), "-c", str(config), "-e", str(self.log_path)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
            )
        self._watchdog = start_watchdog(self._process.pid)
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            code = self._process.poll()
            if code is not None:
                in_use = "address already in use" in read_tail(self.log_path, 200).lower()
                self.stop(remove=False)
                if in_use:
                    return False
                raise TLSFrontError("nginx exited with status %d:\n%s" % (code, read_tail(self.log_path)))
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        raise TLSFrontError("nginx did not listen on port %d within %.0f s:\n%s"
                            % (self.port, self.start_timeout, read_tail(self.log_path)))

    def stop(self, remove: bool = True) -> None:
        """End nginx (SIGTERM, SIGKILL after ``stop_timeout``) and its watchdog; remove
        the folder when this object made it (unless ``remove`` is false)."""
        watchdog, self._watchdog = self._watchdog, None
        if watchdog is not None:
            watchdog.kill()
            watchdog.wait(timeout=self.stop_timeout)
        process, self._process = self._process, None
        if process is not None:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=self.stop_timeout)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=self.stop_timeout)
        if remove and self._own_root and self._root is not None:
            shutil.rmtree(str(self._root), ignore_errors=True)
            self._root = None
            self.port = None
            self.plain_port = None

    def __enter__(self) -> "TLSFront":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()
