"""Subscribing to what bryth publishes on an MQTT broker.

Topics under the URL's prefix: PREFIX/peaks carries one JSON message per
acquisition step, PREFIX/status the retained state of the instrument. The
prefix in the URL may be a topic filter (site/+, site/#) that covers several
instruments; each message then says which one (its prefix) it came from.
"""

import json
import math
import os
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


def _number(value):
    return math.nan if value is None else float(value)


def _readings(items):
    return {name: Reading(_number(item["value"]), str(item["unit"]))
            for name, item in items.items()}


def _instrument(topic, prefix, kind):
    """The instrument of a topic PREFIX/kind, or None when the topic is not
    one of `prefix` (a filter)."""
    instrument, _, last = topic.rpartition("/")
    if last != kind or not instrument:
        return None
    if prefix.endswith("#"):
        return instrument if paho.topic_matches_sub(prefix, topic) else None
    return instrument if paho.topic_matches_sub(prefix, instrument) else None


def decode(topic, payload, prefix):
    """The Step or Status of one message; ValueError for anything else.
    `prefix` is an instrument's prefix or a filter of several."""
    peaks = _instrument(topic, prefix, "peaks")
    status = _instrument(topic, prefix, "status")
    if peaks is None and status is None:
        raise ValueError("%s: not a topic of %s" % (topic, prefix))
    try:
        data = json.loads(payload)
    except (ValueError, UnicodeDecodeError) as error:
        raise ValueError("%s: not JSON (%s)" % (topic, error)) from None
    if not isinstance(data, dict):
        raise ValueError("%s: not a JSON object" % topic)
    try:
        if peaks is not None:
            uncertainties = data.get("sensors_u")
            return Step(topic, int(data["seq"]), int(data["time_ms"]), str(data["utc"]),
                        [float(v) for v in data["peaks_nm"]],
                        _readings(data.get("sensors", {})), peaks, str(data.get("run", "")),
                        None if uncertainties is None else _readings(uncertainties))
        sensors = [(str(s["name"]), str(s["unit"])) for s in data.get("sensors", [])]
        return Status(topic, str(data["state"]), str(data.get("program", "")),
                      str(data.get("version", "")), sensors, int(data.get("dropped", 0)),
                      status)
    except (KeyError, TypeError, ValueError, AttributeError) as error:
        raise ValueError("%s: unexpected message %r (%s)" % (topic, data, error)) from None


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
