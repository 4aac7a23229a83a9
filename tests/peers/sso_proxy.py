"""A tracking server behind single sign-on: a reverse proxy that checks JWT access
tokens and MLflow experiment permissions, as deployments in front of MLflow do.

``SSOProxy`` serves HTTP/1.1 with keep-alive on a free port of 127.0.0.1 and
forwards to a real MLflow server what it admits::

    with SSOProxy(mlflow.uri, provider.issuer, provider.resource,
                  permissions={"ada": {"vision": "EDIT", "default": "READ"}},
                  can_create=["ada"]) as proxy:
        ... point the client at proxy.url, with a token of the provider ...
        assert [r.status for r in proxy.requests] == [200, 200]

Authentication: ``Authorization: Bearer <JWT>`` signed RS256 by a key of the
issuer's JWKS (``jwks_uri`` of ``<issuer>/.well-known/openid-configuration``), with
``iss`` = ``issuer``, ``aud`` = ``audience`` and an ``exp`` still ahead (no leeway
unless given); the user is its ``sub``. ``/health`` and ``/version`` are open. Any
other request without such a token is answered 401 ``{"detail": "Authentication
required"}`` with ``WWW-Authenticate: Bearer`` and never reaches MLflow.

Authorization, per MLflow REST request (``/api/2.0/mlflow/...``,
``/ajax-api/2.0/mlflow/...`` and their ``mlflow-artifacts`` routes), with MLflow's
permission names (READ, EDIT, MANAGE, NO_PERMISSIONS):

* ``permissions[user][experiment name]``; for experiments not listed,
  ``permissions[user]["default"]``, else the proxy's ``default`` (NO_PERMISSIONS);
* GET and HEAD requests, and POSTs that only read (``.../search``, ``.../get...``),
  need READ, any other request EDIT; ``experiments/create`` needs the user in
  ``can_create``;
* the experiment a request touches: ``experiment_name`` of get-by-name, an
  ``experiment_id`` in the query or the JSON body (experiments/get, runs/create,
  ...), and the experiment of every run named by ``run_id``, ``run_uuid`` or
  ``run_ids`` (asked from MLflow with runs/get, then cached); artifact routes by
  the ``<experiment id>/<run id>/...`` their path starts with;
* the creator of an experiment gets MANAGE on it, unless listed otherwise (as
  with MLflow's own authentication);
* experiments/search and runs/search pass for every signed-in user (their results
  are not filtered), and so does a request that names no experiment, or only
  experiments and runs MLflow does not know (it answers 404 itself, to
  get-by-name as well).

A refusal is 403 ``{"message": "Permission denied"}``. Neither answer has an MLflow
``error_code``: that is what such proxies send. The ``Authorization`` header is not
forwarded. Every request is recorded in ``proxy.requests`` as an ``SSORequest``
(user, method, path, status, forwarded, reason); tokens are never recorded or
logged. ``stop()`` closes open client connections, so no handler thread outlives it.
"""

import json
import threading
import time
from typing import Any, Dict, Iterable, List, Mapping, Optional, Set, Tuple
from urllib.parse import parse_qs, quote, urlsplit

import jwt
import requests

from peers.reverse_proxy import ProxyHandler, ReverseProxy

LEVELS = {"NO_PERMISSIONS": 0, "READ": 1, "EDIT": 2, "MANAGE": 3}
DEFAULT_KEY = "default"
OPEN_PATHS = {"/health", "/version"}
REST_PREFIXES = ("/api/2.0/mlflow/", "/ajax-api/2.0/mlflow/")
ARTIFACT_PREFIXES = ("/api/2.0/mlflow-artifacts/", "/ajax-api/2.0/mlflow-artifacts/")
# Listed for every signed-in user; what they return is not filtered by permission.
UNFILTERED = {"experiments/search", "runs/search"}
RUN_KEYS = ("run_id", "run_uuid", "run_ids")
UNAUTHENTICATED = {"detail": "Authentication required"}
DENIED = {"message": "Permission denied"}
HTTP_TIMEOUT = 5.0


class SSORequest:
    """One request as the proxy answered it. ``user`` is the token's ``sub`` (None
    without a valid token); ``reason`` says why a request was refused."""

    def __init__(self, user: Optional[str], method: str, path: str, status: int,
                 forwarded: bool, reason: Optional[str] = None) -> None:
        self.time = time.time()
        self.user = user
        self.method = method
        self.path = path
        self.status = status
        self.forwarded = forwarded
        self.reason = reason

    def __repr__(self) -> str:
        return "<SSORequest %s %s %s status=%s%s>" % (
            self.user, self.method, self.path, self.status,
            "" if self.reason is None else " (%s)" % self.reason)


def _split(path: str) -> Tuple[str, Dict[str, List[str]]]:
    parts = urlsplit(path)
    return parts.path, parse_qs(parts.query)


def _json_object(body: bytes) -> Dict[str, Any]:
    try:
        document = json.loads(body.decode("utf-8")) if body else {}
    except (UnicodeDecodeError, ValueError):
        return {}
    return document if isinstance(document, dict) else {}


def _values(params: Mapping[str, Any], key: str) -> List[str]:
    value = params.get(key)
    if value is None:
        return []
    if isinstance(value, (list, tuple)):
        return [str(v) for v in value]
    return [str(value)]


class _Handler(ProxyHandler):
    server_version = "SSOProxy/1"

    def proxy(self) -> None:
        owner: SSOProxy = self.server.owner
        body = self.read_body()
        path, query = _split(self.path)
        if path in OPEN_PATHS:
            self._forward(None, path, body)
            return
        user, failure = owner._authenticate(self.bearer_token())
        if user is None:
            owner._record(SSORequest(None, self.command, self.path, 401, False, failure))
            self.answer_json(401, UNAUTHENTICATED, [("WWW-Authenticate", "Bearer")])
            return
        refusal = owner._authorize(user, self.command, path, query, body)
        if refusal is not None:
            owner._record(SSORequest(user, self.command, self.path, 403, False, refusal))
            self.answer_json(403, DENIED)
            return
        self._forward(user, path, body)

    def _forward(self, user: Optional[str], path: str, body: bytes) -> None:
        owner: SSOProxy = self.server.owner
        status, headers, payload = self.forward(body)
        if user is not None and status == 200 and path.startswith(REST_PREFIXES):
            owner._after(user, path.split("/", 4)[4], body)  # before the client hears of it
        owner._record(SSORequest(user, self.command, self.path, status, True))
        self.answer(status, payload, headers)


class SSOProxy(ReverseProxy):
    """``upstream``: the MLflow server's http URL; ``issuer`` and ``audience``: what
    the tokens must say; ``permissions``, ``can_create``, ``default``: see above."""

    handler = _Handler
    thread_name = "sso-proxy"

    def __init__(
        self,
        upstream: str,
        issuer: str,
        audience: str,
        permissions: Optional[Mapping[str, Mapping[str, str]]] = None,
        can_create: Iterable[str] = (),
        default: str = "NO_PERMISSIONS",
        leeway: float = 0.0,
        timeout: float = 30.0,
    ) -> None:
        super().__init__(upstream, timeout)
        if not issuer or not audience:
            raise ValueError("an issuer and an audience are needed")
        self.issuer = issuer
        self.audience = audience
        self.permissions = {user: dict(table) for user, table in (permissions or {}).items()}
        for table in list(self.permissions.values()) + [{DEFAULT_KEY: default}]:
            for level in table.values():
                if level not in LEVELS:
                    raise ValueError("unknown permission %r; use one of %s" % (level, ", ".join(LEVELS)))
        self.default = default
        self.can_create = set(can_create)
        self.leeway = leeway
        self._jwks: Optional[jwt.PyJWKClient] = None
        self._jwks_lock = threading.Lock()
        self._run_experiments: Dict[str, str] = {}  # run id -> experiment id
        self._experiment_names: Dict[str, str] = {}  # experiment id -> name

    def start(self) -> "SSOProxy":
        response = requests.get(self.issuer.rstrip("/") + "/.well-known/openid-configuration",
                                timeout=HTTP_TIMEOUT)
        response.raise_for_status()
        metadata = response.json()
        if metadata.get("issuer") != self.issuer:
            raise RuntimeError("the discovery document names issuer %r" % (metadata.get("issuer"),))
        self._jwks = jwt.PyJWKClient(metadata["jwks_uri"])
        return super().start()

    # -- records -----------------------------------------------------------

    def forwarded(self) -> List[SSORequest]:
        with self._lock:
            return [r for r in self.requests if r.forwarded]

    def refused(self) -> List[SSORequest]:
        with self._lock:
            return [r for r in self.requests if not r.forwarded]

    # -- authentication ----------------------------------------------------

    def _authenticate(self, token: Optional[str]) -> Tuple[Optional[str], Optional[str]]:
        """The token's user, or None and why not (never the token itself)."""
        if not token:
            return None, "no bearer token"
        try:
            with self._jwks_lock:
                key = self._jwks.get_signing_key_from_jwt(token)
            claims = jwt.decode(
                token,
                key.key,
                algorithms=["RS256"],
                audience=self.audience,
                issuer=self.issuer,
                leeway=self.leeway,
                options={"require": ["iss", "aud", "exp", "sub"]},
            )
        except jwt.PyJWTError as exc:
            return None, type(exc).__name__
        return str(claims["sub"]), None

    # -- authorization -----------------------------------------------------

    def permission(self, user: str, experiment_name: str) -> str:
        with self._lock:
            table = self.permissions.get(user, {})
            return table.get(experiment_name, table.get(DEFAULT_KEY, self.default))

    def _authorize(self, user: str, method: str, path: str, query: Dict[str, List[str]],
                   body: bytes) -> Optional[str]:
        """None when ``user`` may make this request, else why not."""
        if path.startswith(ARTIFACT_PREFIXES):
            endpoint = path.split("/", 4)[4] if path.count("/") >= 4 else ""
            experiment_ids, run_ids = self._artifact_targets(endpoint, query)
        elif path.startswith(REST_PREFIXES):
            endpoint = path.split("/", 4)[4]
            if endpoint in UNFILTERED:
                return None
            if endpoint == "experiments/create":
                return None if user in self.can_create else "may not create experiments"
            params: Dict[str, Any] = dict(query)
            if method in ("POST", "PATCH", "PUT", "DELETE"):
                params.update(_json_object(body))
            experiment_ids = set(_values(params, "experiment_id"))
            run_ids = {run for key in RUN_KEYS for run in _values(params, key)}
        else:
            return None  # the web UI and other pages: any signed-in user

        names: Set[str] = set()
        if endpoint == "experiments/get-by-name":
            for name in _values(query, "experiment_name"):
                if self._lookup("experiments/get-by-name", experiment_name=name) is not None:
                    names.add(name)
        for run_id in run_ids:
            experiment_id = self._experiment_of_run(run_id)
            if experiment_id is not None:
                experiment_ids.add(experiment_id)
        for experiment_id in experiment_ids:
            name = self._experiment_name(experiment_id)
            if name is not None:
                names.add(name)

        last = endpoint.rsplit("/", 1)[-1]
        reads = method in ("GET", "HEAD") or (method == "POST" and last.startswith(("search", "get")))
        needed = LEVELS["READ" if reads else "EDIT"]
        for name in sorted(names):
            granted = self.permission(user, name)
            if LEVELS[granted] < needed:
                return "%s on %r, %s needed" % (granted, name, "READ" if reads else "EDIT")
        return None

    def _after(self, user: str, endpoint: str, body: bytes) -> None:
        """What a request MLflow carried out changes here."""
        if endpoint == "experiments/create":
            # As MLflow's own authentication does: the creator may manage it.
            name = _json_object(body).get("name")
            if isinstance(name, str):
                with self._lock:
                    self.permissions.setdefault(user, {}).setdefault(name, "MANAGE")
        elif endpoint == "experiments/update":
            with self._lock:  # maybe a rename: names are looked up again
                self._experiment_names.clear()

    @staticmethod
    def _artifact_targets(endpoint: str, query: Dict[str, List[str]]) -> Tuple[Set[str], Set[str]]:
        # artifacts/<path>, mpu/create/<path>, ...; a listing names it in ?path=.
        # Runs keep their artifacts at <experiment id>/<run id>/artifacts.
        action, _, artifact_path = endpoint.partition("/")
        if action == "mpu":
            artifact_path = artifact_path.partition("/")[2]
        if not artifact_path:
            artifact_path = (query.get("path") or [""])[0]
        segments = [s for s in artifact_path.split("/") if s]
        experiment_ids, run_ids = set(), set()
        if segments and segments[0].isdigit():
            experiment_ids.add(segments[0])
            if len(segments) > 1 and len(segments[1]) == 32 and all(c in "0123456789abcdef" for c in segments[1]):
                run_ids.add(segments[1])
        return experiment_ids, run_ids

    def _lookup(self, endpoint: str, **params: str) -> Optional[Dict[str, Any]]:
        query = "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in params.items())
        url = "http://%s:%d/api/2.0/mlflow/%s?%s" % (self.upstream_host, self.upstream_port, endpoint, query)
        response = requests.get(url, timeout=self.timeout)
        if response.status_code != 200:
            return None  # unknown (404) or malformed (400): MLflow answers the request itself
        return response.json()

    def _experiment_of_run(self, run_id: str) -> Optional[str]:
        with self._lock:
            known = self._run_experiments.get(run_id)
        if known is not None:
            return known
        found = self._lookup("runs/get", run_id=run_id)
        if found is None:
            return None
        experiment_id = str(found["run"]["info"]["experiment_id"])
        with self._lock:
            self._run_experiments[run_id] = experiment_id
        return experiment_id

    def _experiment_name(self, experiment_id: str) -> Optional[str]:
        with self._lock:
            known = self._experiment_names.get(experiment_id)
        if known is not None:
            return known
        found = self._lookup("experiments/get", experiment_id=experiment_id)
        if found is None:
            return None
        name = found["experiment"]["name"]
        with self._lock:
            self._experiment_names[experiment_id] = name
        return name
