"""The run journal: values appended by the training loop are on disk when the
call returns, come back in log-batch sized batches, and outlive the process."""

import ast
import collections
import gc
import math
import os
import platform
import resource
import signal
import struct
import time

import pytest

from zolt_experiment_tracking.tracking import journal as journal_mod
from zolt_experiment_tracking.tracking.journal import Journal

try:
    import numpy
except ImportError:  # the numpy cases are skipped
    numpy = None

SEG = 64 * 1024  # the smallest segment size, so that tests roll over quickly
HEADER = 64


class StrSub(str):
    pass


class FloatSub(float):
    pass


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "journal"
    path.mkdir()
    return str(path)


@pytest.fixture
def opened():
    """Journals a test opens, closed at its end whatever happened."""
    journals = []

    def open_journal(path, **kwargs):
        journal = Journal(path, **kwargs)
        journals.append(journal)
        return journal

    yield open_journal
    for journal in journals:
        journal.close()


def segment_path(folder, index):
    return os.path.join(folder, "seg-%08u.zj" % index)


def read_all(journal, position=None, **limits):
    """Every value from `position` (the acked one by default) to the end, read
    in batches: (metrics, params, tags)."""
    pos = journal.acked[0] if position is None else position
    metrics, params, tags = [], [], []
    while True:
        count, pos, m, p, t = journal.read(pos, **limits)
        assert count == len(m) + len(p) + len(t)
        if count == 0:
            assert pos == journal.end
            return metrics, params, tags
        metrics += m
        params += p
        tags += t


def same_metrics(got, expected):
    """Metric tuples equal, NaN and the sign of zero included."""
    def bits(items):
        return [(k, struct.pack("<d", v), ts, step) for k, v, ts, step in items]

    return bits(got) == bits(expected)


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 & -(crc & 1))
    return crc ^ 0xFFFFFFFF


def fd_count(folder):
    """Open descriptors of this process on files in ``folder`` (other threads of a
    test run open and close descriptors of their own meanwhile)."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).startswith(folder):
                count += 1
        except OSError:
            pass
    return count


def mapped_files(folder):
    with open("/proc/self/maps") as maps:
        return [line.split()[-1] for line in maps if folder in line]


# ---------------------------------------------------------------------------
# Values and the files they are in


def test_values_round_trip_in_this_process_and_another(opened, folder):
    journal = opened(folder, create=True)
    metrics = [
        ("loss", 0.5, 1700000000000, 3),
        ("λ/ü 🚀", math.nan, 2**63 - 1, -(2**63)),
        ("k", math.inf, -(2**63), 2**63 - 1),
        ("k", -math.inf, 0, 0),
        ("", -0.0, 5, 6),
    ]
    params = [("p", ""), ("ключ", "значение 🚀"), ("nul", "a\x00b\n")]
    tags = [("mlflow.note.content", "é" * 5000)]
    for key, value, timestamp, step in metrics[:2]:
        journal.append_metric(key, value, step, timestamp)
    for key, value in params:
        journal.append_param(key, value)
    for key, value, timestamp, step in metrics[2:]:
        journal.append_metric(key, value, step, timestamp)
    for key, value in tags:
        journal.append_tag(key, value)

    assert journal.records == journal.waiting == 9
    assert repr(journal) == "<Journal path=%r records=9 waiting=9>" % folder
    got = read_all(journal)
    assert same_metrics(got[0], metrics) and got[1:] == (params, tags)

    other = opened(folder)  # what a process opening the folder finds
    assert (other.records, other.waiting, other.end) == (9, 9, journal.end)
    got = read_all(other)
    assert same_metrics(got[0], metrics) and got[1:] == (params, tags)


def test_files_are_in_the_documented_format(opened, folder):
    assert crc32c(b"123456789") == 0xE3069283
    assert (journal_mod.FORMAT_VERSION, journal_mod.DEFAULT_SEGMENT_SIZE) == (1, 8 * 1024 * 1024)
    journal = opened(folder, create=True, segment_size=SEG)
    assert journal.end == HEADER
    journal.append_metric("loss", 0.25, -7, 1234)
    journal.append_param("ключ", "v")
    journal.append_tag("t", "x" * 5)
    with open(segment_path(folder, 0), "rb") as f:
        data = f.read()

    assert len(data) == SEG
    assert struct.unpack_from("<8sIIQ", data) == (b"ZOLTJRNL", 1, SEG, 0)
    assert data[24:60] == bytes(36) and struct.unpack_from("<I", data, 60)[0] == crc32c(data[:60])

    records, off = [], HEADER
    while True:
        total, crc, kind, flags, key_len, value_len = struct.unpack_from("<IIBBHI", data, off)
        if total == 0:
            break
        assert total % 8 == 0 and flags == 0
        assert crc == crc32c(data[off : off + 4] + data[off + 8 : off + total])
        body = data[off + 16 : off + total]
        if kind == 1:
            value, step, timestamp = struct.unpack_from("<dqq", body)
            end = 24 + key_len
            records.append((kind, body[24:end].decode(), value, step, timestamp))
            assert value_len == 0
        else:
            end = key_len + value_len
            records.append((kind, body[:key_len].decode(), body[key_len:end].decode()))
        assert body[end:] == bytes(len(body) - end)  # zero padding
        off += total
    assert records == [(1, "loss", 0.25, -7, 1234), (2, "ключ", "v"), (3, "t", "xxxxx")]
    assert journal.end == off and data[off:] == bytes(SEG - off)


def test_records_roll_over_segments_and_are_read_across_them(opened, folder):
    journal = opened(folder, create=True, segment_size=SEG)
    capacity = SEG - HEADER
    expected_params = [("k", "v" * (capacity - 8 - 16 - 1))]  # leaves 8 bytes: the segment's end says "next"
    journal.append_param(*expected_params[0])
    assert journal.end == SEG - 8
    expected_metrics = [("m0", 1.0, 0, 0)]
    journal.append_metric("m0", 1.0, 0, 0)
    assert journal.end == (1 << 32) + HEADER + 48
    expected_params.append(("k2", "w" * (capacity - 48 - 16 - 2)))  # fills segment 1 to its last byte
    journal.append_param(*expected_params[-1])
    assert journal.end == (1 << 32) + SEG
    for i in range(3000):  # further segments, each ended by a next-segment record
        expected_metrics.append(("m%d" % (i % 7), float(i), 1000 + i, i))
        journal.append_metric("m%d" % (i % 7), float(i), i, 1000 + i)
        if i % 60 == 0:
            expected_params.append(("p%d" % i, "x" * 1000))
            journal.append_param("p%d" % i, "x" * 1000)

    last = journal.end >> 32
    assert last >= 4
    assert sorted(os.listdir(folder)) == ["seg-%08u.zj" % i for i in range(last + 1)]
    assert journal.disk_bytes == (last + 1) * SEG
    assert mapped_files(folder) == [segment_path(folder, last)]  # only the segment being written

    for limits in ({}, {"max_values": 7}):
        metrics, params, tags = read_all(journal, **limits)
        assert (metrics, params, tags) == (expected_metrics, expected_params, [])
    reopened = opened(folder)  # the segment size comes from the files
    assert (reopened.records, reopened.end) == (journal.records, journal.end)
    assert read_all(reopened)[:2] == (expected_metrics, expected_params)


def test_read_stops_at_limits_and_at_repeated_keys(opened, folder):
    journal = opened(folder, create=True)
    values = [
        ("metric", "a", 1.0),  # 1 + 100 estimated bytes
        ("metric", 'q"', 2.0),  # 2 + 100 + 5 for the escaped quote
        ("param", "p", "1"),  # 1 + 1 + 40
        ("tag", "t", "x"),
        ("tag", "t", "y"),  # a tag key again: a new batch
        ("param", "t", "v"),  # a param may share a tag's key
        ("param", "t", "w"),  # a param key again: a new batch
        ("metric", "a", 3.0),  # metric keys repeat freely
    ]
    positions = []
    for kind, key, value in values:
        positions.append(journal.end)
        if kind == "metric":
            journal.append_metric(key, value, 0, 0)
        else:
            getattr(journal, "append_" + kind)(key, value)
    positions.append(journal.end)

    cases = [
        (0, {}, 4),
        (4, {}, 6),
        (6, {}, 8),
        (0, {"max_values": 2}, 2),
        (0, {"max_metrics": 1}, 1),
        (0, {"max_tags": 0}, 3),
        (2, {"max_params": 0}, 2),
        (0, {"max_bytes": 101 + 107}, 2),
        (0, {"max_bytes": 101 + 107 - 1}, 1),
        (0, {"max_bytes": 101 + 107 + 42}, 3),
        (0, {"max_bytes": 1}, 1),  # one value always goes
        (8, {}, 8),
    ]
    for start, limits, stop in cases:
        count, next_position, metrics, params, tags = journal.read(positions[start], **limits)
        taken = values[start:stop]
        assert (count, next_position) == (stop - start, positions[stop]), (start, limits)
        assert metrics == [(k, v, 0, 0) for kind, k, v in taken if kind == "metric"]
        assert params == [(k, v) for kind, k, v in taken if kind == "param"]
        assert tags == [(k, v) for kind, k, v in taken if kind == "tag"]


# ---------------------------------------------------------------------------
# Acknowledgements, reopening, damage


def test_ack_deletes_read_segments_and_reopening_resumes_there(opened, folder):
    journal = opened(folder, create=True, segment_size=SEG)
    for i in range(4000):
        journal.append_metric("m%d" % (i % 10), float(i), i, 1000 + i)
    count, pos, metrics, _, _ = journal.read(journal.acked[0], max_values=2500, max_metrics=2500)
    assert count == 2500 and pos >> 32 >= 1

    journal.ack(HEADER, 0, 0, 0)  # the first ack makes the file, later ones write over it
    journal.ack(pos, count, count - 3, 3)
    with open(os.path.join(folder, "acked")) as f:
        assert f.read() == "1 %020d %020d %020d %020d\n" % (pos, count, count - 3, 3)
    assert journal.acked == (pos, count, count - 3, 3)
    assert (journal.records, journal.waiting) == (4000, 1500)
    segments = ["seg-%08u.zj" % i for i in range(pos >> 32, (journal.end >> 32) + 1)]
    assert sorted(os.listdir(folder)) == ["acked"] + segments
    assert journal.disk_bytes == len(segments) * SEG
    with pytest.raises(ValueError):
        journal.read(HEADER)  # its segment is gone
    for bad in [(journal.end + 8, 4000, 0, 0), (HEADER, 2500, 0, 0), (pos, 4001, 0, 0), (pos, 2499, 0, 0), (pos, -1, 0, 0)]:
        with pytest.raises(ValueError):
            journal.ack(*bad)
    journal.close()

    reopened = opened(folder)
    assert (reopened.records, reopened.waiting, reopened.acked) == (4000, 1500, (pos, count, count - 3, 3))
    reopened.close()
    with open(os.path.join(folder, "acked"), "w") as f:  # as acks were written before: numbers as they are
        f.write("1 %d %d %d 3\n" % (pos, count, count - 3))
    reopened = opened(folder)
    assert reopened.acked == (pos, count, count - 3, 3)
    reopened.ack(pos, count, count - 2, 2)  # written over the shorter text
    reopened.close()
    reopened = opened(folder)
    assert (reopened.records, reopened.waiting, reopened.acked) == (4000, 1500, (pos, count, count - 2, 2))
    assert [m[1] for m in read_all(reopened)[0]] == [float(i) for i in range(2500, 4000)]
    end = reopened.end
    reopened.append_param("after", "reopen")
    assert reopened.read(end)[:1] + reopened.read(end)[3:] == (1, [("after", "reopen")], [])


@pytest.mark.parametrize("damage", ["cut short", "byte flipped", "byte flipped in the one before"])
def test_torn_tail_is_dropped_on_reopen_and_appends_continue(opened, folder, damage):
    journal = Journal(folder, create=True, segment_size=SEG)
    positions = []
    for i in range(10):
        positions.append(journal.end)
        journal.append_param("k%d" % i, "v" * 20)  # 40 bytes each
    journal.close()
    with open(segment_path(folder, 0), "r+b") as f:
        if damage == "cut short":
            f.truncate(positions[9] + 20)
        else:
            at = positions[9 if damage == "byte flipped" else 8] + 30
            f.seek(at)
            byte = f.read(1)[0]
            f.seek(at)
            f.write(bytes([byte ^ 0x40]))
    kept = 8 if damage == "byte flipped in the one before" else 9

    reopened = opened(folder)
    assert (reopened.records, reopened.end) == (kept, positions[kept])
    assert os.path.getsize(segment_path(folder, 0)) == SEG
    reopened.append_param("new", "n" * 21)  # as long as the records it replaces
    reopened.close()

    again = opened(folder)
    expected = [("k%d" % i, "v" * 20) for i in range(kept)] + [("new", "n" * 21)]
    assert again.records == kept + 1 and read_all(again)[1] == expected


def test_opening_checks_the_folder_and_the_segment_headers(opened, tmp_path, folder):
    missing = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError) as raised:
        Journal(missing, create=True)
    assert raised.value.filename == missing
    with pytest.raises(FileNotFoundError):
        Journal(folder)  # no journal there
    for size in (SEG - 4096, SEG + 1, 2**32):
        with pytest.raises(ValueError, match="segment_size"):
            Journal(folder, create=True, segment_size=size)
    Journal(folder, create=True, segment_size=SEG).close()
    with pytest.raises(FileExistsError):
        Journal(folder, create=True)

    path = segment_path(folder, 0)
    with open(path, "rb") as f:
        header = bytearray(f.read(HEADER))
    version_2 = bytearray(header)
    version_2[8] = 2
    version_2[60:] = struct.pack("<I", crc32c(bytes(version_2[:60])))
    magic = bytearray(header)
    magic[0] ^= 1
    for damaged, message in [(version_2, "unknown format version 2"), (magic, "bad header")]:
        with open(path, "r+b") as f:
            f.write(damaged)
        with pytest.raises(ValueError, match=message) as raised:
            Journal(folder)
        assert "seg-00000000.zj" in str(raised.value)


def test_value_appended_right_before_sigkill_is_read_by_another_process(folder):
    pid = os.fork()
    if pid == 0:
        try:
            journal = Journal(folder, create=True)
            journal.append_param("p", "v")
            journal.known = {"k"}
            journal.log_metric("k", 2.5, 7, 9)
        finally:
            os.kill(os.getpid(), signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL

    journal = Journal(folder)
    try:
        assert read_all(journal) == ([("k", 2.5, 9, 7)], [("p", "v")], [])
    finally:
        journal.close()


def test_disk_bound_drops_values_until_an_ack_frees_segments(opened, folder):
    journal = opened(folder, create=True, segment_size=SEG, max_bytes=2 * SEG)
    journal.known = {"m"}
    for appended in range(200):  # two segments hold about 128
        journal.append_param("p%d" % appended, "x" * 1000)
        if journal.dropped:
            break
    assert journal.dropped == 1
    for metrics in range(100):  # what still fits goes in; then the fast path drops too
        assert journal.log_metric("m", 1.0) is None
        if journal.dropped == 2:
            break
    appended += metrics
    assert journal.append_tag("t", "v" * 100) is None
    assert (journal.end >> 32, journal.disk_bytes) == (1, 2 * SEG)
    assert (journal.records, journal.dropped) == (appended, 3)

    count, pos, metrics, params, tags = journal.read(journal.acked[0], max_values=10**6, max_params=10**6, max_bytes=10**9)
    assert count == appended and tags == []
    journal.ack(pos, count, count, 0)
    assert journal.disk_bytes == SEG
    journal.append_param("after", "x" * 1000)
    journal.append_param("after2", "x" * 1000)
    assert journal.end >> 32 == 2 and journal.dropped == 3
    assert read_all(journal)[1] == [("after", "x" * 1000), ("after2", "x" * 1000)]


# ---------------------------------------------------------------------------
# Calls


def test_appends_check_types_and_encodings(opened, folder):
    journal = opened(folder, create=True)
    bad_calls = [
        ("append_metric", ("k", 1, 0, 0), TypeError),  # the value is exactly a float
        ("append_metric", ("k", FloatSub(1.0), 0, 0), TypeError),
        ("append_metric", ("k", 1.0, 1.0, 0), TypeError),
        ("append_metric", ("k", 1.0, 0, True), TypeError),  # bool is no int here
        ("append_metric", (b"k", 1.0, 0, 0), TypeError),
        ("append_metric", (StrSub("k"), 1.0, 0, 0), TypeError),
        ("append_metric", ("k", 1.0, 0), TypeError),
        ("append_metric", ("k", 1.0, 2**63, 0), OverflowError),
        ("append_param", ("k", 1), TypeError),
        ("append_tag", (None, "v"), TypeError),
        ("append_metric", ("\ud800", 1.0, 0, 0), ValueError),
        ("append_param", ("k", "a\udfffb"), ValueError),
        ("append_tag", ("\udc80", "v"), ValueError),
        ("append_tag", ("k" * 65536, "v"), ValueError),
    ]
    for name, args, error in bad_calls:
        with pytest.raises(error) as raised:
            getattr(journal, name)(*args)
        if error is ValueError:
            assert not isinstance(raised.value, UnicodeError)
            assert "not valid Unicode" in str(raised.value) or "65535" in str(raised.value)
    assert (journal.records, journal.end) == (0, HEADER)

    journal.append_tag("k" * 65535, "v")
    journal.append_metric(key="m", value=1.0, timestamp=2, step=3)
    assert read_all(journal) == ([("m", 1.0, 2, 3)], [], [("k" * 65535, "v")])


class Fallback:
    def __init__(self):
        self.calls = []
        self.result = object()

    def __call__(self, *args):
        self.calls.append(args)
        return self.result


def test_log_metric_journals_known_keys_itself(opened, folder):
    journal = opened(folder, create=True)
    journal.known = {"loss"}
    journal.fallback = fallback = Fallback()
    before = int(time.time() * 1000)
    assert journal.log_metric("loss", 0.5, 3) is None
    assert journal.log_metric("loss", 7) is None
    assert journal.log_metric(key="loss", value=-1.5, timestamp=0, step=-4) is None
    assert journal.log_metric("loss", 10**300, None, 2**63 - 1) is None
    after = int(time.time() * 1000)

    assert fallback.calls == []
    metrics = read_all(journal)[0]
    assert [m[:2] + m[3:] for m in metrics] == [("loss", 0.5, 3), ("loss", 7.0, 0), ("loss", -1.5, -4), ("loss", 1e300, 0)]
    assert before <= metrics[0][2] <= after and before <= metrics[1][2] <= after
    assert [m[2] for m in metrics[2:]] == [0, 2**63 - 1]
    assert type(metrics[1][1]) is float


FALLBACK_CASES = [
    (("other", 0.5), {}),  # unknown key
    ((StrSub("loss"), 0.5), {}),
    (("loss", FloatSub(0.5)), {}),  # numpy-like float
    (("loss", True), {}),  # bool is not an exact int
    (("loss", 10**400), {}),  # no double holds it
    (("loss", 0.5, 1, -1), {}),  # a negative timestamp
    (("loss", 0.5, 2**63), {}),
    (("loss", 0.5, 1.0), {}),
    (("loss", 0.5, True), {}),
    (("loss",), {"value": "0.5", "timestamp": 5}),
]
if numpy is not None:
    FALLBACK_CASES += [
        (("loss", numpy.float64(0.5)), {}),
        (("loss", numpy.float32(0.5)), {}),
        (("loss", numpy.int64(3)), {}),
        (("loss", 0.5, numpy.int64(3)), {}),
    ]


def test_log_metric_hands_everything_else_to_the_fallback(opened, folder):
    journal = opened(folder, create=True)
    journal.known = {"loss"}
    journal.fallback = fallback = Fallback()
    for args, kwargs in FALLBACK_CASES:
        fallback.calls.clear()
        assert journal.log_metric(*args, **kwargs) is fallback.result
        given = dict(zip(("key", "value", "step", "timestamp"), args), **kwargs)
        expected = tuple(given.get(name) for name in ("key", "value", "step", "timestamp"))
        assert len(fallback.calls) == 1 and all(a is b for a, b in zip(fallback.calls[0], expected)), (args, kwargs)
    assert journal.records == 0

    journal.known = None
    assert journal.log_metric("loss", 0.5) is fallback.result
    journal.known = frozenset({"loss"})
    assert journal.log_metric("loss", 0.5) is None
    journal.fallback = None
    with pytest.raises(TypeError, match="fallback"):
        journal.log_metric("other", 0.5)
    for bad_call in [lambda: journal.log_metric("loss"), lambda: journal.log_metric("loss", 0.5, 1, 2, 3),
                     lambda: journal.log_metric("loss", 0.5, stp=1), lambda: journal.log_metric("loss", 0.5, key="x")]:
        with pytest.raises(TypeError):
            bad_call()
    with pytest.raises(TypeError):
        journal.known = ["loss"]
    with pytest.raises(TypeError):
        journal.fallback = 3
    assert journal.records == 1


def test_log_metrics_journals_a_dict_itself_only_when_every_entry_qualifies(opened, folder):
    journal = opened(folder, create=True)
    journal.known = {"loss", "acc"}
    journal.metrics_fallback = fallback = Fallback()
    assert journal.log_metrics({"loss": 0.5, "acc": 1}, 3, 1000) is None
    assert journal.log_metrics(metrics={"acc": 0.25}) is None
    assert fallback.calls == []
    metrics = read_all(journal)[0]
    assert [m[:2] + m[3:] for m in metrics] == [("loss", 0.5, 3), ("acc", 1.0, 3), ("acc", 0.25, 0)]
    assert [m[2] for m in metrics[:2]] == [1000, 1000]

    # One entry the fast path does not take sends the whole call to the fallback,
    # with nothing journaled: the Python checks see every entry first.
    for metrics_, step, timestamp in [
        ({"loss": 0.5, "other": 0.5}, None, None),
        ({"loss": 0.5, "acc": True}, None, None),
        ({"loss": 0.5, "acc": 10**400}, None, None),
        ({"loss": 0.5}, 1.0, None),
        ({"loss": 0.5}, None, -1),
        (collections.OrderedDict(loss=0.5), None, None),
        ([("loss", 0.5)], None, None),
    ]:
        fallback.calls.clear()
        assert journal.log_metrics(metrics_, step, timestamp) is fallback.result
        assert len(fallback.calls) == 1 and fallback.calls[0][0] is metrics_
        assert fallback.calls[0][1:] == (step, timestamp)
    assert journal.records == 3
    journal.metrics_fallback = None
    with pytest.raises(TypeError, match="metrics_fallback"):
        journal.log_metrics({"other": 0.5})


def test_forked_child_cannot_write_the_parents_journal(opened, folder):
    journal = opened(folder, create=True)
    journal.known = {"loss"}
    journal.fallback = lambda *args: ("fallback",) + args
    journal.append_param("before", "fork")
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            seen = {"inherited": journal.inherited, "log_metric": journal.log_metric("loss", 0.5)}
            for name, call in [("append", lambda: journal.append_param("child", "x")),
                               ("ack", lambda: journal.ack(journal.end, 1, 1, 0))]:
                try:
                    call()
                except ValueError as exc:
                    seen[name] = str(exc)
            seen["read"] = journal.read(journal.acked[0])[3]
            journal.close()
            os.write(writer, repr(seen).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(writer)
    with os.fdopen(reader, "rb") as f:
        seen = ast.literal_eval(f.read().decode())
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert seen == {
        "inherited": True,
        "log_metric": ("fallback", "loss", 0.5, None, None),
        "append": "journal belongs to another process",
        "ack": "journal belongs to another process",
        "read": [("before", "fork")],
    }

    assert not journal.inherited and not journal.closed
    journal.append_param("after", "fork")  # the child's close left the parent's mapping alone
    assert read_all(journal)[1] == [("before", "fork"), ("after", "fork")]
    assert not os.path.exists(os.path.join(folder, "acked"))


def kernel_at_least(major, minor):
    numbers = platform.release().split("-")[0].split(".")
    return tuple(int(n) for n in numbers[:2] if n.isdigit()) >= (major, minor)


@pytest.mark.skipif(not kernel_at_least(5, 14), reason="MADV_POPULATE_WRITE came with Linux 5.14")
@pytest.mark.skipif(os.environ.get("ZOLT_SANITIZED") == "1",
                    reason="the sanitizer's allocator faults its own pages in as the loop's objects come and go")
def test_a_round_makes_the_pages_ahead_of_the_writer_present(opened, folder):
    # The sender's rounds make the pages that the training loop writes next
    # present, so that the loop's thread does not take a page fault for each.
    journal = opened(folder, create=True)
    journal.append_metric("loss", 0.5, 0, 1)

    def faults_while_logging(first, count=5000):  # some 60 pages of records
        before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
        for step in range(first, first + count):
            journal.append_metric("loss", 0.5, step, 1)
        return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before

    without_round = faults_while_logging(1)
    journal.encode_round(journal.acked[0], "run-1", 1)
    after_round = faults_while_logging(5001)
    assert without_round >= 30, (without_round, after_round)
    assert after_round <= without_round // 4
    assert len(read_all(journal)[0]) == 10001


def test_close_releases_files_and_mapping(folder):
    before = fd_count(folder)
    journal = Journal(folder, create=True, segment_size=SEG)
    journal.append_param("k", "v")
    journal.read(journal.acked[0])
    journal.ack(journal.end, 1, 1, 0)  # the ack file stays open for the acks that follow
    assert fd_count(folder) > before and len(mapped_files(folder)) == 1
    journal.close()
    journal.close()
    assert journal.closed and fd_count(folder) == before and mapped_files(folder) == []
    for call in [lambda: journal.append_param("k", "v"), lambda: journal.append_metric("k", 1.0, 0, 0),
                 lambda: journal.read(HEADER), lambda: journal.ack(HEADER, 0, 0, 0)]:
        with pytest.raises(ValueError, match="journal is closed"):
            call()
    journal.known = {"k"}
    journal.fallback = fallback = Fallback()
    assert journal.log_metric("k", 1.0) is fallback.result

    # Not closed, and in a reference cycle: the collector releases it all.
    cyclic = Journal(folder)
    cyclic.read(cyclic.acked[0])
    cyclic.fallback = cyclic.append_metric
    cyclic.known = {"k"}
    del cyclic
    gc.collect()
    assert fd_count(folder) == before and mapped_files(folder) == []
