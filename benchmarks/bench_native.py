"""Per-call cost of the native modules next to the same logic in plain Python.

    python benchmarks/bench_native.py            (with the package installed or PYTHONPATH=src)

The plain Python twins are tests/native/twins.py. Each figure is the best of
several repeats of a timed loop; the ratio column is Python time / native time
(above 1: the native module is faster).
"""
import os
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


def best_ns(fn, number):
    timer = timeit.Timer(fn)
    return min(timer.repeat(repeat=7, number=number)) / number * 1e9


def main():
    print("CPython %s" % sys.version.split()[0])
    print("%-24s %12s %12s %8s" % ("call", "native ns", "python ns", "ratio"))
    native_cases = cases(native_user, native_entity)
    python_cases = cases(twins, twins)
    for (name, native_fn), (_, python_fn) in zip(native_cases, python_cases):
        number = 2000 if name.startswith("repr") else 50000
        native_fn(), python_fn()
        n, p = best_ns(native_fn, number), best_ns(python_fn, number)
        print("%-24s %12.0f %12.0f %7.2fx" % (name, n, p, p / n))


if __name__ == "__main__":
    main()
