"""Python read throughput of the raw spectra, text against HDF5.

    PYTHONPATH=python python3 bench/recording/bench_read.py RUN_raw RUN_raw.h5

Make the two files of the same spectra with bryth-record-mock --raw and
bryth-convert RUN_raw RUN_raw.h5. Prints spectra per second of read_raw and
of iter_raw (chunks of 4096) for each, the median of three reads."""

import statistics
import sys
import time

import bryth


def rate(read, path):
    times, spectra = [], 0
    for _ in range(3):
        start = time.perf_counter()
        spectra = read(path)
        times.append(time.perf_counter() - start)
    return spectra / statistics.median(times)


def whole(path):
    return len(bryth.read_raw(path).counts)


def chunks(path):
    return sum(len(part.counts) for part in bryth.iter_raw(path, chunk=4096))


def main():
    text, h5 = sys.argv[1], sys.argv[2]
    for name, read in (("read_raw", whole), ("iter_raw", chunks)):
        t, h = rate(read, text), rate(read, h5)
        print("%-8s text %10.0f spectra/s   HDF5 %10.0f spectra/s   %.0fx" % (name, t, h, h / t))


if __name__ == "__main__":
    main()
