#!/usr/bin/python3
"""bryth-collect under a flood of bad messages: BAD messages, each on a topic
of its own and each refused for another reason text, published with QoS 1 to
a private mosquitto while one good instrument goes on; one collector writes
into a private PostgreSQL.

    PYTHONPATH=python bench/collect/bench_poison.py [BAD [WARM_UP]]

Prints the collector's resident memory after WARM_UP bad messages and after
all of them (the growth is what the flood costs), the bytes it wrote to
stderr, the bad messages refused per second, the rows of bryth_rejects and
whether every good step was stored. Runs as root too (PostgreSQL then runs
as nobody).
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

import psycopg2  # noqa: E402
import paho.mqtt.client as paho  # noqa: E402

import sitesupport  # noqa: E402

RUN = "2026-12-17T00:00:00.000Z"
GOOD_PERIOD = 0.011


def bad_message(number):
    """A step whose run is no time, each with another text."""
    return json.dumps({"run": "not a time %d" % number, "seq": number, "time_ms": number,
                       "utc": "2026-12-17T00:00:00.000Z", "peaks_nm": [1530.0]})


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def count(cursor, table):
    cursor.execute("SELECT count(*) FROM " + table)
    return cursor.fetchone()[0]


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def publish_bad(port, first, last):
    client = paho.Client(client_id="bench-poisoner")
    client.max_inflight_messages_set(100)
    client.connect("127.0.0.1", port)
    client.loop_start()
    info = None
    for number in range(first, last):
        info = client.publish("site/bad%d/peaks" % number, bad_message(number), qos=1)
    if info is not None:
        info.wait_for_publish(600)
    client.disconnect()
    client.loop_stop()


def publish_good(port, stop, published):
    client = paho.Client(client_id="bench-good")
    client.connect("127.0.0.1", port)
    client.loop_start()
    seq = 0
    while not stop.is_set():
        message = {"run": RUN, "seq": seq, "time_ms": seq * 11,
                   "utc": "2026-12-17T00:00:%02d.%03dZ" % (seq // 1000 % 60, seq % 1000),
                   "peaks_nm": [1530.0 + seq * 1e-6]}
        client.publish("site/good/peaks", json.dumps(message), qos=1)
        seq += 1
        time.sleep(GOOD_PERIOD)
    while client._out_messages:  # everything acknowledged
        time.sleep(0.05)
    client.disconnect()
    client.loop_stop()
    published.append(seq)


def main():
    bad = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    warm_up = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    postgres = sitesupport.Postgres()
    broker = sitesupport.Mosquitto()
    collector = None
    stderr = tempfile.NamedTemporaryFile(prefix="bench-poison-", suffix=".err")
    try:
        collector = subprocess.Popen(
            [sys.executable, "-m", "bryth.collect", "--mqtt", broker.url("site/+"),
             "--db", postgres.dsn, "--client-id", "bench-collector"],
            stderr=stderr, env=dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "..",
                                                                        "python")))
        if not wait_until(lambda: "SUBSCRIBE from bench-collector" in broker.read_log(), 60):
            raise RuntimeError("the collector did not subscribe")
        db = psycopg2.connect(postgres.dsn)
        db.autocommit = True
        cursor = db.cursor()

        stop = threading.Event()
        published = []
        good = threading.Thread(target=publish_good, args=(broker.port, stop, published))
        good.start()
        publish_bad(broker.port, 0, warm_up)
        wait_until(lambda: count(cursor, "bryth_rejects") >= warm_up, 120)
        before = rss_kib(collector.pid)
        err_before = os.path.getsize(stderr.name)
        started = time.monotonic()
        publish_bad(broker.port, warm_up, warm_up + bad)
        complete = wait_until(lambda: count(cursor, "bryth_rejects") >= warm_up + bad, 600)
        took = time.monotonic() - started
        after = rss_kib(collector.pid)
        err_after = os.path.getsize(stderr.name)
        stop.set()
        good.join()
        steps = published[0]
        stored_all = wait_until(lambda: count(cursor, "bryth_steps") >= steps, 60)
        rejects = count(cursor, "bryth_rejects")
        stored = count(cursor, "bryth_steps")
        alive = collector.poll() is None
        collector.terminate()
        status = collector.wait(60)
        errors = os.path.getsize(stderr.name)

        print("bad messages %d after a warm-up of %d, one good instrument at %.0f ms"
              % (bad, warm_up, GOOD_PERIOD * 1000))
        print("collector RSS                %.1f MB after the warm-up, %.1f MB after the flood "
              "(+%.1f MB)" % (before / 1024, after / 1024, (after - before) / 1024))
        print("stderr                       %d bytes during the flood, %d bytes in all"
              % (err_after - err_before, errors))
        print("refused per second           %.0f (%s)" % (bad / took, "all in bryth_rejects"
                                                          if complete else "INCOMPLETE"))
        print("bryth_rejects rows           %d" % rejects)
        print("good steps published %d, stored %d (%s); collector %s, exit status %d"
              % (steps, stored, "complete" if stored_all and stored == steps else "INCOMPLETE",
                 "was running" if alive else "HAD EXITED", status))
    finally:
        if collector is not None and collector.poll() is None:
            collector.kill()
            collector.wait()
        broker.close()
        postgres.close()
        stderr.close()


if __name__ == "__main__":
    main()
