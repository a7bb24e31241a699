#!/usr/bin/python3
"""bryth-collect under a site's load: INSTRUMENTS simulated instruments, each
publishing one step (8 peaks, 12 sensors) every PERIOD_MS to a private
mosquitto, one collector writing into a private PostgreSQL.

    PYTHONPATH=python bench/collect/bench_collect.py [SECONDS [INSTRUMENTS [PERIOD_MS]]]

Prints the steps stored per second, the collector's CPU (share of one core)
and the lag from a step's utc to its row's commit (p50, p99), measured over
the run after a warm-up, and whether every step arrived. Runs as root too
(PostgreSQL then runs as nobody).
"""

import json
import multiprocessing
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

import psycopg2  # noqa: E402
import paho.mqtt.client as paho  # noqa: E402

import sitesupport  # noqa: E402

RUN = "2026-12-17T00:00:00.000Z"
WARM_UP = 3.0


def utc_text(seconds):
    whole = time.gmtime(seconds)
    return time.strftime("%Y-%m-%dT%H:%M:%S", whole) + ".%03dZ" % int((seconds % 1) * 1000)


def instrument(port, number, seconds, period, done):
    client = paho.Client(client_id="bench-ifx%d" % number)
    client.connect("127.0.0.1", port)
    client.loop_start()
    sensors = {"s%02d" % i: {"value": 0.0, "unit": "ue"} for i in range(12)}
    start = time.monotonic()
    seq = 0
    while True:
        due = start + seq * period
        if due - start >= seconds:
            break
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        for i, s in enumerate(sensors.values()):
            s["value"] = 100.0 + i + seq * 1e-3
        message = {"run": RUN, "seq": seq, "time_ms": int(seq * period * 1000),
                   "utc": utc_text(time.time()),
                   "peaks_nm": [1525.0 + 4 * i + seq * 1e-6 for i in range(8)],
                   "sensors": sensors}
        client.publish("site/ifx%d/peaks" % number, json.dumps(message), qos=1)
        seq += 1
    while client._out_messages:  # everything acknowledged
        time.sleep(0.05)
    client.disconnect()
    client.loop_stop()
    done.put(seq)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    period = (float(sys.argv[3]) if len(sys.argv) > 3 else 11.0) / 1000.0
    postgres = sitesupport.Postgres()
    broker = sitesupport.Mosquitto()
    collector = None
    try:
        collector = subprocess.Popen(
            [sys.executable, "-m", "bryth.collect", "--mqtt", broker.url("site/+"),
             "--db", postgres.dsn, "--client-id", "bench-collector"],
            env=dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "..", "python")))
        deadline = time.monotonic() + 60
        while "SUBSCRIBE from bench-collector" not in broker.read_log():
            if time.monotonic() > deadline:
                raise RuntimeError("the collector did not subscribe")
            time.sleep(0.1)
        db = psycopg2.connect(postgres.dsn)
        db.autocommit = True
        cursor = db.cursor()
        # The commit time of every row, for the lag (clock_timestamp() is the
        # time of the insert, within a few ms of the commit).
        cursor.execute("ALTER TABLE bryth_raw ADD COLUMN stored timestamptz "
                       "DEFAULT clock_timestamp()")

        done = multiprocessing.Queue()
        publishers = [multiprocessing.Process(target=instrument,
                                              args=(broker.port, i, seconds, period, done))
                      for i in range(count)]
        for p in publishers:
            p.start()
        time.sleep(WARM_UP)
        cpu0, wall0 = cpu_seconds(collector.pid), time.monotonic()
        cursor.execute("SELECT count(*), clock_timestamp() FROM bryth_steps")
        rows0, t0 = cursor.fetchone()
        time.sleep(max(1.0, seconds - WARM_UP - 1.0))
        cpu1, wall1 = cpu_seconds(collector.pid), time.monotonic()
        cursor.execute("SELECT count(*), clock_timestamp() FROM bryth_steps")
        rows1, t1 = cursor.fetchone()
        published = sum(done.get(timeout=120) for _ in publishers)
        for p in publishers:
            p.join()
        deadline = time.monotonic() + 60
        while True:
            cursor.execute("SELECT count(*) FROM bryth_steps")
            stored = cursor.fetchone()[0]
            if stored >= published or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        cursor.execute("""SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY lag),
                                 percentile_cont(0.99) WITHIN GROUP (ORDER BY lag), max(lag)
                          FROM (SELECT extract(epoch FROM stored - utc) * 1000 AS lag
                                FROM bryth_raw WHERE stored BETWEEN %s AND %s) AS l""",
                       (t0, t1))
        p50, p99, worst = cursor.fetchone()
        cursor.execute("SELECT count(*) FROM bryth_sensor_values")
        values = cursor.fetchone()[0]
        print("instruments %d, period %.1f ms, %d sensors, %.0f s" % (count, period * 1000, 12,
                                                                     seconds))
        print("steps stored per second      %.0f (offered %.0f)" % (
            (rows1 - rows0) / (wall1 - wall0), count / period))
        print("collector CPU                %.1f %% of one core" % (
            100.0 * (cpu1 - cpu0) / (wall1 - wall0)))
        print("lag step -> row              p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
            p50, p99, worst))
        print("steps published %d, stored %d, sensor values %d (%s)" % (
            published, stored, values,
            "complete" if stored == published and values == 12 * published else "INCOMPLETE"))
    finally:
        if collector is not None:
            collector.terminate()
            collector.wait(60)
        broker.close()
        postgres.close()


if __name__ == "__main__":
    main()
