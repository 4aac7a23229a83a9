"""The requests that delivery makes to the tracking server, and what their answers mean.

Requests go through MLflow's REST helper (``mlflow.utils.rest_utils.http_request``)
with MLflow's own retries turned off, so that MLflow's authentication, TLS settings
and request-header providers (and the package's fresh-token provider) all apply,
under this module's retry policy alone. The log-batch requests of the sending path,
the hot one, are made the way that helper makes them, with what stays the same from
one request to the next (request headers, proxies, netrc, CA bundle, credentials for
a second) worked out once instead of at every request (:meth:`Server._direct_post`).
To a plain http:// server without a proxy, such a request, prepared by requests as
before, is written and its answer read by a kept-open native connection
(``zolt_experiment_tracking.tracking.wire``) without the GIL, and the requests in
flight together are written together and answered in one such call, so that the
sender seldom needs the GIL while the training loop holds it; TLS, proxies and
redirects stay with requests and its worker threads.
"""

import base64
import io
import json
import logging
import math
import os
import re
import socket
import sys
import threading
import time

from .settings import RETRY_AFTER_CAP, request_timeout

logger = logging.getLogger(__name__)

LOG_BATCH = "/api/2.0/mlflow/runs/log-batch"
UPDATE_RUN = "/api/2.0/mlflow/runs/update"
METRIC_HISTORY = "/api/2.0/mlflow/metrics/get-history"
# A metric's points within a range of steps (MLflow 2.9 and later), at most
# INTERVAL_MAX_RESULTS of them: fewer means all of them.
METRIC_HISTORY_INTERVAL = "/ajax-api/2.0/mlflow/metrics/get-history-bulk-interval"
INTERVAL_MAX_RESULTS = 2500

# Log-batch requests in flight together for one run, when the server is slow.
IN_FLIGHT = 4

# Seconds the sending path keeps MLflow's host credentials before reading them again.
CREDENTIALS_TTL = 1.0

# Answers that mean "try again later"; 401 also gets a fresh token first.
_TRANSIENT_STATUSES = frozenset((401, 408, 425, 429))


class Outcome:
    """What became of one request."""

    __slots__ = ("ok", "status", "transient", "ambiguous", "retry_after", "reason", "error_code", "timed_out")

    def __init__(
        self, ok, status=None, transient=False, ambiguous=False, retry_after=None, reason="", error_code=None,
        timed_out=False,
    ):
        self.ok = ok
        self.timed_out = timed_out  # no answer in time: the server may still be working on it
        self.status = status  # HTTP status, None when no answer came
        self.transient = transient  # worth trying again as it is
        self.ambiguous = ambiguous  # the server may have stored it
        self.retry_after = retry_after
        self.reason = reason
        self.error_code = error_code

    def __repr__(self):
        return "<Outcome ok=%s status=%s transient=%s ambiguous=%s reason=%r>" % (
            self.ok, self.status, self.transient, self.ambiguous, self.reason,
        )


def _json_float(value):
    # As MLflow's client writes doubles in JSON: non-finite values as strings.
    if value != value:
        return "NaN"
    if value in (math.inf, -math.inf):
        return "Infinity" if value > 0 else "-Infinity"
    return value


def encode_log_batch(run_id, metrics, params, tags):
    """The JSON body of a log-batch request, as bytes."""
    body = {
        "run_id": run_id,
        "metrics": [
            {"key": key, "value": _json_float(value), "timestamp": timestamp, "step": step}
            for key, value, timestamp, step in metrics
        ],
        "params": [{"key": key, "value": value} for key, value in params],
        "tags": [{"key": key, "value": value} for key, value in tags],
    }
    return json.dumps(body, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode("utf-8")


def _parse_retry_after(value):
    if not value:
        return None
    try:
        seconds = float(value)
    except ValueError:
        from email.utils import parsedate_to_datetime

        try:
            when = parsedate_to_datetime(value)
        except (TypeError, ValueError, IndexError):
            return None
        if when is None:
            return None
        seconds = when.timestamp() - time.time()
    if seconds != seconds:
        return None
    return min(max(seconds, 0.0), RETRY_AFTER_CAP)


def _error_text(response):
    try:
        data = json.loads(response.text)
    except ValueError:
        data = None
    if isinstance(data, dict):
        return str(data.get("message") or data.get("error_code") or ""), data.get("error_code")
    text = " ".join(response.text.split())
    return (text[:200] + "...") if len(text) > 200 else text, None


# MLflow's error codes of a passing fault; every other code refuses the request.
_TRANSIENT_ERROR_CODES = frozenset((
    "INTERNAL_ERROR", "TEMPORARILY_UNAVAILABLE", "REQUEST_LIMIT_EXCEEDED", "DEADLINE_EXCEEDED", "ABORTED",
    "IO_ERROR", "RESOURCE_EXHAUSTED",
))


def _error_answer(data):
    """The outcome of a 200 whose body is an MLflow error (a proxy or gateway that
    answers every request with 200): that error, not a success."""
    error_code = str(data.get("error_code"))
    reason = "%s: %s" % (error_code, data.get("message") or "")
    if error_code in _TRANSIENT_ERROR_CODES:
        # the server may have stored part of it before it failed
        return Outcome(False, 200, transient=True, ambiguous=True, reason=reason, error_code=error_code)
    status = {"PERMISSION_DENIED": 403, "UNAUTHENTICATED": 401, "RESOURCE_DOES_NOT_EXIST": 404}.get(error_code, 400)
    if status == 401:
        return Outcome(False, 401, transient=True, reason=reason, error_code=error_code)
    return Outcome(False, status, reason=reason, error_code=error_code)


def _failure_chain(exc):
    seen = []
    while exc is not None and len(seen) < 10:
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def _not_sent(exc):
    """True when the request certainly did not reach the server: the connection
    was refused or could not be made in time."""
    import requests

    try:
        from urllib3.exceptions import NewConnectionError
    except ImportError:  # pragma: no cover
        NewConnectionError = ()
    from .wire import ConnectError

    for item in _failure_chain(exc):
        if isinstance(item, (requests.exceptions.ConnectTimeout, NewConnectionError, ConnectionRefusedError, ConnectError)):
            return True
        reason = getattr(item, "reason", None)
        if isinstance(reason, (NewConnectionError, ConnectionRefusedError)):
            return True
        for arg in getattr(item, "args", ()):
            if isinstance(arg, (NewConnectionError, ConnectionRefusedError)):
                return True
            if isinstance(getattr(arg, "reason", None), (NewConnectionError, ConnectionRefusedError)):
                return True
    return False


def _timed_out(exc):
    import requests

    return any(
        isinstance(item, (requests.exceptions.Timeout, socket.timeout))
        or "timed out" in str(item).lower()
        for item in _failure_chain(exc)
    )


def describe_error(exc):
    chain = _failure_chain(exc)
    inner = chain[-1] if chain else exc
    text = str(inner) or type(inner).__name__
    text = " ".join(text.split())
    return "%s: %s" % (type(inner).__name__, text[:200])


def host_creds_of(mlflow_client):
    """MLflow's host credentials of a REST tracking client, or ``None`` for other stores."""
    store = getattr(getattr(mlflow_client, "_tracking_client", None), "store", None)
    get_host_creds = getattr(store, "get_host_creds", None)
    return get_host_creds if callable(get_host_creds) else None


class Server:
    """The requests delivery makes, each one attempt with a time limit."""

    def __init__(self, mlflow_client, timeout=None):
        self.mlflow_client = mlflow_client
        self._get_host_creds = host_creds_of(mlflow_client)
        self.timeout = timeout
        self._headers = None  # MLflow's request headers, resolved on first use
        self._creds = None  # (MLflow's host credentials, when they were read)
        self._templates = {}  # what each log-batch request of the sending path shares
        self._heads = {}  # by template: (credentials, head up to the body's length, the rest)
        self._session = None  # the connections of the sending path, kept open
        self._session_lock = threading.Lock()
        # Native connections of the sending path to plain http:// servers, idle ones
        # by (host, port, Host header); the generation changes when they are closed.
        self._wire_idle = {}
        self._wire_generation = 0
        self._wire_pid = os.getpid()
        self._wire_refused = set()  # templates whose server redirected: requests follows
        self._interval_reads = True  # False once the server showed it has no step-range reads

    def _timeout(self, limit=None):
        timeout = self.timeout if self.timeout is not None else request_timeout()
        if limit is not None:
            timeout = max(0.5, min(timeout, limit))
        return timeout

    def _request(self, method, endpoint, limit=None, **kwargs):
        """One attempt: (response, None) or (None, exception)."""
        from mlflow.utils.rest_utils import http_request

        try:
            response = http_request(
                self._get_host_creds(),
                endpoint,
                method,
                max_retries=0,
                backoff_factor=0,
                backoff_jitter=0,
                retry_codes=(),
                timeout=self._timeout(limit),
                raise_on_status=False,
                respect_retry_after_header=False,
                **kwargs
            )
        except Exception as exc:  # MLflow wraps every transport error in MlflowException
            return None, exc
        return response, None

    def _outcome(self, response, error):
        if error is not None:
            not_sent = _not_sent(error)
            return Outcome(
                False, transient=True, ambiguous=not not_sent, reason=describe_error(error),
                timed_out=not not_sent and _timed_out(error),
            )
        status = response.status_code
        if status == 200:
            try:
                data = response.json()
            except ValueError:
                # a 200 without its JSON body was cut or is not from MLflow: stored or not, unknown
                return Outcome(False, status, transient=True, ambiguous=True, reason="unreadable answer to status 200")
            if isinstance(data, dict) and "error_code" in data:
                return _error_answer(data)
            return Outcome(True, status)
        reason, error_code = _error_text(response)
        reason = reason or ("status %d" % status)
        if status in _TRANSIENT_STATUSES or status >= 500:
            return Outcome(
                False,
                status,
                transient=True,
                ambiguous=status >= 500,
                retry_after=_parse_retry_after(response.headers.get("Retry-After")),
                reason="status %d: %s" % (status, reason),
                error_code=error_code,
            )
        return Outcome(False, status, reason=reason, error_code=error_code)

    @property
    def speaks_rest(self):
        """True for a tracking server (REST); false for a local store."""
        return self._get_host_creds is not None

    def log_batch(self, run_id, metrics, params, tags, limit=None):
        if self._get_host_creds is None:
            return self._log_batch_local(run_id, metrics, params, tags)
        return self.post_log_batch(encode_log_batch(run_id, metrics, params, tags), limit)

    def post_log_batch(self, body, limit=None):
        """One log-batch request with a body already encoded (bytes of JSON)."""
        outcome = self._direct_post(LOG_BATCH, body, limit)
        if outcome is None:
            outcome = self._outcome(*self._request(
                "POST", LOG_BATCH, limit, data=body, extra_headers={"Content-Type": "application/json"}
            ))
        return outcome

    def host_creds(self):
        """MLflow's host credentials for the sending path, read again at most every
        ``CREDENTIALS_TTL`` seconds: MLflow works them out from the environment and
        its credentials file at each call (a file lookup, up to 0.3 ms a request).
        A 401 makes the next request read them at once (:meth:`forget_credentials`)."""
        now = time.monotonic()
        known = self._creds
        if known is None or now - known[1] >= CREDENTIALS_TTL:
            known = self._creds = (self._get_host_creds(), now)
        return known[0]

    def forget_credentials(self):
        self._creds = None

    def _direct_post(self, endpoint, body, limit):
        """The log-batch request of the sending path, made as MLflow's helper makes
        it with requests (its request headers, the credentials of each request with
        the package's fresh token, its TLS settings and auth providers; requests'
        proxies, CA bundle and netrc from the environment) but with what does not
        change from one request to the next worked out once per server: MLflow's
        request-header providers look for a Databricks runtime at each call (about
        2 ms), and requests reads the proxy settings of the whole environment twice
        a request (about 0.5 ms). ``None`` for credentials that only MLflow's helper
        handles (Databricks SDK, AWS SigV4, OAuth client secrets, workspaces).
        Returns its outcome."""
        prepared = self._prepare(self._basis(endpoint), body)
        if prepared is None:
            return None
        if prepared.head is not None:
            try:
                return self._wire_post(prepared, limit)
            except _Redirected:
                pass
        return self._outcome(*self._send(prepared, limit))

    def _basis(self, endpoint):
        """(credentials, session, template) of the sending path's requests to
        ``endpoint``, or ``None`` for credentials that only MLflow's helper
        handles: worked out once for the requests of a round."""
        creds = self._direct_creds()
        if creds is None:
            return None
        session = self._connections()
        return creds, session, self._template(session, creds, endpoint)

    def _prepare(self, basis, body):
        """The :class:`_Prepared` request of the sending path with ``body``, from
        what :meth:`_basis` gave, or ``None`` for credentials that only MLflow's
        helper handles (``basis`` is ``None``)."""
        if basis is None:
            return None
        creds, session, found = basis
        key, _, _, settings, target = found
        if target is None or key in self._wire_refused:
            return _Prepared(session, settings, key, None, target, body, self._request_of(session, creds, found, body))
        # A request's head changes with its credentials (the same object until they
        # are read again), the cookies of the session and the auth of each request;
        # without the last two, the head of the last request of these credentials
        # serves again with the body's length in it.
        known = self._heads.get(key)
        if (known is not None and known[0] is creds and not creds.auth and type(body) is bytes
                and not len(session.cookies)):
            head = known[1] + str(len(body)).encode() + known[2]
            return _Prepared(session, settings, key, head, target, body,
                             lambda: self._request_of(session, creds, found, body))
        request = self._request_of(session, creds, found, body)
        head = _wire_head(request, target[2])
        if head is not None and not creds.auth and not len(session.cookies):
            length = b"\r\nContent-Length: "
            before, _, after = head.partition(length + str(len(body)).encode() + b"\r\n")
            if after:
                self._heads[key] = (creds, before + length, b"\r\n" + after)
        return _Prepared(session, settings, key, head, target, body, request)

    @staticmethod
    def _request_of(session, creds, template_found, body):
        """requests' PreparedRequest of a log-batch request, made from its template
        in the steps of requests' own preparation, in its order: headers, cookies,
        body, auth."""
        _, template, environment_auth, _, _ = template_found
        request = template.copy()
        if creds.username and creds.password and creds.auth not in _KUBERNETES_AUTH:
            token = base64.standard_b64encode(("%s:%s" % (creds.username, creds.password)).encode()).decode()
            request.headers["Authorization"] = "Basic " + token
        elif creds.token:
            request.headers["Authorization"] = "Bearer %s" % (creds.token,)
        request.headers.pop("Cookie", None)
        request.prepare_cookies(session.cookies.copy())
        request.prepare_body(body, None)
        if creds.auth:
            from mlflow.tracking.request_auth.registry import fetch_auth

            request.prepare_auth(fetch_auth(creds.auth))
        elif environment_auth is not None:
            request.prepare_auth(environment_auth)
        return request

    def _direct_creds(self):
        """MLflow's host credentials when the sending path makes its requests itself;
        ``None`` for those that only MLflow's helper handles."""
        creds = self.host_creds()
        if any(getattr(creds, name, None) for name in _HELPER_ONLY_CREDENTIALS) or _request_workspace():
            return None
        return creds

    def _send(self, prepared, limit):
        """(response, None) or (None, exception) of a prepared request sent by requests."""
        try:
            response = prepared.session.send(
                prepared.request, timeout=self._timeout(limit), allow_redirects=True, **prepared.settings
            )
        except Exception as exc:
            return None, exc
        return response, None

    def sends_together(self):
        """True when log-batch requests go over native connections (a plain http://
        server, no proxy), which :meth:`post_log_batches` writes together."""
        creds = self._direct_creds() if self._get_host_creds is not None else None
        if creds is None:
            return False
        key, _, _, _, target = self._template(self._connections(), creds, LOG_BATCH)
        return target is not None and key not in self._wire_refused

    def post_log_batches(self, bodies, limit=None):
        """The outcomes of log-batch requests sent together: over native connections,
        one each, all written before any answer is read, in one call without the GIL
        (the training loop is not interrupted for each of them). A request that only
        requests can send goes alone, first."""
        from .wire import exchange

        outcomes = [None] * len(bodies)
        together = []
        basis = self._basis(LOG_BATCH)
        for i, body in enumerate(bodies):
            prepared = self._prepare(basis, body)
            if prepared is None:
                outcomes[i] = self.post_log_batch(body, limit)
            elif prepared.head is None:
                outcomes[i] = self._outcome(*self._send(prepared, limit))
            else:
                together.append((i, prepared))
        taken = [self._take_connection(prepared.target) for _, prepared in together]
        results = exchange(
            [(connection, prepared.head, prepared.body) for (_, prepared), (connection, _) in zip(together, taken)],
            self._timeout(limit),
        ) if together else []
        for (i, prepared), (connection, generation), result in zip(together, taken, results):
            if isinstance(result, BaseException):  # the connection closed itself
                outcomes[i] = self._outcome(None, result)
                continue
            self._give_back_connection(prepared.target, connection, generation)
            try:
                outcomes[i] = self._wire_outcome(prepared, result)
            except _Redirected:
                outcomes[i] = self._outcome(*self._send(prepared, limit))
        return outcomes

    def _wire_post(self, prepared, limit):
        """The outcome of a prepared request sent through a kept-open native
        connection (its head already written as http.client writes it); raises
        :class:`_Redirected` for a redirect, which requests is to follow. Waiting,
        writing and reading run without the GIL."""
        connection, generation = self._take_connection(prepared.target)
        try:
            result = connection.request(prepared.head, prepared.body, self._timeout(limit))
        except Exception as exc:  # the connection closed itself
            return self._outcome(None, exc)
        self._give_back_connection(prepared.target, connection, generation)
        return self._wire_outcome(prepared, result)

    def _wire_outcome(self, prepared, result):
        """The outcome of a native connection's answer; raises :class:`_Redirected`
        for a redirect (requests is to send the request again and follow it: from
        then on, it sends this server's requests)."""
        status, reason, headers, content = result
        if status == 200 and not any(name.lower() in _CHANGES_THE_SESSION for name, _ in headers):
            # The common answer: stored. Nothing of it goes into the session, so no
            # response object is needed to tell (one whose body does not read as
            # JSON takes the general way, to be judged as requests reads it).
            if content == b"{}":  # what MLflow's server answers
                return Outcome(True, status)
            try:
                data = json.loads(content)
            except ValueError:
                pass
            else:
                if isinstance(data, dict) and "error_code" in data:
                    return _error_answer(data)
                return Outcome(True, status)
        if status in _REDIRECTS and any(name.lower() == "location" for name, _ in headers):
            self._wire_refused.add(prepared.key)
            raise _Redirected()
        try:
            response = _wire_response(prepared.session, prepared.request, status, reason, headers, content)
        except Exception as exc:  # a body that does not decode, as requests would raise it
            return self._outcome(None, exc)
        return self._outcome(response, None)

    def _take_connection(self, target):
        from .wire import Connection

        with self._session_lock:
            if self._wire_pid != os.getpid():
                # Forked: the connections are the parent's (closing them here leaves the parent's open).
                self._wire_idle = {}
                self._wire_pid = os.getpid()
            idle = self._wire_idle.get(target)
            generation = self._wire_generation
            if idle:
                return idle.pop(), generation
        return Connection(target[0], target[1]), generation

    def _give_back_connection(self, target, connection, generation):
        with self._session_lock:
            if connection.open and generation == self._wire_generation and self._wire_pid == os.getpid():
                idle = self._wire_idle.setdefault(target, [])
                if len(idle) <= IN_FLIGHT:
                    idle.append(connection)
                    return
        connection.close()

    def _template(self, session, creds, endpoint):
        """(key, prepared request, auth from the environment, send settings, native
        connection target or None) shared by the log-batch requests to one address
        with one TLS setting."""
        key = (creds.host, endpoint, creds.verify, creds.client_cert_path)
        found = self._templates.get(key)
        if found is None:
            import requests

            headers = self._headers
            if headers is None:
                from mlflow.tracking.request_header.registry import resolve_request_headers

                headers = self._headers = dict(resolve_request_headers())
            headers = dict(headers)
            headers["Content-Type"] = "application/json"
            url = creds.host.rstrip("/") + endpoint
            # An auth that does nothing keeps the one from the environment (netrc,
            # or the address's user and password) out of the template: requests
            # uses it only for a request that has no auth of its own.
            template = session.prepare_request(requests.Request("POST", url, headers=headers, auth=_no_auth))
            environment_auth = requests.utils.get_netrc_auth(template.url) if session.trust_env else None
            if not environment_auth:
                from_url = requests.utils.get_auth_from_url(template.url)
                environment_auth = from_url if any(from_url) else None
            if isinstance(environment_auth, tuple):
                environment_auth = requests.auth.HTTPBasicAuth(*environment_auth)
            settings = session.merge_environment_settings(template.url, {}, None, creds.verify, creds.client_cert_path)
            found = self._templates[key] = (key, template, environment_auth, settings, _wire_target(template, settings))
        return found

    def _connections(self):
        with self._session_lock:
            if self._session is None:
                import requests

                session = requests.Session()
                adapter = requests.adapters.HTTPAdapter(pool_maxsize=IN_FLIGHT + 1, max_retries=0)
                session.mount("http://", adapter)
                session.mount("https://", adapter)
                self._session = session
            return self._session

    def close(self):
        """Close the connections of the sending path (those serving a request close
        when it is done)."""
        with self._session_lock:
            session, self._session = self._session, None
            idle, self._wire_idle = self._wire_idle, {}
            self._wire_generation += 1
        for connections in idle.values():
            for connection in connections:
                connection.close()
        if session is not None:
            session.close()

    def _log_batch_local(self, run_id, metrics, params, tags):
        # A tracking URI that is not a server (a local store): MLflow's client call.
        from mlflow.entities import Metric, Param, RunTag
        from mlflow.exceptions import MlflowException

        try:
            self.mlflow_client.log_batch(
                run_id,
                metrics=[Metric(k, v, t, s) for k, v, t, s in metrics],
                params=[Param(k, v) for k, v in params],
                tags=[RunTag(k, v) for k, v in tags],
                synchronous=True,
            )
        except MlflowException as exc:
            if exc.error_code == "INVALID_PARAMETER_VALUE":
                return Outcome(False, 400, reason=exc.message, error_code=exc.error_code)
            return Outcome(False, transient=True, ambiguous=True, reason=describe_error(exc))
        except Exception as exc:
            return Outcome(False, transient=True, ambiguous=True, reason=describe_error(exc))
        return Outcome(True, 200)

    def end_run(self, run_id, status, end_time, limit=None):
        """End the run on the server: one request, nothing fetched before it."""
        if self._get_host_creds is None:
            try:
                self.mlflow_client.set_terminated(run_id, status, end_time)
            except Exception as exc:
                return Outcome(False, reason=describe_error(exc))
            return Outcome(True, 200)
        body = json.dumps({"run_id": run_id, "run_uuid": run_id, "status": status, "end_time": end_time}).encode()
        response, error = self._request(
            "POST", UPDATE_RUN, limit, data=body, extra_headers={"Content-Type": "application/json"}
        )
        return self._outcome(response, error)

    def stored_points_between(self, run_id, key, first_step, last_step, limit=None):
        """The points of a metric the server has stored at steps ``first_step`` to
        ``last_step``, as :meth:`stored_points` gives them, read with the server's
        step-range read: the cost of the batch, not of the run's history. Servers
        without it, and ranges with more points than one such read gives, are read
        whole. The set may hold points outside the range."""
        if self._get_host_creds is not None and self._interval_reads:
            params = {
                "run_ids": run_id, "metric_key": key, "start_step": int(first_step), "end_step": int(last_step),
                "max_results": INTERVAL_MAX_RESULTS,
            }
            response, error = self._request("GET", METRIC_HISTORY_INTERVAL, limit, params=params)
            if error is not None:
                return None if _not_sent(error) else False
            if response.status_code in (400, 404, 405, 501):
                self._interval_reads = False  # an older server: its whole history from now on
            elif response.status_code == 200:
                try:
                    metrics = response.json().get("metrics", ())
                except (ValueError, AttributeError):
                    metrics = None
                if metrics is not None and len(metrics) < INTERVAL_MAX_RESULTS:
                    return {
                        stored_point(float(m.get("value", 0.0)), int(m.get("timestamp", 0)), int(m.get("step", 0)))
                        for m in metrics if m.get("run_id", run_id) == run_id
                    }
        return self.stored_points(run_id, key, limit)

    def stored_points(self, run_id, key, limit=None):
        """The points of a metric the server has stored, as a set of comparable
        (value, timestamp, step) triples; ``None`` when the read failed, and
        ``False`` when the server answered it with an error or not in time (some
        servers cannot answer for a very long history)."""
        if self._get_host_creds is None:
            try:
                history = self.mlflow_client.get_metric_history(run_id, key)
            except Exception:
                return None
            return {stored_point(m.value, m.timestamp, m.step) for m in history}
        points = set()
        page_token = None
        while True:
            params = {"run_id": run_id, "run_uuid": run_id, "metric_key": key, "max_results": 25000}
            if page_token:
                params["page_token"] = page_token
            response, error = self._request("GET", METRIC_HISTORY, limit, params=params)
            if error is not None:
                return None if _not_sent(error) else False
            if response.status_code != 200:
                return False
            try:
                data = response.json()
            except ValueError:
                return False
            for metric in data.get("metrics", ()):
                points.add(stored_point(float(metric.get("value", 0.0)), int(metric.get("timestamp", 0)), int(metric.get("step", 0))))
            page_token = data.get("next_page_token")
            if not page_token:
                return points


_MAX_FLOAT = sys.float_info.max

# Credentials that MLflow's own request helper handles alone.
_HELPER_ONLY_CREDENTIALS = ("use_databricks_sdk", "aws_sigv4", "client_secret", "workspace_id")
_KUBERNETES_AUTH = ("kubernetes", "kubernetes-namespaced")


_UNRESOLVED = object()
_get_request_workspace = _UNRESOLVED


def _request_workspace():
    # Looked up once: an import that fails (MLflow before workspaces) searches the
    # whole path again at every try.
    global _get_request_workspace
    if _get_request_workspace is _UNRESOLVED:
        try:
            from mlflow.utils.workspace_context import get_request_workspace
        except ImportError:
            get_request_workspace = None
        _get_request_workspace = get_request_workspace
    return None if _get_request_workspace is None else _get_request_workspace()


def _no_auth(request):
    return request


_REDIRECTS = frozenset((301, 302, 303, 307, 308))
# Answer headers that change a session (cookies) or what the body is.
_CHANGES_THE_SESSION = frozenset(("set-cookie", "content-encoding"))


class _Redirected(Exception):
    """A native connection's request was answered with a redirect."""


class _Prepared:
    """A log-batch request of the sending path: its session, send settings and
    template key, its head for a native connection to ``target`` (``None`` when
    requests is to send it), its body, and requests' PreparedRequest of it, made
    when first needed (a native connection needs only the head)."""

    __slots__ = ("session", "settings", "key", "head", "target", "body", "_request")

    def __init__(self, session, settings, key, head, target, body, request):
        self.session = session
        self.settings = settings
        self.key = key
        self.head = head
        self.target = target
        self.body = body
        self._request = request

    @property
    def request(self):
        if callable(self._request):
            self._request = self._request()
        return self._request


def _wire_target(template, settings):
    """(host, port, Host header) of a native connection for the requests of
    ``template``, or ``None`` when only requests can send them: TLS, a proxy,
    response hooks, or a host name that http.client would write otherwise."""
    import requests
    from urllib3.util import parse_url

    url = parse_url(template.url)
    if url.scheme != "http" or not url.host or any(template.hooks.values()):
        return None
    if requests.utils.select_proxy(template.url, settings.get("proxies") or {}):
        return None
    host = url.host
    if not host.isascii() or host.endswith(".") or host != host.lower():
        return None
    if "%" in host:  # an IPv6 zone
        return None
    port = url.port or 80
    dns_host = host[1:-1] if host.startswith("[") else host  # IPv6: bracketed in the Host header only
    return dns_host, port, host if port == 80 else "%s:%d" % (host, port)


def _wire_head(request, host):
    """The request line and headers of a prepared request as http.client writes
    them for urllib3 (Host first, then the request's headers in order), or
    ``None`` for headers that only http.client's own checks should see."""
    headers = request.headers
    if "Host" in headers or "Accept-Encoding" not in headers or "User-Agent" not in headers:
        return None
    if not isinstance(request.body, bytes):
        return None
    lines = ["POST %s HTTP/1.1" % request.path_url, "Host: " + host]
    for name, value in headers.items():
        if isinstance(value, bytes):
            value = value.decode("latin-1")
        elif not isinstance(value, str):
            value = str(value)
        if _UNSAFE_IN_HEAD.search(name) or _UNSAFE_IN_HEAD.search(value) or ":" in name:
            return None  # a header that http.client refuses: requests raises its error
        lines.append("%s: %s" % (name, value))
    lines.append("\r\n")
    try:
        return "\r\n".join(lines).encode("latin-1")
    except UnicodeEncodeError:
        return None


_UNSAFE_IN_HEAD = re.compile("[\r\n\0]")


def _wire_response(session, request, status, reason, headers, content):
    """A requests response of a native connection's answer, with what Session.send
    does to one: cookies into the session's jar, the body decoded as urllib3 does."""
    import requests

    merged = requests.structures.CaseInsensitiveDict()
    for name, value in headers:
        merged[name] = merged[name] + ", " + value if name in merged else value
    response = requests.models.Response()
    response.status_code = status
    response.reason = reason
    response.headers = merged
    response.url = request.url
    response.request = request
    response.encoding = requests.utils.get_encoding_from_headers(merged)
    coding = merged.get("Content-Encoding", "").strip().lower()
    if coding and coding != "identity" and content:
        from urllib3.response import HTTPResponse

        raw = HTTPResponse(
            body=io.BytesIO(content), headers=dict(merged), status=status, preload_content=False, decode_content=True
        )
        try:
            content = raw.read()
        except Exception as exc:
            raise requests.exceptions.ContentDecodingError(exc)
    response._content = content
    if "Set-Cookie" in merged:
        import http.client

        raw_head = b"".join(("%s: %s\r\n" % (name, value)).encode("latin-1") for name, value in headers) + b"\r\n"
        message = http.client.parse_headers(io.BytesIO(raw_head))
        for jar in (session.cookies, response.cookies):
            jar.extract_cookies(requests.cookies.MockResponse(message), requests.cookies.MockRequest(request))
    return response


def stored_point(value, timestamp, step):
    """A point as the server's stores give it back: comparable with what was sent."""
    # The SQL store keeps infinities as the largest finite doubles.
    if value != value:
        value = "nan"
    elif value >= _MAX_FLOAT:
        value = math.inf
    elif value <= -_MAX_FLOAT:
        value = -math.inf
    return (value, int(timestamp), int(step))
