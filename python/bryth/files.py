"""Readers of the recording files: <name>_peaks, <name>_raw (text) or
<name>_raw.h5 (HDF5, through h5py), <name>_sensors.csv and <name>_runs.jsonl.

With NumPy importable the results hold NumPy arrays, otherwise plain lists
(of lists) of the same shape and values. Missing values are NaN in both.
"""

import bisect
import collections
import csv
import datetime
import io
import json
import math
import os
import re
import stat

try:
    import numpy
except ImportError:  # the readers work without it, on lists
    numpy = None

NAN = float("nan")

class Peaks(collections.namedtuple("Peaks", "time_ms nm")):
    """The peaks file.

    time_ms: one integer per step, milliseconds since the start of its run
        (runs appended to one file each start again from 0).
    nm: one row per step, the peak wavelengths in nm in file order; the
        number of peaks varies from step to step, so rows are padded with NaN
        to the widest step (a step without peaks is a row of NaN; with no
        peak at all in the file, rows of width 0).

    With a runs file beside it (<name>_runs.jsonl for <name>_peaks) the
    attributes utc and run are set too: per step its run's start_utc plus
    its time_ms (numpy datetime64[ms]; without NumPy the ISO 8601 text), and
    the index of its run; NaT / None and -1 for steps before the first run
    the runs file lists. Without a runs file they are None.
    """

    utc = None
    run = None

class Raw(collections.namedtuple("Raw", "wavelength counts")):
    """The raw file: one row per recorded spectrum.

    wavelength: nm, shape (spectra, points); counts: integers, same shape.
    From an HDF5 file `wavelength` is a read-only view of the file's one axis
    (no copy per spectrum) and `counts` keeps the file's unsigned type
    (uint16 for the IMON); the attributes time_ms, run (one per spectrum)
    and utc (numpy datetime64[ms], NaT where unknown) are set too. From a
    text file read_raw takes them from the peaks file beside it (<name>_peaks
    for <name>_raw) when it has one step per spectrum, and utc and run from
    the runs file as read_peaks does; otherwise (and from iter_raw's text
    chunks) they are None.
    """

    time_ms = None
    utc = None
    run = None

class Sensors(collections.namedtuple("Sensors", "time_ms utc names units values uncertainties",
                                     defaults=(None,))):
    """The sensors file.

    time_ms: integers; utc: the ISO 8601 texts as written (str); names and
        units: one per column of `values`; values: shape (steps, columns),
        NaN where a step has no value; uncertainties: the same shape, each
        value's standard error from its "<name> u [<unit>]" column (files
        written with uncertainties), NaN where the file has none.

    The attribute utc_time holds the same times as numpy datetime64[ms] (NaT
    where a line has none); None without NumPy.

    When the sensor table changed during the recording, the file holds a new
    header line from that step on. The columns are then the union of every
    header's sensors, identified by name and unit, in the order of first
    appearance; a step gets NaN in the columns that its header lacked.
    """

    utc_time = None


def _array(rows, width, dtype):
    if numpy is None:
        return rows
    if not rows:
        return numpy.empty((0, width), dtype=dtype)
    return numpy.array(rows, dtype=dtype)


def _vector(values, dtype):
    return values if numpy is None else numpy.array(values, dtype=dtype)


# Integers as the recorder writes them fit a signed 64-bit integer; counts are
# whole numbers of a detector's converter, far below 1e15 (the replay's limit).
_INT64 = 2 ** 63
_MAX_COUNT = 10 ** 15
_POINTS = 512  # points per raw spectrum


def _fail(path, number, reason):
    raise ValueError("%s:%d: %s" % (path, number, reason))


def _open_regular(path):
    """Opens `path` for reading in binary; a pipe, a FIFO or a device (which
    would read as nothing, or never end) is refused."""
    # Without waiting: opening a FIFO waits for a writer.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError("%s: not a regular file" % path)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _decoded(path, number, raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        _fail(path, number, "not UTF-8 text")


def _lines(path):
    with _open_regular(path) as stream:
        for number, raw in enumerate(stream, 1):
            yield number, _decoded(path, number, raw).rstrip("\n").rstrip("\r")


def _integer(text, limit=_INT64):
    """A decimal integer below `limit` in magnitude; ValueError otherwise."""
    value = int(text)
    if not -limit < value < limit:
        raise ValueError(text)
    return value


def _finite(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(text)
    return value


def read_peaks(path):
    """Loads a <name>_peaks file ("time_ms p1 ... pn" per line) as Peaks."""
    times, rows, numbers = [], [], []
    for number, line in _lines(path):
        fields = line.split()
        if not fields:
            continue
        try:
            times.append(_integer(fields[0]))
            rows.append([_finite(value) for value in fields[1:]])
        except ValueError:
            _fail(path, number, "not a peaks line: %r" % line)
        numbers.append(number - 1)
    width = max((len(row) for row in rows), default=0)
    padded = [row + [NAN] * (width - len(row)) for row in rows]
    peaks = Peaks(_vector(times, "int64"), _array(padded, width, "float64"))
    runs = _runs_beside(path, "_peaks")
    if runs is not None:
        peaks.utc, peaks.run = _step_times(times, numbers, runs)
    return peaks


_EPOCH = datetime.datetime(1970, 1, 1)
_MS = datetime.timedelta(milliseconds=1)


def _utc_ms(text):
    """Unix ms of an ISO 8601 time as the recorder writes it
    ("2026-12-17T13:20:05.123Z"); ValueError otherwise."""
    if not isinstance(text, str):
        raise ValueError(text)
    return (datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ") - _EPOCH) // _MS


def _utc_text(ms):
    return (_EPOCH + ms * _MS).strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)


def _runs_beside(path, suffix):
    """(first_step, start in Unix ms, run) of each line of the runs file
    beside the file `path` (named <name><suffix>), ordered by first_step;
    None when the name does not end so or there is no runs file."""
    if not path.endswith(suffix):
        return None
    runs_path = path[:-len(suffix)] + "_runs.jsonl"
    if not os.path.exists(runs_path):
        return None
    runs = []
    for number, line in _lines(runs_path):
        if not line.strip():
            continue
        try:
            run = json.loads(line)
            first = run["first_step"]
            index = run["run"]
            if not (isinstance(first, int) and isinstance(index, int)) or first < 0:
                raise ValueError
            runs.append((first, _utc_ms(run["start_utc"]), index))
        except (ValueError, TypeError, KeyError):
            _fail(runs_path, number, "not a runs line: %r" % line[:80])
    runs.sort(key=lambda run: run[0])
    return runs


def _step_times(times, lines, runs):
    """(utc, run) of steps with `times` (time_ms) on the 0-based file `lines`:
    each step belongs to the last run whose first_step is at or before its
    line, and its UTC time is that run's start plus its time_ms."""
    firsts = [first for first, _, _ in runs]
    if numpy is not None:
        which = numpy.searchsorted(numpy.array(firsts, dtype="int64"),
                                   numpy.array(lines, dtype="int64"), side="right") - 1
        known = which >= 0
        starts = numpy.array([start for _, start, _ in runs] + [0], dtype="int64")
        indices = numpy.array([index for _, _, index in runs] + [-1], dtype="int64")
        which[~known] = len(runs)  # the appended entry: unknown
        utc = (starts[which] + numpy.asarray(times, dtype="int64")).astype("datetime64[ms]")
        utc[~known] = numpy.datetime64("NaT")
        return utc, indices[which]
    utc, run = [], []
    for time_ms, line in zip(times, lines):
        k = bisect.bisect_right(firsts, line) - 1
        utc.append(_utc_text(runs[k][1] + time_ms) if k >= 0 else None)
        run.append(runs[k][2] if k >= 0 else -1)
    return utc, run


def _is_h5(path):
    # Only a regular file is looked into; the text reader refuses the rest.
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return False
    except OSError:
        return False
    with open(path, "rb") as stream:
        return stream.read(8) == b"\x89HDF\r\n\x1a\n"


def _h5py():
    try:
        import h5py
    except ImportError as error:  # only the HDF5 files need it
        raise ImportError("reading raw HDF5 files needs h5py (Debian: python3-h5py)") from error
    return h5py


# What the HDF5 reader accepts, whoever made the file (the C++ reader's
# limits): the datasets below as hard links to datasets of these types and
# ranks, 512 points, stored contiguously, compactly or in chunks of whole rows
# of at most 4 MiB with no filter but shuffle and deflate, no external storage,
# not virtual, every row inside the storage, an axis that is finite and
# strictly increasing. The chunks are read as stored and decoded here, each
# checked against its size.
_H5_SETS = (("wavelength_nm", ("<f8",), 1), ("counts", ("<u2", "|u1"), 2),
            ("time_ms", ("<i8",), 1), ("utc_ms", ("<i8",), 1), ("run", ("<u4",), 1))
_H5_MAX_CHUNK_BYTES = 4 << 20
# A writer extends its datasets one after the other, at most this many rows.
_H5_ROW_SKEW = 64
# How often the library reads metadata whose checksum fails before it gives
# up: a damaged file fails in seconds, not minutes.
_H5_METADATA_READ_ATTEMPTS = 4
_FILTER_DEFLATE = 1
_FILTER_SHUFFLE = 2


class _H5Set:
    """One checked dataset: its h5py object, rows, and how it is stored."""

    def __init__(self, dataset, rows, chunk_rows, filters):
        self.dataset = dataset
        self.rows = rows
        self.chunk_rows = chunk_rows  # 0: not chunked
        self.filters = filters

    def read(self, path, start, stop):
        dataset = self.dataset
        if stop <= start:
            return numpy.empty((0,) + dataset.shape[1:], dtype=dataset.dtype)
        if not self.chunk_rows:
            return dataset[start:stop]
        rows = self.chunk_rows
        out = numpy.empty((stop - start,) + dataset.shape[1:], dtype=dataset.dtype)
        for chunk in range(start // rows, (stop - 1) // rows + 1):
            values = self._chunk(path, chunk)
            first = max(start, chunk * rows)
            last = min(stop, (chunk + 1) * rows)
            out[first - start:last - start] = values[first - chunk * rows:last - chunk * rows]
        return out

    def _chunk(self, path, chunk):
        import zlib
        dataset = self.dataset
        name = dataset.name.lstrip("/")
        shape = (self.chunk_rows,) + dataset.shape[1:]
        size = int(numpy.prod(shape)) * dataset.dtype.itemsize
        deflated = _FILTER_DEFLATE in self.filters
        limit = size + size // 64 + 64 if deflated else size
        offset = (chunk * self.chunk_rows,) + (0,) * (len(shape) - 1)
        info = dataset.id.get_chunk_info_by_coord(offset)
        if info.byte_offset is None or not info.size:
            raise ValueError("%s: row %d of \"%s\" is not stored in the file"
                             % (path, offset[0], name))
        if info.size > limit:
            raise ValueError("%s: a chunk of \"%s\" takes %d bytes, more than its rows can"
                             % (path, name, info.size))
        mask, data = dataset.id.read_direct_chunk(offset)
        for index in reversed(range(len(self.filters))):
            if mask & (1 << index):
                continue
            if self.filters[index] == _FILTER_DEFLATE:
                inflater = zlib.decompressobj()
                try:
                    data = inflater.decompress(data, size + 1)
                except zlib.error:
                    data = b""
                if len(data) != size:
                    raise ValueError("%s: a chunk of \"%s\" does not inflate to its rows"
                                     % (path, name))
            else:
                if len(data) != size:
                    break
                item = dataset.dtype.itemsize
                data = numpy.frombuffer(data, "u1").reshape(item, -1).T.tobytes()
        if len(data) != size:
            raise ValueError("%s: a chunk of \"%s\" holds %d bytes, not %d"
                             % (path, name, len(data), size))
        return numpy.frombuffer(data, dataset.dtype).reshape(shape)


def _h5_set(h5py, h5, path, name, types, rank):
    def refuse(reason):
        raise ValueError("%s: \"%s\" %s" % (path, name, reason))
    link = h5.get(name, getlink=True)
    if link is None:
        raise ValueError("%s: no dataset \"%s\"" % (path, name))
    if isinstance(link, h5py.SoftLink):
        refuse("is a soft link, not a dataset")
    if isinstance(link, h5py.ExternalLink):
        refuse("is an external link, not a dataset")
    if not isinstance(link, h5py.HardLink):
        refuse("is a user-defined link, not a dataset")
    dataset = h5.get(name)
    if not isinstance(dataset, h5py.Dataset):
        refuse("is not a dataset")
    plist = dataset.id.get_create_plist()
    layout = plist.get_layout()
    if layout == h5py.h5d.VIRTUAL:
        refuse("is a virtual dataset")
    if layout not in (h5py.h5d.CHUNKED, h5py.h5d.CONTIGUOUS, h5py.h5d.COMPACT):
        refuse("has an unknown layout")
    if plist.get_external_count():
        refuse("has external storage")
    if dataset.dtype.str not in types:
        refuse("is not %s little-endian" % {"wavelength_nm": "float64", "counts": "uint8 or uint16",
                                             "run": "uint32"}.get(name, "int64"))
    shape = dataset.shape or ()
    if len(shape) != rank:
        refuse("has rank %d, not %d" % (len(shape), rank))
    points = shape[1] if name == "counts" else shape[0] if name == "wavelength_nm" else _POINTS
    if points != _POINTS:
        refuse("has %d points, not %d" % (points, _POINTS))
    rows = shape[0]
    row_bytes = dataset.dtype.itemsize * (_POINTS if name == "counts" else 1)
    filters = []
    for index in range(plist.get_nfilters()):
        code, _, values, _ = plist.get_filter(index)
        if not ((code == _FILTER_SHUFFLE and not filters
                 and (not values or values[0] == dataset.dtype.itemsize))
                or (code == _FILTER_DEFLATE and (not filters or filters[-1] == _FILTER_SHUFFLE))):
            refuse("has a filter other than shuffle and deflate (%d)" % code)
        filters.append(code)
    chunk_rows = 0
    if layout == h5py.h5d.CHUNKED:
        chunks = dataset.chunks
        if not chunks[0] or (name == "counts" and chunks[1] != _POINTS):
            refuse("is not stored in chunks of whole rows")
        if chunks[0] * row_bytes > _H5_MAX_CHUNK_BYTES:
            refuse("has chunks of %d rows, more than %d bytes" % (chunks[0], _H5_MAX_CHUNK_BYTES))
        chunk_rows = chunks[0]
        allocated = dataset.id.get_num_chunks()
        if rows > allocated * chunk_rows:
            refuse("declares %d rows, its %d chunks hold at most %d"
                   % (rows, allocated, allocated * chunk_rows))
    else:
        needed = rows * row_bytes
        offset = dataset.id.get_offset()
        if dataset.id.get_storage_size() < needed or (
                layout == h5py.h5d.CONTIGUOUS and needed
                and (offset is None or offset + needed > os.path.getsize(path))):
            refuse("declares %d rows, its storage holds fewer" % rows)
    return _H5Set(dataset, rows, chunk_rows, filters)


class _H5Raw:
    """An HDF5 raw file, checked: the datasets, the number of spectra and
    the axis."""

    def __init__(self, h5py, h5, path):
        self.path = path
        self.sets = {name: _h5_set(h5py, h5, path, name, types, rank)
                     for name, types, rank in _H5_SETS}
        rows = [self.sets[name].rows for name in ("counts", "time_ms", "utc_ms", "run")]
        if max(rows) - min(rows) > _H5_ROW_SKEW:
            raise ValueError("%s: the datasets hold %d to %d rows, not one number of spectra"
                             % (path, min(rows), max(rows)))
        self.spectra = min(rows)
        axis = self.sets["wavelength_nm"].read(path, 0, _POINTS)
        if not (numpy.isnan(axis).all() and self.spectra == 0):
            bad = numpy.flatnonzero(~numpy.isfinite(axis))
            if bad.size:
                raise ValueError("%s: \"wavelength_nm\" point %d is not a finite number"
                                 % (path, bad[0]))
            steps = numpy.flatnonzero(~(numpy.diff(axis) > 0))
            if steps.size:
                raise ValueError("%s: \"wavelength_nm\" does not increase at point %d"
                                 % (path, steps[0] + 1))
        axis.setflags(write=False)
        self.axis = axis

    def raw(self, start, stop):
        read = lambda name: self.sets[name].read(self.path, start, stop)  # noqa: E731
        counts = read("counts")
        raw = Raw(numpy.broadcast_to(self.axis, counts.shape), counts)
        raw.time_ms = read("time_ms")
        utc_ms = read("utc_ms")
        utc = utc_ms.astype("datetime64[ms]")
        utc[utc_ms < 0] = numpy.datetime64("NaT")
        raw.utc = utc
        raw.run = read("run")
        return raw


def _hdf5_library():
    """The HDF5 C library h5py is linked with, through ctypes (for a call
    h5py does not offer); None when it cannot be found."""
    import ctypes
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                name = line.rsplit(None, 1)[-1]
                base = os.path.basename(name)
                if base.startswith("libhdf5") and "_hl" not in base and ".so" in base:
                    return ctypes.CDLL(name)
    except OSError:
        pass
    return None


def _open_h5(path):
    """The HDF5 file at `path` with SWMR read access (it follows a file
    that is being written and opens one whose writer was killed), or plainly
    for a file written without SWMR; metadata read attempts capped."""
    h5py = _h5py()
    import ctypes
    access = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    library = _hdf5_library()
    if library is not None:
        library.H5Pset_metadata_read_attempts(ctypes.c_int64(access.id),
                                              ctypes.c_uint(_H5_METADATA_READ_ATTEMPTS))
    name = os.fsencode(path)
    try:
        fid = h5py.h5f.open(name, h5py.h5f.ACC_RDONLY | h5py.h5f.ACC_SWMR_READ, fapl=access)
    except (OSError, ValueError, KeyError, RuntimeError):
        try:
            fid = h5py.h5f.open(name, h5py.h5f.ACC_RDONLY, fapl=access)
        except (OSError, ValueError, KeyError, RuntimeError) as error:
            raise ValueError("%s: cannot open the file (%s)" % (path, error)) from None
    return h5py, h5py.File(fid)


def _h5_checked(h5py, h5, path):
    try:
        return _H5Raw(h5py, h5, path)
    except (OSError, KeyError, RuntimeError, TypeError) as error:
        raise ValueError("%s: %s" % (path, error)) from None


def read_raw(path):
    """Loads a raw-spectra file as Raw: an HDF5 file (<name>_raw.h5, through
    h5py) or a text file <name>_raw (blocks of 512 "wavelength count" lines,
    each block ended by an empty line).

    A block of another length (a missing empty line joins two blocks), a last
    block without its empty line (a recording cut off), a wavelength that does
    not increase or a number that is not finite is refused with ValueError
    naming the file and line. An HDF5 file is checked before anything is read
    (see _H5_SETS: links, layout, filters, types, ranks, sizes, the axis) and
    each chunk as it is read; a refusal is a ValueError "path: reason".
    """
    if _is_h5(path):
        h5py, h5 = _open_h5(path)
        with h5:
            raw_file = _h5_checked(h5py, h5, path)
            return raw_file.raw(0, raw_file.spectra)
    wavelengths, counts = [], []
    block_x, block_y = [], []
    start = None  # line of the current block's first point
    number = 0
    for number, line in _lines(path):
        if not line.strip():
            if not block_x:
                continue
            if len(block_x) != _POINTS:
                _fail(path, start, "a spectrum of %d points, not %d"
                      % (len(block_x), _POINTS))
            wavelengths.append(block_x)
            counts.append(block_y)
            block_x, block_y = [], []
            continue
        fields = line.split()
        try:
            if len(fields) != 2:
                raise ValueError
            x = _finite(fields[0])
            y = _integer(fields[1], _MAX_COUNT)
        except ValueError:
            _fail(path, number, "not a raw spectrum line: %r" % line)
        if block_x and not x > block_x[-1]:
            _fail(path, number, "the wavelength does not increase")
        if not block_x:
            start = number
        block_x.append(x)
        block_y.append(y)
    if block_x:
        _fail(path, start, "the last spectrum (%d points) is not ended by an empty line"
              % len(block_x))
    raw = Raw(_array(wavelengths, _POINTS, "float64"), _array(counts, _POINTS, "int64"))
    peaks_path = path[:-len("_raw")] + "_peaks" if path.endswith("_raw") else None
    if peaks_path and os.path.exists(peaks_path):
        peaks = read_peaks(peaks_path)
        if len(peaks.time_ms) == len(counts):
            raw.time_ms, raw.utc, raw.run = peaks.time_ms, peaks.utc, peaks.run
    return raw


def iter_raw(path, chunk=1024):
    """Yields the spectra of a raw file (HDF5 or text) as Raw of at most
    `chunk` spectra each, in file order, without loading the whole file."""
    if chunk < 1:
        raise ValueError("chunk must be at least 1")
    if _is_h5(path):
        h5py, h5 = _open_h5(path)
        with h5:
            raw_file = _h5_checked(h5py, h5, path)
            total = raw_file.spectra
            for start in range(0, total, chunk):
                yield raw_file.raw(start, min(total, start + chunk))
        return
    wavelengths, counts = [], []
    block_x, block_y = [], []
    width = None
    for number, line in _lines(path):
        if not line.strip():
            if not block_x:
                continue
            if width is None:
                width = len(block_x)
            elif len(block_x) != width:
                _fail(path, number, "a spectrum of %d points after spectra of %d"
                      % (len(block_x), width))
            wavelengths.append(block_x)
            counts.append(block_y)
            block_x, block_y = [], []
            if len(counts) == chunk:
                yield Raw(_array(wavelengths, width, "float64"), _array(counts, width, "int64"))
                wavelengths, counts = [], []
            continue
        fields = line.split()
        try:
            if len(fields) != 2:
                raise ValueError
            block_x.append(float(fields[0]))
            block_y.append(int(fields[1]))
        except ValueError:
            _fail(path, number, "not a raw spectrum line: %r" % line)
    if counts:
        yield Raw(_array(wavelengths, width, "float64"), _array(counts, width, "int64"))


def read_runs(path):
    """Loads a <name>_runs.jsonl file: a list of dicts, one per run, with the
    keys the recorder writes (run, start_utc, first_step, program, version,
    device, settings, sensors). With NumPy, start_utc is a
    numpy.datetime64 in ms; without, the ISO 8601 text."""
    runs = []
    for number, line in _lines(path):
        if not line.strip():
            continue
        try:
            run = json.loads(line)
            if not isinstance(run, dict):
                raise ValueError
        except ValueError:
            _fail(path, number, "not a JSON object: %r" % line[:80])
        if numpy is not None and "start_utc" in run:
            run["start_utc"] = numpy.datetime64(run["start_utc"].rstrip("Z"), "ms")
        runs.append(run)
    return runs


_HEADER = re.compile(r"^(.*) \[(.*)\]$")


def _column(text):
    """(name, unit) of a header field "name [unit]"."""
    match = _HEADER.match(text)
    return (match.group(1), match.group(2)) if match else (text, "")


def _csv_rows(path, reader):
    """(line, fields) of each record; a quoting error names its line."""
    while True:
        try:
            fields = next(reader)
        except StopIteration:
            return
        except csv.Error as error:
            _fail(path, reader.line_num, "not a CSV line (%s)" % error)
        yield reader.line_num, fields


def read_sensors(path):
    """Loads a <name>_sensors.csv file as Sensors (see Sensors for headers
    that change within the file)."""
    columns = []  # (name, unit) in order of first appearance
    index = {}
    times, utcs, rows, error_rows = [], [], [], []
    current = None  # (column, is uncertainty) of the fields of the current header
    with _open_regular(path) as binary:
        data = binary.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        _fail(path, data.count(b"\n", 0, error.start) + 1, "not UTF-8 text")
    with io.StringIO(text, newline="") as stream:
        reader = csv.reader(stream, strict=True)
        for number, fields in _csv_rows(path, reader):
            if not fields or fields == [""]:
                continue
            if fields[0] == "time_ms":
                if len(fields) < 2 or fields[1] != "utc":
                    _fail(path, number, "a header must begin with time_ms,utc")
                current = []
                for field in fields[2:]:
                    key = _column(field)
                    # "<name> u [<unit>]" right after "<name> [<unit>]" is
                    # that value's standard error.
                    if (current and not current[-1][1] and key[0].endswith(" u")
                            and columns[current[-1][0]] == (key[0][:-2], key[1])):
                        current.append((current[-1][0], True))
                        continue
                    if key not in index:
                        index[key] = len(columns)
                        columns.append(key)
                    current.append((index[key], False))
                continue
            if current is None:
                _fail(path, number, "a data line before the first header")
            if len(fields) != len(current) + 2:
                _fail(path, number, "%d fields where the header has %d"
                      % (len(fields), len(current) + 2))
            try:
                times.append(_integer(fields[0]))
                row, errors = {}, {}
                for (column, is_u), field in zip(current, fields[2:]):
                    (errors if is_u else row)[column] = float(field) if field.strip() else NAN
            except ValueError:
                _fail(path, number, "not a number in %r" % ",".join(fields))
            utcs.append(fields[1])
            rows.append(row)
            error_rows.append(errors)
    width = len(columns)
    table = [[row.get(column, NAN) for column in range(width)] for row in rows]
    table_u = [[row.get(column, NAN) for column in range(width)] for row in error_rows]
    sensors = Sensors(_vector(times, "int64"), utcs, [name for name, _ in columns],
                      [unit for _, unit in columns], _array(table, width, "float64"),
                      _array(table_u, width, "float64"))
    if numpy is not None:
        sensors.utc_time = _datetime64(utcs)
    return sensors


def _datetime64(texts):
    """ISO 8601 UTC times ("...Z") as numpy datetime64[ms]; NaT where the
    field is empty or not such a time."""
    try:
        # NumPy parses the whole column at once, but takes no zone: the Z goes.
        return numpy.array([text[:-1] if text.endswith("Z") else (text or "NaT")
                            for text in texts], dtype="datetime64[ms]")
    except ValueError:
        pass
    times = []
    for text in texts:
        try:
            times.append(_utc_ms(text))
        except ValueError:
            times.append(None)
    return numpy.array([numpy.datetime64("NaT") if ms is None else numpy.datetime64(ms, "ms")
                        for ms in times], dtype="datetime64[ms]")
