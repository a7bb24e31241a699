#!/usr/bin/python3
"""A fault-injection soak of a whole site: recorders (text and HDF5 raw
spectra, rotated file sets, MQTT), a broker, the collector and PostgreSQL run
while a seeded schedule kills, restarts, fills the disk, steps the clock,
poisons the topics and starts a second writer; an invariant checker then
proves what the site kept.

    python3 bench/soak/soak.py --build build --schedule short --seed 7

Invariants (each violation names the run, the file or the process and the
faults it lived through):
  (a) files: every completed step is in the files exactly once and whole
      (peaks lines well formed, raw text blocks whole, HDF5 rows readable and
      none all zero, peaks/raw/HDF5 counts of a run agree, runs lines
      consistent, rotation keeps the newest sets);
  (b) database: every step a recorder published is in bryth_steps exactly
      once, or the recorder reported it dropped; nothing the recorders did
      not publish is stored;
  (c) outside: no file outside the data folder changed;
  (d) processes: nothing ended by itself except as specified (the disk
      guard's status 1); no signal death that was not a kill of ours.

The exit status is 0 when every invariant holds, 1 otherwise, 2 when the
soak could not be set up.
"""

import argparse
import collections
import datetime
import errno
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "python"))
sys.path.insert(0, os.path.join(SOURCE, "python"))

import sitesupport  # noqa: E402  (the servers of the Python tests)

FAKETIME_LIBS = ["/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                 "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"]
TOPIC_ROOT = "soak"
# A recorder's step period is exposure + 10 ms + sleep; each instance sleeps
# BASE_SLEEP + tag/100 ms, which its runs line records ("exposureWait"): the
# tag ties a run in the files to the process that made it.
EXPOSURE_MS = 10
BASE_SLEEP_MS = 40
TAGS = 500
# After a kill -9 an HDF5 file keeps every spectrum up to its last flush.
H5_FLUSH_BOUND_S = 1.0
KEEP_SETS = 4
# The runs line and the MQTT messages take a run's start from two clock
# readings; they are the same run within this.
RUN_MATCH_MS = 2000
PEAKS_LINE = re.compile(r"^\d+( -?\d+\.\d{4})*$")
RAW_LINE = re.compile(r"^\d+\.\d{3} \d+$")
# A set's name: the experiment, its first step's stamp, and "_2", "_3" ... when
# that name was taken already (a clock set back, a restart in the same second).
SET_NAME = re.compile(r"^(?P<name>[a-z0-9]+)_(?P<stamp>\d{8}T\d{6}Z(?:_\d+)?)_")

# What today's faults look like, so that a violation says which known fault
# it is; the checks stay as strict as the invariants.
KNOWN = {
    "zero-rows": "disk full leaves unwritten HDF5 rows that read as zeros",
    "two-writers": "a second writer on one file set is not refused",
    "retention": "retention deletes by the stamp in a name (clock step back)",
    "guard-crash": "the disk guard's stop crashes bryth-record",
    "sighup": "SIGHUP ends bryth-record without closing its files",
    "poison": "a poison message stalls or ends the collector",
    "rejects": "the collector has no dead-letter table bryth_rejects",
}


def now():
    return time.monotonic()


def iso_ms(text):
    """Milliseconds since the epoch of an ISO 8601 UTC text such as
    2026-12-17T13:20:05.123Z; None when it is not one."""
    try:
        stamp = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    except (TypeError, ValueError):
        return None
    return int(round(stamp.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000))


class Violation:
    def __init__(self, invariant, what, text, known=None, instance=None, at=None):
        self.invariant = invariant
        self.what = what  # experiment, process or file it is about
        self.text = text
        self.known = known
        self.instance = instance  # the process instance it happened in
        self.at = at  # monotonic time, when known

    def line(self, soak):
        parts = ["[%s] %s: %s" % (self.invariant, self.what, self.text)]
        if self.instance is not None:
            parts.append("(%s)" % soak.describe_instance(self.instance))
        faults = soak.faults_for(self)
        if faults:
            parts.append("faults: " + ", ".join(faults))
        if self.known:
            parts.append("[known: %s]" % KNOWN[self.known])
        return " ".join(parts)


class Instance:
    """One process the soak started, and how it ended."""

    def __init__(self, role, number, argv, log, tag=None):
        self.role = role
        self.number = number
        self.argv = argv
        self.log = log
        self.tag = tag
        self.process = None
        self.started = None
        self.ended = None
        self.status = None  # Popen returncode: negative for a signal
        self.sent = []  # signals we sent, in order
        self.disk_full_seen = False

    @property
    def name(self):
        return "%s#%d" % (self.role, self.number)

    def outcome(self):
        if self.status is None:
            return "running"
        if self.status < 0:
            return "signal %s" % signal.Signals(-self.status).name
        return "status %d" % self.status

    def stderr(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Observer:
    """A persistent QoS 1 subscriber of every instrument's steps: what the
    broker took from the recorders, to hold the database against."""

    def __init__(self, port, poison):
        from bryth.mqtt import paho
        self.steps = {}  # (instrument, run_ms, seq) -> (time_ms, arrival)
        self.duplicates = 0
        self.poison = poison
        self.client = paho.Client(client_id="soak-observer", clean_session=False)
        self.client.on_message = self._message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(TOPIC_ROOT + "/+/peaks", 1)
        self.client.reconnect_delay_set(0.1, 1)
        self.client.connect("127.0.0.1", port, keepalive=10)
        self.client.loop_start()
        self.lock = threading.Lock()

    def _message(self, client, userdata, message):
        if message.payload in self.poison:
            return
        try:
            data = json.loads(message.payload)
            run = iso_ms(data["run"])
            seq = data["seq"]
            time_ms = data["time_ms"]
        except (ValueError, KeyError, TypeError, RecursionError):
            return
        if run is None or not isinstance(seq, int):
            return
        key = (message.topic.rpartition("/")[0], run, seq)
        with self.lock:
            if key in self.steps:
                self.duplicates += 1  # a QoS 1 resend: allowed at the broker
            else:
                self.steps[key] = (time_ms, now())

    def count(self):
        with self.lock:
            return len(self.steps)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


RECORDERS = {
    # name: extra flags; every recorder also publishes to the broker.
    "text": ["--raw", "--raw-format", "text", "--min-free", "-1"],
    "h5": ["--raw", "--raw-format", "hdf5", "--min-free", "-1"],
    "rot": ["--raw", "--raw-format", "hdf5", "--rotate", "10s", "--keep", str(KEEP_SETS)],
    "pub": [],
}
SECOND_WRITER_TARGETS = ("h5", "text")


def poison_messages():
    """Payloads that must never stop the collector nor be stored as steps."""
    run = "1999-01-01T00:00:00.000Z"
    base = {"run": run, "seq": 1, "time_ms": 0, "utc": run, "peaks_nm": [1530.0]}
    # Each with its own seq, so that a stored one shows which it was.
    out = [
        b"not json at all",
        json.dumps(dict(base, seq=1001, run="yesterday")).encode(),
        json.dumps(dict(base, seq=1002, utc="not a time")).encode(),
        json.dumps(dict(base, seq=2 ** 70)).encode(),
        json.dumps(dict(base, seq=1004,
                        sensors={"a\u0000b": {"value": 1.0, "unit": "u"}})).encode(),
        b'{"run":"1999-01-01T00:00:00.000Z","seq":1005,"time_ms":0,'
        b'"utc":"1999-01-01T00:00:00.000Z","peaks_nm":[1530.0],'
        b'"sensors":{"\\ud800":{"value":1.0,"unit":"u"}}}',
        b"[" * 200000,
        json.dumps(dict(base, seq=1007, peaks_nm=[int("9" * 400)])).encode(),
    ]
    return out


class Soak:
    def __init__(self, build, seed, schedule, minutes=None, workdir=None, tmpfs_mib=64,
                 keep=False, log=print):
        self.build = os.path.abspath(build)
        self.record = os.path.join(self.build, "headless", "bryth-record-mock")
        self.seed = seed
        self.random = random.Random(seed)
        self.schedule_name = schedule
        self.minutes = minutes
        self.tmpfs_mib = tmpfs_mib
        # The long schedule records slower, so that an hour of text raw
        # spectra fits the tmpfs.
        self.base_sleep = BASE_SLEEP_MS if schedule == "short" else 190
        self.period_s = (EXPOSURE_MS + 10 + self.base_sleep) / 1000.0
        self.keep = keep
        self.log = log
        self.workdir = workdir or tempfile.mkdtemp(prefix="bryth-soak-")
        self.data = os.path.join(self.workdir, "data")
        self.mounted = False
        self.notes = []  # what was skipped and why
        self.events = []  # (start, end, kind, target, detail)
        self.instances = []
        self.current = {}  # role -> Instance
        self.next_number = collections.Counter()
        self.next_tag = 0
        self.lock = threading.RLock()
        self.disk_full = False
        self.paused = set()  # roles the schedule is restarting itself
        self.stopping = False
        self.clock_file = os.path.join(self.workdir, "faketime")
        self.set_seen = {}  # rotated set stamp -> first seen (monotonic)
        self.set_gone = {}  # rotated set stamp -> when it was gone
        self.removals = []  # (stamp, when, sets that appeared after it)
        self.poison = poison_messages()
        self.poison_sent = 0
        self.second_writers = []
        self.t0 = None
        self.postgres = None
        self.broker = None
        self.observer = None

    # --- set-up -------------------------------------------------------------

    def require(self):
        """Everything the soak needs; a list of what is missing."""
        missing = []
        if not os.path.exists(self.record):
            missing.append("bryth-record-mock is not built in %s" % self.build)
        if not os.path.exists(sitesupport.MOSQUITTO):
            missing.append("mosquitto is not installed")
        if sitesupport.postgres_binaries() is None:
            missing.append("PostgreSQL is not installed")
        if not self.faketime_lib():
            missing.append("libfaketime is not installed (Debian package faketime)")
        for module in ("h5py", "psycopg2", "paho.mqtt.client", "numpy"):
            try:
                __import__(module)
            except ImportError:
                missing.append("python3 module %s is missing" % module)
        return missing

    @staticmethod
    def faketime_lib():
        for lib in FAKETIME_LIBS:
            if os.path.exists(lib):
                return lib
        return None

    def setup(self):
        for sub in ("data", "decoy", "home", "cwd", "logs"):
            os.makedirs(os.path.join(self.workdir, sub), exist_ok=True)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0755" % self.tmpfs_mib,
                                 "soak", self.data], capture_output=True, text=True)
        if result.returncode == 0:
            self.mounted = True
        else:
            reason = "no tmpfs for the data folder (%s): the disk-full faults are skipped" % (
                result.stderr.strip() or "mount refused")
            if os.environ.get("CI"):
                raise RuntimeError("CI: " + reason)
            self.notes.append(reason)
        # Files that a write outside the data folder would hit: names of the
        # experiments' files beside it, in the recorders' working folder and
        # in their home.
        for folder in ("decoy", "cwd", "home"):
            for name in RECORDERS:
                for suffix in ("_peaks", "_raw", "_runs.jsonl"):
                    with open(os.path.join(self.workdir, folder, name + suffix), "w") as f:
                        f.write("decoy %s %s\n" % (folder, name))
        self.outside_before = self.snapshot_outside()
        self.set_clock(0)
        self.postgres = sitesupport.Postgres()
        self.broker = sitesupport.Mosquitto()
        self.observer = Observer(self.broker.port, set(self.poison))
        self.t0 = now()
        self.start("collector")
        self.wait_for(lambda: "SUBSCRIBE from soak-collector" in self.broker.read_log(), 60,
                      "the collector's subscription")
        for name in RECORDERS:
            self.start(name)

    def snapshot_outside(self):
        """Hashes of every file under the work folder except the data
        folder and the soak's own logs and clock file."""
        result = {}
        for folder, dirs, files in os.walk(self.workdir):
            if folder == self.workdir:
                dirs[:] = [d for d in dirs if d not in ("data", "logs")]
                files = [f for f in files if f != os.path.basename(self.clock_file)]
            for f in files:
                path = os.path.join(folder, f)
                try:
                    with open(path, "rb") as handle:
                        result[path] = hashlib.sha256(handle.read()).hexdigest()
                except OSError as error:
                    result[path] = "unreadable: %s" % error
            for d in dirs:
                result[os.path.join(folder, d) + "/"] = "folder"
        return result

    @staticmethod
    def wait_for(condition, timeout, what):
        deadline = now() + timeout
        while not condition():
            if now() > deadline:
                raise RuntimeError("timed out waiting for " + what)
            time.sleep(0.1)

    # --- processes ----------------------------------------------------------

    def recorder_argv(self, name, tag, mqtt=True, extra=()):
        argv = [self.record, "--no-settings", "--quiet", "--name", name, "--dir", self.data,
                "--exposure", str(EXPOSURE_MS), "--sleep", "%.2f" % (self.base_sleep + tag / 100.0)]
        if mqtt:
            argv += ["--mqtt", "mqtt://127.0.0.1:%d/%s/%s" % (self.broker.port, TOPIC_ROOT, name),
                     "--mqtt-drain", "5"]
        return argv + list(RECORDERS.get(name, [])) + list(extra)

    def recorder_env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        preload = [p for p in env.get("LD_PRELOAD", "").split(":") if p]
        env.update(HOME=os.path.join(self.workdir, "home"),
                   LD_PRELOAD=":".join(preload + [self.faketime_lib()]),
                   FAKETIME_TIMESTAMP_FILE=self.clock_file, FAKETIME_NO_CACHE="1",
                   FAKETIME_DONT_FAKE_MONOTONIC="1")
        return env

    def start(self, role, second_of=None):
        with self.lock:
            self.next_number[role] += 1
            number = self.next_number[role]
            log = os.path.join(self.workdir, "logs", "%s-%d.err" % (role, number))
            tag = None
            if role == "collector":
                argv = [sys.executable, "-m", "bryth.collect", "--mqtt",
                        "mqtt://127.0.0.1:%d/%s/+" % (self.broker.port, TOPIC_ROOT),
                        "--db", self.postgres.dsn, "--client-id", "soak-collector"]
                env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"))
                env.pop("LD_PRELOAD", None)
            else:
                tag = self.next_tag % TAGS
                self.next_tag += 1
                if second_of:
                    argv = self.recorder_argv(second_of, tag, mqtt=False,
                                              extra=["--duration", "4"])
                else:
                    argv = self.recorder_argv(role, tag)
                env = self.recorder_env()
            instance = Instance(role, number, argv, log, tag)
            with open(log, "w") as err:
                instance.process = subprocess.Popen(
                    argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                    cwd=os.path.join(self.workdir, "cwd"), env=env)
            instance.started = now()
            instance.disk_full_seen = self.disk_full
            self.instances.append(instance)
            if not second_of:
                self.current[role] = instance
            return instance

    def reap(self, instance, timeout=None):
        """Waits for an instance's end and records it."""
        try:
            instance.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return False
        if instance.ended is None:
            instance.ended = now()
            instance.status = instance.process.returncode
        return True

    def signal(self, role, number, timeout=30):
        with self.lock:
            instance = self.current[role]
            self.paused.add(role)
        instance.sent.append(number)
        try:
            instance.process.send_signal(number)
        except ProcessLookupError:
            pass
        if not self.reap(instance, timeout):
            # Still running: the stop did not end it; kill it to go on.
            instance.sent.append(signal.SIGKILL)
            instance.process.kill()
            self.reap(instance)
        return instance

    def restart(self, role):
        with self.lock:
            if not self.stopping:
                self.start(role)
            self.paused.discard(role)

    def supervise(self):
        """Restarts what ended by itself (after the disk is free again)."""
        while not self.stopping:
            with self.lock:
                for role, instance in list(self.current.items()):
                    if role in self.paused or instance.process.poll() is None:
                        continue
                    self.reap(instance)
                    if not self.disk_full and not self.stopping:
                        self.start(role)
                if self.disk_full:
                    for instance in self.current.values():
                        instance.disk_full_seen = True
                self.watch_sets()
            time.sleep(0.2)

    def watch_sets(self):
        if not os.path.isdir(self.data):
            return
        present = set()
        for name in os.listdir(self.data):
            match = SET_NAME.match(name)
            if match and match.group("name") == "rot":
                present.add(match.group("stamp"))
                self.set_seen.setdefault(match.group("stamp"), now())
        # A set removed now must have KEEP_SETS sets that appeared after it.
        for stamp, seen in self.set_seen.items():
            if stamp not in present and stamp not in self.set_gone:
                self.set_gone[stamp] = now()
                newer = sum(1 for t in self.set_seen.values() if t > seen)
                self.removals.append((stamp, now(), newer))

    # --- faults -------------------------------------------------------------

    def set_clock(self, offset_s):
        with open(self.clock_file + ".new", "w") as f:
            f.write("%+d\n" % offset_s)
        os.replace(self.clock_file + ".new", self.clock_file)
        self.clock_offset = offset_s

    def event(self, kind, target, action, detail=""):
        start = now()
        self.log("soak: t=%6.1f %s %s %s" % (start - self.t0, kind, target, detail))
        extra = action() or ""
        self.events.append((start, now(), kind, target, (detail + " " + extra).strip()))

    def fault_kill(self, role):
        def act():
            instance = self.signal(role, signal.SIGKILL)
            time.sleep(0.5)
            self.restart(role)
            return "(%s)" % instance.name
        self.event("kill-9", role, act)

    def fault_sighup(self, role):
        def act():
            instance = self.signal(role, signal.SIGHUP, timeout=20)
            time.sleep(0.5)
            self.restart(role)
            return "(%s ended with %s)" % (instance.name, instance.outcome())
        self.event("sighup", role, act)

    def fault_disk_full(self, hold):
        if not self.mounted:
            self.notes.append("disk full skipped: the data folder is no tmpfs")
            return

        def act():
            ballast = os.path.join(self.data, "soak-ballast")
            written = 0
            with self.lock:
                self.disk_full = True
            fd = os.open(ballast, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            try:
                for size in (1 << 20, 4096, 1):
                    block = b"\1" * size
                    while True:
                        try:
                            written += os.write(fd, block)
                        except OSError as error:
                            if error.errno != errno.ENOSPC:
                                raise
                            break
            finally:
                os.close(fd)
            time.sleep(hold)
            os.unlink(ballast)
            with self.lock:
                self.disk_full = False
            return "(%d MiB ballast for %.0f s)" % (written >> 20, hold)
        self.event("disk-full", "data", act)

    def fault_clock(self, offset_s):
        self.event("clock-step", "recorders",
                   lambda: self.set_clock(offset_s), "to %+d s" % offset_s)

    def fault_broker(self):
        def act():
            self.broker.stop()
            time.sleep(2)
            self.broker.start()
        self.event("broker-restart", "mosquitto", act)

    def fault_postgres(self):
        def act():
            self.postgres.stop()
            time.sleep(2)
            self.postgres.start()
        self.event("postgres-restart", "postgres", act)

    def fault_poison(self):
        from bryth.mqtt import paho
        target = self.random.choice(sorted(RECORDERS))

        def act():
            client = paho.Client()
            client.connect("127.0.0.1", self.broker.port)
            client.loop_start()
            for payload in self.poison:
                info = client.publish("%s/%s/peaks" % (TOPIC_ROOT, target), payload, qos=1)
                info.wait_for_publish(10)
                self.poison_sent += 1
            client.disconnect()
            client.loop_stop()
        self.event("poison", target, act, "(%d messages)" % len(self.poison))

    def fault_second_writer(self, target):
        def act():
            instance = self.start("second-" + target, second_of=target)
            self.second_writers.append((target, instance))
            if not self.reap(instance, 30):
                instance.sent.append(signal.SIGKILL)
                instance.process.kill()
                self.reap(instance)
            return "(%s: %s)" % (instance.name, instance.outcome())
        self.event("second-writer", target, act)

    # --- schedules ----------------------------------------------------------

    def plan(self):
        """The seeded list of faults, each (kind, argument)."""
        r = self.random
        every = [("kill-9", role) for role in list(RECORDERS) + ["collector"]]
        every += [("disk-full", 4.0), ("broker-restart", None), ("postgres-restart", None),
                  ("poison", None), ("second-writer", r.choice(SECOND_WRITER_TARGETS)),
                  ("sighup", r.choice(sorted(RECORDERS))), ("clock-back", None)]
        if self.schedule_name == "short":
            r.shuffle(every)
            return every
        plan = []
        deadline = (self.minutes or 60) * 60.0
        # Each round holds every fault once, in a new order.
        total = 0.0
        while total < deadline:
            round_ = [(k, a) for k, a in every if k not in ("second-writer", "sighup")]
            round_ += [("second-writer", r.choice(SECOND_WRITER_TARGETS)),
                       ("sighup", r.choice(sorted(RECORDERS)))]
            r.shuffle(round_)
            plan += round_
            total += len(round_) * 12.0
        return plan

    def gap(self):
        low, high = (3.0, 5.0) if self.schedule_name == "short" else (6.0, 18.0)
        return self.random.uniform(low, high)

    def run_schedule(self, plan):
        end = None if self.schedule_name == "short" else self.t0 + (self.minutes or 60) * 60.0
        time.sleep(5.0)  # every part running and publishing
        clock_back_since = None
        for kind, argument in plan:
            if end is not None and now() > end:
                break
            if kind == "kill-9":
                self.fault_kill(argument)
            elif kind == "sighup":
                self.fault_sighup(argument)
            elif kind == "disk-full":
                self.fault_disk_full(argument)
            elif kind == "broker-restart":
                self.fault_broker()
            elif kind == "postgres-restart":
                self.fault_postgres()
            elif kind == "poison":
                self.fault_poison()
            elif kind == "second-writer":
                self.fault_second_writer(argument)
            elif kind == "clock-back":
                self.fault_clock(-3600)
                clock_back_since = now()
            time.sleep(self.gap())
            if clock_back_since is not None and now() - clock_back_since > 10.0:
                # Forward again after at least one rotation period.
                self.fault_clock(0)
                clock_back_since = None
        if clock_back_since is not None:
            time.sleep(max(0.0, 11.0 - (now() - clock_back_since)))
            self.fault_clock(0)
            time.sleep(3.0)

    def wind_down(self):
        """Clean stops, then the collector catches up with the broker."""
        with self.lock:
            self.stopping = True
        recorders = [r for r in self.current if r != "collector"]
        for role in recorders:
            instance = self.current[role]
            if instance.process.poll() is None:
                instance.sent.append(signal.SIGTERM)
                instance.process.terminate()
        for role in recorders:
            instance = self.current[role]
            if not self.reap(instance, 60):
                instance.sent.append(signal.SIGKILL)
                instance.process.kill()
                self.reap(instance)
        # The collector stores what the broker kept; it may have died meanwhile.
        collector = self.current["collector"]
        if collector.process.poll() is not None:
            self.reap(collector)
            with self.lock:
                self.stopping = False
                self.start("collector")
                self.stopping = True
            collector = self.current["collector"]
        stored, last_change, deadline = -1, now(), now() + 60
        while now() < deadline:
            count = self.db_count()
            if count != stored:
                stored, last_change = count, now()
            if count is not None and count >= self.observer.count():
                break
            if now() - last_change > 15:
                break
            time.sleep(0.5)
        time.sleep(1.0)
        if collector.process.poll() is None:
            collector.sent.append(signal.SIGTERM)
            collector.process.terminate()
        if not self.reap(collector, 30):
            collector.sent.append(signal.SIGKILL)
            collector.process.kill()
            self.reap(collector)

    def db_count(self):
        try:
            return self.query("SELECT count(*) FROM bryth_steps")[0][0]
        except Exception:  # noqa: BLE001 (not there yet, or down)
            return None

    def query(self, text, args=()):
        import psycopg2
        connection = psycopg2.connect(self.postgres.dsn)
        try:
            with connection.cursor() as cursor:
                cursor.execute(text, args)
                return cursor.fetchall()
        finally:
            connection.close()

    def run(self):
        """The whole soak; returns the report (a Report)."""
        started = now()
        plan = self.plan()
        self.log("soak: seed %d, schedule %s, %d faults planned, work folder %s"
                 % (self.seed, self.schedule_name, len(plan), self.workdir))
        self.setup()
        supervisor = threading.Thread(target=self.supervise, daemon=True)
        supervisor.start()
        try:
            self.run_schedule(plan)
            self.wind_down()
        finally:
            self.stopping = True
            supervisor.join(5)
        report = Checker(self).check()
        report.seconds = now() - started
        return report

    def close(self):
        for instance in self.instances:
            if instance.process and instance.process.poll() is None:
                instance.process.kill()
                instance.process.wait()
        if self.observer:
            self.observer.close()
        for server in (self.broker, self.postgres):
            if server:
                server.close()
        if self.mounted:
            if self.keep:
                shutil.copytree(self.data, self.data + "-kept", dirs_exist_ok=True)
            subprocess.run(["umount", "-l", self.data], capture_output=True)
        if not self.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)

    # --- attribution --------------------------------------------------------

    def describe_instance(self, instance):
        sent = ",".join(signal.Signals(s).name for s in instance.sent) or "none"
        return "%s t=%.1f..%s, ended %s, signals sent %s" % (
            instance.name, instance.started - self.t0,
            "%.1f" % (instance.ended - self.t0) if instance.ended else "?",
            instance.outcome(), sent)

    def faults_for(self, violation):
        """The faults that a violation's process lived through, or those
        just before the moment it was seen."""
        found = []
        if violation.instance is not None:
            start = violation.instance.started
            end = violation.instance.ended or now()
            for (s, e, kind, target, detail) in self.events:
                if e >= start - 0.5 and s <= end + 0.5:
                    found.append("%s %s t=%.1f" % (kind, target, s - self.t0))
        elif violation.at is not None:
            before = [ev for ev in self.events if ev[0] <= violation.at]
            if before:
                s, _, kind, target, _ = before[-1]
                found.append("%s %s t=%.1f (the last fault before t=%.1f)"
                             % (kind, target, s - self.t0, violation.at - self.t0))
        return found


# --- the checker ---------------------------------------------------------------

H5_CHECK = r"""
import json, sys
import h5py, numpy
path = sys.argv[1]
out = {"rows": 0, "unreadable": [], "zero_rows": [], "time_ms": [], "run": [], "error": None}
try:
    with h5py.File(path, "r", swmr=True) as f:
        counts, times, runs = f["counts"], f["time_ms"], f["run"]
        n = counts.shape[0]
        out["rows"] = int(n)
        out["lengths"] = [int(times.shape[0]), int(runs.shape[0])]
        out["time_ms"] = [int(v) for v in times[:]]
        out["run"] = [int(v) for v in runs[:]]
        step = 64
        for first in range(0, n, step):
            try:
                block = counts[first:first + step]
            except Exception as error:
                out["unreadable"].append([first, min(n, first + step), str(error)[:120]])
                continue
            zero = numpy.flatnonzero(~block.any(axis=1))
            out["zero_rows"] += [int(first + i) for i in zero]
except Exception as error:
    out["error"] = "%s: %s" % (type(error).__name__, str(error)[:200])
print(json.dumps(out))
"""


class Report:
    def __init__(self):
        self.violations = []
        self.counts = collections.Counter()  # invariant -> things checked
        self.figures = []
        self.seconds = 0.0
        self.text = ""

    @property
    def ok(self):
        return not self.violations


class Checker:
    def __init__(self, soak):
        self.soak = soak
        self.report = Report()
        self.runs = {}  # (experiment, start_ms) -> dict(instance, lines, ...)
        self.by_tag = {}
        for instance in soak.instances:
            if instance.tag is not None:
                self.by_tag.setdefault(instance.tag, instance)

    def violate(self, invariant, what, text, known=None, instance=None, at=None):
        if known is None and invariant == "a" and instance is not None:
            # A file of a run that shared its files with an accepted second writer.
            for target, second in self.soak.second_writers:
                accepted = second.status in (0, 3)
                overlaps = second.started <= (instance.ended or now()) and \
                    (second.ended or now()) >= instance.started
                if accepted and overlaps and (what == target or what.startswith(target + "_")):
                    known = "two-writers"
        self.report.violations.append(Violation(invariant, what, text, known, instance, at))

    def check(self):
        self.check_processes()
        self.check_files()
        self.check_database()
        self.check_outside()
        self.report.text = self.render()
        return self.report

    # (d) processes ------------------------------------------------------------

    def check_processes(self):
        for instance in self.soak.instances:
            self.report.counts["d"] += 1
            status = instance.status
            err = instance.stderr()
            if status is None:
                self.violate("d", instance.name, "never ended", instance=instance)
                continue
            sent = set(instance.sent)
            if status < 0:
                number = -status
                if number == signal.SIGKILL and signal.SIGKILL in sent:
                    continue
                if number in sent and number != signal.SIGHUP:
                    continue
                known = None
                if number == signal.SIGHUP:
                    known = "sighup"
                    text = "SIGHUP ended it by the signal instead of a clean stop"
                elif number in (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE,
                                signal.SIGILL):
                    text = "crashed with %s" % signal.Signals(number).name
                    if "MiB free" in err or instance.disk_full_seen:
                        known = "guard-crash"
                else:
                    text = "ended by %s that nobody sent" % signal.Signals(number).name
                self.violate("d", instance.name, text + self.last_lines(err), known,
                             instance=instance)
                continue
            role = instance.role
            if role == "collector":
                if status != 0 or signal.SIGTERM not in sent:
                    self.violate("d", instance.name, "the collector ended by itself with status "
                                 "%d%s" % (status, self.last_lines(err)),
                                 "poison" if self.soak.poison_sent else None, instance=instance)
                continue
            if role.startswith("second-"):
                continue  # judged with the files
            stopped = bool(sent & {signal.SIGTERM, signal.SIGHUP})
            if status == 0 and stopped:
                continue
            if status == 3 and stopped and "not completely recorded" in err:
                continue
            if status == 1 and instance.disk_full_seen and (
                    "MiB free" in err):
                continue  # the disk guard stopped it, as specified
            self.violate("d", instance.name, "ended by itself with status %d%s"
                         % (status, self.last_lines(err)), instance=instance)

    @staticmethod
    def last_lines(text, count=2):
        lines = [line for line in text.splitlines() if line.strip()]
        if not lines:
            return ""
        return " (stderr: %s)" % " | ".join(lines[-count:])[:400]

    # (a) files ------------------------------------------------------------------

    def check_files(self):
        data = self.soak.data
        names = sorted(os.listdir(data)) if os.path.isdir(data) else []
        for experiment in RECORDERS:
            if experiment == "rot":
                stamps = sorted({SET_NAME.match(n).group("stamp") for n in names
                                 if SET_NAME.match(n) and SET_NAME.match(n).group("name") == "rot"})
                for stamp in stamps:
                    self.check_set(experiment, os.path.join(data, "rot_" + stamp))
                self.check_retention(stamps)
            else:
                self.check_set(experiment, os.path.join(data, experiment))
        self.check_second_writers()

    def instance_of(self, settings):
        try:
            tag = int(round((float(settings["exposureWait"]) - self.soak.base_sleep) * 100))
        except (KeyError, TypeError, ValueError):
            return None
        return self.by_tag.get(tag)

    def check_set(self, experiment, prefix):
        what = os.path.basename(prefix)
        peaks_path = prefix + "_peaks"
        if not os.path.exists(peaks_path):
            self.violate("a", what, "no peaks file")
            return
        with open(peaks_path, "rb") as f:
            raw_lines = f.read().split(b"\n")
        if raw_lines and raw_lines[-1] == b"":
            raw_lines.pop()
        else:
            self.violate("a", what + "_peaks", "the last line is not ended")
        times = []
        bad = []
        for number, line in enumerate(raw_lines, 1):
            text = line.decode("ascii", "replace")
            if PEAKS_LINE.match(text):
                times.append(int(text.split(" ", 1)[0]))
            else:
                bad.append(number)
                times.append(None)
        self.report.counts["a"] += len(raw_lines)
        if bad:
            self.violate("a", what + "_peaks", "%d malformed line(s), first at line %d: %r"
                         % (len(bad), bad[0], raw_lines[bad[0] - 1][:80]))
        runs = []
        try:
            with open(prefix + "_runs.jsonl") as f:
                for number, line in enumerate(f, 1):
                    try:
                        runs.append(json.loads(line))
                    except ValueError:
                        self.violate("a", what + "_runs.jsonl", "line %d is not JSON" % number)
        except OSError as error:
            self.violate("a", what, "no runs file: %s" % error)
        # The runs: consecutive, first_step increasing within the peaks file.
        segments = []
        for index, entry in enumerate(runs):
            if entry.get("run") != index:
                self.violate("a", what + "_runs.jsonl", "line %d has run %r, not %d"
                             % (index + 1, entry.get("run"), index))
            first = entry.get("first_step", -1)
            last = runs[index + 1].get("first_step", -1) if index + 1 < len(runs) else len(times)
            if not (0 <= first <= last <= len(times)):
                self.violate("a", what + "_runs.jsonl", "run %d starts at step %r, beyond its "
                             "neighbours or the %d peaks lines" % (index, first, len(times)))
                continue
            instance = self.instance_of(entry.get("settings", {}))
            segments.append((index, first, last, instance, iso_ms(entry.get("start_utc"))))
        if runs and runs[0].get("first_step", 0) != 0:
            self.violate("a", what + "_peaks", "%d line(s) before the first run"
                         % runs[0]["first_step"])
        if not runs and times:
            self.violate("a", what + "_runs.jsonl", "%d peaks lines but no runs line" % len(times))
        for index, first, last, instance, start_ms in segments:
            seg = [t for t in times[first:last] if t is not None]
            backwards = sum(1 for a, b in zip(seg, seg[1:]) if b <= a)
            if backwards:
                self.violate("a", what + "_peaks", "run %d: time_ms goes back or repeats %d "
                             "time(s) within the run (lines %d-%d): steps of two writers or "
                             "repeated steps" % (index, backwards, first + 1, last),
                             "two-writers" if experiment in SECOND_WRITER_TARGETS else None,
                             instance=instance)
            key = (experiment, start_ms)
            entry = self.runs.setdefault(key, {"instance": instance, "times": [],
                                               "sets": []})
            entry["times"] += seg
            entry["sets"].append(what)
        if os.path.exists(prefix + "_raw"):
            self.check_raw_text(what, prefix + "_raw", len(raw_lines), segments)
        if os.path.exists(prefix + "_raw.h5"):
            self.check_raw_h5(what, prefix + "_raw.h5", times, segments)
        elif RECORDERS[experiment].count("hdf5") and times and not self.raw_failed(segments):
            self.violate("a", what, "no _raw.h5 beside %d peaks lines" % len(times))

    def raw_failed(self, segments, suffix="_raw"):
        """Whether a run of these segments reported a failed raw write or
        the disk guard's stop of the raw spectra."""
        for _, _, _, instance, _ in segments:
            if instance is None:
                continue
            err = instance.stderr()
            if "could not write" in err or "not completely recorded" in err or \
                    "MiB free" in err:
                return True
        return False

    def check_raw_text(self, what, path, peaks_lines, segments):
        blocks, bad, line_number, in_block = 0, [], 0, 0
        with open(path, "rb") as f:
            for line in f:
                line_number += 1
                text = line.rstrip(b"\n").decode("ascii", "replace")
                if text == "":
                    if in_block == 512:
                        blocks += 1
                    else:
                        bad.append((line_number, in_block))
                    in_block = 0
                elif RAW_LINE.match(text):
                    in_block += 1
                else:
                    bad.append((line_number, in_block))
                    in_block = 0
        if in_block:
            bad.append((line_number, in_block))
        self.report.counts["a"] += blocks
        if bad:
            self.violate("a", what + "_raw", "%d broken block(s), first ending at line %d after "
                         "%d lines" % (len(bad), bad[0][0], bad[0][1]))
        if blocks != peaks_lines:
            failed = self.raw_failed(segments)
            kills = sum(1 for _, _, _, i, _ in segments if i and signal.SIGKILL in i.sent)
            if not (failed and blocks < peaks_lines):
                self.violate("a", what + "_raw", "%d whole raw block(s) for %d peaks lines "
                             "(kills of its recorders: %d, raw write failures reported: %s): "
                             "replay's indices no longer match the peaks lines"
                             % (blocks, peaks_lines, kills, "yes" if failed else "no"))

    def check_raw_h5(self, what, path, times, segments):
        try:
            result = subprocess.run([sys.executable, "-c", H5_CHECK, path], capture_output=True,
                                    text=True, timeout=120)
            out = json.loads(result.stdout)
        except subprocess.TimeoutExpired:
            self.violate("a", what + "_raw.h5", "reading it hung for 120 s")
            return
        except ValueError:
            self.violate("a", what + "_raw.h5", "the reader died: %s"
                         % (result.stderr.strip().splitlines() or ["?"])[-1])
            return
        if out["error"]:
            self.violate("a", what + "_raw.h5", "unreadable: " + out["error"])
            return
        rows = out["rows"]
        self.report.counts["a"] += rows
        if out.get("lengths") and out["lengths"] != [rows, rows]:
            self.violate("a", what + "_raw.h5", "counts has %d rows, time_ms and run %s"
                         % (rows, out["lengths"]))
        if out["unreadable"]:
            u = out["unreadable"]
            self.violate("a", what + "_raw.h5", "%d chunk(s) of rows unreadable, first rows "
                         "%d-%d: %s" % (len(u), u[0][0], u[0][1], u[0][2]),
                         "two-writers" if what in SECOND_WRITER_TARGETS else None)
        zero = out["zero_rows"]
        if zero:
            runs_hit = sorted(set(out["run"][i] for i in zero if i < len(out["run"])))
            instance = next((seg[3] for seg in segments if runs_hit and seg[0] == runs_hit[0]),
                            None)
            self.violate("a", what + "_raw.h5", "%d row(s) with all counts zero (unwritten "
                         "spectra read as data), first row %d, runs %s"
                         % (len(zero), zero[0], runs_hit), "zero-rows", instance=instance)
        # Per run: the rows' times are the run's peaks lines, in order, each once.
        by_run = collections.defaultdict(list)
        for t, r in zip(out["time_ms"], out["run"]):
            by_run[r].append(t)
        known_runs = {seg[0] for seg in segments}
        stray = sorted(r for r in by_run if r not in known_runs)
        if stray:
            self.violate("a", what + "_raw.h5", "%d row(s) of run(s) %s that the runs file "
                         "does not list" % (sum(len(by_run[r]) for r in stray), stray[:5]))
        worst = 0
        for index, first, last, instance, _ in segments:
            peaks = [t for t in times[first:last] if t is not None]
            rows_t = by_run.get(index, [])
            if len(set(rows_t)) != len(rows_t):
                self.violate("a", what + "_raw.h5", "run %d: %d row(s) repeat a time_ms"
                             % (index, len(rows_t) - len(set(rows_t))), instance=instance)
            extra = len(set(rows_t) - set(peaks))
            if extra and self.raw_failed([(index, first, last, instance, None)]) and \
                    not self.shared_with_second_writer(what, instance):
                # The peaks line of a step failed (reported), its spectrum
                # was kept: no step twice, none made up.
                self.report.figures.append("%s run %d: %d spectra whose peaks line could not be "
                                           "written (reported)" % (what + "_raw.h5", index, extra))
            elif extra:
                self.violate("a", what + "_raw.h5", "run %d: %d row(s) without a peaks line"
                             % (index, extra), instance=instance)
            missing = len(peaks) - len(rows_t)
            if missing <= 0:
                continue
            killed = instance is not None and signal.SIGKILL in instance.sent
            failed = self.raw_failed([(index, first, last, instance, None)])
            lost_s = missing * self.soak.period_s
            if killed and not failed:
                worst = max(worst, missing)
                if lost_s > H5_FLUSH_BOUND_S + 0.3:
                    self.violate("a", what + "_raw.h5", "run %d: %d spectra (%.2f s) lost at a "
                                 "kill -9, more than the flush bound %.1f s"
                                 % (index, missing, lost_s, H5_FLUSH_BOUND_S), instance=instance)
            elif not failed:
                known = "sighup" if instance and signal.SIGHUP in instance.sent else None
                self.violate("a", what + "_raw.h5", "run %d: %d of %d spectra missing after a "
                             "stop that was not a kill and reported no failure"
                             % (index, missing, len(peaks)), known, instance=instance)
        if worst:
            self.report.figures.append("%s: at most %d spectra (%.2f s) lost at a kill -9"
                                       % (what + "_raw.h5", worst, worst * self.soak.period_s))

    def shared_with_second_writer(self, what, instance):
        if instance is None:
            return False
        for target, second in self.soak.second_writers:
            if (what == target or what.startswith(target + "_")) and \
                    second.started <= (instance.ended or now()) and \
                    (second.ended or now()) >= instance.started:
                return True
        return False

    def check_retention(self, stamps):
        for stamp, when, newer in self.soak.removals:
            if newer < KEEP_SETS:
                self.violate("a", "rot_" + stamp, "removed at t=%.1f with only %d set(s) newer "
                             "than it (--keep %d keeps the %d newest)"
                             % (when - self.soak.t0, newer, KEEP_SETS, KEEP_SETS), "retention",
                             at=when)
        seen = self.soak.set_seen
        order = sorted(seen, key=seen.get)
        newest = order[-KEEP_SETS:]
        gone = [s for s in newest if s not in stamps]
        self.report.counts["a"] += len(order)
        if gone:
            self.violate("a", "rot", "retention (--keep %d) deleted %d of the %d newest sets: "
                         "%s (sets in the order they appeared: %s)"
                         % (KEEP_SETS, len(gone), KEEP_SETS, ", ".join(gone), ", ".join(order)),
                         "retention")
        if len(stamps) > KEEP_SETS + 1:
            self.violate("a", "rot", "%d sets left, --keep %d" % (len(stamps), KEEP_SETS))

    def check_second_writers(self):
        for target, instance in self.soak.second_writers:
            err = instance.stderr()
            runs_of_it = [key for key, entry in self.runs.items()
                          if entry["instance"] is instance]
            if instance.status not in (None, 0) and instance.status > 0 and not runs_of_it:
                self.report.figures.append("%s refused: %s" % (
                    instance.name, (err.strip().splitlines() or ["(no message)"])[-1][:160]))
                continue
            if runs_of_it:
                # Accepted: allowed only if nothing was corrupted, which the
                # file checks above judge; say so to point at it.
                self.report.figures.append("%s was accepted as a second writer of %s (%s)"
                                           % (instance.name, target, instance.outcome()))
            elif instance.status is not None and instance.status < 0:
                self.violate("d", instance.name, "the second writer crashed: %s%s"
                             % (instance.outcome(), self.last_lines(err)), instance=instance)

    # (b) database ----------------------------------------------------------------

    def check_database(self):
        soak = self.soak
        try:
            rows = soak.query("SELECT instrument, (extract(epoch FROM run) * 1000)::bigint, "
                              "seq, time_ms FROM bryth_steps")
        except Exception as error:  # noqa: BLE001
            self.violate("b", "bryth_steps", "cannot be read: %s" % error)
            return
        stored = collections.Counter()
        stored_time = {}
        for instrument, run_ms, seq, time_ms in rows:
            stored[(instrument, run_ms, seq)] += 1
            stored_time[(instrument, run_ms, seq)] = time_ms
        self.report.counts["b"] += len(stored)
        dups = {k: c for k, c in stored.items() if c > 1}
        if dups:
            k = next(iter(dups))
            self.violate("b", "bryth_steps", "%d step(s) stored more than once, e.g. %s seq %d "
                         "x%d" % (len(dups), k[0], k[2], dups[k]))
        observed = soak.observer.steps
        # Every step the broker took reached the database.
        missing = sorted((v[1], k) for k, v in observed.items() if k not in stored)
        if missing:
            per = collections.Counter(k[0] for _, k in missing)
            first_at, first = missing[0]
            self.violate("b", "bryth_steps", "%d of %d step(s) the broker delivered are not "
                         "stored (%s); the first arrived at t=%.1f (%s seq %d)"
                         % (len(missing), len(observed),
                            ", ".join("%s %d" % i for i in sorted(per.items())),
                            first_at - soak.t0, first[0], first[2]),
                         "poison" if soak.poison_sent else None, at=first_at)
        # Nothing stored that no recorder published.
        runs_of = collections.defaultdict(set)
        for key in self.runs:
            runs_of["%s/%s" % (TOPIC_ROOT, key[0])].add(key[1])
        foreign = [k for k in stored if k not in observed and k[1] not in runs_of[k[0]]]
        if foreign:
            poisoned = sorted(k[2] - 1000 for k in foreign if 1000 < k[2] < 1100)
            self.violate("b", "bryth_steps", "%d row(s) of runs no recorder made, e.g. %r; of "
                         "them poison message(s) %s (0-based, see poison_messages) stored as "
                         "steps" % (len(foreign), foreign[0], poisoned or "none"),
                         "poison" if poisoned else None)
        # Per run of a recorder: holes in seq are reported drops; a clean stop
        # accounts for every step of the files.
        published = collections.defaultdict(dict)
        for (instrument, run_ms, seq) in set(stored) | set(observed):
            t = stored_time.get((instrument, run_ms, seq))
            if t is None:
                t = observed[(instrument, run_ms, seq)][0]
            published[(instrument, run_ms)][seq] = t
        # A run's "run" on MQTT and its runs line's start_utc are two clock
        # readings: the closest published run within RUN_MATCH_MS is its.
        unmatched = collections.defaultdict(set)
        for instrument, run_ms in published:
            unmatched[instrument].add(run_ms)
        worst_delta = 0
        for (experiment, start_ms), entry in sorted(self.runs.items(), key=lambda i: str(i[0])):
            instance = entry["instance"]
            if instance is None or instance.role.startswith("second-"):
                continue
            instrument = "%s/%s" % (TOPIC_ROOT, experiment)
            near = [r for r in unmatched[instrument]
                    if start_ms is not None and abs(r - start_ms) <= RUN_MATCH_MS]
            seqs = {}
            if near:
                run_ms = min(near, key=lambda r: abs(r - start_ms))
                unmatched[instrument].discard(run_ms)
                worst_delta = max(worst_delta, abs(run_ms - start_ms))
                seqs = published[(instrument, run_ms)]
            drops = self.reported_drops(instance)
            steps = len(entry["times"])
            if not seqs:
                if steps > 0 and drops < steps and signal.SIGKILL not in instance.sent:
                    self.violate("b", experiment, "none of the run's %d steps was published "
                                 "(run %s)" % (steps, start_ms), instance=instance)
                continue
            top = max(seqs)
            holes = top + 1 - len(seqs)
            if holes > drops:
                self.violate("b", experiment, "%d step(s) missing inside the published seq "
                             "range 0-%d, %d reported dropped" % (holes, top, drops),
                             instance=instance)
            # Each published step is a step of the files, at its time.
            times = collections.Counter(entry["times"])
            if instance.role != "rot":
                strays = [s for s, t in seqs.items() if times.get(t, 0) != 1]
                if strays and not self.raw_failed([(0, 0, 0, instance, None)]):
                    self.violate("a", experiment, "%d published step(s) not in the peaks file "
                                 "exactly once, e.g. seq %d" % (len(strays), min(strays)),
                                 instance=instance)
            clean = instance.status in (0, 3) and signal.SIGKILL not in instance.sent
            # Retention removes a rotated run's oldest sets on purpose.
            if clean and instance.role != "rot" and steps - len(seqs) > drops:
                self.violate("b", experiment, "a clean stop: %d steps in the files, %d published,"
                             " %d reported dropped" % (steps, len(seqs), drops),
                             instance=instance)
        self.report.figures.append("runs lines' start_utc and MQTT's run differ by up to %d ms"
                                   % worst_delta)
        self.check_rejects()

    @staticmethod
    def reported_drops(instance):
        found = [int(n) for n in re.findall(r"(\d+) dropped in all", instance.stderr())]
        found += [int(n) for n in re.findall(r"MQTT: (\d+) step\(s\) dropped so far",
                                             instance.stderr())]
        return max(found) if found else 0

    def check_rejects(self):
        soak = self.soak
        if not soak.poison_sent:
            return
        try:
            exists = soak.query("SELECT to_regclass('bryth_rejects') IS NOT NULL")[0][0]
            count = soak.query("SELECT count(*) FROM bryth_rejects")[0][0] if exists else 0
        except Exception as error:  # noqa: BLE001
            self.violate("b", "bryth_rejects", "cannot be read: %s" % error)
            return
        if not exists:
            self.violate("b", "bryth_rejects", "%d poison message(s) sent, no dead-letter table"
                         % soak.poison_sent, "rejects")
        elif count < soak.poison_sent:
            self.violate("b", "bryth_rejects", "%d poison message(s) sent, %d dead-lettered"
                         % (soak.poison_sent, count))

    # (c) outside --------------------------------------------------------------------

    def check_outside(self):
        before = self.soak.outside_before
        after = self.soak.snapshot_outside()
        self.report.counts["c"] += len(before)
        for path in sorted(set(before) | set(after)):
            if before.get(path) != after.get(path):
                change = ("appeared" if path not in before else
                          "disappeared" if path not in after else "changed")
                self.violate("c", os.path.relpath(path, self.soak.workdir), change)

    # the report --------------------------------------------------------------------

    def render(self):
        soak = self.soak
        out = ["soak: seed %d, schedule %s, %d faults, work folder %s"
               % (soak.seed, soak.schedule_name, len(soak.events), soak.workdir)]
        out += ["note: " + n for n in soak.notes]
        kinds = collections.Counter(e[2] for e in soak.events)
        out.append("faults: " + ", ".join("%s x%d" % i for i in sorted(kinds.items())))
        out.append("timeline:")
        for s, e, kind, target, detail in soak.events:
            out.append("  t=%6.1f-%6.1f %s %s %s" % (s - soak.t0, e - soak.t0, kind, target,
                                                     detail))
        out.append("processes: " + ", ".join("%s %s" % (i.name, i.outcome())
                                              for i in soak.instances))
        names = {"a": "files: completed steps in the files once, whole",
                 "b": "database: published steps stored once or reported dropped",
                 "c": "outside: no file outside the data folder changed",
                 "d": "processes: nothing crashed but what was killed"}
        by_invariant = collections.defaultdict(list)
        for v in self.report.violations:
            by_invariant[v.invariant].append(v)
        out.append("invariants:")
        for key in "abcd":
            found = by_invariant.get(key, [])
            out.append("  (%s) %s: %d checked, %s" % (key, names[key], self.report.counts[key],
                                                      "%d violation(s)" % len(found) if found
                                                      else "holds"))
            for v in found:
                out.append("      - " + v.line(soak))
        per_fault = collections.Counter()
        for v in self.report.violations:
            for f in soak.faults_for(v):
                per_fault[f.split(" ")[0]] += 1
        out.append("violations per fault lived through: " + (", ".join(
            "%s %d" % i for i in sorted(per_fault.items())) or "none"))
        out.append("steps: %d published (broker), %d resent by the broker"
                   % (len(soak.observer.steps), soak.observer.duplicates))
        for f in self.report.figures:
            out.append("figure: " + f)
        known = sum(1 for v in self.report.violations if v.known)
        out.append("verdict: %s" % ("PASS" if self.report.ok else
                                    "FAIL: %d violation(s), %d of them of known faults"
                                    % (len(self.report.violations), known)))
        return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"),
                        help="the build folder (bryth-record-mock)")
    parser.add_argument("--schedule", choices=("short", "long"), default="short")
    parser.add_argument("--minutes", type=float, default=60.0, help="length of the long schedule")
    parser.add_argument("--seed", type=int, default=None, help="default: random, printed")
    parser.add_argument("--tmpfs-mib", type=int, default=None,
                        help="size of the data folder's tmpfs (short 64, long 512)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--report", help="also write the report to this file")
    args = parser.parse_args(argv)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    size = args.tmpfs_mib or (64 if args.schedule == "short" else 512)
    soak = Soak(args.build, seed, args.schedule, args.minutes, tmpfs_mib=size, keep=args.keep,
                log=lambda text: print(text, flush=True))
    missing = soak.require()
    if missing:
        soak.close()
        print("soak: cannot run: " + "; ".join(missing), file=sys.stderr)
        return 2
    try:
        report = soak.run()
    finally:
        soak.close()
    print(report.text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(report.text + "\n")
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
