"""How long a spectrum takes from its step to a reader following the HDF5
raw file (SWMR read access): bryth-record-mock records with --raw-format
hdf5 while this script polls the file every 5 ms and notes, for each new row,
the time since its step (its utc_ms).

    PYTHONPATH=python python3 bench/recording/bench_h5flush.py \\
        build/headless/bryth-record-mock [SECONDS] [SLEEP_MS]

Prints the median, 99th percentile and maximum delay in ms."""

import os
import subprocess
import sys
import tempfile
import time

import h5py
import numpy


def main():
    program = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    sleep_ms = sys.argv[3] if len(sys.argv) > 3 else "80"
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "lat_raw.h5")
        env = dict(os.environ, HOME=folder)
        env.pop("DISPLAY", None)
        recorder = subprocess.Popen(
            [program, "--no-settings", "--exposure", "10", "--sleep", sleep_ms, "--dir", folder,
             "--name", "lat", "--raw", "--raw-format", "hdf5"],
            env=env, stdout=subprocess.DEVNULL)
        delays = []
        try:
            while not os.path.exists(path):
                time.sleep(0.01)
            with h5py.File(path, "r", swmr=True) as h5:
                utc = h5["utc_ms"]
                seen = 0
                end = time.time() + seconds
                while time.time() < end:
                    utc.refresh()
                    rows = utc.shape[0]
                    if rows > seen:
                        now = time.time() * 1000.0
                        delays.extend(now - utc[seen:rows])
                        seen = rows
                    time.sleep(0.005)
        finally:
            recorder.terminate()
            recorder.wait()
    delays = numpy.array(delays)
    print("rows %d  median %.0f ms  p99 %.0f ms  max %.0f ms"
          % (len(delays), numpy.median(delays), numpy.percentile(delays, 99), delays.max()))


if __name__ == "__main__":
    main()
