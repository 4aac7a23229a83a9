"""What ``init`` costs: HTTP requests, time against the same requests sent raw, and import time.

    python benchmarks/bench_init.py [--rounds N] [--imports N]

(with the package installed, or PYTHONPATH=src after scripts/build-inplace; MLflow
with its server installed.) It starts its own MLflow tracking server (SQLite) on a
free port of 127.0.0.1.

1. Requests: the server check and the requests ``init`` sends for an existing and
   for a new experiment, counted by a recording proxy. Reference: the server check
   plus what the start needs, no more: existing 2 (health, get-by-name), new 4
   (health, get-by-name, create, get).
2. Time: ``init`` next to the same requests sent raw with ``requests`` over one
   keep-alive session, calls alternating so all see the same load. Reference: the
   raw requests; target ratio within 1.2x. A second reference sends the experiment
   requests through MLflow's own client (which ``init`` must use), to tell MLflow's
   client-side cost from the package's. The benchmark process's CPU time shows
   the client's own work (the server is another process).
3. Import: ``python -c "import zolt_experiment_tracking.tracking.initialize"`` next
   to ``python -c "import mlflow"`` of the same interpreter and MLflow, best of N
   fresh processes each, then ``-X importtime`` of the first, broken down into what
   ``import mlflow`` loads too and what the package adds (by top-level package).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import requests  # noqa: E402

from peers.auth_proxy import AuthProxy  # noqa: E402
from peers.mlflow_server import MLflowServer  # noqa: E402

TOKEN = "bench-token"
API = "/api/2.0/mlflow/experiments/"
HTTP_TIMEOUT = (3.05, 30)


def quiet_environment():
    for name in ("MLFLOW_TRACKING_URI", "MLFLOW_TRACKING_AUTH", "ZOLT_EXP_TRACKING_SERVER_URI"):
        os.environ.pop(name, None)
    for name in list(os.environ):
        if name.startswith(("ZOLT_KERVA_", "ZOLT_OIDC_")):
            del os.environ[name]
    os.environ.update(MLFLOW_DISABLE_TELEMETRY="true", DO_NOT_TRACK="true", MLFLOW_HTTP_REQUEST_MAX_RETRIES="0")


def count_requests(server, init):
    """Requests of one start, for an existing and for a new experiment."""
    os.environ["MLFLOW_TRACKING_TOKEN"] = TOKEN  # the proxy admits (and records) only this
    try:
        with AuthProxy(server.uri, lambda token: token == TOKEN) as proxy:
            server.client().create_experiment("bench-existing")
            results = {}
            for label, name, reference in [("existing", "bench-existing", 2), ("new", "bench-new", 4)]:
                before = len(proxy.requests)
                init("bench", name, tracking_uri=proxy.url)
                seen = ["%s %s" % (r.method, r.path.split("?")[0]) for r in proxy.requests[before:]]
                results[label] = (seen, reference)
    finally:
        del os.environ["MLFLOW_TRACKING_TOKEN"]
    print("Requests per init (reference: the server check and the requests the start needs)")
    for label, (seen, reference) in results.items():
        print("  %-9s %d (reference %d): %s" % (label, len(seen), reference, ", ".join(seen)))
    return all(len(seen) == reference for seen, reference in results.values())


def raw_existing(session, uri, name):
    session.get(uri + "/health", timeout=HTTP_TIMEOUT).raise_for_status()
    answer = session.get(uri + API + "get-by-name", params={"experiment_name": name}, timeout=HTTP_TIMEOUT)
    answer.raise_for_status()
    return answer.json()["experiment"]["experiment_id"]


def raw_new(session, uri, name):
    session.get(uri + "/health", timeout=HTTP_TIMEOUT).raise_for_status()
    missing = session.get(uri + API + "get-by-name", params={"experiment_name": name}, timeout=HTTP_TIMEOUT)
    assert missing.status_code == 404, missing.text
    created = session.post(uri + API + "create", json={"name": name}, timeout=HTTP_TIMEOUT)
    created.raise_for_status()
    experiment_id = created.json()["experiment_id"]
    got = session.get(uri + API + "get", params={"experiment_id": experiment_id}, timeout=HTTP_TIMEOUT)
    got.raise_for_status()
    return got.json()["experiment"]["experiment_id"]


def via_mlflow_existing(session, mlflow_client, uri, name):
    session.get(uri + "/health", timeout=HTTP_TIMEOUT).raise_for_status()
    return mlflow_client.get_experiment_by_name(name).experiment_id


def via_mlflow_new(session, mlflow_client, uri, name):
    session.get(uri + "/health", timeout=HTTP_TIMEOUT).raise_for_status()
    assert mlflow_client.get_experiment_by_name(name) is None
    return mlflow_client.get_experiment(mlflow_client.create_experiment(name)).experiment_id


def time_init(server, init, rounds):
    """Median milliseconds per start, init next to raw, existing and new experiments.

    Calls alternate one by one (init, raw, init, raw, ...) so that both see the same
    machine load. Besides wall-clock time, the benchmark process's CPU time per
    start shows the client's own work: the server runs in a process of its own.
    """
    uri = server.uri
    server.client().create_experiment("bench-timed")
    serial = [0]

    def fresh(prefix):
        serial[0] += 1
        return "bench-%s-%d" % (prefix, serial[0])

    mlflow_client = server.client()
    calls = [
        ("init existing", lambda: init("bench", "bench-timed", tracking_uri=uri)),
        ("raw existing", lambda: raw_existing(session, uri, "bench-timed")),
        ("mlflow existing", lambda: via_mlflow_existing(session, mlflow_client, uri, "bench-timed")),
        ("init new", lambda: init("bench", fresh("init"), tracking_uri=uri)),
        ("raw new", lambda: raw_new(session, uri, fresh("raw"))),
        ("mlflow new", lambda: via_mlflow_new(session, mlflow_client, uri, fresh("mlflow"))),
    ]
    wall = {key: [] for key, _ in calls}
    cpu = {key: [] for key, _ in calls}
    with requests.Session() as session:
        for key, call in calls:  # warm up: imports, connection pools, server caches
            for _ in range(3):
                call()
        for _ in range(rounds):
            for key, call in calls:
                started, started_cpu = time.perf_counter(), time.process_time()
                call()
                wall[key].append((time.perf_counter() - started) * 1000)
                cpu[key].append((time.process_time() - started_cpu) * 1000)
    print("\nTime per start, ms, median of %d (reference: the same requests raw, one keep-alive "
          "session; target ratio <= 1.2)" % rounds)
    print("  'mlflow': the same requests, the experiment ones through MLflow's own client, the health"
          " check raw")
    ok = True
    for kind in ("existing", "new"):
        median = {key: statistics.median(wall[key + " " + kind]) for key in ("init", "raw", "mlflow")}
        median_cpu = {key: statistics.median(cpu[key + " " + kind]) for key in ("init", "raw", "mlflow")}
        ok = ok and median["init"] / median["raw"] <= 1.2
        print("  %-9s wall: init %7.2f  raw %7.2f  mlflow %7.2f  ratio init/raw %.2fx, init/mlflow %.2fx"
              % (kind, median["init"], median["raw"], median["mlflow"], median["init"] / median["raw"],
                 median["init"] / median["mlflow"]))
        print("  %-9s client CPU: init %6.2f  raw %6.2f  mlflow %6.2f"
              % ("", median_cpu["init"], median_cpu["raw"], median_cpu["mlflow"]))
    return ok


def process_time(code, count):
    """Best wall-clock seconds of ``count`` fresh interpreters running ``code``."""
    best = float("inf")
    for _ in range(count):
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - started)
    return best


def importtime(statement):
    """{module: (self µs, cumulative µs)} from ``-X importtime``."""
    done = subprocess.run([sys.executable, "-X", "importtime", "-c", statement], check=True,
                          capture_output=True, text=True)
    modules = {}
    for line in done.stderr.splitlines():
        if not line.startswith("import time:") or "self [us]" in line:
            continue
        own, cumulative, name = line[len("import time:"):].split("|")
        modules[name.strip()] = (int(own), int(cumulative))
    return modules


def imports(count):
    ours_code = "import zolt_experiment_tracking.tracking.initialize"
    mlflow_code = "import mlflow"
    ours = mlflow_only = float("inf")
    for _ in range(count):  # alternate, so both see the same load
        ours = min(ours, process_time(ours_code, 1))
        mlflow_only = min(mlflow_only, process_time(mlflow_code, 1))
    bare = process_time("pass", count)
    import mlflow

    print("\nImport, best of %d fresh processes (reference: import mlflow %s, same interpreter)"
          % (count, mlflow.__version__))
    print("  python -c pass                                       %6.0f ms" % (bare * 1000))
    print("  python -c 'import mlflow'                            %6.0f ms" % (mlflow_only * 1000))
    print("  python -c 'import ...tracking.initialize'            %6.0f ms   ratio %.2fx"
          % (ours * 1000, ours / mlflow_only))

    with_ours = importtime(ours_code)
    with_mlflow = importtime(mlflow_code)
    shared = sum(own for name, (own, _) in with_ours.items() if name in with_mlflow)
    added = {}
    for name, (own, _) in with_ours.items():
        if name not in with_mlflow:
            top = name.split(".")[0]
            added[top] = added.get(top, 0) + own
    print("  -X importtime of the initialize import: %.0f ms in all" % (sum(o for o, _ in with_ours.values()) / 1000))
    print("    modules that import mlflow loads too      %7.1f ms" % (shared / 1000))
    print("    modules only the package brings, by top-level package (self time):")
    for top, own in sorted(added.items(), key=lambda item: -item[1])[:12]:
        print("      %-36s %7.1f ms" % (top, own / 1000))
    rest = sorted(added.items(), key=lambda item: -item[1])[12:]
    if rest:
        print("      %-36s %7.1f ms" % ("(%d more)" % len(rest), sum(own for _, own in rest) / 1000))
    print("    the package's own modules (self / cumulative):")
    for name, (own, cumulative) in with_ours.items():
        if name.startswith(("zolt_experiment_tracking", "zolt_authn")):
            print("      %-52s %7.1f / %7.1f ms" % (name, own / 1000, cumulative / 1000))


def main():
    parser = argparse.ArgumentParser(description="cost of init")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--imports", type=int, default=5)
    args = parser.parse_args()
    quiet_environment()
    import mlflow

    from zolt_experiment_tracking.tracking.initialize import init

    print("CPython %s, MLflow %s" % (sys.version.split()[0], mlflow.__version__))
    with MLflowServer() as server:
        counts_ok = count_requests(server, init)
        time_ok = time_init(server, init, args.rounds)
    imports(args.imports)
    print("\nrequests %s, time %s" % ("as the reference" if counts_ok else "MORE than the reference",
                                      "within 1.2x" if time_ok else "ABOVE 1.2x"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
