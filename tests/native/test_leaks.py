"""The hot paths of the native modules hold on to nothing.

Each path runs a few hundred thousand times after a warm-up; the interpreter's
count of allocated blocks and the process's memory must stay flat, and the
arguments' reference counts must come back to where they were.
"""
import gc
import os
import sys

import pytest

ROUNDS = 200_000
# Under AddressSanitizer freed memory sits in quarantine and Python allocates
# with malloc: the paths still run (and are checked by the sanitizer), but the
# process's memory figures say nothing there.
SANITIZED = os.environ.get("ZOLT_SANITIZED") == "1"


def allocated():
    gc.collect()
    return sys.getallocatedblocks()


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def hot_paths(user_mod, entity_mod):
    User, BaseEntity = user_mod.User, entity_mod.BaseEntity

    class Child(BaseEntity):
        @property
        def size(self):
            return [1, "two"]

    entity = Child("demo", "d")
    login = "ada.lovelace@example.com"

    def bad_calls():
        for call in (lambda: User(42), lambda: User(), lambda: User("a", username="b"), lambda: User(usr="x"),
                     lambda: BaseEntity("n"), lambda: entity_mod.is_valid_property()):
            try:
                call()
            except TypeError:
                pass

    from zolt_experiment_tracking.tracking.system_metrics import Sampler

    sampler = Sampler()

    return {
        "user": (lambda: User(login), 1, [login]),
        "system metrics": (sampler.sample, 10, [sampler]),
        "iterate": (lambda: dict(entity), 1, [entity]),
        "print": (lambda: repr(entity), 10, [entity]),
        "bad calls": (bad_calls, 6, [login]),
    }


@pytest.mark.parametrize("path", ["user", "iterate", "print", "bad calls", "system metrics"])
def test_memory_stays_flat(user_mod, entity_mod, path):
    fn, cost, watched = hot_paths(user_mod, entity_mod)[path]
    rounds = max(ROUNDS // cost, 20_000)
    for _ in range(1000):
        fn()
    refs = [sys.getrefcount(o) for o in watched]
    blocks, rss = allocated(), rss_kib()
    for _ in range(rounds):
        fn()
    grown_blocks, grown_rss = allocated() - blocks, rss_kib() - rss
    assert [sys.getrefcount(o) for o in watched] == refs
    if SANITIZED:
        return
    # One leaked object per call would be tens of thousands of blocks and megabytes.
    assert grown_blocks < 100, grown_blocks
    assert grown_rss < 2048, grown_rss
