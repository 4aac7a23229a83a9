"""Where the sender's time goes: CPU per log-batch request of 1000 points, by layer,
and what requests in flight together gain when the server is far.

    python benchmarks/bench_request.py [--requests 300] [--repeat 5] [--points 40000] [--delay 0.2]

Runs itself once under each interpreter of ``--pythons`` (default: the checkout's
.venv-3.8 and .venv-3.11 when present, else this interpreter), with src/ first on
PYTHONPATH (extensions built in place), and prints one table with a column per
interpreter. Takes about a minute.

1. The server is a sink in a process of its own on a loopback port: it reads each
request whole and answers ``{}`` in one write, as MLflow answers a log-batch
request, without storing anything, so that only the client's work is measured.
Every variant posts the same body, the JSON of 1000 points as the journal encodes
it, ``--requests`` times in a round; the variants take turns within each round
(``--repeat`` rounds, the median counts), and each is measured as the CPU time of
this process (all its threads; the sink's time is not in it):

* ``Journal.encode``: the journal's C++ encoder, making the body from 1000 records;
* ``http.client``: the standard library's connection, the least any Python HTTP
  client does;
* ``urllib3``: a connection pool, what requests runs on;
* ``requests.Session.post``: what MLflow's helper calls, with requests reading
  the environment (proxies, netrc, CA bundle) at each request;
* MLflow's ``http_request`` (retries off), the helper itself;
* ``Server.post_log_batch``: the sender's own request (the helper's headers,
  credentials and settings, worked out once per server);
* the same on one of the sender's worker threads, with the hand-off to it and back.

The per-point figure is the request's figure divided by 1000 (the target for the
whole sending path, calling thread included, was 0.5 us per point).

2. Requests in flight together, with the server out of the way: ``--points``
points in a journal are delivered by the sender's own ``Delivery`` to a sink that
holds each request ``--delay`` seconds (200 ms) before it answers, in parallel for
each connection, with 1 request in flight and with ``IN_FLIGHT``. A real server
adds its own time to store each request, which requests in flight share only as
far as its workers and CPUs allow (``bench_throughput.py`` part 2 measures that).
"""

import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from bench_journal import benchmark_parser, dispatch, interpreter_heads, print_rows, progress, run_each  # noqa: E402

POINTS = 1000
RUN_ID = "0123456789abcdef0123456789abcdef"
ENDPOINT = "/api/2.0/mlflow/runs/log-batch"

SINK = r"""
import socket, sys, threading, time
# A thread per connection, kept open: read a request whole, answer it in one write,
# after the delay of argv[1] seconds. With argv[2] "count", the metric points of the
# log-batch requests are counted, and GET /count answers how many came.
DELAY = float(sys.argv[1])
COUNT = sys.argv[2] == "count"
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
counted = 0
lock = threading.Lock()

def serve(connection):
    global counted
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = connection.makefile("rb")
    try:
        while True:
            length = 0
            line = reader.readline()
            if not line:
                return
            path = line.split()[1]
            line = reader.readline()
            while line not in (b"\r\n", b"\n", b""):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
                line = reader.readline()
            body = reader.read(length)
            if DELAY:
                time.sleep(DELAY)
            if COUNT and path == b"/count":
                text = str(counted).encode()
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text))
                continue
            if COUNT and path.endswith(b"/runs/log-batch"):
                # Each metric point has a step, and a key holding '"step":' comes escaped: a count
                # of the marker costs this process little beside the loop it is measured with.
                points = body.count(b'"step":')
                with lock:
                    counted += points
            connection.sendall(ANSWER)
    except OSError:
        pass
    finally:
        reader.close()
        connection.close()

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
while True:
    threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()
"""


class Sink:
    """The sink in a process of its own; ``count=True``: it counts the points it got."""

    def __init__(self, delay=0.0, count=False):
        self.process = subprocess.Popen(
            [sys.executable, "-c", SINK, str(delay), "count" if count else "-"], stdout=subprocess.PIPE, text=True
        )
        self.port = int(self.process.stdout.readline())
        self.uri = "http://127.0.0.1:%d" % self.port

    def count(self):
        """The metric points the log-batch requests brought so far."""
        import http.client

        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("GET", "/count")
            return int(connection.getresponse().read())
        finally:
            connection.close()

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def journal_body(folder):
    """(journal, encode()): a journal of 1000 points, and a call that encodes them."""
    from zolt_experiment_tracking.tracking.delivery import _BATCH_LIMITS
    from zolt_experiment_tracking.tracking.journal import Journal

    os.makedirs(folder)
    journal = Journal(folder, create=True)
    journal.known = {"loss"}
    for step in range(POINTS):
        journal.log_metric("loss", step * 0.001 + 0.5, step)

    start = journal.acked[0]

    def encode():
        count, _, body, _ = journal.encode(start, RUN_ID, **_BATCH_LIMITS)
        if count != POINTS:
            raise RuntimeError("encoded %d points of %d" % (count, POINTS))
        return body

    return journal, encode


def variants(sink, body):
    import http.client

    import requests
    import urllib3
    from mlflow.tracking import MlflowClient
    from mlflow.utils.rest_utils import http_request

    from zolt_experiment_tracking.tracking.delivery import _Workers
    from zolt_experiment_tracking.tracking.server import Server

    headers = {"Content-Type": "application/json"}

    connection = http.client.HTTPConnection("127.0.0.1", sink.port, timeout=30)

    def with_http_client():
        connection.request("POST", ENDPOINT, body=body, headers=headers)
        json.loads(connection.getresponse().read())

    pool = urllib3.HTTPConnectionPool("127.0.0.1", sink.port, maxsize=1, retries=False, timeout=30)

    def with_urllib3():
        json.loads(pool.urlopen("POST", ENDPOINT, body=body, headers=headers).data)

    session = requests.Session()

    def with_requests():
        session.post(sink.uri + ENDPOINT, data=body, headers=headers, timeout=30).json()

    server = Server(MlflowClient(sink.uri))
    creds = server._get_host_creds

    def with_mlflow_helper():
        http_request(creds(), ENDPOINT, "POST", max_retries=0, backoff_factor=0, backoff_jitter=0, retry_codes=(),
                     timeout=30, data=body, extra_headers=headers).json()

    def with_server():
        outcome = server.post_log_batch(body)
        if not outcome.ok:
            raise RuntimeError(outcome.reason)

    workers = _Workers(1, "bench worker")

    def on_worker():
        outcome = workers.submit(server.post_log_batch, body).result()
        if not outcome.ok:
            raise RuntimeError(outcome.reason)

    def close():
        workers.stop()
        server.close()
        session.close()
        pool.close()
        connection.close()

    return [
        ("http.client", with_http_client),
        ("urllib3 pool", with_urllib3),
        ("requests.Session.post", with_requests),
        ("MLflow http_request", with_mlflow_helper),
        ("Server.post_log_batch (ours)", with_server),
        ("ours on a worker thread", on_worker),
    ], close


class _Folder:
    def __init__(self, journal):
        self.journal = journal


def bench_far(scratch, points, delay):
    """Points per second the sending path delivers to a sink ``delay`` seconds away,
    with 1 request in flight and with IN_FLIGHT: {window: points per second}."""
    from mlflow.tracking import MlflowClient

    from zolt_experiment_tracking.tracking.delivery import Delivery
    from zolt_experiment_tracking.tracking.server import IN_FLIGHT, Server
    from zolt_experiment_tracking.tracking.journal import Journal

    sink = Sink(delay)
    rates = {}
    try:
        for window in (1, IN_FLIGHT):
            folder = os.path.join(scratch, "far-%d" % window)
            os.makedirs(folder)
            journal = Journal(folder, create=True)
            server = Server(MlflowClient(sink.uri))
            delivery = Delivery(_Folder(journal), server, RUN_ID)
            try:
                journal.known = {"loss"}
                for step in range(points):
                    journal.log_metric("loss", step * 0.001 + 0.5, step)
                progress("far sink, %d in flight" % window)
                started = time.perf_counter()
                while delivery.send_available(window=window):
                    pass
                elapsed = time.perf_counter() - started
                if delivery.sent != points:
                    raise RuntimeError("%d of %d points sent" % (delivery.sent, points))
                rates[window] = points / elapsed
            finally:
                delivery.close()
                journal.close()
    finally:
        sink.close()
    return rates


def child(args):
    import mlflow

    scratch = tempfile.mkdtemp(prefix="bench-request-")
    sink = Sink()
    journal = None
    try:
        journal, encode = journal_body(os.path.join(scratch, "journal"))
        body = encode()
        calls, close = variants(sink, body)
        calls.insert(0, ("Journal.encode (C++)", encode))
        try:
            for _, call in calls:  # connections opened, imports and caches warm
                for _ in range(20):
                    call()
            cpu = {name: [] for name, _ in calls}
            for round_ in range(args.repeat):
                progress("round %d of %d" % (round_ + 1, args.repeat))
                for name, call in calls:
                    started = time.process_time()
                    for _ in range(args.requests):
                        call()
                    cpu[name].append((time.process_time() - started) / args.requests)
        finally:
            close()
    finally:
        if journal is not None:
            journal.close()
        sink.close()
        shutil.rmtree(scratch, ignore_errors=True)
    scratch = tempfile.mkdtemp(prefix="bench-request-")
    try:
        far = bench_far(scratch, args.points, args.delay)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    result = {
        "far": far,
        "python": platform.python_version(),
        "mlflow": mlflow.__version__,
        "body_bytes": len(body),
        "order": [name for name, _ in calls],
        "cpu": {name: statistics.median(values) for name, values in cpu.items()},
    }
    with open(args.json_out, "w") as f:
        json.dump(result, f)


def print_table(results, args):
    rows = [("1. CPU per request of %d points (per point); body %s bytes" % (POINTS, "/".join(str(r["body_bytes"]) for r in results)), None)]
    for name in results[0]["order"]:
        rows.append(("   " + name, ["%.0f us (%.2f us)" % (r["cpu"][name] * 1e6, r["cpu"][name] * 1e6 / POINTS) for r in results]))
    rows.append(("   requests' share over http.client", ["%.1fx" % (r["cpu"]["requests.Session.post"] / r["cpu"]["http.client"]) for r in results]))
    rows.append(("   ours over requests.Session.post", ["%.2fx" % (r["cpu"]["Server.post_log_batch (ours)"] / r["cpu"]["requests.Session.post"]) for r in results]))
    rows.append(("2. %d points to a server %.0f ms away that stores nothing: points/s" % (args.points, args.delay * 1000), None))
    windows = sorted(results[0]["far"], key=int)
    for window in windows:
        rows.append(("   %s in flight" % window, ["{:,.0f}".format(r["far"][window]) for r in results]))
    rows.append(("   %s in flight against 1 (target >= 4x)" % windows[-1],
                 ["%.2fx" % (r["far"][windows[-1]] / r["far"][windows[0]]) for r in results]))
    print_rows(rows, interpreter_heads(results))


def parent(args):
    child_args = ["--requests", args.requests, "--repeat", args.repeat, "--points", args.points, "--delay", args.delay]
    return run_each(__file__, "request", args.pythons, child_args, lambda results: print_table(results, args))


def main():
    parser = benchmark_parser(__doc__)
    parser.add_argument("--requests", type=int, default=300, help="requests per variant in a round")
    parser.add_argument("--repeat", type=int, default=5, help="rounds (the median counts)")
    parser.add_argument("--points", type=int, default=40000, help="points sent to the far sink (part 2)")
    parser.add_argument("--delay", type=float, default=0.2, help="seconds the far sink holds each request (part 2)")
    return dispatch(parser.parse_args(), child, parent)


if __name__ == "__main__":
    sys.exit(main())
