import datetime
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import need

import bryth.collect as collect
from bryth.mqtt import paho

import sitesupport

RECORD_MOCK = os.environ.get("BRYTH_RECORD_MOCK", "")
RUN = "2026-12-17T13:20:05.123Z"

SENSORS = """name,low_nm,high_nm,unit,lambda0_nm,factor,compensator
s1,1523.5,1525.0,nm,,,
s2,1530.5,1532.0,pm,1531.0,,
"""


@pytest.fixture
def postgres():
    need(sitesupport.postgres_binaries() is not None, "PostgreSQL is not installed")
    server = sitesupport.Postgres()
    yield server
    server.close()


@pytest.fixture
def broker():
    need(os.path.exists(sitesupport.MOSQUITTO), "mosquitto is not installed")
    server = sitesupport.Mosquitto()
    yield server
    server.close()


def query(postgres, text, args=()):
    import psycopg2
    with psycopg2.connect(postgres.dsn) as connection, connection.cursor() as cursor:
        cursor.execute(text, args)
        rows = cursor.fetchall()
    connection.close()
    return rows


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


STARTED = []


@pytest.fixture(autouse=True)
def no_collector_left():
    yield
    while STARTED:
        process = STARTED.pop()
        if process.poll() is None:
            process.kill()
            process.wait()


class Collector:
    """The collector as a process. The first one of a test waits until it is
    subscribed: before that the broker keeps nothing for it."""

    def __init__(self, tmp_path, broker, postgres, *extra):
        subscribed = broker.read_log().count("SUBSCRIBE from collector-under-test")
        self.err = tmp_path / ("collector-%d.err" % time.monotonic_ns())
        with open(self.err, "w") as err:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "bryth.collect", "--mqtt", broker.url("site/+"),
                 "--db", postgres.dsn, "--client-id", "collector-under-test"] + list(extra),
                stderr=err)
        STARTED.append(self.process)
        if subscribed == 0:
            wait_for(lambda: "SUBSCRIBE from collector-under-test" in broker.read_log(), 60,
                     "the collector's subscription")

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        return self.process.wait(60)

    def errors(self):
        return self.err.read_text()


def publish(broker, topic, payload):
    client = paho.Client()
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    info = client.publish(topic, payload if isinstance(payload, bytes) else json.dumps(payload),
                          qos=1)
    info.wait_for_publish(10)
    assert info.is_published()
    client.disconnect()
    client.loop_stop()


# --- messages to rows --------------------------------------------------------

def test_rows_of_each_message_and_the_malformed_refused():
    step = {"run": RUN, "seq": 7, "time_ms": 77, "utc": "2026-12-17T13:20:05.200Z",
            "peaks_nm": [1529.5, None], "sensors": {"a\tb": {"value": 1.5, "unit": "ue"},
                                                    "t": {"value": None, "unit": "K"}}}
    rows = collect.rows_of("site/b1/ifx1/peaks", json.dumps(step))
    # The sensors in the message's order: the order of its sensor table.
    assert rows == {"bryth_steps": [("site/b1/ifx1", RUN, 7, 77, step["utc"], "{1529.5,NULL}",
                                     ("a\tb", "t"), ("ue", "K"), "{1.5,NULL}")]}
    event = {"run": RUN, "utc": step["utc"], "sensor": "s1", "event": "high", "value": 3.5,
             "limit": 3.0}
    assert collect.rows_of("x/events", json.dumps(event)) == {
        "bryth_events": [("x", RUN, step["utc"], "s1", "high", 3.5, 3.0)]}
    assert collect.rows_of("x/status", b'{"state":"online","host":"h1","dropped":3}') == {
        "bryth_status": [("x", "status", "online", None, "h1", "", "", 3, None)]}
    assert collect.rows_of("x/alarms", json.dumps(
        {"utc": RUN, "active": [{"sensor": "s1", "alarm": "high", "since": RUN}]})) == {
        "bryth_status": [("x", "alarms", None, RUN, None, None, None, None,
                          '[{"sensor": "s1", "alarm": "high", "since": "%s"}]' % RUN)]}
    assert collect.rows_of("x/other", b"{}") is None
    malformed = [
        ("x/peaks", b"not json"),
        ("x/peaks", b"[1]"),
        ("x/peaks", json.dumps(dict(step, seq="7"))),
        ("x/peaks", json.dumps(dict(step, seq=True))),
        ("x/peaks", json.dumps({k: v for k, v in step.items() if k != "run"})),
        ("x/peaks", json.dumps(dict(step, peaks_nm=["1529"]))),
        ("x/peaks", json.dumps(dict(step, sensors=[1]))),
        ("x/events", json.dumps(dict(event, sensor=""))),
        ("x/events", json.dumps(dict(event, value="high"))),
        ("x/status", b'{"state":"online","host":""}'),
        ("x/alarms", b'{"active":[{"sensor":"s1"}]}'),
        ("x/alarms", b'{"active":{}}'),
    ]
    for topic, payload in malformed:
        with pytest.raises(ValueError):
            collect.rows_of(topic, payload)


@pytest.mark.parametrize("url,host,port,topics", [
    ("mqtt://b/site/+", "b", 1883, ["site/+/peaks", "site/+/events", "site/+/status",
                                     "site/+/alarms"]),
    ("mqtts://b:9/site/#", "b", 9, ["site/#"]),
    ("mqtt://b/#", "b", 1883, ["#"]),
    ("mqtt://b/site/bridge1/ifx1", "b", 1883, ["site/bridge1/ifx1/peaks",
                                                "site/bridge1/ifx1/events",
                                                "site/bridge1/ifx1/status",
                                                "site/bridge1/ifx1/alarms"]),
])
def test_sources_and_their_subscriptions(url, host, port, topics):
    source = collect.parse_source(url)
    assert (source.host, source.port, source.topics()) == (host, port, topics)


@pytest.mark.parametrize("url", ["http://b/x", "mqtt://b", "mqtt://b/", "mqtt://b/si+te",
                                 "mqtt://b/#/x", "mqtt://u:pw@b/x"])
def test_bad_sources_are_refused(url):
    with pytest.raises(ValueError) as error:
        collect.parse_source(url)
    assert "pw" not in str(error.value)


# --- against the servers -----------------------------------------------------

def test_messages_with_any_text_are_stored_once_and_events_too(tmp_path, broker, postgres):
    collector = Collector(tmp_path, broker, postgres)
    try:
        # The schema exists once the collector is connected.
        wait_for(lambda: query(postgres, "SELECT to_regclass('bryth_events') IS NOT NULL")[0][0],
                 60, "the schema")
        name = "quote' \"back\\slash\ttab\nnewline; DROP TABLE bryth_steps; --"
        step = {"run": RUN, "seq": 0, "time_ms": 0, "utc": "2026-12-17T13:20:05.123Z",
                "peaks_nm": [1529.87131, 1550.5, None],
                "sensors": {name: {"value": -2.5, "unit": "u\\e"}}}
        event = {"run": RUN, "utc": "2026-12-17T13:20:06.000Z", "sensor": name,
                 "event": "high", "value": 12.5, "limit": 10.0}
        # Twice each, as a QoS 1 resend would give them.
        for _ in range(2):
            publish(broker, "site/ifx1/peaks", step)
            publish(broker, "site/ifx1/events", event)
        publish(broker, "site/ifx1/peaks", b"garbage")
        wait_for(lambda: query(postgres, "SELECT count(*) FROM bryth_events")[0][0] == 1,
                 60, "the event")
        wait_for(lambda: query(postgres, "SELECT count(*) FROM bryth_steps")[0][0] == 1,
                 60, "the step")
        time.sleep(0.5)  # a duplicate, if any, would arrive meanwhile
        assert query(postgres, "SELECT instrument, run, seq, peaks_nm FROM bryth_steps") == [
            ("site/ifx1", query(postgres, "SELECT %s::timestamptz", (RUN,))[0][0], 0,
             [1529.87131, 1550.5, None])]
        assert query(postgres, "SELECT sensor, unit, value FROM bryth_sensor_values") == [
            (name, "u\\e", -2.5)]
        assert query(postgres, 'SELECT sensor, event, value, "limit" FROM bryth_events') == [
            (name, "high", 12.5, 10.0)]
    finally:
        status = collector.stop()
    errors = collector.errors()
    assert status == 0, errors
    assert errors.count("message rejected") == 1, errors
    assert query(postgres, "SELECT topic, size, convert_from(payload, 'UTF8'), reason "
                           "FROM bryth_rejects") == [
        ("site/ifx1/peaks", 7, "garbage",
         "not JSON (Expecting value: line 1 column 1 (char 0))")]


def test_three_recorders_each_step_exactly_once_across_outages(tmp_path, broker, postgres):
    need(os.path.exists(RECORD_MOCK), "bryth-record-mock is not built")
    sensors = tmp_path / "sensors.csv"
    sensors.write_text(SENSORS)

    statuses = []
    # A session of its own that outlives the broker restart, so that it is
    # not subscribed anew (which would replay the retained statuses).
    watcher = paho.Client(client_id="status-watcher", clean_session=False)
    watcher.on_message = lambda c, u, m: None if m.retain else statuses.append((m.topic,
                                                                                m.payload))
    watcher.connect("127.0.0.1", broker.port)
    watcher.subscribe("site/+/status", 1)
    watcher.loop_start()

    collector = Collector(tmp_path, broker, postgres)
    recorders = []
    for i in range(3):
        home = tmp_path / ("home%d" % i)
        home.mkdir()
        err = open(tmp_path / ("ifx%d.err" % i), "w")
        # Default MQTT settings: the client ids differ by the experiment name.
        recorders.append(subprocess.Popen(
            [RECORD_MOCK, "--name", "ifx%d" % i, "--dir", str(tmp_path), "--exposure", "1",
             "--sleep", "10", "--duration", "14", "--quiet", "--sensors", str(sensors),
             "--mqtt", broker.url("site/ifx%d" % i)],
            env=dict(os.environ, HOME=str(home)), stdout=subprocess.DEVNULL, stderr=err))
    try:
        wait_for(lambda: query(postgres, "SELECT to_regclass('bryth_steps') IS NOT NULL")[0][0]
                 and query(postgres, "SELECT count(DISTINCT instrument) FROM bryth_steps")[0][0]
                 == 3, 60, "steps of all three")
        # The collector dies without a goodbye and is away for 3 s.
        collector.stop(signal.SIGKILL)
        time.sleep(3)
        collector = Collector(tmp_path, broker, postgres)
        time.sleep(2)
        # The broker goes away and comes back, keeping the collector's session.
        broker.stop()
        time.sleep(1)
        broker.start()
        for recorder in recorders:
            assert recorder.wait(120) == 0
    finally:
        for recorder in recorders:
            if recorder.poll() is None:
                recorder.kill()
                recorder.wait()

    expected = {}
    for i in range(3):
        with open(tmp_path / ("ifx%d_peaks" % i)) as peaks:
            expected["site/ifx%d" % i] = sum(1 for _ in peaks)
        assert expected["site/ifx%d" % i] > 100

    def complete():
        rows = dict(query(postgres, "SELECT instrument, count(*) FROM bryth_steps "
                                    "GROUP BY instrument"))
        return all(rows.get(k, 0) >= v for k, v in expected.items())

    try:
        wait_for(complete, 120, "every step in the database")
    except AssertionError:
        raise AssertionError("%s of %s; collector: %s; recorders: %s" % (
            query(postgres, "SELECT instrument, count(*), min(seq), max(seq) FROM bryth_steps "
                            "GROUP BY instrument"), expected, collector.errors(),
            [(tmp_path / ("ifx%d.err" % i)).read_text() for i in range(3)])) from None
    time.sleep(1)  # any duplicates would arrive meanwhile
    assert collector.stop() == 0
    rows = query(postgres, "SELECT instrument, count(*), count(DISTINCT seq), min(seq), max(seq), "
                           "count(DISTINCT run) FROM bryth_steps GROUP BY instrument "
                           "ORDER BY instrument")
    assert [(r[0], r[1], r[2], r[3], r[4], r[5]) for r in rows] == [
        (k, v, v, 0, v - 1, 1) for k, v in sorted(expected.items())]
    # Two sensors per step.
    values = dict(query(postgres, "SELECT instrument, count(*) FROM bryth_sensor_values "
                                  "GROUP BY instrument"))
    assert values == {k: 2 * v for k, v in expected.items()}
    # The rows are the file's steps: the first peak of step 10 (the file has
    # 4 decimals, the message 9 digits).
    for i in range(3):
        with open(tmp_path / ("ifx%d_peaks" % i)) as peaks:
            line = peaks.readlines()[10].split()
        stored = query(postgres, "SELECT time_ms, peaks_nm[1] FROM bryth_steps "
                                 "WHERE instrument = %s AND seq = 10", ("site/ifx%d" % i,))
        assert stored[0][0] == int(line[0])
        assert stored[0][1] == pytest.approx(float(line[1]), abs=0.51e-4)

    # Each recorder said "online" once before the broker restart and once after
    # it: no flaps between recorders of one host.
    watcher.loop_stop()
    online = {}
    for topic, payload in statuses:
        if json.loads(payload).get("state") == "online":
            online[topic] = online.get(topic, 0) + 1
    assert online == {"site/ifx%d/status" % i: 2 for i in range(3)}, statuses
    assert "already connected" not in broker.read_log()


# --- the layout: migration and aggregates --------------------------------------

# The tables of the collector before the compact layout: one row per sensor
# value, text keys.
OLD_SCHEMA = """
CREATE TABLE bryth_steps (instrument text NOT NULL, run timestamptz NOT NULL,
    seq bigint NOT NULL, time_ms bigint NOT NULL, utc timestamptz NOT NULL,
    peaks_nm double precision[] NOT NULL);
CREATE UNIQUE INDEX bryth_steps_key ON bryth_steps (instrument, run, seq, utc);
CREATE INDEX bryth_steps_time ON bryth_steps (instrument, utc);
CREATE TABLE bryth_sensor_values (instrument text NOT NULL, run timestamptz NOT NULL,
    seq bigint NOT NULL, utc timestamptz NOT NULL, sensor text NOT NULL, unit text NOT NULL,
    value double precision);
CREATE UNIQUE INDEX bryth_sensor_values_key
    ON bryth_sensor_values (instrument, run, seq, sensor, utc);
CREATE INDEX bryth_sensor_values_time ON bryth_sensor_values (sensor, utc);
CREATE TABLE bryth_events (instrument text NOT NULL, run timestamptz NOT NULL,
    utc timestamptz NOT NULL, sensor text NOT NULL, event text NOT NULL,
    value double precision, "limit" double precision);
CREATE UNIQUE INDEX bryth_events_key ON bryth_events (instrument, run, sensor, event, utc);
INSERT INTO bryth_events VALUES ('site/a', '2026-12-17Z', '2026-12-17Z', 's1', 'high', 1, 0);
"""

STEPS_QUERY = "SELECT instrument, run, seq, time_ms, utc, peaks_nm FROM bryth_steps"
VALUES_QUERY = "SELECT instrument, run, seq, utc, sensor, unit, value FROM bryth_sensor_values"
LEVELS = [("bryth_agg_1s", "1 second"), ("bryth_agg_1min", "1 minute"),
          ("bryth_agg_1h", "1 hour")]


def assert_aggregates_match_raw(postgres):
    """Every level's rows equal a recomputation from the long view."""
    for table, width in LEVELS:
        stored = query(postgres, "SELECT i.prefix, sensor, bucket, count, min, max, mean, unit "
                                 "FROM %s a JOIN bryth_instruments i ON i.id = a.instrument "
                                 "ORDER BY 1, 2, 3" % table)
        again = query(postgres, "SELECT instrument, sensor, "
                                "date_bin(%s::interval, utc, '2000-01-01Z') AS b, count(*), "
                                "min(value), max(value), avg(value), max(unit) "
                                "FROM bryth_sensor_values WHERE value IS NOT NULL "
                                "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3", (width,))
        assert len(stored) == len(again) and stored, table
        for got, want in zip(stored, again):
            assert got[:6] == want[:6] and got[7] == want[7], (table, got, want)
            assert got[6] == pytest.approx(want[6], rel=1e-12), (table, got, want)


def test_old_tables_migrate_once_and_the_collector_refuses_them_before(tmp_path, postgres):
    import psycopg2
    with psycopg2.connect(postgres.dsn) as connection, connection.cursor() as cursor:
        cursor.execute(OLD_SCHEMA)
        # Two instruments, 1.5 h of steps every 0.7 s; sensors in an order
        # that is not alphabetical, a NULL value, and steps without sensors.
        cursor.execute("""
            INSERT INTO bryth_steps
            SELECT 'site/' || i, '2026-12-17 10:00Z', n, n * 700,
                   TIMESTAMPTZ '2026-12-17 10:00Z' + n * interval '0.7 s',
                   ARRAY[1529.5 + n * 1e-6, NULL]
            FROM generate_series(0, 7700) AS n, unnest(ARRAY['a', 'b/x/c']) AS i;
            INSERT INTO bryth_sensor_values
            SELECT s.instrument, s.run, s.seq, s.utc, v.sensor, v.unit,
                   CASE WHEN s.seq % 100 = 7 AND v.sensor = 'z' THEN NULL
                        ELSE sin(s.seq) * v.k END
            FROM bryth_steps s, (VALUES ('z', 'ue', 1.0), ('a', 'K', 2.0)) AS v(sensor, unit, k)
            WHERE s.instrument = 'site/a' OR s.seq % 3 = 0""")
        old_steps = sorted(cursor.execute(STEPS_QUERY) or cursor.fetchall())
        old_values = sorted(cursor.execute(VALUES_QUERY) or cursor.fetchall(),
                            key=lambda r: r[:5])
    connection.close()

    refused = subprocess.run(
        [sys.executable, "-m", "bryth.collect", "--mqtt", "mqtt://127.0.0.1:1/site/+",
         "--db", postgres.dsn], capture_output=True, text=True, timeout=60)
    assert refused.returncode == 1 and "--migrate" in refused.stderr, refused.stderr

    migrated = subprocess.run([sys.executable, "-m", "bryth.collect", "--migrate", "--db",
                               postgres.dsn], capture_output=True, text=True, timeout=300)
    assert migrated.returncode == 0, migrated.stderr
    assert "migrated %d step(s)" % len(old_steps) in migrated.stderr
    assert query(postgres, "SELECT to_regclass('bryth_steps_old'), "
                           "(SELECT relkind::text FROM pg_class WHERE relname = 'bryth_steps')"
                 ) == [(None, "v")]
    assert sorted(query(postgres, STEPS_QUERY)) == old_steps
    assert sorted(query(postgres, VALUES_QUERY), key=lambda r: r[:5]) == old_values
    assert query(postgres, "SELECT count(*) FROM bryth_events") == [(1,)]
    assert sorted(query(postgres, "SELECT prefix, site, structure, name "
                                  "FROM bryth_instruments")) == [
        ("site/a", "site", "", "a"), ("site/b/x/c", "site", "b/x", "c")]
    assert_aggregates_match_raw(postgres)

    again = subprocess.run([sys.executable, "-m", "bryth.collect", "--migrate", "--db",
                            postgres.dsn], capture_output=True, text=True, timeout=60)
    assert again.returncode == 0 and "nothing to migrate" in again.stderr, again.stderr


def test_aggregates_count_each_step_once_across_resends_and_restarts(tmp_path, broker,
                                                                       postgres):
    collector = Collector(tmp_path, broker, postgres)
    client = paho.Client()
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    seed = 20261218
    # Across the turn of an hour.
    START = datetime.datetime(2026, 12, 17, 13, 58, 1, tzinfo=datetime.timezone.utc)
    rng = __import__("random").Random(seed)
    sent = set()
    try:
        for round_ in range(3):
            for _ in range(300):
                # Steps 0.3 s apart over about 4.5 minutes, many sent twice.
                seq = rng.randrange(900)
                instrument = rng.choice(["site/ifx1", "site/ifx2"])
                utc = (START + datetime.timedelta(milliseconds=300 * seq)).isoformat()
                sensors = {"strain": {"value": None if seq % 11 == 0 else (seq * 7919) % 1000
                                      / 10.0, "unit": "ue"},
                           "temp": {"value": 20.0 + seq % 13, "unit": "K"}}
                step = {"run": RUN, "seq": seq, "time_ms": seq * 300, "utc": utc,
                        "peaks_nm": [1530.0], "sensors": sensors}
                info = client.publish(instrument + "/peaks", json.dumps(step), qos=1)
                info.wait_for_publish(10)
                sent.add((instrument, seq))
            if round_ < 2:
                # Killed, then stopped cleanly, each time with messages in flight.
                assert collector.stop(signal.SIGKILL if round_ == 0 else signal.SIGTERM) in (
                    -signal.SIGKILL, 0)
                subscribed = broker.read_log().count("SUBSCRIBE from collector-under-test")
                collector = Collector(tmp_path, broker, postgres)
                wait_for(lambda: broker.read_log().count("SUBSCRIBE from collector-under-test")
                         > subscribed, 60, "the collector's subscription")
        wait_for(lambda: query(postgres, "SELECT count(*) FROM bryth_steps")[0][0] == len(sent),
                 60, "every step")
        time.sleep(0.5)
    finally:
        client.disconnect()
        client.loop_stop()
        status = collector.stop()
    assert status == 0, collector.errors()
    assert query(postgres, "SELECT count(*) FROM bryth_steps")[0][0] == len(sent), seed
    try:
        assert_aggregates_match_raw(postgres)
    except AssertionError as error:
        raise AssertionError("seed %d: %s" % (seed, error)) from None


def test_latest_steps_and_status_follow_the_messages(tmp_path, broker, postgres):
    collector = Collector(tmp_path, broker, postgres)

    def step(seq, second, value):
        return {"run": RUN, "seq": seq, "time_ms": seq, "utc": "2026-12-17T13:21:%02d.000Z" % second,
                "peaks_nm": [1530.0], "sensors": {"b": {"value": value, "unit": "ue"},
                                                  "a": {"value": -value, "unit": "K"}}}
    try:
        publish(broker, "site/ifx1/status", {"state": "online", "program": "bryth-record",
                                             "version": "1.2", "dropped": 0, "host": "h1",
                                             "utc": "2026-12-17T13:20:00.000Z"})
        publish(broker, "site/ifx1/peaks", step(5, 5, 5.0))
        publish(broker, "site/ifx2/peaks", step(1, 1, 1.0))
        publish(broker, "site/ifx1/alarms", {"utc": "2026-12-17T13:21:05.000Z", "active": [
            {"sensor": "b", "alarm": "high", "since": "2026-12-17T13:21:05.000Z"}]})
        # An older step arriving late (a resend) leaves the latest as it is.
        publish(broker, "site/ifx1/peaks", step(4, 4, 4.0))
        publish(broker, "site/ifx2/peaks", step(2, 2, 2.0))
        # The last will: no host, program or time; what was known stays.
        publish(broker, "site/ifx2/status", {"state": "offline"})
        wait_for(lambda: query(postgres, "SELECT count(*) FROM bryth_steps")[0][0] == 4,
                 60, "the steps")
        wait_for(lambda: query(postgres, "SELECT count(*) FROM bryth_status")[0][0] == 2,
                 60, "the statuses")
    finally:
        assert collector.stop() == 0, collector.errors()
    assert query(postgres, "SELECT instrument, seq, sensor, unit, value FROM bryth_latest_values "
                           "ORDER BY instrument, sensor") == [
        ("site/ifx1", 5, "a", "K", -5.0), ("site/ifx1", 5, "b", "ue", 5.0),
        ("site/ifx2", 2, "a", "K", -2.0), ("site/ifx2", 2, "b", "ue", 2.0)]
    overview = query(postgres, "SELECT instrument, state, since, host, program, version, "
                               "dropped, alarms, last_step FROM bryth_overview "
                               "ORDER BY instrument")
    at = lambda text: query(postgres, "SELECT %s::timestamptz", (text,))[0][0]  # noqa: E731
    assert overview[0] == ("site/ifx1", "online", at("2026-12-17T13:20:00Z"), "h1",
                           "bryth-record", "1.2", 0,
                           [{"sensor": "b", "alarm": "high", "since": "2026-12-17T13:21:05.000Z"}],
                           at("2026-12-17T13:21:05Z"))
    assert overview[1][:2] == ("site/ifx2", "offline") and overview[1][3] is None
    assert overview[1][7:] == ([], at("2026-12-17T13:21:02Z"))


def test_retention_drops_whole_day_partitions_and_keeps_the_aggregates(tmp_path, broker,
                                                                        postgres):
    database = collect.Database(postgres.dsn)
    database.connect()
    now = datetime.datetime.now(datetime.timezone.utc)
    today = now.date()
    ages = [40, 31, 29, 1, 0]
    steps = []
    for age in ages:
        day = datetime.datetime.combine(today - datetime.timedelta(days=age), datetime.time(),
                                        datetime.timezone.utc)
        for n in range(10):
            # Over the whole day, the first at midnight and the last before the next.
            utc = day + datetime.timedelta(seconds=n * 9599.9)
            if utc > now:
                utc = now - datetime.timedelta(seconds=n)
            steps.append(("site/ifx1", {"run": RUN, "seq": age * 100 + n, "time_ms": n,
                                        "utc": utc.isoformat(), "peaks_nm": [1530.0],
                                        "sensors": {"s": {"value": float(n), "unit": "ue"}}}))
    # A clock far off: kept in the default partition, never dropped by age.
    steps.append(("site/ifx2", {"run": RUN, "seq": 0, "time_ms": 0, "utc": "1999-01-01T00:00:00Z",
                                "peaks_nm": [], "sensors": {"s": {"value": 1.0, "unit": "ue"}}}))
    database.store({"bryth_steps": [collect.rows_of(i + "/peaks", json.dumps(s))["bryth_steps"][0]
                                    for i, s in steps]})
    database.close()

    def partitions():
        return sorted(r[0] for r in query(
            postgres, "SELECT c.relname FROM pg_inherits p JOIN pg_class c ON c.oid = p.inhrelid "
                      "WHERE p.inhparent = 'bryth_raw'::regclass"))

    name = lambda age: collect.partition_name(today - datetime.timedelta(days=age))  # noqa: E731
    assert partitions() == sorted([name(a) for a in ages] + ["bryth_raw_default"])
    collector = Collector(tmp_path, broker, postgres, "--keep-raw", "30d")
    try:
        wait_for(lambda: name(31) not in partitions(), 60, "the old partitions dropped")
    finally:
        assert collector.stop() == 0
    assert "dropped the raw steps older than 30 days" in collector.errors(), collector.errors()
    # Whole days gone, the others whole; today's partitions and those ahead made.
    assert partitions() == sorted([name(a) for a in (29, 1, 0, -1, -2)] + ["bryth_raw_default"])
    assert query(postgres, "SELECT count(*) FROM bryth_steps") == [(31,)]
    assert query(postgres, "SELECT min(utc) FROM bryth_raw_default") == [
        (datetime.datetime(1999, 1, 1, tzinfo=datetime.timezone.utc),)]
    # The aggregates keep every step.
    assert query(postgres, "SELECT sum(count) FROM bryth_agg_1h") == [(len(steps),)]
    assert query(postgres, "SELECT sum(count) FROM bryth_agg_1s") == [(len(steps),)]


@pytest.mark.parametrize("text,age", [("30d", datetime.timedelta(days=30)),
                                      ("36h", datetime.timedelta(hours=36)),
                                      ("2w", datetime.timedelta(days=14))])
def test_ages_of_retention(text, age):
    assert collect.parse_keep(text) == age
    for bad in ("30", "d", "-1d", "1y", "1.5d"):
        with pytest.raises(Exception):
            collect.parse_keep(bad)
