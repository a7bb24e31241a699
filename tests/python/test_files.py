import importlib
import json
import math
import os
import re
import sys

import pytest

import bryth.files


@pytest.fixture(params=["numpy", "lists"])
def files(request, monkeypatch):
    """The readers as loaded with NumPy, and again as loaded without it."""
    if request.param == "lists":
        monkeypatch.setitem(sys.modules, "numpy", None)  # import numpy now fails
    module = importlib.reload(bryth.files)
    assert (module.numpy is None) == (request.param == "lists")
    yield module
    monkeypatch.undo()
    importlib.reload(bryth.files)


def plain(value):
    """Arrays and nested lists as nested lists, NaN as the text "nan" (so
    that results compare with ==), keeping the element types."""
    if hasattr(value, "tolist"):
        value = value.tolist()
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return value


def check_kind(files, *values):
    for value in values:
        if files.numpy is None:
            assert isinstance(value, list)
        else:
            assert isinstance(value, files.numpy.ndarray)


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("text, times, nm", [
    ("1250 1529.8713 1550.5000\n1261 1529.8714\n1272\n1283 1.0000 2.0000 3.0000\n",
     [1250, 1261, 1272, 1283],
     [[1529.8713, 1550.5, "nan"], [1529.8714, "nan", "nan"], ["nan"] * 3, [1.0, 2.0, 3.0]]),
    ("0\n11\n", [0, 11], [[], []]),  # no step with a peak
    ("", [], []),
])
def test_peaks_are_padded_with_nan_to_the_widest_step(files, tmp_path, text, times, nm):
    peaks = files.read_peaks(write(tmp_path, "run_peaks", text))
    check_kind(files, peaks.time_ms, peaks.nm)
    assert plain(peaks.time_ms) == times
    assert plain(peaks.nm) == nm
    if files.numpy is not None:
        assert peaks.nm.shape == (len(times), len(nm[0]) if nm else 0)


@pytest.mark.parametrize("text", ["1250 1529.8713\n12x0 1.0\n", "1250 1529.8713\n1261 1.0.0\n"])
def test_malformed_peaks_files_are_refused_with_the_line(files, tmp_path, text):
    with pytest.raises(ValueError, match=":2: not a peaks line"):
        files.read_peaks(write(tmp_path, "bad_peaks", text))


def raw_block(step):
    lines = ["%.3f %d" % (1509.77 + 0.1 * i, 1000 * step + i) for i in range(512)]
    return "\n".join(lines) + "\n\n"


def test_raw_spectra_are_rows_of_512_points(files, tmp_path):
    text = raw_block(0) + raw_block(1) + raw_block(2)
    raw = files.read_raw(write(tmp_path, "run_raw", text))
    check_kind(files, raw.wavelength, raw.counts)
    x, y = plain(raw.wavelength), plain(raw.counts)
    assert len(x) == len(y) == 3
    assert all(len(row) == 512 for row in x + y)
    assert x[1][0] == 1509.77 and x[2][511] == pytest.approx(1509.77 + 51.1)
    assert y[2][:2] == [2000, 2001] and y[0][511] == 511
    assert all(isinstance(v, int) for v in y[1])


def without_empty_lines(text):
    return text.replace("\n\n", "\n")


@pytest.mark.parametrize("text, reason", [
    (raw_block(0) + "1509.770 1\n\n", ":514: a spectrum of 1 points, not 512"),
    ("1509.770 1 2\n\n", ":1: not a raw spectrum line"),
    ("1509.770 1.5\n\n", ":1: not a raw spectrum line"),
    # One empty line missing: two spectra would read as one of 1024 points.
    (raw_block(0)[:-1] + raw_block(1), ":513: the wavelength does not increase"),
    # No empty line at all: nothing would be read.
    (without_empty_lines(raw_block(0)), ":1: the last spectrum .512 points. is not ended"),
    (raw_block(0) + "1509.770 7\n1509.870 8\n", ":514: the last spectrum .2 points. is not"),
    (raw_block(0).replace("1509.970 2\n", "1509.970 12345678901234567890\n"),
     ":3: not a raw spectrum line"),
    (raw_block(0).replace("1509.970 2\n", "1509.970 1000000000000000\n"),
     ":3: not a raw spectrum line"),
    (raw_block(0).replace("1509.970 2\n", "nan 2\n"), ":3: not a raw spectrum line"),
    (raw_block(0).replace("1509.970 2\n", "inf 2\n"), ":3: not a raw spectrum line"),
    (raw_block(0).replace("1509.970 2\n", "1509.770 2\n"), ":3: the wavelength does not"),
], ids=["short", "three fields", "fraction", "joined", "no empty lines",
        "cut off",
        "20 digits", "16 digits", "nan", "inf", "going back"])
def test_malformed_raw_files_are_refused_with_the_line(files, tmp_path, text, reason):
    with pytest.raises(ValueError, match=reason):
        files.read_raw(write(tmp_path, "bad_raw", text))


@pytest.mark.parametrize("reader", ["read_peaks", "read_raw", "read_sensors"])
def test_files_that_are_not_regular_or_not_utf8_are_refused(files, tmp_path, reader):
    read = getattr(files, reader)
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    for path in ("/dev/zero", "/dev/null", fifo, str(tmp_path)):
        with pytest.raises(ValueError, match="^%s: not a regular file$" % re.escape(path)):
            read(path)
    bad = tmp_path / "latin1"
    good = {"read_peaks": "1 1.5\n2 2.5\n", "read_raw": raw_block(0)[:26],
            "read_sensors": "time_ms,utc,S [nm]\n0,,1.5\n"}[reader]
    bad.write_bytes(good.encode() + b"1 S\xfcd\n")
    with pytest.raises(ValueError, match=":3: not UTF-8 text"):
        read(str(bad))


@pytest.mark.parametrize("reader, text, line", [
    ("read_peaks", "1 1.0\n12345678901234567890 1.0\n", 2),
    ("read_peaks", "1 1.0\n2 nan\n", 2),
    ("read_sensors", "time_ms,utc,S [nm]\n12345678901234567890,,1.0\n", 2),
])
def test_numbers_out_of_range_are_refused_with_the_line(files, tmp_path, reader, text, line):
    with pytest.raises(ValueError, match=":%d: not a" % line):
        getattr(files, reader)(write(tmp_path, "big", text))


def test_a_sensor_name_with_quotes_reads_back_as_the_recorder_writes_it(files, tmp_path):
    # The recorder quotes a header field holding a quote, as CSV does.
    text = ('time_ms,utc,"""quoted"" name [nm]",plain [ue]\n'
            "0,2026-12-17T13:20:05.123Z,1529.8713,1.000\n"
            "11,2026-12-17T13:20:05.134Z,1529.8714,2.000\n")
    sensors = files.read_sensors(write(tmp_path, "run_sensors.csv", text))
    assert sensors.names == ['"quoted" name', "plain"]
    assert sensors.units == ["nm", "ue"]
    assert plain(sensors.values) == [[1529.8713, 1.0], [1529.8714, 2.0]]
    # Unquoted, the same line would swallow the rest of the file.
    with pytest.raises(ValueError, match=":2: not a CSV line"):
        files.read_sensors(write(tmp_path, "bad_sensors.csv",
                                 'time_ms,utc,"quoted [nm]\n0,,1.0\n'))


def test_sensors_with_missing_values(files, tmp_path):
    text = ("time_ms,utc,S1 [nm],gauge A [ue],T [degC]\n"
            "0,2026-12-17T13:20:05.123Z,1529.8713,12.500,21.250\n"
            "11,2026-12-17T13:20:05.134Z,,-3.000,\n")
    sensors = files.read_sensors(write(tmp_path, "run_sensors.csv", text))
    check_kind(files, sensors.time_ms, sensors.values)
    assert plain(sensors.time_ms) == [0, 11]
    assert sensors.utc == ["2026-12-17T13:20:05.123Z", "2026-12-17T13:20:05.134Z"]
    assert sensors.names == ["S1", "gauge A", "T"]
    assert sensors.units == ["nm", "ue", "degC"]
    assert plain(sensors.values) == [[1529.8713, 12.5, 21.25], ["nan", -3.0, "nan"]]


def test_a_changed_sensor_table_gives_the_union_of_the_columns(files, tmp_path):
    # A second run appended after S2 was removed and S3 added, then a third
    # run with the first table again.
    text = ("time_ms,utc,S1 [nm],S2 [ue]\n"
            "0,2026-12-17T13:20:05.123Z,1.0000,2.000\n"
            "time_ms,utc,S3 [degC],S1 [nm]\n"
            "0,2026-12-17T14:00:00.000Z,3.000,1.5000\n"
            "time_ms,utc,S1 [nm],S2 [ue]\n"
            "0,2026-12-17T15:00:00.000Z,1.2500,\n")
    sensors = files.read_sensors(write(tmp_path, "run_sensors.csv", text))
    assert sensors.names == ["S1", "S2", "S3"]
    assert sensors.units == ["nm", "ue", "degC"]
    assert plain(sensors.values) == [[1.0, 2.0, "nan"], [1.5, "nan", 3.0], [1.25, "nan", "nan"]]


def test_uncertainty_columns_give_the_values_standard_errors(files, tmp_path):
    # Written with uncertainties: "<name> u [<unit>]" after each value; a
    # later run without them leaves NaN; a sensor that is merely named
    # "x u" in another unit stays a sensor of its own.
    text = ("time_ms,utc,S1 [nm],S1 u [nm],T [K],T u [K],x u [ue]\n"
            "0,2026-12-17T13:20:05.123Z,1530.0001,0.0012,21.50,0.05,3.0\n"
            "11,2026-12-17T13:20:05.134Z,,,21.60,0.04,4.0\n"
            "time_ms,utc,S1 [nm],T [K]\n"
            "0,2026-12-17T14:00:00.000Z,1530.0002,21.70\n")
    sensors = files.read_sensors(write(tmp_path, "run_sensors.csv", text))
    assert sensors.names == ["S1", "T", "x u"]
    assert sensors.units == ["nm", "K", "ue"]
    assert plain(sensors.values) == [[1530.0001, 21.5, 3.0], ["nan", 21.6, 4.0],
                                     [1530.0002, 21.7, "nan"]]
    assert plain(sensors.uncertainties) == [[0.0012, 0.05, "nan"], ["nan", 0.04, "nan"],
                                            ["nan", "nan", "nan"]]


def test_the_same_name_in_another_unit_is_another_column(files, tmp_path):
    text = ("time_ms,utc,S1 [ue]\n0,2026-12-17T13:20:05.123Z,5.000\n"
            "time_ms,utc,S1 [nm]\n0,2026-12-17T13:20:06.123Z,1530.0000\n")
    sensors = files.read_sensors(write(tmp_path, "run_sensors.csv", text))
    assert list(zip(sensors.names, sensors.units)) == [("S1", "ue"), ("S1", "nm")]
    assert plain(sensors.values) == [[5.0, "nan"], ["nan", 1530.0]]


@pytest.mark.parametrize("text, reason", [
    ("0,2026-12-17T13:20:05.123Z,1.0\n", ":1: a data line before the first header"),
    ("time_ms,utc,S1 [nm]\n0,2026-12-17T13:20:05.123Z\n", ":2: 2 fields where the header has 3"),
    ("time_ms,utc,S1 [nm]\n0,2026-12-17T13:20:05.123Z,x\n", ":2: not a number"),
    ("time_ms,S1 [nm]\n", ":1: a header must begin with time_ms,utc"),
])
def test_malformed_sensor_files_are_refused_with_the_line(files, tmp_path, text, reason):
    with pytest.raises(ValueError, match=reason):
        files.read_sensors(write(tmp_path, "bad_sensors.csv", text))


def runs_line(run, start_utc, first_step):
    return json.dumps({"run": run, "start_utc": start_utc, "first_step": first_step,
                       "program": "bryth", "version": "1", "device": "", "settings": {},
                       "sensors": ""}) + "\n"


def utc_texts(files, utc):
    """The UTC times as ISO texts with ms and Z (None where unknown), from
    either form the readers give."""
    if files.numpy is None:
        return utc
    assert utc.dtype == files.numpy.dtype("datetime64[ms]")
    return [None if files.numpy.isnat(t) else str(t) + "Z" for t in utc]


PEAKS_OF_TWO_RUNS = "0 1.0\n11 1.0\n1000 1.0\n0 1.0\n1011\n"


@pytest.mark.parametrize("runs, utc, run", [
    # Two runs appended: the second's time_ms and UTC start again from its own start.
    (runs_line(0, "2026-12-17T23:59:59.500Z", 0) + runs_line(1, "2026-12-18T08:00:00.000Z", 3),
     ["2026-12-17T23:59:59.500Z", "2026-12-17T23:59:59.511Z", "2026-12-18T00:00:00.500Z",
      "2026-12-18T08:00:00.000Z", "2026-12-18T08:00:01.011Z"], [0, 0, 0, 1, 1]),
    # Only the second run listed (the first recorded without a runs file).
    (runs_line(0, "2026-12-18T08:00:00.000Z", 3),
     [None, None, None, "2026-12-18T08:00:00.000Z", "2026-12-18T08:00:01.011Z"],
     [-1, -1, -1, 0, 0]),
], ids=["appended runs", "first run unlisted"])
def test_peaks_get_the_utc_of_their_own_run_from_the_runs_file(files, tmp_path, runs, utc, run):
    write(tmp_path, "run_runs.jsonl", runs)
    peaks = files.read_peaks(write(tmp_path, "run_peaks", PEAKS_OF_TWO_RUNS))
    check_kind(files, peaks.utc, peaks.run)
    assert utc_texts(files, peaks.utc) == utc
    assert plain(peaks.run) == run


def test_peaks_without_a_runs_file_have_no_utc_and_a_bad_one_is_refused(files, tmp_path):
    peaks = files.read_peaks(write(tmp_path, "run_peaks", PEAKS_OF_TWO_RUNS))
    assert peaks.utc is None and peaks.run is None
    for bad in ('{"run": 1, "first_step": 3}\n', '{"run": 1, "start_utc": "today", '
                '"first_step": 3}\n', "[3]\n"):
        write(tmp_path, "run_runs.jsonl", runs_line(0, "2026-12-17T23:59:59.500Z", 0) + bad)
        with pytest.raises(ValueError, match="run_runs.jsonl:2: not a runs line"):
            files.read_peaks(str(tmp_path / "run_peaks"))


def test_a_text_raw_file_takes_its_times_from_the_peaks_beside_it(files, tmp_path):
    write(tmp_path, "run_runs.jsonl", runs_line(0, "2026-12-17T23:59:59.500Z", 0))
    write(tmp_path, "run_peaks", "0 1.0\n11 1.0\n")
    raw = files.read_raw(write(tmp_path, "run_raw", raw_block(0) + raw_block(1)))
    assert plain(raw.time_ms) == [0, 11]
    assert plain(raw.run) == [0, 0]
    assert utc_texts(files, raw.utc) == ["2026-12-17T23:59:59.500Z", "2026-12-17T23:59:59.511Z"]
    # A peaks file with another number of steps (raw spectra not recorded
    # throughout) says nothing about the spectra.
    write(tmp_path, "run_peaks", "0 1.0\n11 1.0\n22 1.0\n")
    raw = files.read_raw(str(tmp_path / "run_raw"))
    assert raw.time_ms is None and raw.utc is None and raw.run is None


def test_sensor_times_as_datetime64(files, tmp_path):
    text = ("time_ms,utc,S1 [nm]\n"
            "0,2026-12-17T13:20:05.123Z,1.0\n"
            "11,,2.0\n")
    sensors = files.read_sensors(write(tmp_path, "run_sensors.csv", text))
    if files.numpy is None:
        assert sensors.utc_time is None
    else:
        assert utc_texts(files, sensors.utc_time) == ["2026-12-17T13:20:05.123Z", None]
