"""The requests that delivery makes to the tracking server, and what their answers mean.

Requests go through MLflow's REST helper (``mlflow.utils.rest_utils.http_request``)
with MLflow's own retries turned off, so that MLflow's authentication, TLS settings
and request-header providers (and the package's fresh-token provider) all apply,
under this module's retry policy alone. The log-batch requests of the sending path,
the hot one, carry what that helper would send but are made by the sending path
(``sending_path``): through the system's libcurl, a round's requests in flight
together without the GIL, else through requests.
"""

import json
import logging
import math
import socket
import sys
import time

from .sending_path import SendingPath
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
    from .transport import ConnectError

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
        self._creds = None  # (MLflow's host credentials, when they were read)
        self._path = SendingPath(IN_FLIGHT + 1)  # the log-batch requests and their transport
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
        return self._post(LOG_BATCH, [body], limit)[0]

    def post_log_batches(self, bodies, limit=None):
        """The outcomes of log-batch requests sent together (bytes of JSON each), in
        order: through libcurl all in flight at once, without the GIL (the training
        loop is not interrupted for each of them); through requests one after the
        other; through MLflow's helper for credentials that only it handles."""
        return self._post(LOG_BATCH, bodies, limit)

    def _post(self, endpoint, bodies, limit):
        creds = self._direct_creds()
        if creds is None:
            return [self._outcome(*self._request(
                "POST", endpoint, limit, data=body, extra_headers={"Content-Type": "application/json"}
            )) for body in bodies]
        return [self._outcome(*answer) for answer in self._path.post(creds, endpoint, bodies, self._timeout(limit))]

    @property
    def transport(self):
        """What carries the log-batch requests: "curl" (the system's libcurl) or "requests"."""
        creds = self._direct_creds() if self._get_host_creds is not None else None
        return "curl" if creds is not None and self._path.uses_curl(creds, LOG_BATCH) else "requests"

    def sends_together(self):
        """True when the log-batch requests of a round go in flight together in one
        call (:meth:`post_log_batches` through libcurl)."""
        return self.transport == "curl"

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

    def _direct_creds(self):
        """MLflow's host credentials when the sending path makes its requests itself;
        ``None`` for those that only MLflow's helper handles (Databricks SDK, AWS
        SigV4, OAuth client secrets, workspaces)."""
        creds = self.host_creds()
        if any(getattr(creds, name, None) for name in _HELPER_ONLY_CREDENTIALS) or _request_workspace():
            return None
        return creds

    def close(self):
        """Close the connections of the sending path."""
        self._path.close()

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
