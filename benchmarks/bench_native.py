"""Per-call cost of the native modules next to the same logic in plain Python.

    python benchmarks/bench_native.py               wall-clock time per call
    python benchmarks/bench_native.py --callgrind   instructions per call, under valgrind

(with the package installed, or PYTHONPATH=src after scripts/build-inplace.)

The plain Python twins are tests/native/twins.py. Times are the best of several
rounds that alternate native and Python loops, so both see the same machine
load; on a busy shared machine wall-clock figures still drift, and the
instruction counts of --callgrind (the difference between a run with N calls
and a run with none) are the repeatable measure. The ratio column is Python
cost / native cost: above 1, the native module is cheaper.
"""
import os
import re
import subprocess
import sys
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "native"))

import twins  # noqa: E402
from zolt_experiment_tracking.auth import user as native_user  # noqa: E402
from zolt_experiment_tracking.entities import base_entity as native_entity  # noqa: E402


def cases(user_mod, entity_mod):
    User, BaseEntity = user_mod.User, entity_mod.BaseEntity

    class Run(BaseEntity):
        @property
        def status(self):
            return "RUNNING"

    entity = Run("demo", "a demo entity")
    login = "ada.lovelace@example.com"

    def bad_call():
        try:
            User(42)
        except TypeError:
            pass

    def missing_argument():
        try:
            User()
        except TypeError:
            pass

    return [
        ("User(login)", lambda: User(login)),
        ("dict(entity)", lambda: dict(entity)),
        ("repr(entity)", lambda: repr(entity)),
        ("User(42) -> TypeError", bad_call),
        ("User() -> TypeError", missing_argument),
    ]


def calls_per_loop(name):
    return 2000 if name.startswith("repr") else 50000


def wall_clock():
    print("CPython %s, wall-clock" % sys.version.split()[0])
    print("%-24s %12s %12s %8s" % ("call", "native ns", "python ns", "ratio"))
    for (name, native_fn), (_, python_fn) in zip(cases(native_user, native_entity), cases(twins, twins)):
        number = calls_per_loop(name)
        native_fn(), python_fn()
        native_timer, python_timer = timeit.Timer(native_fn), timeit.Timer(python_fn)
        n = p = float("inf")
        for _ in range(9):
            n = min(n, native_timer.timeit(number))
            p = min(p, python_timer.timeit(number))
        n, p = n / number * 1e9, p / number * 1e9
        print("%-24s %12.0f %12.0f %7.2fx" % (name, n, p, p / n))


def run_one(which, index, count):
    """Child of --callgrind: warm up, then make `count` calls of one case."""
    fns = cases(native_user, native_entity) if which == "native" else cases(twins, twins)
    fn = fns[index][1]
    for _ in range(200):
        fn()
    for _ in range(count):
        fn()


def instructions(which, index, count):
    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
         os.path.abspath(__file__), "--one", which, str(index), str(count)],
        capture_output=True, text=True, check=True,
    ).stderr
    return int(re.search(r"Collected : (\d+)", out).group(1))


def callgrind():
    print("CPython %s, instructions per call (callgrind)" % sys.version.split()[0])
    print("%-24s %12s %12s %8s" % ("call", "native", "python", "ratio"))
    for index, (name, _) in enumerate(cases(native_user, native_entity)):
        count = calls_per_loop(name) // 10
        per_call = {}
        for which in ("native", "python"):
            per_call[which] = (instructions(which, index, count) - instructions(which, index, 0)) / count
        n, p = per_call["native"], per_call["python"]
        print("%-24s %12.0f %12.0f %7.2fx" % (name, n, p, p / n))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        run_one(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1:2] == ["--callgrind"]:
        callgrind()
    else:
        wall_clock()
