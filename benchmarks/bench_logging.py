"""Metric logging, side by side, against one local MLflow tracking server.

    PYTHONPATH=src python benchmarks/bench_logging.py [--points 10000 100000]

Starts its own tracking server (SQLite, one worker, this interpreter), then for
each number of points N logs N points of one metric (steps 0..N-1) to a fresh run
in five ways and times each until every point is on the server:

* ours: ``Iteration.log_metric`` in a loop, then ``flush()``;
* the floor: MLflow's ``MlflowClient.log_batch``, called in sequence with chunks
  of 1000 points: the least work the protocol allows;
* MLflow async: ``MlflowClient.log_metric(..., synchronous=False)``, then
  ``mlflow.flush_async_logging()``;
* MLflow sync: ``MlflowClient.log_metric``, one request per point. Only a sample
  is timed (``--sync-sample`` calls, at most ``--sync-budget`` seconds) and the
  time for N is extrapolated; the table says so;
* the calling thread: the cost of one ``log_metric`` call in our loop (wall time,
  and CPU time of the thread, which leaves out waits for the interpreter lock
  while the sender works) next to ``list.append`` of the same tuple.

After each run the points are read back with MLflow's client and checked: every
step present exactly once with its value. Reference: the floor; ratios are
printed next to the targets (>= 50x faster than sync, faster than async, within
1.15x of the floor, < 1 microsecond per call on the calling thread).
"""

import argparse
import os
import platform
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "src"))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tracking"))

import mlflow  # noqa: E402
from mlflow.entities import Metric  # noqa: E402
from mlflow.tracking import MlflowClient  # noqa: E402

from peers.mlflow_server import MLflowServer  # noqa: E402

KEY = "loss"


def value_of(step):
    return step * 0.001 + 0.5


def verify(mlflow_client, run_id, steps):
    """'ok' when every step in ``steps`` arrived exactly once with its value."""
    points = mlflow_client.get_metric_history(run_id, KEY)
    seen = {}
    for point in points:
        seen[point.step] = seen.get(point.step, 0) + 1
        if point.value != value_of(point.step):
            return "BAD value at step %d" % point.step
    expected = set(steps)
    missing = len(expected - set(seen))
    extra = len(set(seen) - expected)
    twice = sum(1 for count in seen.values() if count > 1)
    if missing or extra or twice:
        return "BAD: %d missing, %d unexpected, %d more than once" % (missing, extra, twice)
    return "ok: %d/%d once" % (len(points), len(expected))


def new_run(mlflow_client, experiment_id, name):
    return mlflow_client.create_run(experiment_id, run_name=name).info.run_id


def bench_ours(client, experiment, n, mlflow_client):
    from zolt_experiment_tracking.entities.iteration import Iteration

    iteration = Iteration(experiment=experiment, name="ours-%d" % n)
    log_metric = iteration.log_metric
    started = time.perf_counter()
    cpu_started = time.thread_time()
    for step in range(n):
        log_metric(KEY, value_of(step), step)
    loop = time.perf_counter() - started
    loop_cpu = time.thread_time() - cpu_started
    iteration.flush()
    total = time.perf_counter() - started
    requests = iteration._sender.delivery.requests
    sent = iteration.sent
    iteration.end()
    check = verify(mlflow_client, iteration.run_id, range(n))
    if sent != n:
        check += "; BAD: the sender counted %d values sent" % sent
    return {"total": total, "loop": loop, "loop_cpu": loop_cpu, "requests": requests, "check": check}


def bench_floor(mlflow_client, experiment_id, n):
    run_id = new_run(mlflow_client, experiment_id, "floor-%d" % n)
    started = time.perf_counter()
    now = int(time.time() * 1000)
    for first in range(0, n, 1000):
        chunk = [Metric(KEY, value_of(step), now, step) for step in range(first, min(n, first + 1000))]
        mlflow_client.log_batch(run_id, metrics=chunk, synchronous=True)
    total = time.perf_counter() - started
    mlflow_client.set_terminated(run_id)
    return {"total": total, "check": verify(mlflow_client, run_id, range(n))}


def bench_async(mlflow_client, experiment_id, n, sample):
    run_id = new_run(mlflow_client, experiment_id, "async-%d" % n)
    count = min(n, sample)
    log_metric = mlflow_client.log_metric
    started = time.perf_counter()
    for step in range(count):
        log_metric(run_id, KEY, value_of(step), step=step, synchronous=False)
    loop = time.perf_counter() - started
    mlflow.flush_async_logging()
    measured = time.perf_counter() - started
    mlflow_client.set_terminated(run_id)
    return {
        "total": measured / count * n,
        "measured": measured,
        "calls": count,
        "extrapolated": count < n,
        "loop": loop / count * n,
        "check": verify(mlflow_client, run_id, range(count)),
    }


def bench_sync(mlflow_client, experiment_id, n, sample, budget):
    run_id = new_run(mlflow_client, experiment_id, "sync-%d" % n)
    count = min(n, sample)
    done = 0
    started = time.perf_counter()
    for step in range(count):
        mlflow_client.log_metric(run_id, KEY, value_of(step), step=step, synchronous=True)
        done += 1
        if time.perf_counter() - started > budget:
            break
    measured = time.perf_counter() - started
    mlflow_client.set_terminated(run_id)
    return {
        "total": measured / done * n,
        "measured": measured,
        "calls": done,
        "extrapolated": done < n,
        "check": verify(mlflow_client, run_id, range(done)),
    }


def bench_calling_thread(experiment, n, repeat=5):
    """CPU time of the calling thread per call, best of ``repeat``: our
    ``log_metric`` next to ``list.append`` of the tuple it stores, of one float, and
    a Python function that only appends that tuple (the least any Python-level
    logging call costs)."""
    from zolt_experiment_tracking.entities.iteration import Iteration

    iteration = Iteration(experiment=experiment, name="calling-thread")
    log_metric = iteration.log_metric
    log_metric(KEY, 0.0, 0)  # the key is checked once, at its first use
    now = time.time
    best = {"ours": 1e9, "append tuple": 1e9, "append": 1e9, "function": 1e9}
    for _ in range(repeat):
        items = []
        append = items.append

        def bare(key, value, step=None, timestamp=None):
            append((key, value, step, now()))

        started = time.thread_time()
        for step in range(n):
            bare(KEY, 0.5, step)
        best["function"] = min(best["function"], time.thread_time() - started)
        items = []
        append = items.append
        started = time.thread_time()
        for step in range(n):
            append((KEY, 0.5, step, now()))
        best["append tuple"] = min(best["append tuple"], time.thread_time() - started)
        items = []
        append = items.append
        started = time.thread_time()
        for step in range(n):
            append(0.5)
        best["append"] = min(best["append"], time.thread_time() - started)
        started = time.thread_time()
        for step in range(n):
            log_metric(KEY, 0.5, step)
        best["ours"] = min(best["ours"], time.thread_time() - started)
    iteration.end()
    return {name: value / n * 1e9 for name, value in best.items()}


def seconds(value):
    return "%.2f s" % value if value < 100 else "%.0f s" % value


def report(n, results):
    ours, floor, async_, sync = results["ours"], results["floor"], results["async"], results["sync"]
    runs = results["runs"]
    calling = results["calling"]
    print()
    print("N = {:,} metric points".format(n))
    header = "  {:<40} {:>10} {:>12} {:>10}  {}".format("approach", "to server", "per point", "vs ours", "read back")
    print(header)
    print("  " + "-" * (len(header) - 2))
    rows = [
        ("ours: Iteration.log_metric + flush", ours),
        ("floor: MlflowClient.log_batch x1000", floor),
        ("MLflow async log_metric + flush", async_),
        ("MLflow sync log_metric", sync),
    ]
    for label, result in rows:
        print(
            "  {:<40} {:>10} {:>9.1f} us {:>9.2f}x  {}".format(
                label,
                seconds(result["total"]),
                result["total"] / n * 1e6,
                result["total"] / ours["total"],
                result["check"],
            )
        )
        if label.startswith(("ours", "floor")) and len(runs[label.split(":")[0]]) > 1:
            print("    (best of %s)" % ", ".join(seconds(t) for t in runs[label.split(":")[0]]))
        if result.get("extrapolated"):
            print(
                "    (time extrapolated to N from %d points in %s; read back checks those)"
                % (result["calls"], seconds(result["measured"]))
            )
    per_call_cpu = calling["ours"]
    print("  calling thread, CPU per call (best of 5 x %d calls):" % calling["n"])
    for label, name in (
        ("list.append(0.5)", "append"),
        ("list.append((key, value, step, time.time()))", "append tuple"),
        ("a Python function doing only that append", "function"),
        ("ours: Iteration.log_metric(key, value, step)", "ours"),
    ):
        print("    {:<48} {:>6.0f} ns  (ours is {:.1f}x)".format(label, calling[name], per_call_cpu / calling[name]))
    print(
        "  in the timed run: our loop took %s (%.0f ns per call wall, %.0f ns CPU), the sender "
        "used %d log-batch requests; MLflow async's loop took %s (%.0f us per call)"
        % (seconds(ours["loop"]), ours["loop"] / n * 1e9, ours["loop_cpu"] / n * 1e9,
           ours["requests"], seconds(async_["loop"]), async_["loop"] / n * 1e6)
    )
    targets = [
        ("vs MLflow sync", sync["total"] / ours["total"], ">= 50x faster", sync["total"] / ours["total"] >= 50),
        ("vs MLflow async", async_["total"] / ours["total"], "faster (> 1x)", async_["total"] > ours["total"]),
        ("vs floor", ours["total"] / floor["total"], "within 1.15x", ours["total"] <= 1.15 * floor["total"]),
        ("calling thread", per_call_cpu / 1000.0, "< 1 us per call (CPU)", per_call_cpu < 1000),
    ]
    for name, value, goal, met in targets:
        print("  target {:<16} {:>8.2f}{}   {:<24} {}".format(
            name, value, " us" if name == "calling thread" else "x ", goal, "met" if met else "NOT met"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, nargs="+", default=[10000, 100000])
    parser.add_argument("--sync-sample", type=int, default=1000, help="sync calls timed at most")
    parser.add_argument("--sync-budget", type=float, default=30.0, help="seconds for the sync sample")
    parser.add_argument("--async-sample", type=int, default=1000, help="async points timed at most")
    parser.add_argument("--repeat", type=int, default=2, help="runs of ours and the floor (best taken)")
    args = parser.parse_args()

    print(
        "Python %s, MLflow %s, %s; %d CPUs, load average %s"
        % (
            platform.python_version(),
            mlflow.__version__,
            platform.platform(),
            os.cpu_count(),
            " ".join("%.2f" % x for x in os.getloadavg()),
        )
    )
    with MLflowServer() as server:
        print("tracking server %s (SQLite, 1 worker)" % server.uri)
        mlflow.set_tracking_uri(server.uri)  # MLflow's async flush works on the process-wide store
        os.environ.setdefault("MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT", "true")
        from zolt_experiment_tracking.tracking.client import Client

        from zolt_experiment_tracking.entities.project import Project

        client = Client(None)
        client.tracking_uri = server.uri
        mlflow_client = MlflowClient(server.uri)
        for n in args.points:
            experiment = Project("bench", None, client).get_experiment("bench-%d-%d" % (n, os.getpid()))
            experiment_id = experiment.experiment_id
            results = {"runs": {"ours": [], "floor": []}}
            # ours and the floor alternate; the best of each counts
            for _ in range(args.repeat):
                for name, run in (
                    ("floor", lambda: bench_floor(mlflow_client, experiment_id, n)),
                    ("ours", lambda: bench_ours(client, experiment, n, mlflow_client)),
                ):
                    result = run()
                    results["runs"][name].append(result["total"])
                    if name not in results or result["total"] < results[name]["total"]:
                        results[name] = result
            results["async"] = bench_async(mlflow_client, experiment_id, n, args.async_sample)
            results["sync"] = bench_sync(mlflow_client, experiment_id, n, args.sync_sample, args.sync_budget)
            calls = min(n, 100000)
            results["calling"] = dict(bench_calling_thread(experiment, calls), n=calls)
            report(n, results)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
