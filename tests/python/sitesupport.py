"""A private PostgreSQL server and a private mosquitto for one test, both on
127.0.0.1 at a free port, in a temporary folder removed afterwards."""

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
UNPRIVILEGED = "nobody"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for_port(port, process, what, log):
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not start: %s" % (what, open(log).read()))
            time.sleep(0.05)


def _server_environment():
    """The environment without the sanitizer's preload that the sanitizer
    build gives the tests (to load its instrumented queue library): the
    servers are not instrumented, and postgres hangs at start under it."""
    return {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


def postgres_binaries():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


class Postgres:
    """initdb and postgres as an unprivileged user (PostgreSQL refuses to
    run as root); trust authentication for the superuser "bryth"."""

    def __init__(self):
        self.bin = postgres_binaries()
        if not self.bin:
            raise RuntimeError("PostgreSQL is not installed")
        self.dir = tempfile.mkdtemp(prefix="bryth-pg-")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "postgres.log")
        self.port = free_port()
        self.process = None
        self.prefix = []
        if os.geteuid() == 0:
            user = pwd.getpwnam(UNPRIVILEGED)
            os.chown(self.dir, user.pw_uid, user.pw_gid)
            # setpriv execs the program itself, so that signals reach it.
            self.prefix = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                           "--clear-groups"]
        subprocess.run(self.prefix + [os.path.join(self.bin, "initdb"), "-D", self.data,
                                      "-U", "bryth", "--auth=trust", "-E", "UTF8",
                                      "--no-sync"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env=_server_environment(), timeout=300)
        self.start()

    @property
    def dsn(self):
        return "host=127.0.0.1 port=%d user=bryth dbname=postgres" % self.port

    def start(self):
        with open(self.log, "a") as log:
            self.process = subprocess.Popen(
                self.prefix + [os.path.join(self.bin, "postgres"), "-D", self.data,
                               "-p", str(self.port), "-k", self.dir,
                               "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"],
                stdout=log, stderr=log, env=_server_environment())
        _wait_for_port(self.port, self.process, "postgres", self.log)
        import psycopg2
        deadline = time.monotonic() + 60
        while True:  # the port opens before the server takes connections
            try:
                psycopg2.connect(self.dsn).close()
                return
            except psycopg2.OperationalError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)  # fast shutdown
            self.process.wait(60)
        self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Mosquitto:
    """A broker that keeps its sessions across stop() and start()."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="bryth-broker-")
        self.port = free_port()
        self.log = os.path.join(self.dir, "mosquitto.log")
        self.process = None
        with open(os.path.join(self.dir, "mosquitto.conf"), "w") as config:
            config.write("\n".join([
                "listener %d 127.0.0.1" % self.port,
                "allow_anonymous true",
                "persistence true",
                "persistence_location %s/" % self.dir,
                # A collector's session keeps every message while it is away.
                "max_queued_messages 0",
                "log_dest file %s" % self.log,
                "log_type all",
                "connection_messages true",
                "user " + pwd.getpwuid(os.getuid()).pw_name,
            ]) + "\n")
        self.start()

    def url(self, topic):
        return "mqtt://127.0.0.1:%d/%s" % (self.port, topic)

    def start(self):
        self.process = subprocess.Popen([MOSQUITTO, "-c", os.path.join(self.dir, "mosquitto.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait_for_port(self.port, self.process, "mosquitto", self.log)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()  # saves the sessions
            self.process.wait(30)
        self.process = None

    def read_log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
