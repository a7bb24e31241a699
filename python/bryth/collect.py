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

Refusal: a message that breaks the decoder's rules (bryth.mqtt.load_message
and check_message), or whose values the database refuses (found by
splitting the batch), becomes a row of bryth_rejects and is acknowledged
like the others, so that no message is sent again for ever and none holds
up the rest.
"""

import argparse
import collections
import datetime
import io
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
import time
import urllib.parse

import paho.mqtt.client as paho
import psycopg2
from psycopg2 import sql

from .mqtt import Rejected, check_message, checked_text, load_message

PROGRAM = "bryth-collect"
PASSWORD_ENV = "BRYTH_MQTT_PASSWORD"
# The broker's default window of unacknowledged messages is 20; a batch holds
# whatever arrived while the previous one was written, so it stays small at
# low rates (short lag) and grows with the rate (few transactions).
MAX_BATCH = 5000
RETRY_FIRST = 0.25
RETRY_LAST = 8.0
# A refused message keeps this much of its payload in bryth_rejects.
REJECT_PREFIX = 1024
# Lines of one kind on stderr per window; the rest are counted, then summed up.
LOG_BURST = 5
LOG_WINDOW = 60.0
# States already told (a broker lost, a database error), forgotten oldest first.
TOLD_MAX = 64
# The SQLSTATE classes a message's values cause (data exception, integrity
# constraint violation, program limit exceeded); other errors are the
# database's and are retried.
MESSAGE_FAULTS = ("22", "23", "54")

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
    # Messages refused, with the start of their payload: acknowledged, so
    # that the broker does not send them again, and kept to be looked at.
    """CREATE TABLE IF NOT EXISTS bryth_rejects (
        received timestamptz NOT NULL,
        topic text NOT NULL,
        size integer NOT NULL,
        payload bytea NOT NULL,
        reason text NOT NULL)""",
    """CREATE INDEX IF NOT EXISTS bryth_rejects_received ON bryth_rejects (received)""",
]

COLUMNS = {
    "bryth_steps": ("instrument", "run", "seq", "time_ms", "utc", "peaks_nm"),
    "bryth_sensor_values": ("instrument", "run", "seq", "utc", "sensor", "unit", "value"),
    "bryth_events": ("instrument", "run", "utc", "sensor", "event", "value", "limit"),
}


def say(text):
    print("%s: %s" % (PROGRAM, text), file=sys.stderr, flush=True)


_CONTROL = str.maketrans({c: "\\x%02x" % c for c in list(range(32)) + [127]})


def printable(text, limit=300):
    """One line of at most `limit` characters: control characters, lone
    surrogates and invalid bytes escaped, so an outside text can neither
    break a log line nor a text column."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "backslashreplace")
    text = text.encode("utf-8", "backslashreplace").decode("utf-8").translate(_CONTROL)
    return text if len(text) <= limit else text[:limit - 3] + "..."


class Log:
    """Lines on stderr, at most LOG_BURST of one kind per LOG_WINDOW
    seconds; the lines beyond are counted and summed up in one line when
    the window ends (flush()). Kinds are this program's own few words, so
    the bookkeeping stays as small as they are."""

    def __init__(self, write=say, clock=time.monotonic):
        self._write = write
        self._clock = clock
        self._windows = {}  # kind -> [start, lines, held back]
        self._lock = threading.Lock()

    def tell(self, kind, text):
        with self._lock:
            now = self._clock()
            window = self._windows.get(kind)
            if window is not None and now - window[0] >= LOG_WINDOW:
                self._sum_up(kind, window)
                window = None
            if window is None:
                window = self._windows[kind] = [now, 0, 0]
            if window[1] < LOG_BURST:
                window[1] += 1
                self._write(printable(text))
            else:
                window[2] += 1

    def flush(self, final=False):
        """Sums up the windows that ended (all of them when `final`)."""
        with self._lock:
            now = self._clock()
            for kind, window in list(self._windows.items()):
                if final or now - window[0] >= LOG_WINDOW:
                    self._sum_up(kind, window)

    def _sum_up(self, kind, window):
        del self._windows[kind]
        if window[2]:
            self._write("%d more line(s) of %s not shown (at most %d per %d s)"
                        % (window[2], kind, LOG_BURST, LOG_WINDOW))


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


def _array(values):
    return "{%s}" % ",".join("NULL" if v is None else _copy_text(v) for v in values)


def rows_of(topic, payload):
    """The rows of one message as {table: [row, ...]}, rows as tuples of
    Python values; None for a topic the collector does not store. Rejected
    (a ValueError) with the reason for a message it refuses: every value of
    a row returned is one PostgreSQL takes."""
    if isinstance(topic, (bytes, bytearray)):
        try:
            topic = bytes(topic).decode("utf-8")
        except UnicodeDecodeError:
            raise Rejected("the topic is not UTF-8") from None
    prefix, _, kind = topic.rpartition("/")
    if kind not in ("peaks", "events") or not prefix:
        return None
    instrument = checked_text(prefix, "the instrument")
    fields = check_message(kind, load_message(payload))
    run = fields["run"]
    if run is None:
        raise Rejected("no run")
    utc = fields["utc"]
    if kind == "peaks":
        seq = fields["seq"]
        step = (instrument, run, seq, fields["time_ms"], utc, _array(fields["peaks_nm"]))
        values = [(instrument, run, seq, utc, name, unit, value)
                  for name, (value, unit) in fields["sensors"].items()]
        return {"bryth_steps": [step], "bryth_sensor_values": values}
    return {"bryth_events": [(instrument, run, utc, fields["sensor"], fields["event"],
                              fields["value"], fields["limit"])]}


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

    def store(self, rows, rejects=()):
        """Writes {table: [row, ...]} and the rejects (rows of
        bryth_rejects) in one transaction; rolls back on failure."""
        try:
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
                if rejects:
                    text = io.StringIO()
                    for r in rejects:
                        # bytea in hex, its backslash doubled for COPY.
                        text.write("\t".join([r.received.isoformat(), _copy_text(r.topic),
                                              str(r.size), "\\\\x" + r.payload.hex(),
                                              _copy_text(r.reason)]))
                        text.write("\n")
                    text.seek(0)
                    cursor.copy_expert("COPY bryth_rejects (received, topic, size, payload, "
                                       "reason) FROM STDIN", text)
            self.connection.commit()
        except BaseException:
            try:
                self.connection.rollback()
            except psycopg2.Error:
                self.close()
            raise


def message_fault(error):
    """Whether a failed write is the fault of a message's values (and
    splitting the batch finds it) rather than of the database or the
    connection (and a retry may succeed)."""
    if isinstance(error, psycopg2.Error):
        return (error.pgcode or "")[:2] in MESSAGE_FAULTS
    # Python's own refusals of a value on its way (an encoding the
    # database's client encoding lacks).
    return isinstance(error, (ValueError, UnicodeError))


class Reject:
    """A refused message as a row of bryth_rejects."""
    __slots__ = ("received", "topic", "size", "payload", "reason")

    def __init__(self, received, topic, payload, reason):
        self.received = received
        self.topic = printable(topic, 1000)
        if isinstance(payload, str):
            payload = payload.encode("utf-8", "backslashreplace")
        self.size = len(payload)
        self.payload = bytes(payload[:REJECT_PREFIX])
        self.reason = printable(reason, 1000)


class Message:
    """A message taken off a broker with its rows."""
    __slots__ = ("topic", "payload", "received", "rows")

    def __init__(self, topic, payload, received, rows):
        self.topic = topic
        self.payload = payload
        self.received = received
        self.rows = rows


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
        self.log = Log()
        self._told = collections.OrderedDict()
        self.stored_steps = 0
        self.bad_messages = 0

    def tell_once(self, kind, text):
        """Tells a state (a broker lost, a database error) once until
        forget() ends it; the set of told states stays small."""
        with self._lock:
            if text in self._told:
                self._told.move_to_end(text)
                return
            self._told[text] = True
            while len(self._told) > TOLD_MAX:
                self._told.popitem(last=False)
        self.log.tell(kind, text)

    def forget(self, start):
        with self._lock:
            for text in [t for t in self._told if t.startswith(start)]:
                del self._told[text]

    def generation(self, client):
        with self._lock:
            return self._generations.get(id(client), 0)

    # --- network thread callbacks ---

    def _on_connect(self, client, source, flags, rc):
        if rc != 0:
            self.tell_once("broker", "MQTT broker %s: refused: %s"
                           % (source.address, paho.connack_string(rc)))
            return
        with self._lock:
            # Acknowledgements of an earlier connection are void: the broker
            # sends those messages again.
            self._generations[id(client)] = self._generations.get(id(client), 0) + 1
        self.forget("MQTT broker %s:" % source.address)
        client.subscribe([(t, 1) for t in source.topics()])

    def _on_disconnect(self, client, source, rc):
        if rc != 0 and not self._stop.is_set():
            self.tell_once("broker", "MQTT broker %s: connection lost" % source.address)

    def _on_message(self, client, source, message):
        # An exception here would end the client's network thread.
        try:
            try:
                topic = message.topic
            except UnicodeDecodeError:
                topic = message._topic  # rows_of refuses it, bryth_rejects shows it
            self.pending.put(("message", topic, message.payload,
                              datetime.datetime.now(datetime.timezone.utc)))
        except Exception as error:  # noqa: BLE001 - nothing may pass
            self.log.tell("internal errors", "a message could not be taken: %r" % (error,))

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
                self.forget("PostgreSQL")
                return True
            except psycopg2.Error as error:
                self.database.close()
                self.tell_once("PostgreSQL", "PostgreSQL: %s" % _first_line(error))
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

    def _reject(self, topic, payload, received, reason):
        self.bad_messages += 1
        self.log.tell("rejected messages", "%s: message rejected: %s (kept in bryth_rejects)"
                      % (printable(topic, 200), reason))
        return Reject(received, topic, payload, reason)

    def _attempt(self, messages, rejects):
        """Stores the rows of `messages` and the rejects in one transaction,
        reconnecting and retrying while the database fails by itself.
        Returns None once stored, the error when a value in them failed,
        False when the collector stopped first."""
        rows = {table: [] for table in TABLES}
        for message in messages:
            for table, list_ in message.rows.items():
                rows[table].extend(list_)
        while True:
            if self.database.connection is None and not self._connect_database():
                return False
            try:
                self.database.store(rows, rejects)
                return None
            except Exception as error:  # noqa: BLE001 - sorted out below
                if message_fault(error):
                    return error
                if not isinstance(error, psycopg2.Error):
                    raise
                self.tell_once("PostgreSQL", "PostgreSQL: %s" % _first_line(error))
                self.database.close()
                if self._stop.wait(RETRY_FIRST):
                    return False

    def _store(self, messages, rejects):
        """Stores every message, and those whose values the database
        refuses (found by splitting the batch in halves) as rejects.
        Returns False when the collector stopped first."""
        work = [(messages, rejects)]
        while work:
            messages, rejects = work.pop()
            if not messages and not rejects:
                continue
            error = self._attempt(messages, rejects)
            if error is False:
                return False
            if error is None:
                self.stored_steps += sum(len(m.rows.get("bryth_steps", ())) for m in messages)
                continue
            if not messages:
                # The rejects themselves cannot be written (a database
                # whose encoding lacks a character): as plain ASCII then.
                if any(not r.topic.isascii() or not r.reason.isascii() for r in rejects):
                    for r in rejects:
                        r.topic = ascii(r.topic)[1:-1]
                        r.reason = ascii(r.reason)[1:-1]
                    work.append(([], rejects))
                else:
                    self.log.tell("internal errors", "rejects not stored: %s"
                                  % _first_line(error))
                continue
            if len(messages) == 1 and not rejects:
                m = messages[0]
                work.append(([], [self._reject(m.topic, m.payload, m.received,
                                               "PostgreSQL: %s" % _first_line(error))]))
                continue
            half = len(messages) // 2
            work.extend([(messages[half:], []), (messages[:half], [])])
            if rejects:
                work.append(([], rejects))
        return True

    def _write(self, items):
        """Stores the messages among `items` and then sends their
        acknowledgements (a refused message is acknowledged too, once it is
        in bryth_rejects). Returns False when the collector stopped first."""
        messages = []
        rejects = []
        for item in items:
            if item[0] != "message":
                continue
            _, topic, payload, received = item
            try:
                found = rows_of(topic, payload)
            except Rejected as error:
                rejects.append(self._reject(topic, payload, received, str(error)))
                continue
            if found:
                messages.append(Message(topic, payload, received, found))
        if not self._store(messages, rejects):
            return False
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
            self.log.flush()
        for client in self.clients:
            client.disconnect()
            client.loop_stop()
        # What arrived before the disconnect is stored; its acknowledgements
        # no longer reach the broker, which sends it again next time.
        leftover = self._take_batch(0)
        if leftover:
            self._write([i for i in leftover if i[0] == "message"])
        self.database.close()
        self.log.flush(final=True)
        if self.bad_messages:
            say("%d message(s) rejected, kept in bryth_rejects" % self.bad_messages)
        return 0

    def stop(self):
        self._stop.set()


def _first_line(error):
    lines = str(error).strip().splitlines()
    return printable(lines[0] if lines else type(error).__name__)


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
