"""Subscribing to what bryth publishes on an MQTT broker.

Topics under the URL's prefix: PREFIX/peaks carries one JSON message per
acquisition step, PREFIX/status the retained state of the instrument. The
prefix in the URL may be a topic filter (site/+, site/#) that covers several
instruments; each message then says which one (its prefix) it came from.
"""

import datetime
import json
import math
import os
import re
import ssl
import threading
import urllib.parse
import warnings
from dataclasses import dataclass, field

import paho.mqtt.client as paho

PASSWORD_ENV = "BRYTH_MQTT_PASSWORD"


@dataclass
class Reading:
    """One sensor's value in one step; NaN when the step had none."""
    value: float
    unit: str


@dataclass
class Step:
    """A message of PREFIX/peaks. (instrument, run, seq) names the step for
    ever: `run` is the UTC start of the publishing program's run, `seq` counts
    its steps from 0."""
    topic: str
    seq: int
    time_ms: int
    utc: str
    peaks_nm: list
    sensors: dict = field(default_factory=dict)  # name -> Reading; empty without sensors
    instrument: str = ""  # the topic prefix
    run: str = ""  # empty from a publisher that does not send it
    # name -> Reading of the sensors' uncertainties, None when not sent
    sensors_u: dict = None


@dataclass
class Status:
    """A message of PREFIX/status: state "online" (with the program, its
    version, its sensors as (name, unit) pairs and the number of steps dropped
    so far) or "offline" (the other fields empty)."""
    topic: str
    state: str
    program: str = ""
    version: str = ""
    sensors: list = field(default_factory=list)
    dropped: int = 0
    instrument: str = ""  # the topic prefix


@dataclass
class Broker:
    """A parsed broker URL mqtt[s]://HOST[:PORT]/PREFIX; PREFIX may be a
    topic filter with + and # for whole levels (# only last)."""
    host: str
    port: int
    prefix: str
    tls: bool

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)


def parse_url(url):
    """Splits mqtt://HOST[:PORT]/PREFIX or mqtts://...; ValueError if malformed."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("mqtt", "mqtts"):
        raise ValueError("not an mqtt:// or mqtts:// URL: %s" % url)
    try:
        port = parts.port
    except ValueError:
        raise ValueError("bad port in %s" % url) from None
    # A "#" starts the URL's fragment; here it is the last level of the filter.
    path = parts.path + ("#" + parts.fragment if "#" in url else "")
    prefix = path.lstrip("/") if path.endswith("/#") else path.strip("/")
    if not parts.hostname or not prefix:
        raise ValueError("a broker URL needs a host and a topic prefix: %s" % url)
    levels = prefix.split("/")
    for i, level in enumerate(levels):
        if (("+" in level and level != "+")
                or ("#" in level and (level != "#" or i != len(levels) - 1))):
            raise ValueError("bad topic filter %r: + and # stand for whole levels, # only "
                             "last" % prefix)
    tls = parts.scheme == "mqtts"
    return Broker(parts.hostname, port or (8883 if tls else 1883), prefix, tls)


# --- the validating decoder ---------------------------------------------------
#
# One decoder for every reader of these messages (subscribers and the
# collector): whatever a broker hands over, it returns checked fields or
# raises Rejected with a short reason, and nothing else. The limits keep
# every accepted value within what PostgreSQL stores (bigint, timestamptz,
# text without NUL, valid UTF-8, finite double precision) and every message
# small enough that a flood of them cannot exhaust memory.

MAX_PAYLOAD = 256 * 1024  # bytes of one message
MAX_DEPTH = 16  # nesting of arrays and objects (the messages need 3)
MAX_NAME = 256  # bytes (UTF-8) of an instrument, sensor, unit, event or state
MAX_ITEMS = 4096  # peaks of a step, sensors of a step or status
BIGINT_MAX = 2 ** 63 - 1


class Rejected(ValueError):
    """A message the decoder refuses; str() is the reason."""


_STRUCTURE = re.compile(r'[\[\]{}"\\]')
_FORBIDDEN = re.compile("[\x00\ud800-\udfff]")
_TIME = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})"
                   r"(?:\.[0-9]{1,9})?(?:Z|[+-]([0-9]{2}):([0-9]{2}))")


def _too_deep(text):
    """Whether arrays and objects nest deeper than MAX_DEPTH, brackets in
    strings not counted; the parser would otherwise recurse once per level."""
    if text.count("[") + text.count("{") <= MAX_DEPTH:
        return False
    depth = 0
    in_string = False
    escaped_at = -1
    for match in _STRUCTURE.finditer(text):
        char, at = match.group(), match.start()
        if in_string:
            if at == escaped_at:
                continue
            if char == "\\":
                escaped_at = at + 1
            elif char == '"':
                in_string = False
        elif char == '"':
            in_string = True
        elif char in "[{":
            depth += 1
            if depth > MAX_DEPTH:
                return True
        elif char in "]}":
            depth -= 1
    return False


def _json_int(text):
    # Only bigint's range; also keeps Python from converting thousands of digits.
    if len(text) > 20:
        raise Rejected("a number out of range")
    value = int(text)
    if not -BIGINT_MAX - 1 <= value <= BIGINT_MAX:
        raise Rejected("a number out of range")
    return value


def _json_float(text):
    value = float(text)
    if not math.isfinite(value):
        raise Rejected("a number out of range")
    return value


def _json_constant(text):
    raise Rejected("%s is not a number JSON allows" % text)


def load_message(payload):
    """The JSON object of a payload (bytes or str), parsed within the limits."""
    if isinstance(payload, (bytes, bytearray)):
        if len(payload) > MAX_PAYLOAD:
            raise Rejected("%d bytes, more than %d" % (len(payload), MAX_PAYLOAD))
        try:
            text = bytes(payload).decode("utf-8")
        except UnicodeDecodeError as error:
            raise Rejected("not UTF-8 (byte %d)" % error.start) from None
    elif isinstance(payload, str):
        if len(payload) > MAX_PAYLOAD:
            raise Rejected("%d characters, more than %d" % (len(payload), MAX_PAYLOAD))
        text = payload
    else:
        raise Rejected("not a payload")
    if _too_deep(text):
        raise Rejected("nested deeper than %d" % MAX_DEPTH)
    try:
        data = json.loads(text, parse_int=_json_int, parse_float=_json_float,
                          parse_constant=_json_constant)
    except RecursionError:
        raise Rejected("nested deeper than %d" % MAX_DEPTH) from None
    except Rejected:
        raise
    except ValueError as error:
        raise Rejected("not JSON (%s)" % error) from None
    if not isinstance(data, dict):
        raise Rejected("not a JSON object")
    return data


def _show(value):
    """A bounded, printable picture of a refused value for a reason."""
    text = ascii(value) if not isinstance(value, (dict, list)) else type(value).__name__
    return text if len(text) <= 40 else text[:37] + "..."


def checked_text(value, what, empty=False):
    """A text PostgreSQL stores: no NUL, valid UTF-8, at most MAX_NAME bytes."""
    if not isinstance(value, str):
        raise Rejected("%s is not a text: %s" % (what, _show(value)))
    if not value and not empty:
        raise Rejected("%s is empty" % what)
    if _FORBIDDEN.search(value):
        raise Rejected("%s holds NUL or a lone surrogate: %s" % (what, _show(value)))
    if len(value) > MAX_NAME // 4 and len(value.encode("utf-8")) > MAX_NAME:
        raise Rejected("%s is longer than %d bytes" % (what, MAX_NAME))
    return value


def checked_int(value, what, low=0, high=BIGINT_MAX):
    if isinstance(value, bool) or not isinstance(value, int):
        raise Rejected("%s is not a whole number: %s" % (what, _show(value)))
    if not low <= value <= high:
        raise Rejected("%s is out of range: %s" % (what, _show(value)))
    return value


def checked_number(value, what):
    """A finite float, or None for null."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Rejected("%s is not a number: %s" % (what, _show(value)))
    value = float(value)
    if not math.isfinite(value):
        raise Rejected("%s is not finite" % what)
    return value


def checked_time(value, what):
    """ISO 8601 with a date that exists, seconds 0-59 and Z or an offset up
    to 15:59, as given: a timestamptz PostgreSQL reads in every DateStyle."""
    if not isinstance(value, str):
        raise Rejected("%s is not a time: %s" % (what, _show(value)))
    match = _TIME.fullmatch(value)
    if match is None:
        raise Rejected("%s is not an ISO 8601 time: %s" % (what, _show(value)))
    year, month, day, hour, minute, second, off_h, off_m = match.groups()
    try:
        datetime.datetime(int(year), int(month), int(day), int(hour), int(minute), int(second))
    except ValueError:
        raise Rejected("%s is not a time that exists: %s" % (what, _show(value))) from None
    if off_h is not None and (int(off_h) > 15 or int(off_m) > 59):
        raise Rejected("%s has an offset out of range: %s" % (what, _show(value)))
    return value


def _field(data, key):
    try:
        return data[key]
    except KeyError:
        raise Rejected("no %s" % key) from None


def _list(value, what):
    if not isinstance(value, list):
        raise Rejected("%s is not a list" % what)
    if len(value) > MAX_ITEMS:
        raise Rejected("%s has more than %d entries" % (what, MAX_ITEMS))
    return value


def _object(value, what):
    if not isinstance(value, dict):
        raise Rejected("%s is not an object" % what)
    if len(value) > MAX_ITEMS:
        raise Rejected("%s has more than %d entries" % (what, MAX_ITEMS))
    return value


def _readings(value, what):
    """{name: (value or None, unit)} of a sensors object."""
    result = {}
    for name, item in _object(value, what).items():
        checked_text(name, "a sensor name")
        item = _object(item, "sensor %s" % _show(name))
        result[name] = (checked_number(item.get("value"), "the value of " + _show(name)),
                        checked_text(item.get("unit", ""), "the unit of " + _show(name),
                                     empty=True))
    return result


def check_message(kind, data):
    """The checked fields of a message of PREFIX/`kind` (a dict from
    load_message) as a dict; Rejected otherwise. `run` is None when absent.

    peaks: run, seq, time_ms, utc, peaks_nm (floats or None), sensors and
    sensors_u ({name: (value or None, unit)}; sensors_u None when absent).
    events: run, utc, sensor, event, value, limit. status: state, program,
    version, sensors ([(name, unit)]), dropped."""
    if kind == "status":
        sensors = []
        for item in _list(data.get("sensors", []), "sensors"):
            item = _object(item, "a sensor")
            sensors.append((checked_text(_field(item, "name"), "a sensor name"),
                            checked_text(item.get("unit", ""), "a unit", empty=True)))
        return {"state": checked_text(_field(data, "state"), "state"),
                "program": checked_text(data.get("program", ""), "program", empty=True),
                "version": checked_text(data.get("version", ""), "version", empty=True),
                "sensors": sensors,
                "dropped": checked_int(data.get("dropped", 0), "dropped")}
    run = data.get("run")
    fields = {"run": None if run is None else checked_time(run, "run")}
    if kind == "peaks":
        uncertainties = data.get("sensors_u")
        fields.update(
            seq=checked_int(_field(data, "seq"), "seq"),
            time_ms=checked_int(_field(data, "time_ms"), "time_ms"),
            utc=checked_time(_field(data, "utc"), "utc"),
            peaks_nm=[checked_number(v, "a peak")
                      for v in _list(_field(data, "peaks_nm"), "peaks_nm")],
            sensors=_readings(data.get("sensors", {}), "sensors"),
            sensors_u=None if uncertainties is None else _readings(uncertainties, "sensors_u"))
    elif kind == "events":
        fields.update(
            utc=checked_time(_field(data, "utc"), "utc"),
            sensor=checked_text(_field(data, "sensor"), "sensor"),
            event=checked_text(_field(data, "event"), "event"),
            value=checked_number(data.get("value"), "value"),
            limit=checked_number(data.get("limit"), "limit"))
    else:
        raise Rejected("no message kind %s" % _show(kind))
    return fields


def _instrument(topic, prefix, kind):
    """The instrument of a topic PREFIX/kind, or None when the topic is not
    one of `prefix` (a filter)."""
    instrument, _, last = topic.rpartition("/")
    if last != kind or not instrument:
        return None
    if prefix.endswith("#"):
        return instrument if paho.topic_matches_sub(prefix, topic) else None
    return instrument if paho.topic_matches_sub(prefix, instrument) else None


def _nan(value):
    return math.nan if value is None else value


def decode(topic, payload, prefix):
    """The Step or Status of one message; Rejected (a ValueError) for
    anything else, with the topic and the reason. `prefix` is an
    instrument's prefix or a filter of several."""
    peaks = _instrument(topic, prefix, "peaks")
    status = _instrument(topic, prefix, "status")
    if peaks is None and status is None:
        raise Rejected("%s: not a topic of %s" % (topic, prefix))
    try:
        checked_text(peaks if peaks is not None else status, "the instrument")
        fields = check_message("peaks" if peaks is not None else "status",
                               load_message(payload))
    except Rejected as error:
        raise Rejected("%s: %s" % (topic, error)) from None
    if peaks is not None:
        readings = {name: Reading(_nan(v), unit) for name, (v, unit) in fields["sensors"].items()}
        uncertainties = fields["sensors_u"]
        return Step(topic, fields["seq"], fields["time_ms"], fields["utc"],
                    [_nan(v) for v in fields["peaks_nm"]], readings, peaks, fields["run"] or "",
                    None if uncertainties is None else
                    {name: Reading(_nan(v), unit) for name, (v, unit) in uncertainties.items()})
    return Status(topic, fields["state"], fields["program"], fields["version"], fields["sensors"],
                  fields["dropped"], status)


class Subscription:
    """A running subscription; its network loop runs on its own thread.

    The callback runs on that thread. Use as a context manager, or call
    close(). A message that cannot be decoded is skipped with a warning and
    counted in ``bad_messages``.
    """

    def __init__(self, client, broker, callback):
        self.broker = broker
        self.bad_messages = 0
        self._client = client
        self._callback = callback
        self._closed = threading.Event()

    def wait(self, timeout=None):
        """Blocks until close() (from the callback or another thread) or timeout."""
        return self._closed.wait(timeout)

    def close(self):
        self._closed.set()
        self._client.disconnect()
        # From the callback (the loop's own thread) this only ends the loop.
        self._client.loop_stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _deliver(self, message):
        try:
            decoded = decode(message.topic, message.payload, self.broker.prefix)
        except ValueError as error:
            if "not a topic of" in str(error) and self.broker.prefix.endswith("#"):
                return  # a filter ending in # also covers other topics
            self.bad_messages += 1
            warnings.warn(str(error), RuntimeWarning)
            return
        self._callback(decoded)


_REFUSED = {
    1: "the broker does not accept this protocol version",
    2: "the client id was rejected",
    3: "the broker is unavailable",
    4: "bad user name or password",
    5: "not authorised",
}


def subscribe(url, callback, user=None, password=None, ca_file=None, client_id="",
              qos=1, timeout=10.0, persistent=False):
    """Subscribes to PREFIX/peaks and PREFIX/status of the broker at `url`
    (PREFIX a filter such as site/+ covers several instruments; one ending in
    # is subscribed as it is).

    `callback` receives a Step or a Status for every message (the retained
    status first). With `user`, the password is `password` or else the
    environment variable BRYTH_MQTT_PASSWORD. mqtts:// uses TLS, checked
    against `ca_file` or the system's certificates.

    `persistent=True` asks the broker to keep the session of `client_id` (which
    must then be given) while the subscriber is away: the QoS 1 messages
    published meanwhile arrive at the next subscribe() with the same id.

    Returns a running Subscription once the broker confirmed the
    subscriptions. Raises ValueError for a bad URL and ConnectionError naming
    the broker when it cannot be reached, refuses the login or the TLS
    handshake fails, or does not answer within `timeout` seconds.
    """
    broker = parse_url(url)
    if persistent and not client_id:
        raise ValueError("a persistent session needs a client_id")
    client = paho.Client(client_id=client_id, clean_session=not persistent)
    if user is not None:
        if password is None:
            password = os.environ.get(PASSWORD_ENV)
        client.username_pw_set(user, password)
    if broker.tls:
        client.tls_set(ca_certs=ca_file, tls_version=ssl.PROTOCOL_TLS_CLIENT)
    subscription = Subscription(client, broker, callback)
    ready = threading.Event()
    outcome = {}
    if broker.prefix.endswith("#"):
        topics = [(broker.prefix, qos)]
    else:
        topics = [(broker.prefix + "/peaks", qos), (broker.prefix + "/status", qos)]

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            outcome["error"] = _REFUSED.get(rc, "refused with code %d" % rc)
            ready.set()
            return
        result, mid = client.subscribe(topics)
        outcome["mid"] = mid

    def on_subscribe(client, userdata, mid, granted):
        if mid == outcome.get("mid"):
            if any(q == 0x80 for q in granted):
                outcome["error"] = "the subscription was refused"
            ready.set()

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = lambda client, userdata, message: subscription._deliver(message)
    try:
        client.connect(broker.host, broker.port, keepalive=30)
    except (OSError, ValueError) as error:
        raise ConnectionError("MQTT broker %s: %s" % (broker.address, error)) from None
    client.loop_start()
    if not ready.wait(timeout) or "error" in outcome:
        client.loop_stop()
        client.disconnect()
        reason = outcome.get("error", "no answer within %g s" % timeout)
        raise ConnectionError("MQTT broker %s: %s" % (broker.address, reason))
    return subscription
