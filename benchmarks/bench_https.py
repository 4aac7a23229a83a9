"""What logging costs a CPU-bound training loop over http and over https, side by side.

    python benchmarks/bench_https.py [--steps 50000] [--blocks 30] [--step-us 10] [--handover]

Runs itself once under each interpreter of ``--pythons`` (default: the checkout's
.venv-3.8 and .venv-3.11 when present, else this interpreter), with src/ first on
PYTHONPATH (extensions built in place), and prints one table with a column per
interpreter.

Each run starts an MLflow tracking server (SQLite, one worker), where the runs are
created, and the sink of ``bench_request.py``: a process of its own that answers
every request at once (``{}``, as MLflow answers a log-batch request) and counts
the points it is sent, stores nothing. Before the sink stands Debian's nginx
(:mod:`peers.tls_front`) on two ports: one ending TLS (HTTP/1.1 and HTTP/2, with a
CA the benchmark makes; the client trusts it through
``MLFLOW_TRACKING_SERVER_CERT_PATH``), one plain HTTP/1.1: the same server with and
without TLS. A training loop (the one of ``bench_throughput.py``: each step about
``--step-us`` microseconds of pure-Python arithmetic, then 2 points logged) runs in
blocks of ``--steps`` steps, one block of each variant in turn, ``--blocks`` times
(the order turns by one each time):

* no logging;
* ``Journal.log_metric`` on a journal alone, nothing delivered: what the calling
  thread pays whatever the transport (the rest of a variant's figure is delivery's);
* ``Iteration.log_metric``, its sender delivering to the sink over http;
* the same through nginx's plain port (``http-nginx``);
* the same over https, through nginx's TLS port;
* with ``--handover``, the http variant once more with one more hand-over of the
  interpreter lock in each round of the sender (it lets go of the lock before the
  round's requests go out and waits for it again): what a round's hand-over costs
  the loop.

Each logging variant has one run for the whole benchmark, and a block ends with
its ``flush()``: every point of the block delivered (the sink's count is checked
after each block) before the clock stops and the next block starts, as ``end()``
waits for them at the end of a run. Short blocks in turn, rather than a run of
each in turn, because this machine's speed drifts by tens of percent over seconds:
a block is compared with the "no logging" block of the same turn, a second or two
away. The figure is the extra time per point, loop + flush, against "no logging":
the median over the turns of each block's difference with the "no logging" block
of its turn. ``end()`` (the run ended on the tracking server once the last points
are in) is timed once per run, after the blocks, and is not in the figure.

https is compared with http through the same nginx (what TLS adds) and with http
to the sink itself (what TLS and the front add). On a machine of few cores the
servers' work (nginx's TLS, the sink) competes with the loop for the same CPUs,
and the loop's figure carries it. Where the CPUs also slow each other (a VM's
vCPUs on shared cores), any CPU time spent beside the loop slows the loop's own
work: the benchmark measures that first, as the loop's CPU time beside a process
that spins (1.00x where the CPUs are independent). Besides the figure: the CPU time
that the process's other threads (the sender) used over a block, per point, the
CPU time of the sink and nginx, the loop thread's own CPU time over "no logging",
and the rounds of requests a block took.
"""

import gc
import json
import os
import platform
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from bench_journal import benchmark_parser, dispatch, interpreter_heads, print_rows, progress, run_each, seconds  # noqa: E402
from bench_request import Sink  # noqa: E402
from bench_throughput import calibrate, loop_none, stat_cpu, work  # noqa: E402

TRANSPORTS = ("http", "http-nginx", "https")


def logging_steps(log_metric, steps, k, first_step):
    """The training loop: ``steps`` steps of work, 2 points logged a step."""
    for step in range(first_step, first_step + steps):
        x = work(k)
        log_metric("loss", x, step)
        log_metric("accuracy", x, step)


def block_logging(iteration, steps, k, first_step):
    """One block of the loop logging to ``iteration``, then its flush: (seconds of
    the loop and the flush, CPU seconds of the other threads, flushed, CPU seconds
    of the loop's own thread, seconds of the flush alone)."""
    started = time.perf_counter()
    process_cpu, own_cpu = time.process_time(), time.thread_time()
    logging_steps(iteration.log_metric, steps, k, first_step)
    looped = time.perf_counter()
    flushed = iteration.flush(timeout=600)
    elapsed = time.perf_counter() - started
    own = time.thread_time() - own_cpu
    others = (time.process_time() - process_cpu) - own
    return elapsed, others, flushed, own, started + elapsed - looped


def block_journal(journal, steps, k, first_step):
    """One block of the loop appending to a journal alone, nothing delivered (what
    the calling thread pays for logging, whatever the transport): (seconds, CPU
    seconds of the loop's own thread)."""
    started = time.perf_counter()
    own_cpu = time.thread_time()
    logging_steps(journal.log_metric, steps, k, first_step)
    return time.perf_counter() - started, time.thread_time() - own_cpu


def quartiles(values):
    """The first and third quartiles of ``values``."""
    ordered = sorted(values)
    return ordered[len(ordered) // 4], ordered[(3 * len(ordered)) // 4]


def process_cpu(pids):
    """CPU seconds the processes ``pids`` used so far (user + system)."""
    return sum(stat_cpu("/proc/%d/stat" % pid) for pid in pids)


def slowdown_beside_a_spinner(k, steps, pairs=3):
    """How much longer the loop's work alone takes while a process spins beside it
    (a CPU kept busy with nothing shared: no memory, no lock), as the median ratio of
    ``pairs`` alternating runs: 1.0 where the CPUs are independent. On a machine
    whose CPUs slow each other (a VM's vCPUs on shared cores), whatever else runs,
    the sender's CPU and the servers' here, slows the loop itself."""
    ratios = []
    for _ in range(pairs):
        alone = loop_none(steps, k)[1]
        spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        try:
            time.sleep(0.2)
            beside = loop_none(steps, k)[1]
        finally:
            spinner.kill()
            spinner.wait()
        ratios.append(beside / alone)
    return statistics.median(ratios)


def counting_rounds(server, rounds, handover):
    """``server`` whose rounds of requests are counted in ``rounds[0]``; with
    ``handover``, each lets go of the interpreter lock once more and waits for it."""
    post = server.post_log_batches

    def post_log_batches(bodies, limit=None):
        rounds[0] += 1
        if handover:
            select.select([], [], [], 0)  # lets go of the lock and takes it again
        return post(bodies, limit)

    server.post_log_batches = post_log_batches
    return server


def bench(experiment, addresses, sink, steps, k, blocks, journal_folder, handover=False, server_pids=()):
    from mlflow.tracking import MlflowClient

    from zolt_experiment_tracking.entities.iteration import Iteration
    from zolt_experiment_tracking.tracking.journal import Journal
    from zolt_experiment_tracking.tracking.server import Server

    variants = TRANSPORTS + (("http+handover",) if handover else ())
    wall = {name: [] for name in ("none", "journal") + variants}
    others = {name: [] for name in variants}
    servers = {name: [] for name in variants}
    own = {name: [] for name in ("none", "journal") + variants}
    rounds = {name: [] for name in variants}
    ends = {}
    flushes = {name: [] for name in variants}
    problems = []
    iterations = {}
    counters = {}
    for variant in variants:
        transport = variant.split("+")[0]
        # Created on the tracking server; delivered to the sink (nothing is sent yet).
        iteration = iterations[variant] = Iteration(experiment=experiment, name=variant)
        counters[variant] = [0]
        server = Server(MlflowClient(addresses[transport]))
        iteration._sender.delivery.server = counting_rounds(server, counters[variant], variant != transport)

    os.makedirs(journal_folder)
    journal = Journal(journal_folder, create=True)
    journal.known = {"loss", "accuracy"}
    warm_up = 500  # connections, TLS sessions, caches
    for variant in variants:
        block_logging(iterations[variant], warm_up, k, 0)
    order = ("none", "journal") + variants
    for block in range(blocks):
        turn = block % len(order)
        for variant in order[turn:] + order[:turn]:
            gc.collect()
            if variant == "none":
                elapsed, cpu = loop_none(steps, k)  # the process's CPU: this thread's alone here
                wall["none"].append(elapsed)
                own["none"].append(cpu)
                continue
            if variant == "journal":
                elapsed, cpu = block_journal(journal, steps, k, block * steps)
                journal.ack(journal.end, journal.records, journal.records, 0)  # its files go
                wall["journal"].append(elapsed)
                own["journal"].append(cpu)
                continue
            counted = counters[variant][0]
            before = sink.count()
            servers_before = process_cpu(server_pids)
            elapsed, other_cpu, flushed, own_cpu, flush = block_logging(
                iterations[variant], steps, k, warm_up + block * steps)
            flushes[variant].append(flush)
            servers[variant].append(process_cpu(server_pids) - servers_before)
            arrived = sink.count() - before
            if not flushed or arrived != 2 * steps:
                problems.append("%s, block %d: %d points of %d arrived%s" % (
                    variant, block, arrived, 2 * steps, "" if flushed else ", flush() gave up"))
            own[variant].append(own_cpu)
            wall[variant].append(elapsed)
            others[variant].append(other_cpu)
            rounds[variant].append(counters[variant][0] - counted)
        if (block + 1) % 5 == 0 or block + 1 == blocks:
            progress("block %d of %d: no logging %.2f s, %s" % (
                block + 1, blocks, wall["none"][-1], ", ".join("%s %.2f s" % (v, wall[v][-1]) for v in variants)))
    for variant in variants:
        started = time.perf_counter()
        if not iterations[variant].end(timeout=600):
            problems.append("%s: end() gave up" % variant)
        ends[variant] = time.perf_counter() - started
    journal.close()
    points = 2 * steps
    return {
        "steps": steps,
        "k": k,
        "wall": wall,
        "extra_us": {
            name: statistics.median(v - none for v, none in zip(wall[name], wall["none"])) / points * 1e6
            for name in ("journal",) + variants
        },
        "extra_quartiles_us": {name: quartiles(
            [(v - none) / points * 1e6 for v, none in zip(wall[name], wall["none"])])
            for name in ("journal",) + variants},
        "others_us": {name: statistics.median(others[name]) / points * 1e6 for name in variants},
        "own_us": {
            name: statistics.median(v - none for v, none in zip(own[name], own["none"])) / points * 1e6
            for name in ("journal",) + variants
        },
        "flush_ms": {name: statistics.median(flushes[name]) * 1e3 for name in variants},
        "end_ms": {name: ends[name] * 1e3 for name in variants},
        "servers_us": {name: statistics.median(servers[name]) / points * 1e6 for name in variants},
        "rounds": {name: statistics.median(rounds[name]) for name in variants},
        "problems": problems,
    }


def child(args):
    import logging

    import mlflow

    logging.getLogger("mlflow").setLevel(logging.WARNING)
    from peers.certificates import make_certificates
    from peers.mlflow_server import MLflowServer
    from peers.tls_front import TLSFront

    scratch = tempfile.mkdtemp(prefix="bench-https-")
    os.environ["ZOLT_TRACKING_DIR"] = os.path.join(scratch, "journals")
    os.environ["ZOLT_TRACKING_SYSTEM_METRICS"] = "0"
    os.environ.setdefault("LOGNAME", "bench")
    made = make_certificates(os.path.join(scratch, "certificates"))
    os.environ["MLFLOW_TRACKING_SERVER_CERT_PATH"] = made.ca
    result = {"python": platform.python_version(), "mlflow": mlflow.__version__}
    sink = Sink(count=True)
    try:
        with MLflowServer(root=os.path.join(scratch, "server")) as server, \
                TLSFront(sink.uri, made, plain=True, root=os.path.join(scratch, "nginx")) as front:
            progress("tracking server %s, sink %s, nginx %s and %s" % (server.uri, sink.uri, front.plain_url, front.url))
            from zolt_experiment_tracking.entities.project import Project
            from zolt_experiment_tracking.tracking.client import Client

            k = calibrate(args.step_us)
            step_seconds = loop_none(2000, k)[0] / 2000
            progress("work(%d): %.2f us a step" % (k, step_seconds * 1e6))
            result["spinner"] = slowdown_beside_a_spinner(k, min(args.steps, 100000))
            progress("the loop's work beside a spinning process: %.2fx" % result["spinner"])
            client = Client(None)
            client.tracking_uri = server.uri
            experiment = Project("bench", None, client).get_experiment("https-%d" % os.getpid(), None)
            started = time.perf_counter()
            result["loop"] = bench(
                experiment, {"http": sink.uri, "http-nginx": front.plain_url, "https": front.url}, sink,
                args.steps, k, args.blocks, os.path.join(scratch, "journal"), args.handover,
                (sink.process.pid, front.pid),
            )
            result["loop"]["duration"] = time.perf_counter() - started
    finally:
        sink.close()
        shutil.rmtree(scratch, ignore_errors=True)
    with open(args.json_out, "w") as f:
        json.dump(result, f)


def rows_for(results, args):
    rows = [("training loop, ~%g us of work and 2 points a step, blocks of %s steps: median of %d turns"
             % (args.step_us, "{:,}".format(args.steps), args.blocks), None)]

    def row(label, make):
        values = []
        for result in results:
            try:
                values.append(make(result["loop"]))
            except (KeyError, TypeError, ZeroDivisionError):
                values.append("-")
        rows.append((label, values))

    row("   one step of work alone", lambda r: "%.2f us" % (statistics.median(r["wall"]["none"]) / r["steps"] * 1e6))
    row("   no logging, loop", lambda r: seconds(statistics.median(r["wall"]["none"])))
    rows.append(("   the loop's work (CPU) beside a process spinning", [
        "%.2fx" % result["spinner"] if "spinner" in result else "-" for result in results]))
    variants = TRANSPORTS + (("http+handover",) if args.handover else ())
    row("   journal alone, nothing sent: loop, extra per point",
        lambda r: "%s (%+.2f us)" % (seconds(statistics.median(r["wall"]["journal"])), r["extra_us"]["journal"]))
    for variant in variants:
        row("   %s: loop + flush, extra per point" % variant,
            lambda r, t=variant: "%s (%+.2f us)" % (seconds(statistics.median(r["wall"][t])), r["extra_us"][t]))
    for variant in ("journal",) + variants:
        row("   %s: the loop thread's own CPU, extra per point" % variant,
            lambda r, t=variant: "%+.2f us" % r["own_us"][t])
    for variant in variants:
        row("   %s: the flush of a block" % variant, lambda r, t=variant: "%.1f ms" % r["flush_ms"][t])
    for variant in variants:
        row("   %s: end() of the run" % variant, lambda r, t=variant: "%.0f ms" % r["end_ms"][t])
    for variant in variants:
        row("   %s: other threads' CPU per point" % variant, lambda r, t=variant: "%.2f us" % r["others_us"][t])
    for variant in variants:
        row("   %s: the sink's and nginx's CPU per point" % variant, lambda r, t=variant: "%.2f us" % r["servers_us"][t])
    for variant in variants:
        row("   %s: rounds of requests a block" % variant, lambda r, t=variant: "%d" % r["rounds"][t])
    for base in ("http-nginx", "http"):
        row("   https / %s, extra per point" % base,
            lambda r, b=base: "%.2fx" % (r["extra_us"]["https"] / r["extra_us"][b]))
        row("   https / %s, other threads' CPU" % base,
            lambda r, b=base: "%.2fx" % (r["others_us"]["https"] / r["others_us"][b]))
    row("   spread, no logging", lambda r: "%.2f-%.2f s" % (min(r["wall"]["none"]), max(r["wall"]["none"])))
    for variant in ("journal",) + variants:
        row("   %s: extra per point, quartiles" % variant,
            lambda r, t=variant: "%+.2f to %+.2f us" % tuple(r["extra_quartiles_us"][t]))
    row("   every point at the sink", lambda r: "; ".join(r["problems"]) or "ok")
    rows.append(("time taken", None))
    row("   blocks", lambda r: seconds(r["duration"]))
    return rows


def parent(args):
    child_args = ["--steps", args.steps, "--blocks", args.blocks, "--step-us", args.step_us]
    if args.handover:
        child_args.append("--handover")
    return run_each(__file__, "https", args.pythons, child_args,
                    lambda results: print_rows(rows_for(results, args), interpreter_heads(results)))


def main():
    parser = benchmark_parser(__doc__)
    parser.add_argument("--steps", type=int, default=50000, help="steps of a block of the training loop")
    parser.add_argument("--blocks", type=int, default=30, help="blocks of each variant (the median counts)")
    parser.add_argument("--step-us", type=float, default=10.0, help="microseconds of work per step")
    parser.add_argument("--handover", action="store_true",
                        help="also http with one more hand-over of the interpreter lock per round")
    return dispatch(parser.parse_args(), child, parent)


if __name__ == "__main__":
    sys.exit(main())
