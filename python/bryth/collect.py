"""bryth-collect: stores what bryth publishes on MQTT brokers in PostgreSQL.

    python3 -m bryth.collect --mqtt mqtt://broker.local/site/+ --db "dbname=bryth"

Every step of PREFIX/peaks becomes one row of bryth_steps and one row per
sensor of bryth_sensor_values; every message of PREFIX/events one row of
bryth_events. The instrument is the topic prefix.

Delivery: the subscription is QoS 1 in a persistent session under a fixed
client id, and a message is acknowledged to the broker only after the
transaction holding its rows committed. A collector that stops or dies
therefore loses nothing the broker kept for it: the broker sends the
unacknowledged messages again, and the unique key (instrument, run, seq)
turns a message stored twice into one row.
"""

import argparse
import io
import json
import math
import os
import pwd
import queue
import signal
import socket
import ssl
import stat
import sys
import threading
import urllib.parse

import paho.mqtt.client as paho
import psycopg2
from psycopg2 import sql

PROGRAM = "bryth-collect"
PASSWORD_ENV = "BRYTH_MQTT_PASSWORD"
# The broker's default window of unacknowledged messages is 20; a batch holds
# whatever arrived while the previous one was written, so it stays small at
# low rates (short lag) and grows with the rate (few transactions).
MAX_BATCH = 5000
RETRY_FIRST = 0.25
RETRY_LAST = 8.0

TABLES = ("bryth_steps", "bryth_sensor_values", "bryth_events")

# The schema. Each table keys a message by (instrument, run, seq) and its
# time, so that the time can partition it (a hypertable's unique indexes must
# hold the time column); a step's time never changes, so the key is the step.
SCHEMA = [
    """CREATE TABLE IF NOT EXISTS bryth_steps (
        instrument text NOT NULL,
        run timestamptz NOT NULL,
        seq bigint NOT NULL,
        time_ms bigint NOT NULL,
        utc timestamptz NOT NULL,
        peaks_nm double precision[] NOT NULL)""",
    """CREATE UNIQUE INDEX IF NOT EXISTS bryth_steps_key
        ON bryth_steps (instrument, run, seq, utc)""",
    """CREATE INDEX IF NOT EXISTS bryth_steps_time ON bryth_steps (instrument, utc)""",
    """CREATE TABLE IF NOT EXISTS bryth_sensor_values (
        instrument text NOT NULL,
        run timestamptz NOT NULL,
        seq bigint NOT NULL,
        utc timestamptz NOT NULL,
        sensor text NOT NULL,
        unit text NOT NULL,
        value double precision)""",
    """CREATE UNIQUE INDEX IF NOT EXISTS bryth_sensor_values_key
        ON bryth_sensor_values (instrument, run, seq, sensor, utc)""",
    """CREATE INDEX IF NOT EXISTS bryth_sensor_values_time
        ON bryth_sensor_values (sensor, utc)""",
    """CREATE TABLE IF NOT EXISTS bryth_events (
        instrument text NOT NULL,
        run timestamptz NOT NULL,
        utc timestamptz NOT NULL,
        sensor text NOT NULL,
        event text NOT NULL,
        value double precision,
        "limit" double precision)""",
    """CREATE UNIQUE INDEX IF NOT EXISTS bryth_events_key
        ON bryth_events (instrument, run, sensor, event, utc)""",
    """CREATE INDEX IF NOT EXISTS bryth_events_time ON bryth_events (utc)""",
]

COLUMNS = {
    "bryth_steps": ("instrument", "run", "seq", "time_ms", "utc", "peaks_nm"),
    "bryth_sensor_values": ("instrument", "run", "seq", "utc", "sensor", "unit", "value"),
    "bryth_events": ("instrument", "run", "utc", "sensor", "event", "value", "limit"),
}


def say(text):
    print("%s: %s" % (PROGRAM, text), file=sys.stderr, flush=True)


# --- messages ---------------------------------------------------------------

def _copy_text(value):
    """One field of COPY's text format; None is NULL."""
    if value is None:
        return "\\N"
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else ("NaN" if math.isnan(value) else
                                                          ("Infinity" if value > 0 else
                                                           "-Infinity"))
    if isinstance(value, int):
        return str(value)
    return (str(value).replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))


def _number(value):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError("not a number: %r" % (value,))
    return float(value)


def _integer(value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError("not a whole number: %r" % (value,))
    return value


def _text(value):
    if not isinstance(value, str) or not value:
        raise ValueError("not a text: %r" % (value,))
    return value


def _array(values):
    if not isinstance(values, list):
        raise ValueError("not a list: %r" % (values,))
    return "{%s}" % ",".join("NULL" if v is None else _copy_text(_number(v)) for v in values)


def rows_of(topic, payload):
    """The rows of one message as {table: [row, ...]}, rows as tuples of
    Python values; None for a topic the collector does not store. ValueError
    for a malformed message."""
    prefix, _, kind = topic.rpartition("/")
    if kind not in ("peaks", "events") or not prefix:
        return None
    try:
        data = json.loads(payload)
    except (ValueError, UnicodeDecodeError) as error:
        raise ValueError("not JSON (%s)" % error) from None
    if not isinstance(data, dict):
        raise ValueError("not a JSON object")
    try:
        run = _text(data["run"])
        utc = _text(data["utc"])
        if kind == "peaks":
            seq = _integer(data["seq"])
            step = (prefix, run, seq, _integer(data["time_ms"]), utc, _array(data["peaks_nm"]))
            values = []
            sensors = data.get("sensors", {})
            if not isinstance(sensors, dict):
                raise ValueError("sensors is not an object")
            for name, item in sensors.items():
                if not isinstance(item, dict):
                    raise ValueError("sensor %r is not an object" % name)
                values.append((prefix, run, seq, utc, _text(name), str(item.get("unit", "")),
                               _number(item.get("value"))))
            return {"bryth_steps": [step], "bryth_sensor_values": values}
        event = (prefix, run, utc, _text(data["sensor"]), _text(data["event"]),
                 _number(data.get("value")), _number(data.get("limit")))
        return {"bryth_events": [event]}
    except KeyError as missing:
        raise ValueError("no %s" % missing) from None


# --- the database -------------------------------------------------------------

class Database:
    """One connection; the schema on first use; batches through COPY into
    temporary tables and one INSERT ... ON CONFLICT DO NOTHING per table."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.connection = None

    def connect(self):
        self.connection = psycopg2.connect(self.dsn)
        self.connection.autocommit = False
        with self.connection.cursor() as cursor:
            self._create_schema(cursor)
            for table in TABLES:
                cursor.execute(sql.SQL(
                    "CREATE TEMPORARY TABLE IF NOT EXISTS {} (LIKE {}) ON COMMIT DELETE ROWS")
                    .format(sql.Identifier(table + "_in"), sql.Identifier(table)))
        self.connection.commit()

    def _create_schema(self, cursor):
        # Several collectors may start at once: one creates, the others wait.
        cursor.execute("SELECT pg_advisory_xact_lock(hashtext('bryth_collect_schema'))")
        cursor.execute("SELECT to_regclass('bryth_steps') IS NULL")
        fresh = cursor.fetchone()[0]
        for statement in SCHEMA:
            cursor.execute(statement)
        if not fresh:
            return
        cursor.execute("SELECT 1 FROM pg_available_extensions WHERE name = 'timescaledb'")
        if cursor.fetchone() is None:
            return
        cursor.execute("CREATE EXTENSION IF NOT EXISTS timescaledb")
        for table in TABLES:
            cursor.execute("SELECT create_hypertable(%s, 'utc', if_not_exists => TRUE)", (table,))
        say("created the tables as TimescaleDB hypertables")

    def close(self):
        if self.connection is not None:
            try:
                self.connection.close()
            except psycopg2.Error:
                pass
            self.connection = None

    def store(self, rows):
        """Writes {table: [row, ...]} in one transaction."""
        with self.connection.cursor() as cursor:
            for table in TABLES:
                batch = rows.get(table)
                if not batch:
                    continue
                text = io.StringIO()
                for row in batch:
                    text.write("\t".join(_copy_text(v) for v in row))
                    text.write("\n")
                text.seek(0)
                columns = sql.SQL(", ").join(sql.Identifier(c) for c in COLUMNS[table])
                staging = sql.Identifier(table + "_in")
                cursor.copy_expert(sql.SQL("COPY {} ({}) FROM STDIN").format(staging, columns)
                                   .as_string(cursor), text)
                cursor.execute(sql.SQL(
                    "INSERT INTO {} ({}) SELECT {} FROM {} ON CONFLICT DO NOTHING")
                    .format(sql.Identifier(table), columns, columns, staging))
        self.connection.commit()


# --- the brokers --------------------------------------------------------------

class Source:
    """One broker and its topic filters."""

    def __init__(self, host, port, tls):
        self.host = host
        self.port = port
        self.tls = tls
        self.filters = []

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def topics(self):
        """The subscriptions: FILTER/peaks and FILTER/events, or a filter
        ending in # as it is."""
        result = []
        for f in self.filters:
            if f == "#" or f.endswith("/#"):
                result.append(f)
            else:
                result.extend([f + "/peaks", f + "/events"])
        return result


def parse_source(url):
    """mqtt[s]://HOST[:PORT]/FILTER; ValueError if malformed."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("mqtt", "mqtts"):
        raise ValueError("not an mqtt:// or mqtts:// URL: %s" % url)
    if parts.username or parts.password:
        raise ValueError("no user or password in the URL (use --mqtt-user and "
                         "--mqtt-password-file): %s" % parts.hostname)
    try:
        port = parts.port
    except ValueError:
        raise ValueError("bad port in %s" % url) from None
    # "#" starts a URL's fragment: it belongs to the filter here.
    path = parts.path + ("#" + parts.fragment if "#" in url else "")
    topic_filter = path.strip("/") if not path.endswith("/#") else path.lstrip("/")
    if not parts.hostname or not topic_filter:
        raise ValueError("a broker URL needs a host and a topic filter: %s" % url)
    levels = topic_filter.split("/")
    for i, level in enumerate(levels):
        if ("+" in level and level != "+") or ("#" in level and (level != "#" or
                                                                 i != len(levels) - 1)):
            raise ValueError("bad topic filter %r: + and # stand for whole levels, "
                             "# only last" % topic_filter)
    tls = parts.scheme == "mqtts"
    source = Source(parts.hostname, port or (8883 if tls else 1883), tls)
    source.filters.append(topic_filter)
    return source


def read_password_file(path):
    """The first line of a file that belongs to this user and only this user
    may read; ValueError otherwise (never with the password in it)."""
    info = os.stat(path)
    if not stat.S_ISREG(info.st_mode):
        raise ValueError("the MQTT password file %s is not a file" % path)
    if info.st_uid != os.geteuid():
        owner = info.st_uid
        try:
            owner = pwd.getpwuid(owner).pw_name
        except KeyError:
            pass
        raise ValueError("the MQTT password file %s is refused: it belongs to the user %s"
                         % (path, owner))
    if info.st_mode & 0o077:
        raise ValueError("the MQTT password file %s is refused: others than its owner may "
                         "access it (mode %o); make it private with chmod 600"
                         % (path, info.st_mode & 0o777))
    with open(path, "rb") as f:
        return f.readline().rstrip(b"\r\n").decode("utf-8")


class _Client(paho.Client):
    """A client whose QoS 1 acknowledgements wait for the collector: the
    library would send one as soon as the message callback returned, before
    the message's rows are committed."""

    def __init__(self, collector, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._collector = collector

    def _send_puback(self, mid):
        self._collector.pending.put(("ack", self, self._collector.generation(self), mid))
        return paho.MQTT_ERR_SUCCESS

    def acknowledge(self, mid):
        return paho.Client._send_puback(self, mid)


class Collector:
    def __init__(self, sources, dsn, client_id, user=None, password=None, ca_file=None):
        self.sources = sources
        self.database = Database(dsn)
        self.client_id = client_id
        self.user = user
        self.password = password
        self.ca_file = ca_file
        self.pending = queue.Queue()
        self.clients = []
        self._generations = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._told = set()
        self.stored_steps = 0
        self.bad_messages = 0

    def tell_once(self, text):
        if text not in self._told:
            self._told.add(text)
            say(text)

    def generation(self, client):
        with self._lock:
            return self._generations.get(id(client), 0)

    # --- network thread callbacks ---

    def _on_connect(self, client, source, flags, rc):
        if rc != 0:
            self.tell_once("MQTT broker %s: refused: %s" % (source.address,
                                                            paho.connack_string(rc)))
            return
        with self._lock:
            # Acknowledgements of an earlier connection are void: the broker
            # sends those messages again.
            self._generations[id(client)] = self._generations.get(id(client), 0) + 1
        self._told.discard("MQTT broker %s: connection lost" % source.address)
        client.subscribe([(t, 1) for t in source.topics()])

    def _on_disconnect(self, client, source, rc):
        if rc != 0 and not self._stop.is_set():
            self.tell_once("MQTT broker %s: connection lost" % source.address)

    def _on_message(self, client, source, message):
        self.pending.put(("message", message.topic, message.payload))

    # --- the writer ---

    def start_clients(self):
        for source in self.sources:
            client = _Client(self, client_id=self.client_id, clean_session=False,
                             userdata=source)
            client.max_inflight_messages_set(20)
            if self.user:
                client.username_pw_set(self.user, self.password)
            if source.tls:
                client.tls_set(ca_certs=self.ca_file, tls_version=ssl.PROTOCOL_TLS_CLIENT)
            client.on_connect = self._on_connect
            client.on_disconnect = self._on_disconnect
            client.on_message = self._on_message
            client.reconnect_delay_set(RETRY_FIRST, RETRY_LAST)
            try:
                client.connect_async(source.host, source.port, keepalive=30)
            except (OSError, ValueError) as error:
                raise SystemExit("%s: MQTT broker %s: %s" % (PROGRAM, source.address, error))
            client.loop_start()
            self.clients.append(client)

    def _connect_database(self):
        pause = RETRY_FIRST
        while not self._stop.is_set():
            try:
                self.database.connect()
                self._told = {t for t in self._told if not t.startswith("PostgreSQL")}
                return True
            except psycopg2.Error as error:
                self.database.close()
                self.tell_once("PostgreSQL: %s" % str(error).strip().splitlines()[0])
            self._stop.wait(pause)
            pause = min(pause * 2, RETRY_LAST)
        return False

    def _take_batch(self, timeout):
        items = []
        try:
            items.append(self.pending.get(timeout=timeout))
        except queue.Empty:
            return items
        while len(items) < MAX_BATCH:
            try:
                items.append(self.pending.get_nowait())
            except queue.Empty:
                break
        return items

    def _write(self, items):
        """Stores the messages among `items` and then sends their
        acknowledgements; retried until it succeeds or the collector stops.
        Returns False when it stopped first."""
        rows = {table: [] for table in TABLES}
        steps = 0
        for item in items:
            if item[0] != "message":
                continue
            _, topic, payload = item
            try:
                found = rows_of(topic, payload)
            except ValueError as error:
                self.bad_messages += 1
                self.tell_once("%s: message skipped: %s" % (topic, error))
                continue
            if found:
                for table, list_ in found.items():
                    rows[table].extend(list_)
                steps += len(found.get("bryth_steps", ()))
        while True:
            if self.database.connection is None and not self._connect_database():
                return False
            try:
                self.database.store(rows)
                break
            except psycopg2.Error as error:
                self.tell_once("PostgreSQL: %s" % str(error).strip().splitlines()[0])
                self.database.close()
                if self._stop.wait(RETRY_FIRST):
                    return False
        self.stored_steps += steps
        for item in items:
            if item[0] == "ack":
                _, client, generation, mid = item
                if generation == self.generation(client):
                    client.acknowledge(mid)
        return True

    def run(self):
        if not self._connect_database():
            return 1
        self.start_clients()
        while not self._stop.is_set():
            items = self._take_batch(0.5)
            if items and not self._write(items):
                break
        for client in self.clients:
            client.disconnect()
            client.loop_stop()
        # What arrived before the disconnect is stored; its acknowledgements
        # no longer reach the broker, which sends it again next time.
        leftover = self._take_batch(0)
        if leftover:
            self._write([i for i in leftover if i[0] == "message"])
        self.database.close()
        return 0

    def stop(self):
        self._stop.set()


def default_client_id():
    return "%s-%s" % (PROGRAM, socket.gethostname() or "localhost")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Stores the steps and events that bryth programs publish on MQTT brokers "
                    "in PostgreSQL (tables bryth_steps, bryth_sensor_values, bryth_events).")
    parser.add_argument("--mqtt", action="append", required=True, metavar="URL",
                        help="mqtt://HOST[:PORT]/FILTER (or mqtts://), FILTER the instruments' "
                             "prefixes with + and # (e.g. site/+); repeatable")
    parser.add_argument("--db", required=True, metavar="CONNINFO",
                        help="libpq connection string or URI; keep the password in "
                             "~/.pgpass or $PGPASSFILE")
    parser.add_argument("--client-id", default=None,
                        help="MQTT client id of the persistent session (default "
                             "bryth-collect-<host>)")
    parser.add_argument("--mqtt-user", default=None, metavar="U")
    parser.add_argument("--mqtt-password-file", default=None, metavar="F",
                        help="first line is the password (mode 600); else $" + PASSWORD_ENV)
    parser.add_argument("--mqtt-ca", default=None, metavar="F",
                        help="CA certificates (PEM) for mqtts")
    args = parser.parse_args(argv)

    sources = {}
    for url in args.mqtt:
        try:
            source = parse_source(url)
        except ValueError as error:
            parser.error(str(error))
        key = (source.host, source.port, source.tls)
        if key in sources:
            sources[key].filters.extend(source.filters)
        else:
            sources[key] = source
    password = None
    if args.mqtt_user:
        if args.mqtt_password_file:
            try:
                password = read_password_file(args.mqtt_password_file)
            except (OSError, ValueError) as error:
                parser.error(str(error))
        else:
            password = os.environ.get(PASSWORD_ENV)

    collector = Collector(list(sources.values()), args.db,
                          args.client_id or default_client_id(),
                          args.mqtt_user, password, args.mqtt_ca)
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: collector.stop())
    return collector.run()


if __name__ == "__main__":
    sys.exit(main())
