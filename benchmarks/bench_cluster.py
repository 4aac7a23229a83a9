"""Throughput to a production-like tracking server: MLflow on PostgreSQL, 4 workers.

    python benchmarks/bench_cluster.py [--points 160000] [--sync-points 1000000] [--repeat 3]

Needs Debian's PostgreSQL (bash scripts/install-peers) and psycopg2-binary in each
interpreter (the ``test`` extra). Runs itself once under each interpreter of
``--pythons`` (default: the checkout's .venv-3.8 and .venv-3.11 when present, else
this interpreter), one after the other, with src/ first on PYTHONPATH (extensions
built in place), and prints one table with a column per interpreter. Each run
starts its own PostgreSQL cluster (tests/peers/postgres.py) and MLflow server
(``--workers 4``: gunicorn on MLflow 2, uvicorn on MLflow 3) with that
interpreter, and keeps its journals in a temporary folder. Every point is read
back from the server's PostgreSQL store: each step of each run exactly once, with
its value, and each run FINISHED.

1. Points per second delivered with 1, 4 and 16 client processes, ``--points``
   points in all, split evenly: each process logs its share at full speed into an
   iteration of its own and calls ``end()``; the time runs from the moment all
   processes are told to go (each has started, imported and made its run before)
   to the last ``end()`` that returned with everything delivered. The floor: as
   many processes post pre-built log-batch requests of 1000 metrics for the same
   points with ``requests.Session``, one after the other as fast as the server
   answers, then end their run. Within each round the two alternate; the median
   of ``--repeat`` rounds counts.

2. sync of an offline run: a process with ``ZOLT_TRACKING_MODE=offline`` logs
   ``--sync-points`` points into one iteration and ends it; ``python -m
   zolt_experiment_tracking sync`` (which creates the experiment and the run, then
   sends the points) is timed as a whole process, start-up included.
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

from bench_journal import KEY, benchmark_parser, child_env, dispatch, interpreter_heads, print_rows, progress, run_each, seconds, value_of  # noqa: E402

PROCESSES = (1, 4, 16)
VARIANTS = ("ours", "floor")
BATCH = 1000
LOG_BATCH = "/api/2.0/mlflow/runs/log-batch"


# -- the client processes ----------------------------------------------------------


def worker(variant, uri, experiment_id, experiment_name, points):
    """One client process: make its run, say READY, wait for the word, send, end the
    run; print what it did as one JSON line."""
    if variant == "ours":
        from zolt_experiment_tracking.entities.iteration import Iteration
        from zolt_experiment_tracking.entities.project import Project
        from zolt_experiment_tracking.tracking.client import Client

        client = Client(None)
        client.tracking_uri = uri
        experiment = Project("bench", None, client).get_experiment(experiment_name, None)
        iteration = Iteration(experiment=experiment, name="ours")
        run_id = iteration.run_id
        log_metric = iteration.log_metric
        print("READY", flush=True)
        sys.stdin.readline()
        started = time.time()
        for step in range(points):
            log_metric(KEY, value_of(step), step)
        delivered = iteration.end(timeout=1800)
    else:
        import requests

        with requests.Session() as session:
            now = int(time.time() * 1000)
            created = session.post(uri + "/api/2.0/mlflow/runs/create",
                                   json={"experiment_id": experiment_id, "start_time": now}, timeout=60)
            created.raise_for_status()
            run_id = created.json()["run"]["info"]["run_id"]
            bodies = [
                json.dumps({"run_id": run_id, "metrics": [
                    {"key": KEY, "value": value_of(step), "timestamp": now, "step": step}
                    for step in range(first, min(points, first + BATCH))
                ]}).encode()
                for first in range(0, points, BATCH)
            ]
            headers = {"Content-Type": "application/json"}
            print("READY", flush=True)
            sys.stdin.readline()
            started = time.time()
            for body in bodies:
                session.post(uri + LOG_BATCH, data=body, headers=headers, timeout=600).raise_for_status()
            session.post(uri + "/api/2.0/mlflow/runs/update", timeout=60,
                         json={"run_id": run_id, "status": "FINISHED", "end_time": int(time.time() * 1000)},
                         ).raise_for_status()
            delivered = True
    print(json.dumps({"run_id": run_id, "started": started, "ended": time.time(), "delivered": delivered}),
          flush=True)


def run_clients(variant, count, uri, experiment, points, journals):
    """Seconds from "go" to the last run ended, and the runs; every process is
    started and READY before any is told to go."""
    env = child_env(ZOLT_TRACKING_DIR=journals, LOGNAME="bench")
    processes = []
    try:
        for _ in range(count):
            processes.append(subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--worker", variant, uri, experiment.experiment_id,
                 experiment.name, str(points)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
            ))
        for process in processes:
            if process.stdout.readline().strip() != "READY":
                raise RuntimeError("a %s client did not start:\n%s" % (variant, process.stderr.read()[-3000:]))
        for process in processes:
            process.stdin.write("go\n")
            process.stdin.flush()
        reports = []
        for process in processes:
            out, err = process.communicate(timeout=3600)
            if process.returncode != 0:
                raise RuntimeError("a %s client exited with status %d:\n%s" % (variant, process.returncode, err[-3000:]))
            reports.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.communicate()
    elapsed = max(r["ended"] for r in reports) - min(r["started"] for r in reports)
    return elapsed, reports


# -- reading back ------------------------------------------------------------------


def stored(server, run_ids, points, status):
    """Problems with the runs in the server's store ([] when each step 0..points-1 of
    each run is there once with its value and the run has ``status``)."""
    import psycopg2

    postgres = server.postgres
    connection = psycopg2.connect(host=postgres.host, port=postgres.port, user="postgres", dbname=server.database)
    problems = []
    try:
        with connection.cursor() as cursor:
            for run_id in run_ids:
                cursor.execute(
                    "SELECT COUNT(*), COUNT(DISTINCT step), COALESCE(MIN(step), -1), COALESCE(MAX(step), -1),"
                    " COALESCE(SUM(CASE WHEN abs(value - (step * 0.001 + 0.5)) > 1e-9 THEN 1 ELSE 0 END), 0)"
                    " FROM metrics WHERE run_uuid = %s AND key = %s",
                    (run_id, KEY),
                )
                row = tuple(int(x) for x in cursor.fetchone())
                if row != (points, points, 0, points - 1, 0):
                    problems.append("%s: %d rows, %d steps (%d..%d), %d wrong values" % ((run_id,) + row))
                cursor.execute("SELECT status FROM runs WHERE run_uuid = %s", (run_id,))
                (found,) = cursor.fetchone()
                if found != status:
                    problems.append("%s is %s, not %s" % (run_id, found, status))
    finally:
        connection.close()
    return problems


# -- 1. points per second ----------------------------------------------------------


def bench_clients(server, total, repeat, scratch):
    from mlflow.tracking import MlflowClient

    mlflow_client = MlflowClient(server.uri)
    experiment = mlflow_client.get_experiment(mlflow_client.create_experiment("cluster-%d" % os.getpid()))
    journals = os.path.join(scratch, "journals")
    times = {"%s-%d" % (v, n): [] for n in PROCESSES for v in VARIANTS}
    problems = []
    for round_ in range(repeat):
        for count in PROCESSES:
            for variant in VARIANTS:
                elapsed, reports = run_clients(variant, count, server.uri, experiment, total // count, journals)
                times["%s-%d" % (variant, count)].append(elapsed)
                problems += ["%s x%d: %s" % (variant, count, p) for p in
                             stored(server, [r["run_id"] for r in reports], total // count, "FINISHED")]
                problems += ["%s x%d: end() gave up" % (variant, count) for r in reports if not r["delivered"]]
                progress("round %d: %s, %d processes: %.2f s" % (round_ + 1, variant, count, elapsed))
    left = os.listdir(journals) if os.path.isdir(journals) else []
    if left:
        problems.append("%d journal(s) left behind" % len(left))
    return {"times": {k: statistics.median(v) for k, v in times.items()}, "all": times, "problems": problems}


# -- 2. sync -----------------------------------------------------------------------


OFFLINE_RUN = """
import sys
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.tracking.initialize import init

uri, name, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
iteration = Iteration(init("bench", name, tracking_uri=uri), name="offline")
log_metric = iteration.log_metric
for step in range(n):
    log_metric(%r, step * 0.001 + 0.5, step)  # value_of(step)
iteration.end()
""" % (KEY,)


def bench_sync(server, n, scratch):
    from mlflow.tracking import MlflowClient

    name = "sync-%d" % os.getpid()
    directory = os.path.join(scratch, "offline")
    os.makedirs(directory)
    progress("sync: an offline run journals %d points" % n)
    subprocess.run(
        [sys.executable, "-c", OFFLINE_RUN, server.uri, name, str(n)],
        capture_output=True, text=True, check=True,
        env=dict(child_env(), ZOLT_TRACKING_MODE="offline", ZOLT_TRACKING_DIR=directory),
    )
    progress("sync: python -m zolt_experiment_tracking sync")
    started = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-m", "zolt_experiment_tracking", "sync", "--dir", directory],
        capture_output=True, text=True, env=child_env(), stdin=subprocess.DEVNULL,
    )
    elapsed = time.perf_counter() - started
    mlflow_client = MlflowClient(server.uri)
    experiment = mlflow_client.get_experiment_by_name(name)
    runs = mlflow_client.search_runs([experiment.experiment_id]) if experiment is not None else []
    problems = stored(server, [r.info.run_id for r in runs], n, "FINISHED") if len(runs) == 1 else [
        "%d runs made by sync, not 1" % len(runs)]
    if done.returncode != 0 or os.listdir(directory):
        problems.append("sync exited %d, %d journal(s) left: %s"
                        % (done.returncode, len(os.listdir(directory)), done.stderr.strip()[-500:]))
    return {"seconds": elapsed, "problems": problems}


# -- one interpreter ---------------------------------------------------------------


def child(args):
    import mlflow

    from peers.mlflow_server import MLflowServer

    scratch = tempfile.mkdtemp(prefix="bench-cluster-")
    os.environ["ZOLT_TRACKING_DIR"] = os.path.join(scratch, "journals")
    # the values counted are the loop's own: no system metrics beside them
    os.environ["ZOLT_TRACKING_SYSTEM_METRICS"] = "0"
    result = {"python": platform.python_version(), "mlflow": mlflow.__version__}
    try:
        with MLflowServer(root=os.path.join(scratch, "server"), backend="postgresql", workers=4) as server:
            import psycopg2

            result["postgres"] = server.postgres.version
            result["psycopg2"] = psycopg2.__version__.split()[0]
            progress("tracking server at %s, %s" % (server.uri, result["postgres"]))
            if 1 in args.parts:
                result["clients"] = bench_clients(server, args.points, args.repeat, scratch)
            if 2 in args.parts:
                result["sync"] = bench_sync(server, args.sync_points, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    with open(args.json_out, "w") as f:
        json.dump(result, f)


# -- the table ---------------------------------------------------------------------


def rows_for(results, args):
    rows = []

    def row(label, make):
        values = []
        for result in results:
            try:
                values.append(make(result))
            except (KeyError, TypeError, ZeroDivisionError):
                values.append("-")
        rows.append((label, values))

    def rate(points, elapsed):
        return "{:,.0f}/s".format(points / elapsed)

    if any("clients" in r for r in results):
        rows.append(("1. %s points in all, points/s to the end of every run: median of %d rounds"
                     % ("{:,}".format(args.points), args.repeat), None))
        for count in PROCESSES:
            def time_of(r, variant, count=count):
                return r["clients"]["times"]["%s-%d" % (variant, count)]

            row("   %2d process(es), ours (Iteration.log_metric, end())" % count,
                lambda r, c=count: "%s (%s)" % (rate(args.points, time_of(r, "ours", c)), seconds(time_of(r, "ours", c))))
            row("   %2d process(es), floor (raw log-batch x1000)" % count,
                lambda r, c=count: "%s (%s)" % (rate(args.points, time_of(r, "floor", c)), seconds(time_of(r, "floor", c))))
            row("   %2d process(es), ours / floor (time)" % count,
                lambda r, c=count: "%.2fx" % (time_of(r, "ours", c) / time_of(r, "floor", c)))
        row("   read back (each step once, FINISHED)", lambda r: "; ".join(r["clients"]["problems"][:3]) or "ok")
    if any("sync" in r for r in results):
        rows.append(("2. sync of an offline run of %s points" % "{:,}".format(args.sync_points), None))
        row("   python -m zolt_experiment_tracking sync",
            lambda r: "%s (%s)" % (seconds(r["sync"]["seconds"]), rate(args.sync_points, r["sync"]["seconds"])))
        row("   read back (each step once, FINISHED)", lambda r: "; ".join(r["sync"]["problems"]) or "ok")
    return rows


def print_table(results, args):
    print("server: MLflow on %s, 4 workers" % results[0].get("postgres", "PostgreSQL"))
    heads = interpreter_heads(results) + [["psycopg2 %s" % r.get("psycopg2", "?") for r in results]]
    print_rows(rows_for(results, args), heads)


def parent(args):
    child_args = ["--points", args.points, "--sync-points", args.sync_points, "--repeat", args.repeat,
                  "--parts"] + args.parts
    return run_each(__file__, "cluster", args.pythons, child_args, lambda results: print_table(results, args))


def main():
    parser = benchmark_parser(__doc__)
    parser.add_argument("--points", type=int, default=160000, help="points per round, split among the processes")
    parser.add_argument("--sync-points", type=int, default=1000000, help="points of the journal that sync sends")
    parser.add_argument("--repeat", type=int, default=3, help="rounds of part 1 (the median counts)")
    parser.add_argument("--parts", type=int, nargs="+", default=[1, 2], choices=[1, 2])
    return dispatch(parser.parse_args(), child, parent)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        worker(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
    else:
        sys.exit(main())
