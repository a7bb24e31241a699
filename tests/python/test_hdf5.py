"""The raw HDF5 files and the runs file from Python, on files that
bryth-record-mock writes: read_raw of HDF5 equals read_raw of the same
spectra as text, iter_raw's chunks make up the whole, read_runs of appended
runs, the UTC times of the steps in rotated sets, and an h5py reader in SWMR
mode following a file while it grows."""

import os
import subprocess
import time

import pytest

from conftest import need

numpy = pytest.importorskip("numpy")

import bryth  # noqa: E402

RECORD = os.environ.get("BRYTH_RECORD_MOCK", "")
CONVERT = os.environ.get("BRYTH_CONVERT", "")
FAST = ["--no-settings", "--exposure", "1", "--sleep", "0"]


def h5py_module():
    try:
        import h5py
    except ImportError:
        need(False, "python3-h5py is not installed")
    return h5py


def environment(home):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "HOME") and not k.startswith("XDG_")}
    env["HOME"] = str(home)
    return env


def record(tmp_path, *flags):
    need(os.path.exists(RECORD), "bryth-record-mock not built: %r" % RECORD)
    result = subprocess.run([RECORD] + FAST + ["--dir", str(tmp_path)] + list(flags),
                            env=environment(tmp_path), capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr


def test_hdf5_and_text_read_the_same_and_in_chunks(tmp_path):
    h5py_module()
    record(tmp_path, "--name", "run", "--raw", "--raw-format", "hdf5", "--count", "70")
    h5 = str(tmp_path / "run_raw.h5")
    text = str(tmp_path / "run_raw")
    subprocess.run([CONVERT, h5, text], check=True, timeout=60)

    from_h5 = bryth.read_raw(h5)
    from_text = bryth.read_raw(text)
    assert from_h5.counts.dtype == numpy.uint16
    assert from_h5.counts.shape == (70, 512)
    assert numpy.array_equal(from_h5.counts, from_text.counts)
    assert numpy.array_equal(from_h5.wavelength, from_text.wavelength)
    peaks = bryth.read_peaks(str(tmp_path / "run_peaks"))
    assert numpy.array_equal(from_h5.time_ms, peaks.time_ms)
    assert from_h5.utc.dtype == numpy.dtype("datetime64[ms]")
    assert not numpy.isnat(from_h5.utc).any()
    assert (numpy.diff(from_h5.utc) >= numpy.timedelta64(0, "ms")).all()

    for path in (h5, text):
        parts = list(bryth.iter_raw(path, chunk=32))
        assert [len(part.counts) for part in parts] == [32, 32, 6]
        assert numpy.array_equal(numpy.concatenate([part.counts for part in parts]),
                                 from_text.counts)


def test_runs_file_of_appended_runs(tmp_path):
    for count in ("5", "7"):
        record(tmp_path, "--name", "run", "--count", count, "--rising", "0.4")
    runs = bryth.read_runs(str(tmp_path / "run_runs.jsonl"))
    assert [run["run"] for run in runs] == [0, 1]
    assert [run["first_step"] for run in runs] == [0, 5]
    assert runs[0]["start_utc"] < runs[1]["start_utc"]
    assert runs[0]["start_utc"].dtype == numpy.dtype("datetime64[ms]")
    for run in runs:
        assert run["program"] == "bryth-record-mock"
        assert run["settings"]["peakRising"] == 0.4
        assert run["settings"]["recordingRawSpectra"] is False


def test_steps_of_rotated_sets_get_their_utc_from_the_runs_file(tmp_path):
    # Sets of one second: each set's runs line gives the run's Start, and
    # time_ms runs on from it, so the peaks' and the raw spectra's UTC times
    # match the steps' own times in the sensors file in every set.
    table = tmp_path / "sensors.csv"
    table.write_text("name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
                     "S1,1530.5,1531.6,nm,,,\n")
    record(tmp_path, "--name", "run", "--raw", "--sensors", str(table), "--rotate", "1s",
           "--duration", "3", "--quiet")
    sets = sorted(path.name[:-len("_peaks")] for path in tmp_path.glob("run_*_peaks"))
    assert len(sets) >= 2
    last = None
    for name in sets:
        peaks = bryth.read_peaks(str(tmp_path / (name + "_peaks")))
        sensors = bryth.read_sensors(str(tmp_path / (name + "_sensors.csv")))
        assert numpy.array_equal(peaks.time_ms, sensors.time_ms)
        assert (peaks.run == 0).all()
        # The run's Start is taken as its files are prepared, within a few
        # ms of the clock of time_ms; a set's own start would be seconds off.
        lag = numpy.abs(peaks.utc - sensors.utc_time)
        assert lag.max() < numpy.timedelta64(500, "ms"), (name, lag.max())
        assert numpy.array_equal(bryth.read_raw(str(tmp_path / (name + "_raw"))).utc, peaks.utc)
        assert last is None or peaks.utc[0] > last
        last = peaks.utc[-1]


def test_a_swmr_reader_follows_the_file_while_it_grows(tmp_path):
    h5py = h5py_module()
    need(os.path.exists(RECORD), "bryth-record-mock not built: %r" % RECORD)
    path = tmp_path / "live_raw.h5"
    recorder = subprocess.Popen(
        [RECORD] + FAST + ["--dir", str(tmp_path), "--name", "live", "--raw", "--raw-format",
                           "hdf5", "--duration", "120", "--quiet"],
        env=environment(tmp_path), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert path.exists(), "the recorder made no file"
        with h5py.File(str(path), "r", swmr=True) as h5:
            counts = h5["counts"]
            seen = []
            while len(set(seen)) < 4 and time.monotonic() < deadline:
                counts.refresh()
                seen.append(counts.shape[0])
                time.sleep(0.2)
            assert len(set(seen)) >= 4, "the file did not grow under the reader: %r" % seen
            assert seen == sorted(seen)
            h5["time_ms"].refresh()
            n = counts.shape[0]
            assert h5["time_ms"].shape[0] >= n
            assert (counts[:n] <= 65535).all()
    finally:
        recorder.terminate()
        recorder.wait(timeout=60)
    assert recorder.returncode == 0, recorder.stderr.read()
    assert bryth.read_raw(str(path)).counts.shape[0] >= max(seen)


def test_hostile_files_get_the_verdict_of_the_cpp_reader(tmp_path):
    """The files of the C++ reader's table (made by rawh5_cases with the HDF5
    library): each accepted with its spectra, every dataset of the same
    length, or refused with ValueError "path: reason" and the same reason."""
    h5py_module()
    cases_program = os.environ.get("BRYTH_RAWH5_CASES", "")
    need(os.path.exists(cases_program), "rawh5_cases not built: %r" % cases_program)
    listing = subprocess.run([cases_program, str(tmp_path)], capture_output=True, text=True,
                             check=True, timeout=120).stdout
    cases = [line.split("\t") for line in listing.splitlines()]
    assert len(cases) > 20
    for name, spectra, _, reason in cases:
        path = str(tmp_path / name / (name + "_raw.h5"))
        if not reason:
            raw = bryth.read_raw(path)
            assert raw.counts.shape == (int(spectra), 512), name
            assert len(raw.run) == len(raw.time_ms) == len(raw.utc) == int(spectra), name
            assert sum(len(part.counts) for part in bryth.iter_raw(path, chunk=4)) == int(spectra)
            continue
        for read in (bryth.read_raw, lambda p: list(bryth.iter_raw(p))):
            with pytest.raises(ValueError) as refused:
                read(path)
            assert str(refused.value).startswith(path + ": "), name
            assert reason in str(refused.value), (name, str(refused.value))
