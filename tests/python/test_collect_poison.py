"""Messages built to stop the collector: refused into bryth_rejects, while
the other instruments' steps are stored; and the decoder under mutation."""

import copy
import datetime
import json
import os
import random
import signal

import psycopg2
import pytest

import bryth.collect as collect
import bryth.mqtt as mqtt
from bryth.mqtt import paho

from test_collect import (RUN, Collector, broker, no_collector_left, postgres,  # noqa: F401
                          query, wait_for)

STEP = {"run": RUN, "seq": 0, "time_ms": 0, "utc": "2026-12-17T13:20:05.123Z",
        "peaks_nm": [1529.87131, None], "sensors": {"s1": {"value": 1.5, "unit": "ue"},
                                                    "s2": {"value": None, "unit": "K"}},
        "sensors_u": {"s1": {"value": 0.001, "unit": "ue"}}}
EVENT = {"run": RUN, "utc": "2026-12-17T13:20:06.000Z", "sensor": "s1", "event": "high",
         "value": 12.5, "limit": 10.0}
STATUS = {"state": "online", "program": "bryth-record-mock", "version": "0.1.0",
          "sensors": [{"name": "s1", "unit": "ue"}], "dropped": 0}


def text(message):
    return json.dumps(message).encode()


def with_sensor(name):
    return text(dict(STEP, sensors={name: {"value": 1.0, "unit": "ue"}}))


# (what, kind, payload, a word of the reason). The last one is valid JSON
# with valid values that a constraint of the site's database refuses.
POISON = [
    ("run not a time", "peaks", text(dict(STEP, run="yesterday")), "run"),
    ("seq 2^70", "peaks", text(dict(STEP, seq=2 ** 70)), "out of range"),
    ("NUL in a name", "peaks", with_sensor("a\x00b"), "NUL"),
    ("lone surrogate", "peaks", with_sensor("\ud800x"), "surrogate"),
    ("200k nested brackets", "peaks", b"[" * 200000, "nested"),
    ("400-digit number", "peaks",
     text(STEP).replace(b'"value": 1.5', b'"value": 1' + b"0" * 399), "out of range"),
    ("not JSON", "peaks", b"\xff\xfe{ not json", "not UTF-8"),
    ("huge payload", "peaks", text(dict(STEP, padding="x" * (1 << 20))), "more than"),
    ("30 February", "events", text(dict(EVENT, utc="2026-02-30T00:00:00.000Z")), "utc"),
    ("refused by the database", "peaks", text(dict(STEP, time_ms=10 ** 13)), "PostgreSQL"),
]


def publish_all(broker, messages):
    """Publishes (topic, payload) pairs in order with QoS 1 and one client,
    waiting for the broker's acknowledgement of each."""
    client = paho.Client()
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    try:
        for topic, payload in messages:
            info = client.publish(topic, payload, qos=1)
            info.wait_for_publish(30)
            assert info.is_published(), topic
    finally:
        client.disconnect()
        client.loop_stop()


def good_step(seq):
    return ("site/good/peaks", text(dict(STEP, seq=seq, time_ms=seq * 11)))


def count(postgres, table):
    return query(postgres, "SELECT count(*) FROM " + table)[0][0]


def test_poison_is_rejected_and_the_other_instrument_is_stored(tmp_path, broker, postgres):
    collector = Collector(tmp_path, broker, postgres)
    wait_for(lambda: query(postgres, "SELECT to_regclass('bryth_rejects') IS NOT NULL")[0][0],
             60, "the schema")
    # A rule of the site's own that a message's values can break.
    query(postgres, "ALTER TABLE bryth_raw ADD CONSTRAINT sane_time "
                    "CHECK (time_ms < 1000000000000); SELECT 1")
    # Published while the collector is away, the messages reach it in
    # batches that mix poison and good steps.
    assert collector.stop() == 0
    messages = []
    for i, (_, kind, payload, _) in enumerate(POISON):
        messages += [good_step(4 * i + j) for j in range(4)]
        messages.append(("site/bad%d/%s" % (i, kind), payload))
    messages.append(("site/good/events", text(EVENT)))
    publish_all(broker, messages)
    collector = Collector(tmp_path, broker, postgres)
    goods = 4 * len(POISON)
    try:
        wait_for(lambda: count(postgres, "bryth_steps") == goods
                 and count(postgres, "bryth_rejects") == len(POISON), 60,
                 "the good steps and the rejects")
        assert collector.process.poll() is None, collector.errors()
    except AssertionError:
        raise AssertionError("steps %d, rejects %s; collector: %s" % (
            count(postgres, "bryth_steps"), query(postgres, "SELECT topic, reason FROM "
                                                            "bryth_rejects"),
            collector.errors())) from None
    assert query(postgres, "SELECT count(DISTINCT seq), min(seq), max(seq), "
                           "count(DISTINCT instrument) FROM bryth_steps") == [
        (goods, 0, goods - 1, 1)]
    assert count(postgres, "bryth_sensor_values") == 2 * goods
    assert count(postgres, "bryth_events") == 1

    rejects = {row[0]: row[1:] for row in query(
        postgres, "SELECT topic, size, payload, reason, received FROM bryth_rejects")}
    for i, (what, kind, payload, word) in enumerate(POISON):
        size, prefix, reason, received = rejects["site/bad%d/%s" % (i, kind)]
        assert word in reason, (what, reason)
        assert (size, bytes(prefix)) == (len(payload), payload[:collect.REJECT_PREFIX]), what
        assert abs(received - datetime.datetime.now(datetime.timezone.utc)) < \
            datetime.timedelta(minutes=5)

    # Restarted, the collector is sent none of them again and goes on.
    assert collector.stop() == 0
    errors = collector.errors()
    # At most a few lines of them, then their number.
    assert errors.count("message rejected") == collect.LOG_BURST, errors
    assert "%d more line(s) of rejected messages" % (len(POISON) - collect.LOG_BURST) in errors
    collector = Collector(tmp_path, broker, postgres)
    publish_all(broker, [good_step(goods + j) for j in range(5)])
    wait_for(lambda: count(postgres, "bryth_steps") == goods + 5, 60, "the steps after a restart")
    assert count(postgres, "bryth_rejects") == len(POISON)
    assert collector.stop(signal.SIGINT) == 0
    assert "message rejected" not in collector.errors()


# --- the decoder alone ---------------------------------------------------------

DECODER_CASES = [
    ("a step", text(STEP), True),
    # Brackets and quotes inside strings are not nesting.
    ("brackets in strings", text(dict(STEP, note="[" * 100 + '\\"{' * 50)), True),
    ("16 levels", text(dict(STEP, note=[[[[[[[[[[[[[[["deep"]]]]]]]]]]]]]]])), True),
    ("17 levels", text(dict(STEP, note=[[[[[[[[[[[[[[[["deep"]]]]]]]]]]]]]]]])), False),
    ("seq 2^63-1", text(dict(STEP, seq=2 ** 63 - 1)), True),
    ("seq 2^63", text(dict(STEP, seq=2 ** 63)), False),
    ("seq a float", text(dict(STEP, seq=1.0)), False),
    ("time_ms a boolean", text(dict(STEP, time_ms=True)), False),
    ("leap day, microseconds", text(dict(STEP, utc="2028-02-29T23:59:59.999999Z")), True),
    ("offset +14:00", text(dict(STEP, utc="2026-12-17T13:20:05+14:00")), True),
    ("offset +16:00", text(dict(STEP, utc="2026-12-17T13:20:05+16:00")), False),
    ("second 60", text(dict(STEP, utc="2026-12-17T13:20:60Z")), False),
    ("year 0", text(dict(STEP, utc="0000-01-01T00:00:00Z")), False),
    ("no T", text(dict(STEP, utc="2026-12-17 13:20:05Z")), False),
    ("a non-ASCII digit", text(dict(STEP, utc="\u0662026-12-17T13:20:05Z")), False),
    ("1e308", text(dict(STEP, peaks_nm=[1e308])), True),
    ("1e309", text(STEP).replace(b"1529.87131", b"1e309"), False),
    ("Infinity", text(STEP).replace(b"1529.87131", b"Infinity"), False),
    ("name of 256 bytes", with_sensor("\u00e9" * 128), True),
    ("name of 257 bytes", with_sensor("\u00e9" * 128 + "x"), False),
    ("empty name", with_sensor(""), False),
    ("byte order mark", b"\xef\xbb\xbf" + text(STEP), False),
    ("NUL after the JSON", text(STEP) + b"\x00", False),
    ("over the size cap", b"x" * (mqtt.MAX_PAYLOAD + 1), False),
]


@pytest.mark.parametrize("payload,accepted", [c[1:] for c in DECODER_CASES],
                         ids=[c[0] for c in DECODER_CASES])
def test_the_decoder_accepts_what_postgresql_stores_and_nothing_else(payload, accepted):
    for decode in (lambda: collect.rows_of("site/x/peaks", payload),
                   lambda: mqtt.decode("site/x/peaks", payload, "site/+")):
        if accepted:
            assert decode()
        else:
            with pytest.raises(mqtt.Rejected):
                decode()


def test_log_lines_are_limited_per_kind_and_summed_up():
    now = [0.0]
    lines = []
    log = collect.Log(lines.append, lambda: now[0])
    for i in range(12):
        log.tell("rejected messages", "bad %d\nforged line" % i)
    log.tell("PostgreSQL", "down")
    assert lines == ["bad %d\\x0aforged line" % i for i in range(5)] + ["down"]
    log.flush()
    assert len(lines) == 6
    now[0] = collect.LOG_WINDOW
    log.flush()
    assert lines[6:] == ["7 more line(s) of rejected messages not shown (at most 5 per 60 s)"]
    log.tell("rejected messages", "bad again")
    assert lines[-1] == "bad again"

    collector = collect.Collector([], "", "id")
    collector.log = collect.Log(lines.append)
    for i in range(10 * collect.TOLD_MAX):
        collector.tell_once("PostgreSQL", "PostgreSQL: error %d" % i)
    assert len(collector._told) == collect.TOLD_MAX


class FakeDatabase:
    """Refuses a transaction holding a step of seq in `refused` as the
    database refuses a value; fails by itself `outages` times first."""

    def __init__(self, refused, outages=0):
        self.connection = object()
        self.refused = refused
        self.outages = outages
        self.steps = []
        self.rejects = []
        self.transactions = 0

    def store(self, rows, rejects=()):
        self.transactions += 1
        if self.outages:
            self.outages -= 1
            raise psycopg2.OperationalError("server closed the connection unexpectedly")
        seqs = [row[2] for row in rows.get("bryth_steps", [])]
        if set(seqs) & self.refused:
            raise ValueError("value out of range for the site's rule")
        self.steps += seqs
        self.rejects += rejects

    def connect(self):
        self.connection = object()

    def close(self):
        self.connection = None


@pytest.mark.parametrize("refused,outages", [({17}, 0), ({0, 63}, 0), (set(range(64)), 0),
                                             (set(), 2), ({5}, 1)])
def test_a_batch_the_database_refuses_is_split_until_the_bad_messages_are_found(refused,
                                                                                  outages):
    collector = collect.Collector([], "", "id")
    collector.log = collect.Log(lambda line: None)
    collector.database = FakeDatabase(refused, outages)
    now = datetime.datetime.now(datetime.timezone.utc)
    items = [("message", "site/good/peaks", text(dict(STEP, seq=seq)), now) for seq in range(64)]
    items.append(("message", "site/bad/peaks", b"not json", now))
    assert collector._write(items)
    database = collector.database
    assert sorted(database.steps) == sorted(set(range(64)) - refused)
    assert sorted(r.topic for r in database.rejects) == sorted(
        ["site/bad/peaks"] + ["site/good/peaks"] * len(refused))
    assert {r.reason for r in database.rejects if r.topic == "site/good/peaks"} <= {
        "PostgreSQL: value out of range for the site's rule"}
    assert collector.bad_messages == 1 + len(refused)
    # One bad message among 64 costs two transactions per halving, not 64.
    if len(refused) == 1:
        assert database.transactions <= 2 + outages + 2 * 7 + 1


# --- mutation fuzz of the decoder ------------------------------------------------

SEED = int(os.environ.get("BRYTH_FUZZ_SEED", "20261217"))
MUTATIONS = 5000
CORPUS = [("site/b1/ifx1/peaks", STEP), ("site/b1/ifx1/peaks", dict(STEP, sensors={})),
          ("site/b1/ifx1/events", EVENT), ("site/b1/ifx1/status", STATUS)]
TOKENS = [b"[" * 40, b"{" * 40, b'"\\ud800"', b'"\\u0000"', b"1e999", b"-1e999", b"NaN",
          b"9" * 400, b"-9223372036854775809", b"9223372036854775807", b"null", b"true",
          b"[]", b"{}", b'"2026-02-30T00:00:00Z"', b'"2026-12-17T13:20:05.123Z"', b"\xff",
          b"\xed\xa0\x80", b"\x00", b'"' + b"x" * 300 + b'"', b"0.5", b"-0", b'"\\\\"']
VALUES = [None, True, -1, 0, 2 ** 63 - 1, 2 ** 63, 2 ** 70, 10 ** 400, 1.5, 1e308, "", "x",
          "a\x00b", "\udc80", "2026-13-01T00:00:00Z", "2026-12-17T13:20:05.123Z", "x" * 300,
          [], {}, [None], {"value": "1"}, [[[[]]]]]


def _mutate_structure(rng, message):
    """A copy with one node replaced, removed or given an odd sibling."""
    message = copy.deepcopy(message)
    nodes = [(None, None, message)]
    found = 0
    while found < len(nodes):
        _, _, node = nodes[found]
        found += 1
        if isinstance(node, dict):
            nodes += [(node, k, v) for k, v in node.items()]
        elif isinstance(node, list):
            nodes += [(node, i, v) for i, v in enumerate(node)]
    parent, key, _ = rng.choice(nodes[1:])
    choice = rng.random()
    if choice < 0.6:
        parent[key] = copy.deepcopy(rng.choice(VALUES))
    elif choice < 0.8:
        del parent[key]
    elif isinstance(parent, dict):
        parent[rng.choice([v for v in VALUES if isinstance(v, str)])] = rng.choice(VALUES)
    else:
        parent.append(copy.deepcopy(rng.choice(VALUES)))
    return json.dumps(message, allow_nan=True).encode("utf-8", "surrogatepass")


def _mutate_bytes(rng, payload):
    data = bytearray(payload)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data) + 1)
        choice = rng.random()
        if choice < 0.3 and data:
            data[min(at, len(data) - 1)] ^= 1 << rng.randrange(8)
        elif choice < 0.5:
            del data[at:at + rng.randint(1, 16)]
        elif choice < 0.6:
            data[at:at] = data[:rng.randint(0, len(data))]
        else:
            data[at:at] = rng.choice(TOKENS)
    return bytes(data)


def _check_row_values(rows):
    """Every value one COPY field PostgreSQL takes: the line of a row keeps
    its tabs and is one line."""
    for table, list_ in rows.items():
        for row in list_:
            # Names and units of a step's sensor table are parameters, not COPY fields.
            fields = [v for v in row if not isinstance(v, tuple)]
            for names in (v for v in row if isinstance(v, tuple)):
                assert all(isinstance(n, str) and "\x00" not in n for n in names)
                "".join(names).encode("utf-8")
            line = "\t".join(collect._copy_text(v) for v in fields)
            assert line.count("\t") == len(fields) - 1 and "\n" not in line and "\x00" not in line
            line.encode("utf-8")
            for value in fields:
                if isinstance(value, int):
                    assert -2 ** 63 <= value < 2 ** 63
            for name in ("run", "utc"):
                if name in collect.COLUMNS[table]:
                    stamp = row[collect.COLUMNS[table].index(name)]
                    datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))


def test_mutated_messages_give_rows_or_a_reason_never_an_exception():
    rng = random.Random(SEED)
    outcomes = {"accepted": 0, "rejected": 0}
    for number in range(MUTATIONS):
        topic, message = rng.choice(CORPUS)
        if rng.random() < 0.5:
            payload = _mutate_structure(rng, message)
        else:
            payload = _mutate_bytes(rng, json.dumps(message).encode())
        try:
            for decode in (lambda: collect.rows_of(topic, payload),
                           lambda: mqtt.decode(topic, payload, "site/+/+")):
                try:
                    result = decode()
                except mqtt.Rejected as reason:
                    assert str(reason)
                    outcomes["rejected"] += 1
                    continue
                outcomes["accepted"] += 1
                if isinstance(result, dict):
                    _check_row_values(result)
        except Exception as error:
            raise AssertionError("seed %d, mutation %d, %s %r: %r" % (
                SEED, number, topic, payload[:300], error)) from error
    # The mutations reach both the checks of the values and what passes them.
    assert min(outcomes.values()) > MUTATIONS // 10, (SEED, outcomes)
