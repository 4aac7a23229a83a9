"""The log-batch requests of the sending path, and the transport that carries them.

They go through the system's libcurl (``zolt_experiment_tracking.tracking.transport``,
native): the requests of a round in flight together, written and answered without
the GIL, HTTP/1.1 connections kept open between rounds and HTTP/2 where the server
offers it, TLS and proxies libcurl's own. Where the system has no libcurl
(``ZOLT_TRACKING_LIBCURL`` names another library to load), one line on standard
error says so, once per process, and requests carries them.

A request carries what MLflow's own request helper sends: MLflow's request headers,
the credentials of the moment (user and password, token, the package's fresh token),
MLflow's TLS settings, and from the environment requests' proxies, CA bundle and
netrc, resolved with requests' own helpers so that libcurl is handed what requests
would use (an explicit proxy, or explicitly none). What stays the same from one
request to the next is worked out once per server, the credentials once per round:
MLflow's request-header providers look for a Databricks runtime at each call (about
2 ms), and requests reads the proxy settings of the whole environment twice a
request (about 0.5 ms).

Only what libcurl cannot carry stays with requests: an MLflow auth plugin that signs
each request itself (a ``requests.auth`` callable), and a server that redirects (its
first redirect switches it to requests, which follows redirects).
"""

import base64
import json
import os
import sys
import threading

from .settings import libcurl_library

# The package's own fresh-token provider (``auth.request_auth``): its token is
# resolved into the headers of each round.
_FRESH_TOKEN_PROVIDER = "zolt_experiment_tracking"
_KUBERNETES_AUTH = ("kubernetes", "kubernetes-namespaced")
_REDIRECTS = frozenset((301, 302, 303, 307, 308))
# Headers of requests' that libcurl writes itself (the body's length, the cookies
# it keeps, the encodings of answers it can decode), and those it would add that
# requests does not send.
_WRITTEN_BY_LIBCURL = frozenset(("content-length", "transfer-encoding", "cookie", "accept-encoding"))
_NOT_SENT_BY_REQUESTS = (b"Expect:", b"Proxy-Connection:")

LIBCURL_MISSING = (
    "zolt_experiment_tracking: libcurl could not be loaded (%s), so values reach the tracking server "
    "through requests, at a higher cost to the training loop; install libcurl to fix it "
    "(Debian/Ubuntu: apt install libcurl4; RHEL/Fedora: dnf install libcurl; Alpine: apk add libcurl)"
)

_loaded = None  # True or False once tried
_load_lock = threading.Lock()


def libcurl_loaded():
    """True when the system's libcurl is loaded (tried once per process); where it
    cannot be, one line on standard error says why and how to install it."""
    global _loaded
    if _loaded is None:
        with _load_lock:
            if _loaded is None:
                from . import transport

                try:
                    transport.load(libcurl_library())
                    _loaded = True
                except OSError as exc:
                    _loaded = False
                    sys.stderr.write(LIBCURL_MISSING % (" ".join(str(exc).split()),) + "\n")
                    sys.stderr.flush()
    return _loaded


class Answer:
    """An answer that libcurl read, with what the outcome of a request looks at in
    requests' responses."""

    __slots__ = ("status_code", "_lines", "_headers", "content")

    def __init__(self, status, headers, content):
        self.status_code = status
        self._lines = headers  # [(name, value)], merged on first use: most answers are "{}"
        self._headers = None
        self.content = content

    @property
    def headers(self):
        if self._headers is None:
            from requests.structures import CaseInsensitiveDict

            merged = CaseInsensitiveDict()
            for name, value in self._lines:
                merged[name] = merged[name] + ", " + value if name in merged else value
            self._headers = merged
        return self._headers

    @property
    def text(self):
        from requests.utils import get_encoding_from_headers

        encoding = get_encoding_from_headers(self.headers) or "utf-8"
        try:
            return self.content.decode(encoding, "replace")
        except LookupError:
            return self.content.decode("utf-8", "replace")

    def json(self):
        if self.content == b"{}":  # what MLflow's server answers
            return {}
        return json.loads(self.content)


class _Template:
    """What the log-batch requests to one address with one TLS setting share:
    requests' prepared request without a body, the auth from the environment,
    requests' send settings, and libcurl's proxy and TLS settings (``curl`` is
    false where libcurl cannot send them)."""

    __slots__ = ("key", "request", "environment_auth", "settings", "curl", "url", "proxy", "tls")


class SendingPath:
    """The log-batch requests to one tracking server, through libcurl or requests."""

    def __init__(self, connections):
        self._connections = connections  # requests' connections kept open per server
        self._templates = {}
        self._mlflow_headers = None  # MLflow's request headers, resolved on first use
        self._lines = None  # (template key, credentials, header lines) of the last round
        self._session = None  # requests' session, for what libcurl does not carry
        self._transfers = None  # libcurl's transfers and the connections they keep
        self._lock = threading.Lock()
        self._redirected = set()  # template keys whose server redirected: requests follows

    def uses_curl(self, creds, endpoint):
        """True when the requests to ``endpoint`` with ``creds`` go through libcurl."""
        return self._header_lines(creds, self._template(creds, endpoint)) is not None

    def post(self, creds, endpoint, bodies, timeout):
        """POST each of ``bodies`` to ``endpoint``: [(answer, None) or (None, exception)]
        in order, answers as requests' responses or :class:`Answer`."""
        template = self._template(creds, endpoint)
        lines = self._header_lines(creds, template)
        if lines is None:
            return [self._send(creds, template, body, timeout) for body in bodies]
        try:
            results = self._curl_transfers().exchange(template.url, lines, bodies, timeout, template.proxy, template.tls)
        except ValueError:  # an address or setting that libcurl cannot take: requests says what is wrong
            return [self._send(creds, template, body, timeout) for body in bodies]
        answers = []
        for body, result in zip(bodies, results):
            if isinstance(result, BaseException):
                answers.append((None, result))
                continue
            status, headers, content, _ = result
            if status in _REDIRECTS and any(name.lower() == "location" for name, _ in headers):
                # Not stored: requests sends it again and follows, from now on for this server.
                self._redirected.add(template.key)
                answers.append(self._send(creds, template, body, timeout))
                continue
            answers.append((Answer(status, headers, content), None))
        return answers

    def close(self):
        """Close the connections kept open."""
        with self._lock:
            session, self._session = self._session, None
            transfers, self._transfers = self._transfers, None
        if transfers is not None:
            transfers.close()
        if session is not None:
            session.close()

    def _curl_transfers(self):
        with self._lock:
            if self._transfers is None:
                from .transport import Transfers

                self._transfers = Transfers()
            return self._transfers

    def _requests_session(self):
        with self._lock:
            if self._session is None:
                import requests

                session = requests.Session()
                adapter = requests.adapters.HTTPAdapter(pool_maxsize=self._connections, max_retries=0)
                session.mount("http://", adapter)
                session.mount("https://", adapter)
                self._session = session
            return self._session

    def _template(self, creds, endpoint):
        key = (creds.host, endpoint, creds.verify, creds.client_cert_path)
        found = self._templates.get(key)
        if found is None:
            import requests
            from urllib3.util import parse_url

            session = self._requests_session()
            headers = self._mlflow_headers
            if headers is None:
                from mlflow.tracking.request_header.registry import resolve_request_headers

                headers = self._mlflow_headers = dict(resolve_request_headers())
            headers = dict(headers)
            headers["Content-Type"] = "application/json"
            url = creds.host.rstrip("/") + endpoint
            found = _Template()
            found.key = key
            # An auth that does nothing keeps the one from the environment (netrc,
            # or the address's user and password) out of the template: requests
            # uses it only for a request that has no auth of its own.
            found.request = session.prepare_request(requests.Request("POST", url, headers=headers, auth=_no_auth))
            environment_auth = requests.utils.get_netrc_auth(found.request.url) if session.trust_env else None
            if not environment_auth:
                from_url = requests.utils.get_auth_from_url(found.request.url)
                environment_auth = from_url if any(from_url) else None
            if isinstance(environment_auth, tuple):
                environment_auth = requests.auth.HTTPBasicAuth(*environment_auth)
            found.environment_auth = environment_auth
            found.settings = session.merge_environment_settings(
                found.request.url, {}, None, creds.verify, creds.client_cert_path)
            found.curl = found.request.url.startswith(("http://", "https://")) and not any(found.request.hooks.values())
            # without a user and password, which requests sends as its auth (above)
            found.url = parse_url(found.request.url)._replace(auth=None).url
            found.proxy = _proxy_of(found.request.url, found.settings)
            found.tls = _tls_of(found.settings)
            self._templates[key] = found
        return found

    def _header_lines(self, creds, template):
        """The header lines of this round's requests through libcurl, or ``None``
        when requests is to send them (no libcurl, a redirecting server, an auth
        plugin that signs each request, a header libcurl cannot write)."""
        if not template.curl or template.key in self._redirected or not libcurl_loaded():
            return None
        if creds.auth and creds.auth != _FRESH_TOKEN_PROVIDER:
            return None
        known = self._lines
        if known is not None and known[0] == template.key and known[1] is creds and not creds.auth:
            return known[2]
        request = self._request_of(creds, template, None)
        if any(request.hooks.values()):
            return None  # the auth looks at each answer
        lines = []
        try:
            for name, value in request.headers.items():
                if name.lower() in _WRITTEN_BY_LIBCURL:
                    continue
                if isinstance(value, bytes):
                    value = value.decode("latin-1")
                line = ("%s: %s" % (name, value)).encode("latin-1")
                if b"\r" in line or b"\n" in line or b"\0" in line:
                    return None  # requests refuses it with its own error
                lines.append(line)
        except UnicodeError:
            return None
        lines.extend(_NOT_SENT_BY_REQUESTS)
        if not creds.auth:
            self._lines = (template.key, creds, lines)
        return lines

    def _request_of(self, creds, template, body):
        """requests' PreparedRequest of a log-batch request, made from its template
        in the steps of requests' own preparation, in its order: headers, cookies,
        body, auth."""
        session = self._requests_session()
        request = template.request.copy()
        if creds.username and creds.password and creds.auth not in _KUBERNETES_AUTH:
            token = base64.standard_b64encode(("%s:%s" % (creds.username, creds.password)).encode()).decode()
            request.headers["Authorization"] = "Basic " + token
        elif creds.token:
            request.headers["Authorization"] = "Bearer %s" % (creds.token,)
        request.headers.pop("Cookie", None)
        request.prepare_cookies(session.cookies.copy())
        if body is not None:
            request.prepare_body(body, None)
        if creds.auth:
            from mlflow.tracking.request_auth.registry import fetch_auth

            request.prepare_auth(fetch_auth(creds.auth))
        elif template.environment_auth is not None:
            request.prepare_auth(template.environment_auth)
        return request

    def _send(self, creds, template, body, timeout):
        """(response, None) or (None, exception) of a request sent by requests."""
        try:
            request = self._request_of(creds, template, body)
            response = self._requests_session().send(request, timeout=timeout, allow_redirects=True, **template.settings)
        except Exception as exc:
            return None, exc
        return response, None


def _no_auth(request):
    return request


def _proxy_of(url, settings):
    """The proxy requests would use for ``url``, as libcurl takes it: its URL, or
    '' for none (libcurl then ignores the environment's proxy settings)."""
    import requests

    proxy = requests.utils.select_proxy(url, settings.get("proxies") or {})
    if not proxy:
        return ""
    return requests.utils.prepend_scheme_if_needed(proxy, "http")


def _tls_of(settings):
    """(verify, CA file, CA folder, client certificate, client key) as requests
    would use them: its own CA bundle when verification is on and nothing else is set."""
    import requests

    verify = settings.get("verify", True)
    ca_file = ca_path = None
    if verify is True or verify is None:
        verify = True
        ca_file = requests.utils.DEFAULT_CA_BUNDLE_PATH
    elif isinstance(verify, str):
        if os.path.isdir(verify):
            ca_path = verify
        else:
            ca_file = verify
        verify = True
    cert = settings.get("cert")
    key = None
    if isinstance(cert, (tuple, list)):
        cert, key = cert[0], cert[1]
    return bool(verify), ca_file, ca_path, cert or None, key or None
