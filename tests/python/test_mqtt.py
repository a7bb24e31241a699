import json
import math
import os
import pwd
import queue
import shutil
import socket
import ssl
import subprocess
import time
import warnings

import pytest

from conftest import need

import bryth.mqtt as mqtt
from bryth.mqtt import paho

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, directory, extra):
        self.port = free_port()
        self.log = directory / "mosquitto.log"
        config = directory / "mosquitto.conf"
        config.write_text("\n".join([
            "listener %d 127.0.0.1" % self.port,
            "persistence false",
            # Started as root, the broker would otherwise switch to its own user
            # and could not read this test's files.
            "user " + pwd.getpwuid(os.getuid()).pw_name,
        ] + extra) + "\n")
        self._stderr = open(self.log, "w")
        self.process = subprocess.Popen([MOSQUITTO, "-c", str(config)],
                                        stdout=subprocess.DEVNULL, stderr=self._stderr)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("mosquitto did not start: " + self.log.read_text())
                time.sleep(0.05)

    def url(self, prefix="site/bridge1", scheme="mqtt"):
        return "%s://127.0.0.1:%d/%s" % (scheme, self.port, prefix)

    def publish(self, topic, payload, retain=False, **login):
        """Publishes with a client of its own and waits for the broker's ack."""
        client = paho.Client()
        if login:
            client.username_pw_set(login["user"], login["password"])
        client.connect("127.0.0.1", self.port)
        client.loop_start()
        info = client.publish(topic, payload if isinstance(payload, (str, bytes))
                              else json.dumps(payload), qos=1, retain=retain)
        info.wait_for_publish(5)
        assert info.is_published()
        client.disconnect()
        client.loop_stop()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self._stderr.close()


@pytest.fixture
def broker(tmp_path):
    need(os.path.exists(MOSQUITTO), "mosquitto is not installed")
    started = []

    def start(*extra):
        started.append(Broker(tmp_path, list(extra) or ["allow_anonymous true"]))
        return started[-1]

    yield start
    for b in started:
        b.stop()


def collect():
    received = queue.Queue()
    return received, received.put


def next_message(received):
    return received.get(timeout=5)


STEP = {"seq": 7, "time_ms": 1250, "utc": "2026-12-17T13:20:05.123Z",
        "peaks_nm": [1529.87126, 1550.5],
        "sensors": {"S1": {"value": 1529.8713, "unit": "nm"},
                    "gauge A": {"value": None, "unit": "ue"}}}
STATUS = {"state": "online", "program": "bryth-record-mock", "version": "0.1.0",
          "sensors": [{"name": "S1", "unit": "nm"}, {"name": "gauge A", "unit": "ue"}],
          "dropped": 3}


def test_status_and_steps_are_decoded_in_order(broker):
    b = broker()
    b.publish("site/bridge1/status", STATUS, retain=True)
    received, callback = collect()
    with mqtt.subscribe(b.url(), callback) as subscription:
        status = next_message(received)
        assert status == mqtt.Status("site/bridge1/status", "online", "bryth-record-mock", "0.1.0",
                                     [("S1", "nm"), ("gauge A", "ue")], 3, "site/bridge1")
        for seq in range(3):
            b.publish("site/bridge1/peaks", dict(STEP, seq=seq))
        b.publish("site/bridge1/peaks", {"seq": 3, "time_ms": 1283, "utc": "2026-12-17T13:20:05.156Z",
                                         "peaks_nm": []})
        b.publish("site/bridge1/status", {"state": "offline"}, retain=True)
        steps = [next_message(received) for _ in range(4)]
        assert [s.seq for s in steps] == [0, 1, 2, 3]
        first = steps[0]
        assert (first.topic, first.time_ms, first.utc, first.peaks_nm) == (
            "site/bridge1/peaks", 1250, "2026-12-17T13:20:05.123Z", [1529.87126, 1550.5])
        assert first.sensors["S1"] == mqtt.Reading(1529.8713, "nm")
        missing = first.sensors["gauge A"]
        assert math.isnan(missing.value) and missing.unit == "ue"
        assert steps[3].sensors == {} and steps[3].peaks_nm == []
        assert next_message(received) == mqtt.Status("site/bridge1/status", "offline",
                                                     instrument="site/bridge1")
        assert subscription.bad_messages == 0


def test_other_prefixes_are_not_delivered_and_bad_messages_are_skipped(broker):
    b = broker()
    received, callback = collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with mqtt.subscribe(b.url("site/bridge1"), callback) as subscription:
            b.publish("site/bridge2/peaks", STEP)  # another instrument
            for bad in ["not json", "[1, 2]", json.dumps({"seq": 1}),
                        json.dumps(dict(STEP, peaks_nm="x"))]:
                b.publish("site/bridge1/peaks", bad)
            b.publish("site/bridge1/peaks", STEP)
            assert next_message(received).seq == 7
            assert subscription.bad_messages == 4
            assert received.empty()
    assert len([w for w in caught if "site/bridge1/peaks" in str(w.message)]) == 4


@pytest.mark.parametrize("prefix", ["site/+", "site/#", "+/+"])
def test_a_filter_gives_each_step_its_instrument(broker, prefix):
    b = broker()
    received, callback = collect()
    step = dict(STEP, run="2026-12-17T13:00:00.000Z",
                sensors_u={"S1": {"value": 0.0002, "unit": "nm"}})
    with mqtt.subscribe(b.url(prefix), callback) as subscription:
        b.publish("site/ifx1/peaks", dict(step, seq=1))
        b.publish("site/ifx2/peaks", dict(STEP, seq=2))
        b.publish("site/ifx2/status", STATUS)
        b.publish("site/ifx2/events", {"sensor": "S1"})  # not a step, not a status
        b.publish("other/ifx3/peaks", dict(STEP, seq=3))  # outside the filter
        first, second, status = (next_message(received) for _ in range(3))
        assert (first.instrument, first.seq, first.run) == ("site/ifx1", 1,
                                                            "2026-12-17T13:00:00.000Z")
        assert first.sensors_u == {"S1": mqtt.Reading(0.0002, "nm")}
        assert (second.instrument, second.seq, second.run, second.sensors_u) == (
            "site/ifx2", 2, "", None)
        assert (status.instrument, status.state) == ("site/ifx2", "online")
        if prefix == "+/+":
            assert next_message(received).instrument == "other/ifx3"
        else:
            with pytest.raises(queue.Empty):
                received.get(timeout=0.5)
        assert subscription.bad_messages == 0


def test_a_persistent_session_gets_what_was_published_while_away(broker):
    b = broker()
    received, callback = collect()
    with pytest.raises(ValueError):
        mqtt.subscribe(b.url("site/+"), callback, persistent=True)
    with mqtt.subscribe(b.url("site/+"), callback, client_id="keeper", persistent=True):
        b.publish("site/ifx1/peaks", dict(STEP, seq=1))
        assert next_message(received).seq == 1
    b.publish("site/ifx1/peaks", dict(STEP, seq=2))  # nobody is connected
    with mqtt.subscribe(b.url("site/+"), callback, client_id="keeper", persistent=True):
        assert next_message(received).seq == 2
    # Without the option the session ends with the subscription.
    with mqtt.subscribe(b.url("site/+"), callback, client_id="forgetter"):
        pass
    b.publish("site/ifx1/peaks", dict(STEP, seq=3))
    with mqtt.subscribe(b.url("site/+"), callback, client_id="forgetter"):
        with pytest.raises(queue.Empty):
            received.get(timeout=0.5)


PASSWORD = "s3cret-Pw"


@pytest.fixture
def login_broker(broker, tmp_path):
    passwords = tmp_path / "passwords"
    subprocess.run(["mosquitto_passwd", "-c", "-b", str(passwords), "meter", PASSWORD], check=True)
    os.chmod(passwords, 0o600)
    return broker("allow_anonymous false", "password_file " + str(passwords))


@pytest.mark.parametrize("source", ["argument", "environment"])
def test_a_login_with_the_password(login_broker, monkeypatch, source):
    kwargs = {"user": "meter"}
    if source == "argument":
        monkeypatch.delenv(mqtt.PASSWORD_ENV, raising=False)
        kwargs["password"] = PASSWORD
    else:
        monkeypatch.setenv(mqtt.PASSWORD_ENV, PASSWORD)
    received, callback = collect()
    with mqtt.subscribe(login_broker.url(), callback, **kwargs):
        login_broker.publish("site/bridge1/peaks", STEP, user="meter", password=PASSWORD)
        assert next_message(received).seq == 7


@pytest.mark.parametrize("kwargs, reason", [
    ({"user": "meter", "password": "wrong"}, "bad user name or password|not authorised"),
    ({}, "not authorised|bad user name or password"),
])
def test_a_refused_login_names_the_broker_and_the_reason(login_broker, kwargs, reason):
    with pytest.raises(ConnectionError) as error:
        mqtt.subscribe(login_broker.url(), lambda message: None, timeout=5, **kwargs)
    text = str(error.value)
    assert "127.0.0.1:%d" % login_broker.port in text
    assert any(r in text for r in reason.split("|")), text
    assert "wrong" not in text


def test_an_unreachable_broker_names_it():
    port = free_port()
    with pytest.raises(ConnectionError, match="127.0.0.1:%d" % port):
        mqtt.subscribe("mqtt://127.0.0.1:%d/x" % port, lambda message: None, timeout=2)


def make_ca(directory, name):
    key, cert = directory / (name + ".key"), directory / (name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=" + name, "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return key, cert


@pytest.fixture
def tls_broker(broker, tmp_path):
    need(shutil.which("openssl"), "openssl is not installed")
    ca_key, ca_cert = make_ca(tmp_path, "testca")
    make_ca(tmp_path, "otherca")
    key, request, cert = (tmp_path / "server.key", tmp_path / "server.csr", tmp_path / "server.crt")
    extensions = tmp_path / "san.cnf"
    extensions.write_text("subjectAltName=IP:127.0.0.1\n")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", str(key), "-out", str(request)], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", str(request), "-CA", str(ca_cert),
                    "-CAkey", str(ca_key), "-CAcreateserial", "-days", "2",
                    "-extfile", str(extensions), "-out", str(cert)], check=True, capture_output=True)
    return broker("allow_anonymous true", "cafile " + str(ca_cert), "certfile " + str(cert),
                  "keyfile " + str(key))


def test_tls_with_the_right_and_a_wrong_ca(tls_broker, tmp_path):
    url = tls_broker.url(scheme="mqtts")
    with pytest.raises(ConnectionError) as error:
        mqtt.subscribe(url, lambda message: None, ca_file=str(tmp_path / "otherca.crt"), timeout=5)
    assert "127.0.0.1:%d" % tls_broker.port in str(error.value)
    assert "certificate" in str(error.value)
    received, callback = collect()
    with mqtt.subscribe(url, callback, ca_file=str(tmp_path / "testca.crt"), timeout=5):
        publisher = paho.Client()
        publisher.tls_set(ca_certs=str(tmp_path / "testca.crt"), tls_version=ssl.PROTOCOL_TLS_CLIENT)
        publisher.connect("127.0.0.1", tls_broker.port)
        publisher.loop_start()
        publisher.publish("site/bridge1/peaks", json.dumps(STEP), qos=1).wait_for_publish(5)
        publisher.disconnect()
        publisher.loop_stop()
        assert next_message(received).seq == 7


@pytest.mark.parametrize("url, expected", [
    ("mqtt://broker.example/site/bridge1", mqtt.Broker("broker.example", 1883, "site/bridge1", False)),
    ("mqtts://10.0.0.5:8884/plant/", mqtt.Broker("10.0.0.5", 8884, "plant", True)),
    ("mqtts://host/p", mqtt.Broker("host", 8883, "p", True)),
    ("mqtt://host/lab/+", mqtt.Broker("host", 1883, "lab/+", False)),
    ("mqtt://host/lab/#", mqtt.Broker("host", 1883, "lab/#", False)),
    ("mqtt://host/#", mqtt.Broker("host", 1883, "#", False)),
])
def test_broker_urls(url, expected):
    assert mqtt.parse_url(url) == expected


@pytest.mark.parametrize("url", ["http://host/p", "mqtt://host", "mqtt://host/", "mqtt:///p",
                                 "mqtt://host:99999/p", "mqtt://host:x/p", "mqtt://host/la+b",
                                 "mqtt://host/#/x", "mqtt://host/a#"])
def test_malformed_broker_urls_are_refused(url):
    with pytest.raises(ValueError):
        mqtt.parse_url(url)
