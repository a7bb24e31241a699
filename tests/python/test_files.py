import importlib
import math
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
    # Three whole spectra and the beginning of a fourth (a recording cut off).
    text = raw_block(0) + raw_block(1) + raw_block(2) + "1509.770 7\n1509.870 8\n"
    raw = files.read_raw(write(tmp_path, "run_raw", text))
    check_kind(files, raw.wavelength, raw.counts)
    x, y = plain(raw.wavelength), plain(raw.counts)
    assert len(x) == len(y) == 3
    assert all(len(row) == 512 for row in x + y)
    assert x[1][0] == 1509.77 and x[2][511] == pytest.approx(1509.77 + 51.1)
    assert y[2][:2] == [2000, 2001] and y[0][511] == 511
    assert all(isinstance(v, int) for v in y[1])


@pytest.mark.parametrize("text, reason", [
    (raw_block(0) + "1509.770 1\n\n", "1 points after spectra of 512"),
    ("1509.770 1 2\n\n", "not a raw spectrum line"),
    ("1509.770 1.5\n\n", "not a raw spectrum line"),
])
def test_malformed_raw_files_are_refused_with_the_line(files, tmp_path, text, reason):
    with pytest.raises(ValueError, match=reason):
        files.read_raw(write(tmp_path, "bad_raw", text))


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
