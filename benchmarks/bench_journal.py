"""What the crash-safe journal costs: the calling thread, sync, and memory.

    python benchmarks/bench_journal.py [--calls 1000000] [--points 1000000] [--callgrind]

Runs itself once under each interpreter of ``--pythons`` (default: the checkout's
.venv-3.8 and .venv-3.11 when present, else this interpreter), one after the
other, with src/ first on PYTHONPATH (extensions built in place), and prints one
table with a column per interpreter. Each run starts its own MLflow tracking
server (SQLite, one worker, that interpreter) and keeps its journals in a
temporary folder (``ZOLT_TRACKING_DIR``). With the defaults it takes about a
quarter of an hour on two cores, nearly all of it in part 2, whose server takes
some 200 us per point: ``--points 500000`` halves that part.

1. The calling thread: nanoseconds per ``log_metric`` call, the median of
   ``--repeat`` rounds of ``--calls`` calls in a tight loop (one float value, the
   step counting up), timed with ``time.perf_counter_ns``. The variants alternate
   within each round so that they see the same machine load:

   * ``list.append`` of the tuple ``(key, value, step, time.time())``;
   * the previous buffer: the closure that checked the common case and appended
     that tuple to a ``collections.deque`` (as the calling thread ran before the
     journal);
   * ``Journal.log_metric`` of a journal in a temporary folder (known key, a
     fallback set, no sender);
   * ``Iteration.log_metric`` of a real iteration against the server: the same
     native call, with the iteration's sender thread sending meanwhile (it
     competes for the interpreter lock, and the server for the CPUs).

   The journal's added cost per value is printed against the previous buffer
   (target: at most +0.2 us) and against ``list.append``. With ``--callgrind``
   the three in-process variants are also counted in instructions per call under
   valgrind (a run of ``--callgrind-calls`` calls minus a run of none), which
   does not drift with the load of a shared machine. Callgrind counts user-space
   instructions only: the page faults of a journal's fresh pages are not in them.

2. sync: a journal of ``--points`` points of one metric (steps 0..N-1) is written
   by a child process that exits without a word (``os._exit``), as a process that
   died leaves it; then ``python -m zolt_experiment_tracking sync --dir DIR`` is
   timed as a whole process, start-up included. The floor: MLflow's
   ``MlflowClient.log_batch`` called in sequence with chunks of 1000 ``Metric``
   for the same points, to a run of another fresh server. Both runs are read back
   from their server's store: every step exactly once, with its value; the run's
   status (sync ends it KILLED: its process died without one) and its last value
   through MLflow's client.

3. Resident memory: a fresh process holds an iteration whose server has become
   unreachable (it was created through a loopback proxy that then refuses
   connections) and logs ``--points`` points; the growth of ``VmRSS`` (from
   /proc/self/status) over the logging is reported per million waiting points,
   next to the previous buffer holding as many tuples. Here each value is a new
   float, as a training loop's would be.
"""

import argparse
import collections
import gc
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
ROOT = os.path.dirname(HERE)
SRC = os.path.join(ROOT, "src")
TESTS = os.path.join(ROOT, "tests")
for _path in (os.path.join(TESTS, "tracking"), TESTS, SRC):
    if _path not in sys.path:
        sys.path.insert(0, _path)

KEY = "loss"
VALUE = 0.5
BATCH = 1000
TARGET_ADDED_NS = 200.0
DEFAULT_PYTHONS = [os.path.join(ROOT, ".venv-3.8", "bin", "python"), os.path.join(ROOT, ".venv-3.11", "bin", "python")]


def value_of(step):
    return step * 0.001 + 0.5


def child_env(**extra):
    """The environment of the processes this benchmark starts: src/ first."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([SRC] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env.setdefault("MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT", "true")
    env.update(extra)
    return env


def progress(text):
    sys.stderr.write("  [%s] %s\n" % (platform.python_version(), text))
    sys.stderr.flush()


def rss():
    """VmRSS, RssAnon and RssFile of this process, in bytes."""
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                fields[name] = int(rest.split()[0]) * 1024
    return fields


# -- 1. the calling thread ---------------------------------------------------------


def make_previous_log_metric(known_keys, append, checked, now=time.time):
    # The calling thread's fast path before the journal, as it was.
    def log_metric(key, value, step=None, timestamp=None):
        try:
            if (key in known_keys and (value.__class__ is float or value.__class__ is int) and timestamp is None
                    and (step is None or (step.__class__ is int and -0x8000000000000000 <= step <= 0x7FFFFFFFFFFFFFFF))):
                append((key, value, step, now()))
                return
        except TypeError:
            pass
        checked(key, value, step, timestamp)
    return log_metric


class Fallback:
    """The journal's and the previous buffer's way out; counts the calls it gets
    (none in these loops: every call takes the fast path)."""

    def __init__(self):
        self.calls = 0

    def __call__(self, key, value, step, timestamp):
        self.calls += 1


class ListAppend:
    name = "append"

    def __init__(self, _folder):
        self.items = []
        append = self.items.append
        now = time.time

        def loop(n, start):
            started = time.perf_counter_ns()
            for step in range(start, start + n):
                append((KEY, VALUE, step, now()))
            return time.perf_counter_ns() - started

        self.loop = loop

    def count(self):
        return len(self.items)

    def close(self):
        self.items.clear()


class PreviousBuffer:
    name = "previous"

    def __init__(self, _folder):
        self.buffer = collections.deque()
        self.fallback = Fallback()
        log_metric = make_previous_log_metric({KEY}, self.buffer.append, self.fallback)

        def loop(n, start):
            started = time.perf_counter_ns()
            for step in range(start, start + n):
                log_metric(KEY, VALUE, step)
            return time.perf_counter_ns() - started

        self.loop = loop

    def count(self):
        return len(self.buffer) if not self.fallback.calls else -1

    def close(self):
        self.buffer.clear()


class JournalDirect:
    name = "journal"

    def __init__(self, folder):
        from zolt_experiment_tracking.tracking.journal import Journal

        self.folder = folder
        os.makedirs(folder)
        self.journal = Journal(folder, create=True)
        self.fallback = Fallback()
        self.journal.known = {KEY}
        self.journal.fallback = self.fallback
        log_metric = self.journal.log_metric

        def loop(n, start):
            started = time.perf_counter_ns()
            for step in range(start, start + n):
                log_metric(KEY, VALUE, step)
            return time.perf_counter_ns() - started

        self.loop = loop

    def count(self):
        return self.journal.records if not self.fallback.calls else -1

    def close(self):
        self.journal.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def empty_loop(n):
    started = time.perf_counter_ns()
    for step in range(n):
        pass
    return time.perf_counter_ns() - started


def iteration_loop(iteration, n, start):
    log_metric = iteration.log_metric
    started = time.perf_counter_ns()
    for step in range(start, start + n):
        log_metric(KEY, VALUE, step)
    return time.perf_counter_ns() - started


def bench_calling_thread(experiment, calls, repeat, scratch):
    from zolt_experiment_tracking.entities.iteration import Iteration

    iteration = Iteration(experiment=experiment, name="calling-thread")
    iteration.log_metric(KEY, VALUE, -1)  # a key is checked at its first use; known after that
    journal_records = iteration._journal.records
    times = {name: [] for name in ("loop", "append", "previous", "journal", "iteration")}
    problems = []
    # a short round first: imports, caches, the first segments
    for kind in (ListAppend, PreviousBuffer, JournalDirect):
        variant = kind(os.path.join(scratch, "warm-up"))
        variant.loop(min(calls, 10000), 0)
        variant.close()
    for round_ in range(repeat):
        times["loop"].append(empty_loop(calls))
        for kind in (ListAppend, PreviousBuffer, JournalDirect):
            variant = kind(os.path.join(scratch, "journal-%d" % round_))
            gc.collect()
            times[kind.name].append(variant.loop(calls, 0))
            if variant.count() != calls:
                problems.append("%s kept %d of %d values" % (kind.name, variant.count(), calls))
            variant.close()
        gc.collect()
        times["iteration"].append(iteration_loop(iteration, calls, round_ * calls))
        journal_records += calls
        progress("calling thread: round %d of %d" % (round_ + 1, repeat))
    if iteration._journal.records != journal_records:
        problems.append("the iteration's journal holds %d values, not %d" % (iteration._journal.records, journal_records))
    sent = iteration.sent
    logged = iteration._journal.records
    requests = iteration._sender.delivery.requests
    # What is not sent stays in the (temporary) journal: stop the sender, no waiting.
    with open(os.devnull, "w") as quiet:
        saved, sys.stderr = sys.stderr, quiet
        try:
            iteration.end(timeout=1.0)
        finally:
            sys.stderr = saved
    iteration._sender._thread.join(30)
    result = {
        name: {"median": statistics.median(values) / calls, "all": [v / calls for v in values]}
        for name, values in times.items()
    }
    result["sender"] = {"sent": sent, "logged": logged, "requests": requests}
    result["problems"] = problems
    return result


# instructions per call, under callgrind


def run_one(variant, count):
    """Child of --callgrind: warm up, then make ``count`` calls of one variant."""
    kinds = {kind.name: kind for kind in (ListAppend, PreviousBuffer, JournalDirect)}
    scratch = tempfile.mkdtemp(prefix="bench-journal-cg-")
    try:
        instance = kinds[variant](os.path.join(scratch, "journal"))
        instance.loop(200, 0)
        instance.loop(count, 200)
        instance.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def instructions(variant, count):
    import re

    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
         os.path.abspath(__file__), "--one", variant, str(count)],
        capture_output=True, text=True, check=True, env=child_env(),
    ).stderr
    return int(re.search(r"Collected : (\d+)", out).group(1))


def bench_callgrind(count):
    per_call = {}
    for variant in ("append", "previous", "journal"):
        per_call[variant] = (instructions(variant, count) - instructions(variant, 0)) / count
        progress("callgrind: %s %.0f instructions per call" % (variant, per_call[variant]))
    return per_call


# -- 2. sync -----------------------------------------------------------------------


def write_journal(directory, uri, experiment_id, run_id, n):
    """Child of part 2: journal ``n`` points for the run, then die without a word."""
    os.environ["ZOLT_TRACKING_DIR"] = directory
    from zolt_experiment_tracking.tracking import run_folder

    started = time.perf_counter()
    folder = run_folder.RunFolder.create(
        {
            "tracking_uri": uri,
            "experiment_id": experiment_id,
            "run_id": run_id,
            "run_name": "sync",
            "start_time": int(time.time() * 1000),
            "owner": True,
        }
    )
    append = folder.journal.append_metric
    now = int(time.time() * 1000)
    for step in range(n):
        append(KEY, value_of(step), step, now)
    elapsed = time.perf_counter() - started
    sys.stdout.write(json.dumps({"seconds": elapsed, "records": folder.journal.records}) + "\n")
    sys.stdout.flush()
    os._exit(0)  # no close, no release: the kernel drops the lock as it would for a crash


def stored_points(server, run_id):
    """(step, value) of every point of the run's metric, from the server's store:
    its SQLite file, or its PostgreSQL database."""
    if getattr(server, "backend", "sqlite") == "postgresql":
        import psycopg2

        connection = psycopg2.connect(
            host=server.postgres.host, port=server.postgres.port, user="postgres", dbname=server.database
        )
        try:
            with connection.cursor() as cursor:
                cursor.execute("SELECT step, value FROM metrics WHERE run_uuid = %s AND key = %s", (run_id, KEY))
                return cursor.fetchall()
        finally:
            connection.close()
    import sqlite3

    database = sqlite3.connect(str(server.root / "mlflow.db"))
    try:
        return database.execute("SELECT step, value FROM metrics WHERE run_uuid = ? AND key = ?", (run_id, KEY)).fetchall()
    finally:
        database.close()


def verify(server, run_id, n, status):
    """'ok ...' when every step 0..n-1 is stored exactly once with its value, the run
    has ``status`` and MLflow's client sees the last value; else what is wrong.

    The points are read from the server's store (SQLite or PostgreSQL), the table that MLflow's
    get-history answers from: MLflow 2's server answers get-history in one response
    without pages, and for a million points that outlasts its workers' time limit.
    """
    started = time.perf_counter()
    seen = bytearray(n)
    count = bad_value = unexpected = twice = 0
    for step, value in stored_points(server, run_id):
        count += 1
        if not 0 <= step < n:
            unexpected += 1
            continue
        if seen[step]:
            twice += 1
        seen[step] = 1
        if value != value_of(step):
            bad_value += 1
    missing = n - sum(seen)
    run = server.client().get_run(run_id)
    read_back = time.perf_counter() - started
    problems = []
    if missing or unexpected or twice or bad_value:
        problems.append("%d missing, %d unexpected, %d more than once, %d wrong values" % (missing, unexpected, twice, bad_value))
    if run.info.status != status:
        problems.append("the run is %s, not %s" % (run.info.status, status))
    if run.data.metrics.get(KEY) != value_of(n - 1):
        problems.append("the run's last %s is %r, not %r" % (KEY, run.data.metrics.get(KEY), value_of(n - 1)))
    text = ("BAD: " + "; ".join(problems)) if problems else "ok: %d/%d once, %s" % (count, n, run.info.status)
    return {"ok": not problems, "text": text, "read_back_seconds": read_back}


def bench_sync(n, scratch):
    from mlflow.entities import Metric
    from mlflow.tracking import MlflowClient

    from peers.mlflow_server import MLflowServer

    result = {}
    # Each of the two on a fresh server of its own: neither meets the other's rows.
    with MLflowServer(root=os.path.join(scratch, "server-floor")) as server:
        mlflow_client = MlflowClient(server.uri)
        experiment_id = mlflow_client.create_experiment("floor")
        run_id = mlflow_client.create_run(experiment_id, run_name="floor").info.run_id
        progress("sync: the floor, MlflowClient.log_batch x%d for %d points" % (BATCH, n))
        started = time.perf_counter()
        now = int(time.time() * 1000)
        for first in range(0, n, BATCH):
            chunk = [Metric(KEY, value_of(step), now, step) for step in range(first, min(n, first + BATCH))]
            mlflow_client.log_batch(run_id, metrics=chunk, synchronous=True)
        result["floor"] = {"seconds": time.perf_counter() - started}
        mlflow_client.set_terminated(run_id)
        result["floor"]["check"] = verify(server, run_id, n, "FINISHED")

    with MLflowServer(root=os.path.join(scratch, "server-sync")) as server:
        mlflow_client = MlflowClient(server.uri)
        experiment_id = mlflow_client.create_experiment("sync")
        run_id = mlflow_client.create_run(experiment_id, run_name="sync").info.run_id
        directory = os.path.join(scratch, "left-behind")
        os.makedirs(directory)
        progress("sync: a process journals %d points and dies" % n)
        written = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--write-journal", directory, server.uri, experiment_id,
             run_id, str(n)],
            capture_output=True, text=True, env=child_env(), check=True,
        )
        result["write"] = json.loads(written.stdout.strip().splitlines()[-1])

        started = time.perf_counter()
        subprocess.run(
            [sys.executable, "-c", "import mlflow.tracking, zolt_experiment_tracking.tracking.sync"],
            env=child_env(), check=True, stdin=subprocess.DEVNULL,
        )
        result["start_up"] = time.perf_counter() - started

        progress("sync: python -m zolt_experiment_tracking sync")
        started = time.perf_counter()
        done = subprocess.run(
            [sys.executable, "-m", "zolt_experiment_tracking", "sync", "--dir", directory],
            capture_output=True, text=True, env=child_env(), stdin=subprocess.DEVNULL,
        )
        result["sync"] = {
            "seconds": time.perf_counter() - started,
            "returncode": done.returncode,
            "output": done.stderr.strip()[-500:],
            "left": os.listdir(directory),
        }
        check = verify(server, run_id, n, "KILLED")  # the process died without a status
        if done.returncode != 0 or result["sync"]["left"]:
            check = {"ok": False, "text": "BAD: sync exited %d, %d journal(s) left; %s; read back: %s"
                     % (done.returncode, len(result["sync"]["left"]), result["sync"]["output"], check["text"]),
                     "read_back_seconds": check["read_back_seconds"]}
        result["sync"]["check"] = check
    return result


# -- 3. resident memory ----------------------------------------------------------


def memory_child(kind, uri, n):
    """A fresh process: the RSS growth while ``n`` points wait, as JSON on stdout."""
    gc.collect()
    if kind == "previous":
        buffer = collections.deque()
        log_metric = make_previous_log_metric({KEY}, buffer.append, Fallback())
        waiting = lambda: len(buffer)  # noqa: E731
        disk = lambda: 0  # noqa: E731
        problem = lambda: None  # noqa: E731
        finish = lambda: None  # noqa: E731
    else:
        from peers.fault_proxy import FaultProxy
        from zolt_experiment_tracking.entities.iteration import Iteration
        from zolt_experiment_tracking.entities.project import Project
        from zolt_experiment_tracking.tracking.client import Client

        proxy = FaultProxy(uri).start()
        client = Client(None)
        client.tracking_uri = proxy.url
        experiment = Project("bench", None, client).get_experiment("memory-%d" % os.getpid(), None)
        iteration = Iteration(experiment=experiment, name="memory")
        proxy.refuse()  # the run exists; from now on nothing reaches the server
        log_metric = iteration.log_metric
        waiting = lambda: iteration.waiting  # noqa: E731
        disk = lambda: iteration._journal.disk_bytes  # noqa: E731
        problem = lambda: iteration.delivery.problem  # noqa: E731
        finish = proxy.stop
    gc.collect()
    time.sleep(0.2)
    before = rss()
    for step in range(n):
        log_metric(KEY, value_of(step), step)
    gc.collect()
    after = rss()
    result = {"before": before, "after": after, "waiting": waiting(), "disk_bytes": disk(), "problem": problem()}
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()
    finish()
    os._exit(0)  # no ending: the iteration's values stay in the (temporary) journal


def bench_memory(uri, n, scratch):
    result = {}
    for kind in ("iteration", "previous"):
        progress("memory: %s holding %d points" % (kind, n))
        directory = os.path.join(scratch, "memory-" + kind)
        done = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--memory", kind, uri, str(n)],
            capture_output=True, text=True, stdin=subprocess.DEVNULL,
            env=child_env(ZOLT_TRACKING_DIR=directory, LOGNAME="bench"),
        )
        if done.returncode != 0:
            raise RuntimeError("the memory child failed:\n" + done.stderr[-2000:])
        result[kind] = json.loads(done.stdout.strip().splitlines()[-1])
        shutil.rmtree(directory, ignore_errors=True)
    return result


# -- one interpreter -------------------------------------------------------------


def child(args):
    import logging

    import mlflow

    logging.getLogger("mlflow").setLevel(logging.WARNING)  # no "View run at" lines

    from peers.mlflow_server import MLflowServer

    scratch = tempfile.mkdtemp(prefix="bench-journal-")
    os.environ["ZOLT_TRACKING_DIR"] = os.path.join(scratch, "journals")
    # the values counted are the loop's own: no system metrics beside them
    os.environ["ZOLT_TRACKING_SYSTEM_METRICS"] = "0"
    os.environ.setdefault("LOGNAME", "bench")
    os.environ.setdefault("MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT", "true")
    result = {
        "python": platform.python_version(),
        "mlflow": mlflow.__version__,
        "calls": args.calls,
        "points": args.points,
        "repeat": args.repeat,
    }
    durations = result["durations"] = {}
    try:
        if args.callgrind and 1 in args.parts:
            started = time.perf_counter()
            result["callgrind"] = bench_callgrind(args.callgrind_calls)
            result["callgrind_calls"] = args.callgrind_calls
            durations["callgrind"] = time.perf_counter() - started
        if 1 in args.parts or 3 in args.parts:
            with MLflowServer(root=os.path.join(scratch, "server")) as server:
                progress("tracking server at %s" % server.uri)
                from zolt_experiment_tracking.entities.project import Project
                from zolt_experiment_tracking.tracking.client import Client

                client = Client(None)
                client.tracking_uri = server.uri
                if 1 in args.parts:
                    started = time.perf_counter()
                    experiment = Project("bench", None, client).get_experiment("calling-thread-%d" % os.getpid(), None)
                    result["calling"] = bench_calling_thread(experiment, args.calls, args.repeat, scratch)
                    durations["1"] = time.perf_counter() - started
                if 3 in args.parts:
                    started = time.perf_counter()
                    result["memory"] = bench_memory(server.uri, args.points, scratch)
                    durations["3"] = time.perf_counter() - started
        if 2 in args.parts:
            started = time.perf_counter()
            result["sync"] = bench_sync(args.points, scratch)
            durations["2"] = time.perf_counter() - started
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    with open(args.json_out, "w") as f:
        json.dump(result, f)


# -- the table -------------------------------------------------------------------


def ns(value):
    return "%.0f ns" % value


def mib(value):
    return "%.1f MiB" % (value / 1048576.0)


def seconds(value):
    return "%.2f s" % value if value < 100 else "%.0f s" % value


def added(value, reference):
    return "%+.3f us" % ((value - reference) / 1000.0)


def cell(result, *path):
    for name in path:
        if not isinstance(result, dict) or name not in result:
            return None
        result = result[name]
    return result


def rows_for(results, args):
    """(label, [cell per interpreter]) rows; a label alone is a heading."""
    rows = []

    def row(label, make):
        values = []
        for result in results:
            try:
                values.append(make(result))
            except (KeyError, TypeError, ZeroDivisionError):
                values.append("-")
        rows.append((label, values))

    def median(result, name):
        return result["calling"][name]["median"]

    if any("calling" in r for r in results):
        rows.append(("1. calling thread, per log_metric call: median of %d x %s calls (ratio to list.append)"
                     % (args.repeat, "{:,}".format(args.calls)), None))
        row("   the for loop alone", lambda r: ns(median(r, "loop")))
        for label, name in (
            ("   list.append((key, value, step, time()))", "append"),
            ("   previous buffer: closure -> deque", "previous"),
            ("   Journal.log_metric (no sender)", "journal"),
            ("   Iteration.log_metric (server, sender on)", "iteration"),
        ):
            row(label, lambda r, name=name: "%s (%.2fx)" % (ns(median(r, name)), median(r, name) / median(r, "append")))
        row("   spread of Journal.log_metric over rounds",
            lambda r: "%.0f-%.0f ns" % (min(r["calling"]["journal"]["all"]), max(r["calling"]["journal"]["all"])))
        row("   spread of Iteration.log_metric over rounds",
            lambda r: "%.0f-%.0f ns" % (min(r["calling"]["iteration"]["all"]), max(r["calling"]["iteration"]["all"])))

        def against_previous(r, name):
            extra = median(r, name) - median(r, "previous")
            return "%s %s" % (added(median(r, name), median(r, "previous")),
                              "met" if extra <= TARGET_ADDED_NS else "NOT met")

        row("   journal added cost vs previous buffer (target <= +0.200 us)", lambda r: against_previous(r, "journal"))
        row("   Iteration added cost vs previous buffer (same target)", lambda r: against_previous(r, "iteration"))
        row("   journal added cost vs list.append", lambda r: added(median(r, "journal"), median(r, "append")))
        row("   Iteration added cost vs list.append", lambda r: added(median(r, "iteration"), median(r, "append")))
        row("   sender meanwhile: values sent / requests",
            lambda r: "%s / %d" % ("{:,}".format(r["calling"]["sender"]["sent"]), r["calling"]["sender"]["requests"]))
        row("   loop checks", lambda r: "; ".join(r["calling"]["problems"]) or "ok")
    if any("callgrind" in r for r in results):
        rows.append(("   instructions per call, callgrind (ratio to list.append)", None))
        for label, name in (
            ("   list.append((key, value, step, time()))", "append"),
            ("   previous buffer: closure -> deque", "previous"),
            ("   Journal.log_metric (no sender)", "journal"),
        ):
            row(label, lambda r, name=name: "%.0f (%.2fx)" % (r["callgrind"][name], r["callgrind"][name] / r["callgrind"]["append"]))
        row("   journal added vs previous buffer",
            lambda r: "%+.0f instructions" % (r["callgrind"]["journal"] - r["callgrind"]["previous"]))
    if any("sync" in r for r in results):
        points = "{:,}".format(args.points)
        rows.append(("2. sync of %s points, one key" % points, None))

        def per_point(r, name):
            s = r["sync"][name]["seconds"]
            return "%s, %.1f us/point" % (seconds(s), s / args.points * 1e6)

        row("   journal written by a process that died", lambda r: seconds(r["sync"]["write"]["seconds"]))
        row("   floor: MlflowClient.log_batch x1000", lambda r: per_point(r, "floor"))
        row("   sync, the whole process", lambda r: per_point(r, "sync"))
        row("     of which start-up and imports", lambda r: seconds(r["sync"]["start_up"]))
        row("   sync / floor", lambda r: "%.2fx" % (r["sync"]["sync"]["seconds"] / r["sync"]["floor"]["seconds"]))
        row("   read back, floor", lambda r: r["sync"]["floor"]["check"]["text"])
        row("   read back, sync", lambda r: r["sync"]["sync"]["check"]["text"])
        row("   (reading one run back took)", lambda r: seconds(r["sync"]["sync"]["check"]["read_back_seconds"]))
    if any("memory" in r for r in results):
        per = args.points / 1e6
        rows.append(("3. resident memory, %s points waiting (growth of VmRSS, per million)" % "{:,}".format(args.points), None))

        def growth(r, kind, field="VmRSS"):
            m = r["memory"][kind]
            return (m["after"][field] - m["before"][field]) / per

        row("   Iteration, server unreachable", lambda r: mib(growth(r, "iteration")))
        row("     anonymous / file-backed",
            lambda r: "%s / %s" % (mib(growth(r, "iteration", "RssAnon")), mib(growth(r, "iteration", "RssFile"))))
        row("     values waiting; journal on disk",
            lambda r: "%s; %s" % ("{:,}".format(r["memory"]["iteration"]["waiting"]),
                                  mib(r["memory"]["iteration"]["disk_bytes"])))
        row("   previous buffer (deque of tuples)", lambda r: mib(growth(r, "previous")))
        row("   VmRSS before logging: Iteration / previous",
            lambda r: "%s / %s" % (mib(r["memory"]["iteration"]["before"]["VmRSS"]),
                                   mib(r["memory"]["previous"]["before"]["VmRSS"])))
    rows.append(("time taken", None))
    for label, name in (("   part 1 (calling thread)", "1"), ("   callgrind", "callgrind"),
                        ("   part 2 (sync, two servers)", "2"), ("   part 3 (memory)", "3")):
        if any(name in r.get("durations", {}) for r in results):
            row(label, lambda r, name=name: seconds(r["durations"][name]))
    return rows


def print_rows(rows, heads):
    """The side-by-side table: each line of ``heads`` (one head per interpreter),
    then ``rows`` of (label, one value per interpreter); a row whose values are
    ``None`` is a heading."""
    width = max([len(h) for line in heads for h in line] + [len(v) for _, values in rows if values for v in values] + [12])
    label_width = max(len(label) for label, values in rows if values)
    for line in heads:
        print("%-*s  %s" % (label_width, "", "  ".join(h.rjust(width) for h in line)))
    for label, values in rows:
        if values is None:
            print(label)
        else:
            print("%-*s  %s" % (label_width, label, "  ".join(v.rjust(width) for v in values)))


def interpreter_heads(results):
    return [["CPython %s" % r["python"] for r in results], ["MLflow %s" % r["mlflow"] for r in results]]


def run_each(script, title, pythons, child_args, print_table):
    """Run the benchmark ``script`` as a child (``--child --json-out FILE`` and
    ``child_args``) under each interpreter of ``pythons`` (default: the checkout's
    venvs), one after the other, and print the results' table with
    ``print_table(results)``. Returns the exit status: 1 when a child failed."""
    pythons = pythons or [p for p in DEFAULT_PYTHONS if os.path.exists(p)] or [sys.executable]
    print(
        "%s benchmark: %s; %d CPUs; load average %s"
        % (title, platform.platform(), os.cpu_count(), " ".join("%.2f" % x for x in os.getloadavg()))
    )
    sys.stdout.flush()
    results = []
    failed = []
    for python in pythons:
        handle, json_out = tempfile.mkstemp(prefix="bench-%s-" % title, suffix=".json")
        os.close(handle)
        command = [python, os.path.abspath(script), "--child", "--json-out", json_out] + [str(a) for a in child_args]
        started = time.perf_counter()
        sys.stderr.write("%s:\n" % python)
        done = subprocess.run(command, env=child_env(), stdin=subprocess.DEVNULL)
        sys.stderr.write("  (%.0f s)\n" % (time.perf_counter() - started))
        try:
            if done.returncode != 0:
                raise RuntimeError("exited with status %d" % done.returncode)
            with open(json_out) as f:
                results.append(json.load(f))
        except (RuntimeError, OSError, ValueError) as exc:
            failed.append("%s: %s" % (python, exc))
        finally:
            os.unlink(json_out)
    print("load average after: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    if results:
        print()
        print_table(results)
    for line in failed:
        print("FAILED " + line)
    return 1 if failed or not results else 0


def benchmark_parser(doc):
    """The arguments every benchmark takes: ``--pythons``, and those of its child."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--pythons", nargs="+", help="interpreters to compare (default: .venv-3.8 and .venv-3.11)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--json-out", help=argparse.SUPPRESS)
    return parser


def dispatch(args, child, parent):
    """Run the benchmark's child part (``--child``: it writes its results to
    ``--json-out``) or its parent part; returns the exit status."""
    if args.child:
        child(args)
        return 0
    return parent(args)


def print_table(results, args):
    print_rows(rows_for(results, args), interpreter_heads(results))


def parent(args):
    child_args = ["--calls", args.calls, "--points", args.points, "--repeat", args.repeat,
                  "--callgrind-calls", args.callgrind_calls, "--parts"] + args.parts
    if args.callgrind:
        child_args.append("--callgrind")
    return run_each(__file__, "journal", args.pythons, child_args, lambda results: print_table(results, args))


def main():
    parser = benchmark_parser(__doc__)
    parser.add_argument("--calls", type=int, default=1000000, help="log_metric calls per timed loop (part 1)")
    parser.add_argument("--points", type=int, default=1000000, help="points for sync and memory (parts 2, 3)")
    parser.add_argument("--repeat", type=int, default=7, help="rounds of part 1 (the median counts)")
    parser.add_argument("--parts", type=int, nargs="+", default=[1, 2, 3], choices=[1, 2, 3])
    parser.add_argument("--callgrind", action="store_true", help="also count instructions per call (part 1)")
    parser.add_argument("--callgrind-calls", type=int, default=100000, help="calls per run under callgrind")
    return dispatch(parser.parse_args(), child, parent)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        run_one(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["--write-journal"]:
        write_journal(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif sys.argv[1:2] == ["--memory"]:
        memory_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(main())
