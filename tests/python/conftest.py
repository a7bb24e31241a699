import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def need(condition, reason):
    """Skips a test whose set-up is missing on a developer's machine; in CI
    (environment variable CI set) the same is a failure."""
    if condition:
        return
    if os.environ.get("CI"):
        pytest.fail("CI: " + reason)
    pytest.skip(reason)


class Writer:
    def __init__(self, queue):
        self.queue = queue
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "queue_writer.py"), "bryth", queue],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        assert line == "ready", "writer did not start: %r" % line

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline().split()
        assert reply and reply[0] == "ok", "writer answered %r to %r" % (reply, command)
        return int(reply[1])

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def writer():
    """Starts writers of queues (a program stand-in with "bryth" in its
    command line); queue discovery walks /proc, so these tests need the
    PID namespace of scripts/isolate.sh."""
    need(not os.environ.get("BRYTH_NOT_ISOLATED"),
         "no PID namespace of its own (scripts/isolate.sh could not make one)")
    started = []

    def start(queue):
        started.append(Writer(queue))
        return started[-1]

    yield start
    for w in started:
        w.close()
