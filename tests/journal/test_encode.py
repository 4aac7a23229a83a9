"""The journal's log-batch encoder against MLflow's own protobuf-to-JSON path and
against the package's Python encoder."""

import json
import math
import os
import random
import struct
import sys
import threading

import pytest

from zolt_experiment_tracking.tracking.server import encode_log_batch
from zolt_experiment_tracking.tracking.journal import Journal

EDGE_VALUES = [
    0.0, -0.0, 1.0, -1.5, 0.1, 1 / 3, 1e-4, 1e-5, 1e15, 1e16, 123456789012345678.0, 2.0 ** 53, 2.0 ** 63,
    1e100, -1e-100, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
    float("nan"), float("inf"), float("-inf"),
]
KEYS = ["loss", "é/ü x:y", "a-b.c", "日本語", "k" * 250]


@pytest.fixture
def journal(tmp_path):
    j = Journal(str(tmp_path), create=True)
    yield j
    j.close()


def batches(journal, run_id):
    position = journal.acked[0]
    while True:
        count, after, body, metrics = journal.encode(position, run_id)
        if not count:
            return
        read = journal.read(position)
        assert read[:2] == (count, after) and len(read[2]) == metrics  # the same cut as read()
        yield body, read[2:]
        position = after


def literal(body):
    """The JSON with every number kept as its text."""
    return json.loads(body, parse_float=str, parse_int=str)


def test_the_body_is_what_mlflows_client_sends(journal):
    from mlflow.entities import Metric, Param, RunTag
    from mlflow.protos.service_pb2 import LogBatch
    from mlflow.utils.proto_json_utils import message_to_json

    for index, value in enumerate(EDGE_VALUES):
        journal.append_metric(KEYS[index % len(KEYS)], value, index - 3, 1700000000000 + index)
    journal.append_metric("int64", 1.0, -(2 ** 63), 2 ** 63 - 1)
    # Steps and timestamps across the digit counts the encoder writes differently.
    for power in (1, 8, 16, 18):
        for number in (10 ** power - 1, 10 ** power, -(10 ** power) + 1, -(10 ** power)):
            journal.append_metric("int", 2.0, number, -number - 1)
    journal.append_param("lr", "0.1")
    journal.append_param("long", "ü" * 6000)  # the longest value MLflow takes, not ASCII
    journal.append_tag("note", "line\n\t\"quoted\" \\ \x01 😀")
    journal.append_tag("big", "x" * 8000)
    ((body, (metrics, params, tags)),) = list(batches(journal, "run-1"))
    ours = literal(body)
    message = LogBatch(
        run_id="run-1",
        metrics=[Metric(k, v, t, s).to_proto() for k, v, t, s in metrics],
        params=[Param(k, v).to_proto() for k, v in params],
        tags=[RunTag(k, v).to_proto() for k, v in tags],
    )
    theirs = literal(message_to_json(message))
    assert ours == theirs


def test_every_double_reads_back_exactly_and_matches_the_python_encoder(journal):
    rnd = random.Random(20261216)
    values = EDGE_VALUES + [struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0] for _ in range(20000)]
    # Random bits mostly give exponent forms; these are written positionally
    # (with repr's cut-overs at 1e-4 and 1e16), with as many digits as repr
    # needs from 1 to 17.
    for _ in range(20000):
        value = rnd.uniform(1, 10) * 10.0 ** rnd.randint(-6, 17)
        values.append(rnd.choice([value, -value, float(round(value, rnd.randint(0, 6))), float(int(value))]))
    # More keys than the encoder keeps openings of, in runs; timestamps shared by
    # neighbouring points, down to the smallest int64.
    keys = KEYS[:3] + ["key %d" % i for i in range(40)]
    for index, value in enumerate(values):
        timestamp = -(2 ** 63) if index % 1000 == 999 else index // 7
        journal.append_metric(keys[(index // 3) % len(keys)], value, index, timestamp)
    seen = []
    for body, (metrics, params, tags) in batches(journal, "r"):
        assert body == encode_log_batch("r", metrics, params, tags)
        for metric in json.loads(body)["metrics"]:
            value = metric["value"]
            seen.append(float(value) if isinstance(value, str) else value)
    assert len(seen) == len(values)
    for expected, got in zip(values, seen):
        if math.isnan(expected):
            assert math.isnan(got)
        else:
            assert struct.pack("<d", got) == struct.pack("<d", expected)  # -0.0 included


def next_double(value, ulps):
    """The double ``ulps`` representable steps above ``value`` (below when negative)."""
    return struct.unpack("<d", struct.pack("<q", struct.unpack("<q", struct.pack("<d", value))[0] + ulps))[0]


def test_powers_of_two_subnormals_and_the_cut_overs_are_written_as_repr(journal):
    # What random bits rarely reach: every power of two (the double below it is
    # half as far as the one above), subnormals, and the doubles either side of
    # repr's switches between positional and exponent form.
    values = [2.0 ** k for k in range(-1074, 1024)]
    values += [next_double(5e-324, n) for n in (2, 8, 10 ** 6)] + [next_double(2.2250738585072014e-308, -1)]
    values += [next_double(edge, n) for edge in (1e-4, 1e16) for n in (-1, 0, 1)]
    values += [-value for value in values]
    for step, value in enumerate(values):
        journal.append_metric("loss", value, step, 0)
    written = [metric["value"] for body, _ in batches(journal, "r") for metric in literal(body)["metrics"]]
    assert written == [repr(value) for value in values]


def test_encode_errors_are_raised_with_the_gil_back(tmp_path):
    journal = Journal(str(tmp_path), create=True, segment_size=64 * 1024)
    for step in range(3000):  # a few segments
        journal.append_metric("loss", 0.5, step, step)
    with pytest.raises(ValueError, match="is not a record of the journal"):
        journal.encode(2 ** 32 * 7 + 64, "r")
    first = after = journal.acked[0]
    done = 0
    while after >> 32 == 0:  # acknowledged into the second segment: the first goes
        count, after, _, _ = journal.encode(after, "r")
        done += count
        journal.ack(after, done, done, 0)
    assert not (tmp_path / "seg-00000000.zj").exists()
    with pytest.raises(ValueError, match="is not a record of the journal"):
        journal.encode(first, "r")
    (tmp_path / "seg-00000001.zj").write_bytes(b"not a segment")
    with pytest.raises(ValueError, match="seg-00000001.zj.*is not a journal segment"):
        journal.encode(after, "r")
    journal.close()
    with pytest.raises(ValueError, match="journal is closed"):
        journal.encode(after, "r")


def successive(journal, position, **limits):
    """(position, count, next_position, body) of each encode() from position on."""
    found = []
    while True:
        count, after, body, _ = journal.encode(position, "run-1", **limits)
        if not count:
            return found
        found.append((position, count, after, body))
        position = after


def test_a_round_is_the_successive_bodies_with_params_and_tags_only_first(journal):
    for i in range(2500):
        journal.append_metric("loss", i * 0.5, i, 1700000000000 + i)
    journal.append_param("lr", "0.1")
    for i in range(10):
        journal.append_metric("loss", 1.0, 2500 + i, 0)
    start = journal.acked[0]
    expected = successive(journal, start)
    assert [batch[1] for batch in expected] == [1000, 1000, 511]  # the last holds the param

    first, second, with_param = expected
    assert journal.encode_round(start, "run-1", 8) == [first, second]  # ends before the param's batch
    assert journal.encode_round(start, "run-1", 1) == [first]
    assert journal.encode_round(with_param[0], "run-1", 8) == [with_param]
    assert journal.encode_round(with_param[0], "run-1", 8, False) == []
    assert journal.encode_round(journal.end, "run-1", 8) == []
    assert journal.encode_round(start, "run-1", 0) == []
    assert journal.encode_round(start, "run-1", 3, max_values=400) == successive(journal, start, max_values=400)[:3]
    with pytest.raises(ValueError):
        journal.encode_round(start, "run-1", -1)


def test_a_round_writes_the_ack_of_the_round_before_first(tmp_path):
    journal = Journal(str(tmp_path), create=True, segment_size=64 * 1024)
    for step in range(6000):  # a few segments
        journal.append_metric("loss", 0.5, step, step)
    first = position = journal.acked[0]
    ack, done, rounds = None, 0, []
    while True:
        round_ = journal.encode_round(position, "r", 2, ack=ack)
        if ack is not None:
            assert journal.acked == ack
            with open(str(tmp_path / "acked")) as f:
                assert f.read() == "1 %020d %020d %020d %020d\n" % ack
            assert min(n for n in os.listdir(str(tmp_path)) if n != "acked")[:12] == "seg-%08u" % (ack[0] >> 32)
        if not round_:
            break
        rounds.append(round_)
        position = round_[-1][2]
        done += sum(count for _, count, _, _ in round_)
        ack = (position, done, done, 0)
    assert done == 6000 and len(rounds) == 3 and journal.waiting == 0

    for bad, error in [((journal.end + 8, 6000, 0, 0), ValueError), ((position, 5999, 0, 0), ValueError),
                       ((position, 6000, 0), TypeError), ([position, 6000, 0, 0], TypeError),
                       ((position, 6000, -1, 0), ValueError)]:
        with pytest.raises(error):
            journal.encode_round(position, "r", 2, ack=bad)
    with pytest.raises(ValueError, match="before the ack position"):
        journal.encode_round(first, "r", 2, ack=journal.acked)
    assert journal.acked == ack

    # A segment that cannot go is raised, once the ack counts; nothing is encoded.
    for step in range(3000):
        journal.append_metric("loss", 0.5, step, step)
    [(start, count, after, _)] = journal.encode_round(position, "r", 1)
    blocked = tmp_path / ("seg-%08u.zj" % (start >> 32))
    assert after >> 32 > start >> 32
    blocked.unlink()
    blocked.mkdir()
    (blocked / "x").write_text("")
    with pytest.raises(OSError, match=blocked.name):
        journal.encode_round(after, "r", 1, ack=(after, done + count, done + count, 0))
    assert journal.acked == (after, done + count, done + count, 0)
    journal.close()


def test_encoding_goes_on_while_the_writer_moves_to_new_segments(tmp_path):
    """The encoder reads the segment being written through the writer's own
    mapping, without the GIL: a roll to a new segment meanwhile must leave the
    mapping it reads alive, and every value comes out once, in order."""
    journal = Journal(str(tmp_path), create=True, segment_size=64 * 1024)  # a roll every ~1300 points
    total = 60000
    steps = []
    failures = []
    writer_done = threading.Event()

    def encode_all():
        position = journal.acked[0]
        try:
            while len(steps) < total and not (writer_done.is_set() and position == journal.end):
                for _, count, after, body in journal.encode_round(position, "r", 4):
                    steps.extend(metric["step"] for metric in json.loads(body)["metrics"])
                    position = after
        except BaseException as exc:  # reported by the test's thread
            failures.append(exc)

    reader = threading.Thread(target=encode_all, daemon=True)
    switching = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # the two threads take turns often
    reader.start()
    try:
        for step in range(total):
            journal.append_metric("loss", step * 0.25, step, step)
    finally:
        writer_done.set()
        reader.join(60)
        sys.setswitchinterval(switching)
        if not reader.is_alive():
            journal.close()
    assert not reader.is_alive() and not failures
    assert steps == list(range(total))


def test_a_round_is_made_where_it_is_first_needed(journal):
    for i in range(2500):
        journal.append_metric("loss", i * 0.5, i, 1700000000000 + i)
    start = journal.acked[0]
    expected = journal.encode_round(start, "run-1", 8)
    round_ = journal.round(start, "run-1", 8)
    assert len(round_) == 3 and list(round_) == [body for _, _, _, body in expected]
    assert round_.result() == round_.result() == expected

    # One that cannot be made raises at its first use what encode_round raises, once.
    beyond = journal.round(journal.end + 8, "run-1", 1)
    with pytest.raises(ValueError, match="is not a record of the journal"):
        beyond.result()
    assert beyond.result() == [] and len(beyond) == 0
    with pytest.raises(ValueError, match="is before the ack position"):
        journal.round(start, "run-1", 1, ack=(journal.end, 2500, 2500, 0))
