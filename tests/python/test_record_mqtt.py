"""The recorders' MQTT publication where only whole processes show it."""

import os
import shutil
import subprocess
import sys
import textwrap

from conftest import need

RECORD_MOCK = os.environ.get("BRYTH_RECORD_MOCK", "")

# Runs inside a network and mount namespace of its own, where the name server
# is a socket of this script that reads the query and never answers.
INSIDE = textwrap.dedent("""
    import os, signal, socket, subprocess, sys
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    server.settimeout(60)
    recorder = subprocess.Popen(
        [sys.argv[1], "--quiet", "--mqtt", "mqtt://broker.blackhole.test/site/x",
         "--mqtt-drain", "0"],
        env=dict(os.environ, HOME=sys.argv[2]), stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True)
    server.recvfrom(512)  # the publisher is looking the broker up
    recorder.send_signal(signal.SIGTERM)
    try:
        # The name server would keep a waiting lookup for 5 x 30 s.
        status = recorder.wait(60)
    except subprocess.TimeoutExpired:
        recorder.kill()
        print("the stop waited for the name server")
        sys.exit(1)
    print("status", status, recorder.stderr.read())
""")


def test_a_stop_never_waits_for_the_name_server(tmp_path):
    need(os.path.exists(RECORD_MOCK), "bryth-record-mock is not built")
    need(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"),
         "a namespace of its own needs root, unshare and ip")
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
    inside = tmp_path / "inside.py"
    inside.write_text(INSIDE)
    home = tmp_path / "home"
    home.mkdir()
    result = subprocess.run(
        ["unshare", "--net", "--mount", "sh", "-c",
         'mount --bind "$0" /etc/resolv.conf && exec "$1" "$2" "$3" "$4"',
         str(resolv), sys.executable, str(inside), RECORD_MOCK, str(home)],
        capture_output=True, text=True, timeout=200)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("status 0"), result.stdout
