#!/usr/bin/python3
"""The collector's tables on disk and the dashboard queries, against a
private PostgreSQL.

    PYTHONPATH=python bench/collect/bench_store.py [STEPS [INSTRUMENTS]]

Stores STEPS steps (8 peaks, 12 sensors, instruments interleaved as they
arrive at 10 Hz each) through the collector's own store in batches of 500,
then prints the bytes per step of the compact layout (bryth_raw with its
indexes; the aggregates and the lookup tables apart), and of the earlier
layout (one row per sensor value) filled with the same steps in arrival
order. Then times the dashboard queries (best of 5): the latest value of
every sensor of every instrument from bryth_latest_values and the same from
the long view, one sensor's last hour at 1 s and its last day at 1 min.
"""

import datetime
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

import bryth.collect as collect  # noqa: E402
import sitesupport  # noqa: E402

RUN = "2026-12-17T00:00:00.000Z"
START = datetime.datetime(2026, 12, 17, tzinfo=datetime.timezone.utc)
BATCH = 500
SENSORS = 12

OLD_SCHEMA = """
CREATE TABLE old_steps (instrument text NOT NULL, run timestamptz NOT NULL,
    seq bigint NOT NULL, time_ms bigint NOT NULL, utc timestamptz NOT NULL,
    peaks_nm double precision[] NOT NULL);
CREATE UNIQUE INDEX old_steps_key ON old_steps (instrument, run, seq, utc);
CREATE INDEX old_steps_time ON old_steps (instrument, utc);
CREATE TABLE old_values (instrument text NOT NULL, run timestamptz NOT NULL,
    seq bigint NOT NULL, utc timestamptz NOT NULL, sensor text NOT NULL, unit text NOT NULL,
    value double precision);
CREATE UNIQUE INDEX old_values_key ON old_values (instrument, run, seq, sensor, utc);
CREATE INDEX old_values_time ON old_values (sensor, utc);
"""


def message(seq, number):
    utc = START + datetime.timedelta(milliseconds=100 * seq)
    return json.dumps({
        "run": RUN, "seq": seq, "time_ms": 100 * seq,
        "utc": utc.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (utc.microsecond // 1000),
        "peaks_nm": [round(1525.0 + 4 * i + (seq % 977) * 1e-4, 4) for i in range(8)],
        "sensors": {"strain%02d" % i: {"value": round(100.0 + i + (seq * (i + 1)) % 1000 * 0.37,
                                                      3), "unit": "ue"}
                    for i in range(SENSORS)}})


def size(cursor, table, total=True):
    """Bytes of a table with its indexes (total) or without, its partitions
    summed."""
    function = "pg_total_relation_size" if total else "pg_table_size"
    cursor.execute("SELECT sum({0}(r)) FROM (SELECT %s::regclass AS r UNION ALL "
                   "SELECT inhrelid::regclass FROM pg_inherits WHERE inhparent = %s::regclass) "
                   "AS t".format(function), (table, table))
    return int(cursor.fetchone()[0])


def best(cursor, text, args=(), times=5):
    took = []
    for _ in range(times):
        t0 = time.perf_counter()
        cursor.execute(text, args)
        rows = cursor.fetchall()
        took.append(time.perf_counter() - t0)
    return min(took) * 1000.0, len(rows)


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    postgres = sitesupport.Postgres()
    try:
        database = collect.Database(postgres.dsn)
        database.connect()
        t0 = time.monotonic()
        batch = []
        for n in range(steps):
            seq, number = divmod(n, count)
            batch.append(collect.rows_of("site/bridge/ifx%d/peaks" % number,
                                         message(seq, number))["bryth_steps"][0])
            if len(batch) == BATCH or n == steps - 1:
                database.store({"bryth_steps": batch})
                batch = []
        took = time.monotonic() - t0
        connection = database.connection
        connection.autocommit = True
        cursor = connection.cursor()
        cursor.execute("VACUUM ANALYZE")
        raw = size(cursor, "bryth_raw")
        aggregates = {t: size(cursor, t) for t, _ in collect.LEVELS}
        print("%d steps, %d instruments, %d sensors, 8 peaks; stored in %.1f s (%.0f steps/s)"
              % (steps, count, SENSORS, took, steps / took))
        print("compact: bryth_raw with indexes  %.0f B/step (heap %.0f, indexes %.0f)" % (
            raw / steps, size_heap(cursor, "bryth_raw") / steps,
            (raw - size_heap(cursor, "bryth_raw")) / steps))
        for table, used in aggregates.items():
            print("         %-24s %.0f B/step (%.0f B per bucket and sensor)" % (
                table, used / steps, used / max(1, rows(cursor, table))))

        cursor.execute(OLD_SCHEMA)
        cursor.execute("INSERT INTO old_steps SELECT instrument, run, seq, time_ms, utc, peaks_nm "
                       "FROM bryth_steps ORDER BY utc, instrument")
        cursor.execute("INSERT INTO old_values SELECT * FROM bryth_sensor_values "
                       "ORDER BY utc, instrument")
        cursor.execute("VACUUM ANALYZE old_steps, old_values")
        old = size(cursor, "old_steps") + size(cursor, "old_values")
        print("earlier layout (steps + values)  %.0f B/step" % (old / steps))

        print("dashboard queries at %d sensor values (best of 5; the long view's latest: 1 run):"
              % (steps * SENSORS))
        cursor.execute("SELECT max(utc) FROM bryth_raw")
        last = cursor.fetchone()[0]
        for query in [
            ("latest of every sensor, bryth_latest_values",
             "SELECT instrument, sensor, value, unit, utc FROM bryth_latest_values", ()),
            ("every instrument at a glance, bryth_overview",
             "SELECT * FROM bryth_overview", ()),
            ("latest of every sensor, long view (DISTINCT ON)",
             "SELECT DISTINCT ON (instrument, sensor) instrument, sensor, value, unit, utc "
             "FROM bryth_sensor_values ORDER BY instrument, sensor, utc DESC", (), 1),
            ("one sensor, last hour at 1 s (bryth_agg_1s)",
             "SELECT bucket, min, max, mean FROM bryth_agg_1s a "
             "JOIN bryth_instruments i ON i.id = a.instrument WHERE i.prefix = %s "
             "AND sensor = %s AND bucket >= %s - interval '1 h' ORDER BY bucket",
             ("site/bridge/ifx1", "strain03", last)),
            ("one sensor, the whole span at 1 min (bryth_agg_1min)",
             "SELECT bucket, min, max, mean FROM bryth_agg_1min a "
             "JOIN bryth_instruments i ON i.id = a.instrument WHERE i.prefix = %s "
             "AND sensor = %s ORDER BY bucket", ("site/bridge/ifx1", "strain03")),
            ("one sensor, last hour raw (long view)",
             "SELECT utc, value FROM bryth_sensor_values WHERE instrument = %s "
             "AND sensor = %s AND utc >= %s - interval '1 h' ORDER BY utc",
             ("site/bridge/ifx1", "strain03", last)),
        ]:
            what, text, args = query[:3]
            ms, found = best(cursor, text, args, *query[3:])
            print("  %-50s %8.1f ms (%d rows)" % (what, ms, found))
        database.close()
    finally:
        postgres.close()


def size_heap(cursor, table):
    return size(cursor, table, total=False)


def rows(cursor, table):
    cursor.execute("SELECT count(*) FROM " + table)  # the module's own table names
    return cursor.fetchone()[0]


if __name__ == "__main__":
    main()
