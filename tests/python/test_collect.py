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
    assert rows["bryth_steps"] == [("site/b1/ifx1", RUN, 7, 77, step["utc"], "{1529.5,NULL}")]
    assert rows["bryth_sensor_values"] == [
        ("site/b1/ifx1", RUN, 7, step["utc"], "a\tb", "ue", 1.5),
        ("site/b1/ifx1", RUN, 7, step["utc"], "t", "K", None)]
    event = {"run": RUN, "utc": step["utc"], "sensor": "s1", "event": "high", "value": 3.5,
             "limit": 3.0}
    assert collect.rows_of("x/events", json.dumps(event)) == {
        "bryth_events": [("x", RUN, step["utc"], "s1", "high", 3.5, 3.0)]}
    assert collect.rows_of("x/status", b'{"state":"online"}') is None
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
    ]
    for topic, payload in malformed:
        with pytest.raises(ValueError):
            collect.rows_of(topic, payload)


@pytest.mark.parametrize("url,host,port,topics", [
    ("mqtt://b/site/+", "b", 1883, ["site/+/peaks", "site/+/events"]),
    ("mqtts://b:9/site/#", "b", 9, ["site/#"]),
    ("mqtt://b/#", "b", 1883, ["#"]),
    ("mqtt://b/site/bridge1/ifx1", "b", 1883, ["site/bridge1/ifx1/peaks",
                                                "site/bridge1/ifx1/events"]),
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
