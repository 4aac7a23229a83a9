"""What logging costs a CPU-bound training loop, sender included, and how fast a
far server is fed.

    python benchmarks/bench_throughput.py [--seconds 1] [--points 20000]

Runs itself once under each interpreter of ``--pythons`` (default: the checkout's
.venv-3.8 and .venv-3.11 when present, else this interpreter), one after the
other, with src/ first on PYTHONPATH (extensions built in place), and prints one
table with a column per interpreter. Each run starts its own MLflow tracking
server (SQLite and one worker, or ``--backend postgresql --workers 4``: MLflow
on a throwaway PostgreSQL cluster, as production servers run; that interpreter)
and keeps its journals in a
temporary folder (``ZOLT_TRACKING_DIR``). Every point logged is read back from
the server's store: each step of each key exactly once, with its value.

1. A training loop: each step does about ``--step-us`` microseconds of pure-Python
   arithmetic (its length calibrated on each interpreter) and logs 2 points (two
   keys, the step's result). Each variant runs the same number of steps, about
   ``--seconds`` of work, ``--repeat`` rounds (the median counts), in turn within
   each round:

   * no logging;
   * ``list.append`` of the tuple ``(key, value, step, time())`` per point;
   * ``Iteration.log_metric``: the loop alone, and the loop until ``flush()``
     returns (the sender thread competes with the loop for the interpreter lock,
     so its work belongs to the cost);
   * MLflow's own asynchronous logging: ``MlflowClient.log_metric(...,
     synchronous=False)``, then ``mlflow.flush_async_logging()``. Its queue sends
     few points a request and the server takes milliseconds for each, so this
     variant runs only ``--mlflow-steps`` steps; "no logging" is scaled to them.

   * ``Iteration.log_metric`` delivering to a sink: the same, with the run created
     on the tracking server and its sender's requests going to a sink in a process
     of its own that counts the points and stores nothing, so that the sender
     works all through the loop and the flush waits for this process alone.

   The time to the flush of a full round is bound by the server (some 150 us a
   point on SQLite), not by this process: each interpreter's run takes about two
   and a half minutes, nearly all of it waiting for ``flush()``. Its CPU figure
   also takes in whatever the process's other threads do while it waits (MLflow's
   telemetry thread among them). The sink variant has neither: its "loop + flush"
   figures are what logging costs the loop, sender included.

   Besides wall time, the process's CPU time (all its threads) up to the flush is
   reported: the server's time to store the points is not in it, the sender's
   encoding and requests are. The extra cost per point is each variant against
   "no logging" (target for ``Iteration.log_metric``: at most 0.5 us per point),
   the median of each round's difference with the "no logging" of that round (wall
   and CPU alike). The target is the sink variant's "loop + flush": sender
   included, and a server that answers at once; against the SQLite server the
   flush waits for its storing.
   The sender thread's own CPU time (from /proc) over the loop and the flush is
   reported too: on a busy shared machine the differences against "no logging"
   drift by more than the target, while the thread's own time holds still.

2. Throughput against a server 200 ms away: a loopback proxy delays every
   log-batch request by ``--delay`` seconds. A server of one SQLite worker
   stores one request at a time (some 150 ms for 1000 points), which bounds what
   requests in flight together can gain; ``--backend postgresql --workers 4``
   stores them in parallel. An iteration logs ``--points``
   points of one key at once; the time until ``flush()`` returns is measured with
   1 request in flight, then with ``IN_FLIGHT`` (4).
"""

import gc
import json
import os
import platform
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from bench_journal import benchmark_parser, dispatch, interpreter_heads, print_rows, progress, run_each, seconds, value_of, verify  # noqa: E402
from bench_request import Sink  # noqa: E402

KEYS = ("loss", "accuracy")
TARGET_ADDED_US = 0.5
VARIANTS = ("none", "append", "iteration", "sink", "mlflow")


# -- 1. a CPU-bound training loop ------------------------------------------------


def work(k):
    # The step's "training": pure-Python arithmetic that holds the interpreter lock.
    s = 0.0
    for i in range(k):
        s += i * 0.5
    return s


def calibrate(step_us):
    """The ``k`` for which ``work(k)`` takes about ``step_us`` microseconds here."""
    k = 100
    for _ in range(3):
        calls = 2000
        best = None
        for _ in range(5):
            started = time.perf_counter()
            for _ in range(calls):
                work(k)
            elapsed = (time.perf_counter() - started) / calls
            best = elapsed if best is None or elapsed < best else best
        k = max(1, int(round(k * step_us * 1e-6 / best)))
    return k


def loop_none(steps, k):
    started = time.perf_counter()
    cpu = time.process_time()
    for step in range(steps):
        work(k)
    return time.perf_counter() - started, time.process_time() - cpu


def loop_append(steps, k):
    items = []
    append = items.append
    now = time.time
    started = time.perf_counter()
    cpu = time.process_time()
    for step in range(steps):
        x = work(k)
        append(("loss", x, step, now()))
        append(("accuracy", x, step, now()))
    elapsed = time.perf_counter() - started, time.process_time() - cpu
    if len(items) != 2 * steps:
        raise RuntimeError("list.append kept %d of %d points" % (len(items), 2 * steps))
    return elapsed


def loop_iteration(iteration, steps, k):
    """(loop seconds, loop+flush seconds, CPU seconds to the flush, flushed)."""
    log_metric = iteration.log_metric
    started = time.perf_counter()
    cpu = time.process_time()
    for step in range(steps):
        x = work(k)
        log_metric("loss", x, step)
        log_metric("accuracy", x, step)
    loop = time.perf_counter() - started
    flushed = iteration.flush(timeout=600)
    return loop, time.perf_counter() - started, time.process_time() - cpu, flushed


def stat_cpu(path):
    """CPU seconds (user and system) of the process or thread whose /proc stat file is ``path``."""
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu(thread):
    """CPU seconds (user and system) a thread of this process has used so far."""
    return stat_cpu("/proc/self/task/%d/stat" % thread.native_id)


def loop_mlflow(mlflow_client, run_id, steps, k):
    import mlflow

    log_metric = mlflow_client.log_metric
    started = time.perf_counter()
    cpu = time.process_time()
    for step in range(steps):
        x = work(k)
        log_metric(run_id, "loss", x, step=step, synchronous=False)
        log_metric(run_id, "accuracy", x, step=step, synchronous=False)
    loop = time.perf_counter() - started
    mlflow.flush_async_logging()
    return loop, time.perf_counter() - started, time.process_time() - cpu, True


def stored_once(server, run_id, steps, value):
    """'ok' when each key holds steps 0..steps-1 exactly once with ``value``."""
    database = sqlite3.connect(str(server.root / "mlflow.db"))
    problems = []
    try:
        for key in KEYS:
            rows = database.execute(
                "SELECT COUNT(*), COUNT(DISTINCT step), MIN(step), MAX(step), SUM(value != ?) "
                "FROM metrics WHERE run_uuid = ? AND key = ?",
                (value, run_id, key),
            ).fetchone()
            count, distinct, low, high, wrong = rows
            if (count, distinct, low, high, wrong) != (steps, steps, 0, steps - 1, 0):
                problems.append("%s: %d rows, %d steps (%s..%s), %s wrong values"
                                % (key, count, distinct, low, high, wrong))
    finally:
        database.close()
    return problems


def bench_loop(server, experiment, steps, mlflow_steps, k, repeat):
    from mlflow.tracking import MlflowClient

    from zolt_experiment_tracking.entities.iteration import Iteration

    import mlflow

    # The fluent flush_async_logging() flushes the store of the global tracking URI:
    # the client must use that one.
    mlflow.set_tracking_uri(server.uri)
    mlflow_client = MlflowClient()
    value = work(k)
    from zolt_experiment_tracking.tracking.server import Server

    times = {name: [] for name in ("none", "append", "iteration_loop", "iteration", "sink_loop", "sink",
                                   "mlflow_loop", "mlflow")}
    cpu = {name: [] for name in VARIANTS}
    sender = {"iteration": [], "sink": []}  # CPU of the sender thread alone, loop and flush
    problems = []
    # a short round first: imports, caches, MLflow's queue and thread pool
    warm = Iteration(experiment=experiment, name="warm-up")
    loop_iteration(warm, 200, k)
    warm.end()
    warm_run = mlflow_client.create_run(experiment.experiment_id, run_name="warm-up").info.run_id
    loop_mlflow(mlflow_client, warm_run, 200, k)
    mlflow_client.set_terminated(warm_run)
    for round_ in range(repeat):
        gc.collect()
        wall, used = loop_none(steps, k)
        times["none"].append(wall)
        cpu["none"].append(used)

        gc.collect()
        wall, used = loop_append(steps, k)
        times["append"].append(wall)
        cpu["append"].append(used)

        def timed_iteration(name, server=None):
            iteration = Iteration(experiment=experiment, name="%s-%d" % (name, round_))
            if server is not None:
                # Created on the tracking server; delivered to ``server`` (the sender has nothing to send yet).
                iteration._sender.delivery.server = server
            gc.collect()
            sender_before = thread_cpu(iteration._sender._thread)
            loop, wall, used, flushed = loop_iteration(iteration, steps, k)
            sender[name].append(thread_cpu(iteration._sender._thread) - sender_before)
            times[name + "_loop"].append(loop)
            times[name].append(wall)
            cpu[name].append(used)
            if not flushed:
                problems.append("%s: Iteration.flush() gave up in round %d" % (name, round_))
            iteration.end()
            return iteration

        iteration = timed_iteration("iteration")
        problems += ["ours: " + p for p in stored_once(server, iteration.run_id, steps, value)]

        sink = Sink(count=True)
        try:
            timed_iteration("sink", Server(MlflowClient(sink.uri)))
            if sink.count() != 2 * steps:
                problems.append("sink: %d points of %d" % (sink.count(), 2 * steps))
        finally:
            sink.close()

        run_id = mlflow_client.create_run(experiment.experiment_id, run_name="mlflow-%d" % round_).info.run_id
        gc.collect()
        loop, wall, used, _ = loop_mlflow(mlflow_client, run_id, mlflow_steps, k)
        times["mlflow_loop"].append(loop)
        times["mlflow"].append(wall)
        cpu["mlflow"].append(used)
        mlflow_client.set_terminated(run_id)
        problems += ["MLflow: " + p for p in stored_once(server, run_id, mlflow_steps, value)]
        progress("training loop: round %d of %d (ours %.2f s to the flush, MLflow %.2f s)"
                 % (round_ + 1, repeat, times["iteration"][-1], times["mlflow"][-1]))
    return {
        "steps": steps,
        "mlflow_steps": mlflow_steps,
        "k": k,
        "times": {name: statistics.median(values) for name, values in times.items()},
        "all": times,
        "cpu": {name: statistics.median(values) for name, values in cpu.items()},
        "cpu_all": cpu,
        "sender": {name: statistics.median(values) for name, values in sender.items()},
        "problems": problems,
    }


# -- 2. a server 200 ms away -------------------------------------------------------


def bench_far(server, n, delay):
    from peers.fault_proxy import FaultProxy
    from zolt_experiment_tracking.tracking import delivery
    from zolt_experiment_tracking.tracking import server as delivery_server
    from zolt_experiment_tracking.entities.project import Project
    from zolt_experiment_tracking.tracking.client import Client
    from zolt_experiment_tracking.entities.iteration import Iteration

    result = {}
    saved = delivery.Delivery.send_available.__defaults__
    proxy = FaultProxy(server.uri).start()
    try:
        client = Client(None)
        client.tracking_uri = proxy.url
        experiment = Project("bench", None, client).get_experiment("far-%d" % os.getpid(), None)
        proxy.delay(delay, path="runs/log-batch")
        for window in (1, delivery_server.IN_FLIGHT):
            delivery.Delivery.send_available.__defaults__ = (window, None)
            iteration = Iteration(experiment=experiment, name="far-%d" % window)
            before = proxy.count(path="runs/log-batch")
            log_metric = iteration.log_metric
            started = time.perf_counter()
            for step in range(n):
                log_metric("loss", value_of(step), step)
            flushed = iteration.flush(timeout=600)
            elapsed = time.perf_counter() - started
            requests = proxy.count(path="runs/log-batch") - before
            iteration.end()
            check = verify(server, iteration.run_id, n, "FINISHED")
            if not flushed:
                check["text"] = "BAD: flush() gave up; " + check["text"]
            result[str(window)] = {"seconds": elapsed, "requests": requests, "check": check["text"]}
            progress("far server: %d in flight, %.2f s" % (window, elapsed))
    finally:
        delivery.Delivery.send_available.__defaults__ = saved
        proxy.stop()
    return result


# -- one interpreter -------------------------------------------------------------


def child(args):
    import logging

    import mlflow

    logging.getLogger("mlflow").setLevel(logging.WARNING)  # no "View run at" lines

    from peers.mlflow_server import MLflowServer

    scratch = tempfile.mkdtemp(prefix="bench-throughput-")
    os.environ["ZOLT_TRACKING_DIR"] = os.path.join(scratch, "journals")
    # the values counted are the loop's own: no system metrics beside them
    os.environ["ZOLT_TRACKING_SYSTEM_METRICS"] = "0"
    os.environ.setdefault("LOGNAME", "bench")
    os.environ.setdefault("MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT", "true")
    result = {
        "python": platform.python_version(),
        "mlflow": mlflow.__version__,
        "flush_async_logging": hasattr(mlflow, "flush_async_logging"),
    }
    durations = result["durations"] = {}
    try:
        with MLflowServer(root=os.path.join(scratch, "server"), backend=args.backend, workers=args.workers) as server:
            progress("tracking server at %s (%s, %d worker%s)"
                     % (server.uri, args.backend, args.workers, "" if args.workers == 1 else "s"))
            result["server"] = "%s, %d worker%s" % (args.backend, args.workers, "" if args.workers == 1 else "s")
            from zolt_experiment_tracking.entities.project import Project
            from zolt_experiment_tracking.tracking.client import Client

            if 1 in args.parts:
                started = time.perf_counter()
                k = calibrate(args.step_us)
                wall, _ = loop_none(2000, k)
                steps = int(args.seconds / (wall / 2000))
                progress("training loop: work(%d), %.2f us a step, %d steps" % (k, wall / 2000 * 1e6, steps))
                client = Client(None)
                client.tracking_uri = server.uri
                experiment = Project("bench", None, client).get_experiment("loop-%d" % os.getpid(), None)
                result["loop"] = bench_loop(server, experiment, steps, min(steps, args.mlflow_steps), k, args.repeat)
                durations["1"] = time.perf_counter() - started
            if 2 in args.parts:
                started = time.perf_counter()
                result["far"] = bench_far(server, args.points, args.delay)
                durations["2"] = time.perf_counter() - started
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    with open(args.json_out, "w") as f:
        json.dump(result, f)


# -- the table -------------------------------------------------------------------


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

    if any("loop" in r for r in results):
        rows.append(("1. training loop, ~%g us of work and 2 points a step, ~%g s: median of %d rounds"
                     % (args.step_us, args.seconds, args.repeat), None))
        row("   steps (points = 2x); one step of work alone",
            lambda r: "%s; %.2f us" % ("{:,}".format(r["loop"]["steps"]), r["loop"]["times"]["none"] / r["loop"]["steps"] * 1e6))
        row("   steps of the MLflow async variant", lambda r: "{:,}".format(r["loop"]["mlflow_steps"]))

        def steps(r, name):
            # MLflow's variant runs fewer steps: "no logging" is scaled to them.
            return r["loop"]["mlflow_steps" if name.startswith("mlflow") else "steps"]

        def wall(r, name):
            return r["loop"]["times"][name]

        def paired_extra(r, name, table):
            # The median over rounds of each round's difference with "no logging" of
            # the same round: the machine's speed drifts between rounds far more than
            # within one.
            scale = steps(r, name) / r["loop"]["steps"]
            pairs = zip(r["loop"][table][name], r["loop"][table]["none"])
            return statistics.median(v - none * scale for v, none in pairs) / (2 * steps(r, name)) * 1e6

        def extra(r, name):
            return paired_extra(r, name, "all")

        def cpu_extra(r, name):
            return paired_extra(r, name, "cpu_all")

        rows.append(("   wall time (extra per point vs no logging)", None))
        for label, name in (
            ("   no logging", "none"),
            ("   list.append((key, value, step, time()))", "append"),
            ("   Iteration.log_metric, loop alone", "iteration_loop"),
            ("   Iteration.log_metric, loop + flush()", "iteration"),
            ("   Iteration.log_metric to a sink, loop alone", "sink_loop"),
            ("   Iteration.log_metric to a sink, loop + flush()", "sink"),
            ("   MLflow async, loop alone", "mlflow_loop"),
            ("   MLflow async, loop + flush_async_logging()", "mlflow"),
        ):
            if name == "none":
                row(label, lambda r: seconds(wall(r, "none")))
            else:
                row(label, lambda r, name=name: "%s (%+.2f us)" % (seconds(wall(r, name)), extra(r, name)))
        rows.append(("   CPU time of the process to the flush, all threads (extra per point)", None))
        for label, name in (
            ("   no logging", "none"),
            ("   list.append", "append"),
            ("   Iteration.log_metric + flush()", "iteration"),
            ("   Iteration.log_metric to a sink + flush()", "sink"),
            ("   MLflow async + flush_async_logging()", "mlflow"),
        ):
            row(label, lambda r, name=name: "%s (%+.2f us)" % (seconds(r["loop"]["cpu"][name]), cpu_extra(r, name)))

        rows.append(("   CPU time of the sender thread alone, loop + flush (per point): steadier than the"
                     " differences above on a busy machine", None))
        for label, name in (("   Iteration.log_metric", "iteration"), ("   Iteration.log_metric to a sink", "sink")):
            row(label, lambda r, name=name: "%s (%.2f us)" % (
                seconds(r["loop"]["sender"][name]), r["loop"]["sender"][name] / (2 * r["loop"]["steps"]) * 1e6))

        def target(value):
            return "%+.2f us %s" % (value, "met" if value <= TARGET_ADDED_US else "NOT met")

        def plain(value):
            return "%+.2f us" % value

        # Sender included, server left out: the sink answers at once.
        row("   ours to a sink, loop + flush, extra per point (target <= 0.5 us)", lambda r: target(extra(r, "sink")))
        row("   ours to a sink, CPU to the flush, extra per point", lambda r: plain(cpu_extra(r, "sink")))
        row("   ours, loop alone, extra per point", lambda r: plain(extra(r, "iteration_loop")))
        row("   ours, loop + flush, extra per point (the server storing the points)",
            lambda r: plain(extra(r, "iteration")))
        row("   MLflow async / ours, extra per point, loop + flush",
            lambda r: "%.1fx" % (extra(r, "mlflow") / extra(r, "iteration")))
        row("   spread of ours, loop + flush",
            lambda r: "%.2f-%.2f s" % (min(r["loop"]["all"]["iteration"]), max(r["loop"]["all"]["iteration"])))
        row("   spread of ours to a sink, loop + flush",
            lambda r: "%.2f-%.2f s" % (min(r["loop"]["all"]["sink"]), max(r["loop"]["all"]["sink"])))
        row("   mlflow.flush_async_logging exists", lambda r: "yes" if r["flush_async_logging"] else "NO")
        row("   read back (each step of each key once)", lambda r: "; ".join(r["loop"]["problems"]) or "ok")
    if any("far" in r for r in results):
        rows.append(("2. %s points to a server %g ms away (log-batch delayed), time to flush()"
                     % ("{:,}".format(args.points), args.delay * 1000), None))

        def far(r, window):
            return r["far"][window]

        for window in ("1", "4"):
            row("   %s in flight: time, requests" % window,
                lambda r, w=window: "%s, %d" % (seconds(far(r, w)["seconds"]), far(r, w)["requests"]))
            row("   %s in flight: points/s" % window,
                lambda r, w=window: "{:,.0f}".format(args.points / far(r, w)["seconds"]))
        row("   4 in flight / 1 in flight", lambda r: "%.2fx" % (far(r, "1")["seconds"] / far(r, "4")["seconds"]))
        for window in ("1", "4"):
            row("   read back, %s in flight" % window, lambda r, w=window: far(r, w)["check"])
    row("tracking server", lambda r: r["server"])
    rows.append(("time taken", None))
    for label, name in (("   part 1 (training loop)", "1"), ("   part 2 (far server)", "2")):
        if any(name in r.get("durations", {}) for r in results):
            row(label, lambda r, name=name: seconds(r["durations"][name]))
    return rows


def print_table(results, args):
    print_rows(rows_for(results, args), interpreter_heads(results))


def parent(args):
    child_args = ["--seconds", args.seconds, "--mlflow-steps", args.mlflow_steps, "--step-us", args.step_us,
                  "--repeat", args.repeat, "--points", args.points, "--delay", args.delay,
                  "--backend", args.backend, "--workers", args.workers, "--parts"] + args.parts
    return run_each(__file__, "throughput", args.pythons, child_args, lambda results: print_table(results, args))


def main():
    parser = benchmark_parser(__doc__)
    parser.add_argument("--seconds", type=float, default=1.0, help="work per round of the training loop (part 1)")
    parser.add_argument("--step-us", type=float, default=9.0, help="microseconds of work per step (part 1)")
    parser.add_argument("--mlflow-steps", type=int, default=250,
                        help="steps of the MLflow async variant (its server takes ms per point; part 1)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds of part 1 (the median counts)")
    parser.add_argument("--points", type=int, default=20000, help="points sent to the far server (part 2)")
    parser.add_argument("--delay", type=float, default=0.2, help="seconds each log-batch request is held (part 2)")
    parser.add_argument("--parts", type=int, nargs="+", default=[1, 2], choices=[1, 2])
    parser.add_argument("--backend", default="sqlite", choices=["sqlite", "postgresql"],
                        help="the tracking server's store (postgresql: a throwaway cluster of its own)")
    parser.add_argument("--workers", type=int, default=1, help="the tracking server's workers")
    return dispatch(parser.parse_args(), child, parent)


if __name__ == "__main__":
    sys.exit(main())
