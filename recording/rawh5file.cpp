#include "rawh5file.h"

#include <fcntl.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>

#include "data.h"

namespace {

// Deflate level of the counts: with the byte shuffle in front, level 1 stores
// a spectrum of the mock in about a tenth of its text at a fraction of the
// cost of the higher levels.
constexpr unsigned DEFLATE_LEVEL = 1;
// Rows per chunk of the one-dimensional datasets.
constexpr hsize_t STAMP_CHUNK = 1024;

// The library is not built thread-safe: RawH5Reader::readStored() enters it
// under this lock.
std::mutex& libraryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Undoes the byte shuffle of `size` bytes of elements of `element` bytes:
// the shuffle stores the first bytes of all elements, then all second bytes,
// and so on; bytes beyond the last whole element stay where they are.
void unshuffle(const std::uint8_t* __restrict in, size_t size, unsigned element,
               std::uint8_t* __restrict out) {
    const size_t elements = element > 0 ? size / element : 0;
    if (element <= 1 || elements <= 1) {
        std::memcpy(out, in, size);
        return;
    }
    if (element == 2) {
        const std::uint8_t* __restrict low = in;
        const std::uint8_t* __restrict high = in + elements;
        for (size_t i = 0; i < elements; ++i) {
            out[2 * i] = low[i];
            out[2 * i + 1] = high[i];
        }
    } else {
        for (unsigned byte = 0; byte < element; ++byte) {
            const std::uint8_t* plane = in + size_t(byte) * elements;
            for (size_t i = 0; i < elements; ++i) out[i * element + byte] = plane[i];
        }
    }
    const size_t whole = elements * element;
    std::memcpy(out + whole, in + whole, size - whole);
}

// The HDF5 library prints its error stack to standard error by default; the
// writer and the reader report failures themselves.
void silenceLibrary() {
    static const bool silenced = [] {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        return true;
    }();
    (void)silenced;
}

herr_t firstMessage(unsigned, const H5E_error2_t* entry, void* data) {
    auto* text = static_cast<QString*>(data);
    if (text->isEmpty() && entry->desc) *text = QString::fromLocal8Bit(entry->desc);
    return 0;
}

// The innermost reason on the library's error stack, for messages.
QString libraryReason() {
    QString text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, firstMessage, &text);
    H5Eclear2(H5E_DEFAULT);
    return text.isEmpty() ? QStringLiteral("HDF5 error") : text;
}

hid_t storageType(int bytes) {
    switch (bytes) {
        case 1:
            return H5T_STD_U8LE;
        case 2:
            return H5T_STD_U16LE;
        default:
            return H5T_STD_U32LE;
    }
}

hid_t memoryType(int bytes) {
    switch (bytes) {
        case 1:
            return H5T_NATIVE_UINT8;
        case 2:
            return H5T_NATIVE_UINT16;
        default:
            return H5T_NATIVE_UINT32;
    }
}

// Positions in RawH5::DATASETS and in the handle arrays of the writer and the
// reader.
enum Set : size_t { AXIS, COUNTS, TIME, UTC, RUN };
using Handles = std::array<std::int64_t, 5>;
static_assert(std::size(RawH5::DATASETS) == std::tuple_size<Handles>::value,
              "a handle for every dataset");

void closeSets(Handles& sets) {
    for (std::int64_t& id : sets) {
        if (id >= 0) H5Dclose(id);
        id = -1;
    }
}

// Opens every dataset of `file`; false, with none left open, when one is
// missing.
bool openSets(hid_t file, Handles& sets) {
    for (size_t set = 0; set < sets.size(); ++set) {
        sets[set] = H5Dopen2(file, RawH5::DATASETS[set], H5P_DEFAULT);
        if (sets[set] < 0) {
            closeSets(sets);
            return false;
        }
    }
    return true;
}

// How a dataset with a row per spectrum is stored and held in memory.
struct RowType {
    hid_t file, memory;
    int rank;
};

RowType rowType(Set set, int countBytes) {
    switch (set) {
        case COUNTS:
            return {storageType(countBytes), memoryType(countBytes), 2};
        case RUN:
            return {H5T_STD_U32LE, H5T_NATIVE_UINT32, 1};
        default:
            return {H5T_STD_I64LE, H5T_NATIVE_INT64, 1};
    }
}

bool writeTextAttribute(hid_t object, const char* name, const QString& value) {
    const QByteArray text = value.toUtf8();
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, std::max<size_t>(1, size_t(text.size())));
    H5Tset_cset(type, H5T_CSET_UTF8);
    H5Tset_strpad(type, H5T_STR_NULLPAD);
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attribute = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    bool ok = attribute >= 0;
    if (ok) {
        QByteArray padded = text;
        if (padded.isEmpty()) padded.append('\0');
        ok = H5Awrite(attribute, type, padded.constData()) >= 0;
        H5Aclose(attribute);
    }
    H5Sclose(space);
    H5Tclose(type);
    return ok;
}

bool writeNumberAttribute(hid_t object, const char* name, hid_t fileType, hid_t memType,
                          const void* value) {
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attribute = H5Acreate2(object, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT);
    bool ok = attribute >= 0;
    if (ok) {
        ok = H5Awrite(attribute, memType, value) >= 0;
        H5Aclose(attribute);
    }
    H5Sclose(space);
    return ok;
}

bool writeSettingAttribute(hid_t object, const QString& key, const QVariant& value) {
    const QByteArray name = key.toUtf8();
    switch (value.type()) {
        case QVariant::Double: {
            const double number = value.toDouble();
            return writeNumberAttribute(object, name.constData(), H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE,
                                        &number);
        }
        case QVariant::Int:
        case QVariant::LongLong:
        case QVariant::UInt:
        case QVariant::ULongLong: {
            const long long number = value.toLongLong();
            return writeNumberAttribute(object, name.constData(), H5T_STD_I64LE, H5T_NATIVE_LLONG,
                                        &number);
        }
        case QVariant::Bool: {
            const unsigned char flag = value.toBool() ? 1 : 0;
            return writeNumberAttribute(object, name.constData(), H5T_STD_U8LE, H5T_NATIVE_UCHAR,
                                        &flag);
        }
        default:
            return writeTextAttribute(object, name.constData(), value.toString());
    }
}

hid_t createExtendible(hid_t file, const char* name, hid_t type, int rank, const hsize_t* chunk,
                       bool shuffle) {
    hsize_t dims[2] = {0, rank > 1 ? chunk[1] : 0};
    hsize_t maxDims[2] = {H5S_UNLIMITED, rank > 1 ? chunk[1] : 0};
    const hid_t space = H5Screate_simple(rank, dims, maxDims);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(properties, rank, chunk);
    if (shuffle) H5Pset_shuffle(properties);
    H5Pset_deflate(properties, DEFLATE_LEVEL);
    const hid_t dataset = H5Dcreate2(file, name, type, space, H5P_DEFAULT, properties, H5P_DEFAULT);
    H5Pclose(properties);
    H5Sclose(space);
    return dataset;
}

// Writes (`write`) or reads `rows` rows of `rowLength` values (1 for a
// one-dimensional set) from row `first` of `dataset`, to or from `values`.
bool transferRows(hid_t dataset, int rank, hsize_t first, hsize_t rows, hsize_t rowLength,
                  hid_t memType, void* values, bool write) {
    const hid_t fileSpace = H5Dget_space(dataset);
    const hsize_t start[2] = {first, 0};
    const hsize_t count[2] = {rows, rowLength};
    H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, count, nullptr);
    const hid_t memSpace = H5Screate_simple(rank, count, nullptr);
    const herr_t status = write
                              ? H5Dwrite(dataset, memType, memSpace, fileSpace, H5P_DEFAULT, values)
                              : H5Dread(dataset, memType, memSpace, fileSpace, H5P_DEFAULT, values);
    H5Sclose(memSpace);
    H5Sclose(fileSpace);
    return status >= 0;
}

// Appends `rows` rows after the first `before` rows of `dataset`.
bool appendRows(hid_t dataset, int rank, hsize_t before, hsize_t rows, hsize_t rowLength,
                hid_t memType, const void* values) {
    const hsize_t size[2] = {before + rows, rowLength};
    if (H5Dset_extent(dataset, size) < 0) return false;
    return transferRows(dataset, rank, before, rows, rowLength, memType, const_cast<void*>(values),
                        true);
}

bool readRows(hid_t dataset, int rank, hsize_t first, hsize_t rows, hsize_t rowLength,
              hid_t memType, void* values) {
    return rows == 0 || transferRows(dataset, rank, first, rows, rowLength, memType, values, false);
}

// Rows of a dataset of rank 1 or 2 (checked by the reader before); 0 for
// any other.
hsize_t rowsOf(hid_t dataset) {
    const hid_t space = H5Dget_space(dataset);
    hsize_t dims[2] = {0, 0};
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank >= 1 && rank <= 2) H5Sget_simple_extent_dims(space, dims, nullptr);
    H5Sclose(space);
    return rank >= 1 && rank <= 2 ? dims[0] : 0;
}

hid_t openFileForAppend(const QByteArray& name) {
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    hid_t file = H5Fopen(name.constData(), H5F_ACC_RDWR | H5F_ACC_SWMR_WRITE, access);
    if (file < 0) {
        // A writer that was killed leaves the file marked as open for
        // writing; nobody else holds it (the library's file lock is gone with
        // the process), so the mark is cleared as the library's own h5clear
        // tool does.
        H5Eclear2(H5E_DEFAULT);
        hbool_t clear = 1;
        if (H5Pexist(access, "clear_status_flags") > 0 &&
            H5Pset(access, "clear_status_flags", &clear) >= 0)
            file = H5Fopen(name.constData(), H5F_ACC_RDWR | H5F_ACC_SWMR_WRITE, access);
    }
    H5Pclose(access);
    return file;
}

}  // namespace

int rawCountBytes(std::uint32_t countMax) {
    if (countMax <= std::numeric_limits<std::uint8_t>::max()) return 1;
    if (countMax <= std::numeric_limits<std::uint16_t>::max()) return 2;
    return 4;
}

RawH5File::~RawH5File() {
    close();
}

bool RawH5File::fail(const QString& what) {
    error = QStringLiteral("%1 (%2)").arg(what, libraryReason());
    return false;
}

void RawH5File::release() {
    closeSets(sets);
    if (file >= 0) H5Fclose(file);
    file = -1;
    pending = 0;
    stored = 0;
}

qint64 RawH5File::pendingAgeMs() const {
    if (pending == 0) return 0;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - oldestPendingMs;
}

bool RawH5File::open(const QString& name, int pointCount, std::uint32_t maximum,
                     const RawH5Header& header, int chunkSpectra) {
    close();
    silenceLibrary();
    path = name;
    error.clear();
    points = pointCount;
    countMax = maximum;
    if (countMax > std::numeric_limits<std::uint16_t>::max()) {
        error = QStringLiteral("counts up to %1 do not fit the file's 16 bits").arg(countMax);
        return false;
    }
    axisKnown = false;
    runsBefore = 0;
    const QByteArray encoded = QFile::encodeName(name);

    if (QFileInfo::exists(name)) {
        // The file is checked as any reader checks it before the library
        // opens it for writing: a planted file could point the writes
        // anywhere (external storage, links) or make the reads overrun.
        {
            RawH5Reader check;
            if (!check.open(name)) {
                error = QStringLiteral("cannot append to the file: %1").arg(check.errorString());
                return false;
            }
            if (check.points() != points) {
                error = QStringLiteral("the file holds spectra of another shape");
                return false;
            }
            stored = check.spectra();
            countBytes = check.countBytes();
            chunk = int(std::clamp<qint64>(check.chunkSpectra(), 1, RawH5::CHUNK_SPECTRA));
            axis.assign(check.wavelength().cbegin(), check.wavelength().cend());
            axisKnown = !std::isnan(axis[0]);
            if (stored > 0) {
                std::vector<std::uint32_t> counts, runs;
                if (!check.read(stored - 1, 1, counts, nullptr, nullptr, &runs)) {
                    error =
                        QStringLiteral("cannot append to the file: %1").arg(check.errorString());
                    return false;
                }
                runsBefore = runs[0] + 1;
            }
        }
        file = openFileForAppend(encoded);
        if (file < 0) return fail(QStringLiteral("cannot open the file to append to it"));
        if (!openSets(file, sets)) {
            fail(QStringLiteral("not a raw-spectra file"));
            release();
            return false;
        }
        // Rows one dataset holds beyond the others (a writer stopped in the
        // middle of a write) are cut, so that every row is a whole spectrum.
        const qint64 whole = stored;
        stored = 0;
        for (Set set : {COUNTS, TIME, UTC, RUN}) {
            const hsize_t size[2] = {hsize_t(whole), hsize_t(points)};
            if (qint64(rowsOf(sets[set])) < whole || H5Dset_extent(sets[set], size) < 0) {
                fail(QStringLiteral("the file changed while it was opened"));
                release();
                return false;
            }
        }
        stored = whole;
    } else {
        // Made under another name and renamed once it is in SWMR mode: until
        // then the library holds the file locked, and a reader that found it
        // by its name would be refused.
        const QByteArray partial = encoded + ".part";
        ::unlink(partial.constData());
        const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
        H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
        file = H5Fcreate(partial.constData(), H5F_ACC_EXCL, H5P_DEFAULT, access);
        H5Pclose(access);
        if (file < 0) {
            // The library may have made the file before it failed (a full
            // disk): nothing of it may stay behind.
            ::unlink(partial.constData());
            return fail(QStringLiteral("cannot create the file"));
        }
        countBytes = rawCountBytes(countMax);
        bool ok = writeTextAttribute(file, RawH5::PROGRAM, header.program) &&
                  writeTextAttribute(file, RawH5::VERSION, header.version) &&
                  writeTextAttribute(file, RawH5::DEVICE, header.device);
        for (auto it = header.settings.cbegin(); ok && it != header.settings.cend(); ++it)
            ok = writeSettingAttribute(file, it.key(), it.value());

        const hsize_t axisSize = hsize_t(points);
        const hid_t axisSpace = H5Screate_simple(1, &axisSize, nullptr);
        const hid_t axisProperties = H5Pcreate(H5P_DATASET_CREATE);
        const double notYet = std::numeric_limits<double>::quiet_NaN();
        H5Pset_fill_value(axisProperties, H5T_NATIVE_DOUBLE, &notYet);
        H5Pset_fill_time(axisProperties, H5D_FILL_TIME_ALLOC);
        sets[AXIS] = H5Dcreate2(file, RawH5::WAVELENGTH, H5T_IEEE_F64LE, axisSpace, H5P_DEFAULT,
                                axisProperties, H5P_DEFAULT);
        H5Pclose(axisProperties);
        H5Sclose(axisSpace);

        chunk = std::clamp(chunkSpectra, 1, RawH5::CHUNK_SPECTRA);
        const hsize_t countChunk[2] = {hsize_t(chunk), hsize_t(points)};
        ok = ok && sets[AXIS] >= 0;
        for (Set set : {COUNTS, TIME, UTC, RUN}) {
            const RowType type = rowType(set, countBytes);
            sets[set] = createExtendible(file, RawH5::DATASETS[set], type.file, type.rank,
                                         set == COUNTS ? countChunk : &STAMP_CHUNK, true);
            ok = ok && sets[set] >= 0;
        }
        // Readers following the file need it to be written in SWMR mode from
        // here on; the structure is complete, only extents change from now.
        if (!ok || H5Fstart_swmr_write(file) < 0) {
            fail(QStringLiteral("cannot set up the file"));
            release();
            ::unlink(partial.constData());
            return false;
        }
        if (::link(partial.constData(), encoded.constData()) != 0) {
            // Another writer made the file in the meantime; it is never
            // replaced.
            error = QStringLiteral("cannot create the file (%1)")
                        .arg(QString::fromLocal8Bit(std::strerror(errno)));
            release();
            ::unlink(partial.constData());
            return false;
        }
        ::unlink(partial.constData());
    }

    const size_t rows = size_t(chunk);
    countBuffer.assign(rows * size_t(points) * size_t(countBytes), 0);
    timeRows.assign(rows, 0);
    utcRows.assign(rows, 0);
    runRows.assign(rows, 0);
    pending = 0;
    return true;
}

bool RawH5File::append(const Data& raw, qint64 stepMs, qint64 stepUtcMs, quint32 runIndex) {
    if (file < 0) {
        error = QStringLiteral("the file is not open");
        return false;
    }
    if (raw.x.size() != points || raw.y.size() != points) {
        error = QStringLiteral("a spectrum of %1 points, the file holds %2")
                    .arg(raw.y.size())
                    .arg(points);
        return false;
    }
    if (!axisKnown) {
        axis.assign(raw.x.cbegin(), raw.x.cend());
        const hid_t space = H5Dget_space(sets[AXIS]);
        if (H5Dwrite(sets[AXIS], H5T_NATIVE_DOUBLE, H5S_ALL, space, H5P_DEFAULT, axis.data()) < 0) {
            H5Sclose(space);
            return fail(QStringLiteral("cannot write the wavelength axis"));
        }
        H5Sclose(space);
        axisKnown = true;
    } else if (!std::equal(axis.cbegin(), axis.cend(), raw.x.cbegin())) {
        error = QStringLiteral("the spectrum's wavelength axis differs from the file's");
        return false;
    }

    bool inRange = true;
    if (pending == 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        oldestPendingMs = qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }
    std::uint8_t* row = countBuffer.data() + size_t(pending) * size_t(points) * size_t(countBytes);
    for (int i = 0; i < points; ++i) {
        const double value = std::trunc(raw.y[i]);
        std::uint32_t count;
        if (value >= 0.0 && value <= double(countMax)) {
            count = std::uint32_t(value);
        } else {
            inRange = false;
            count = value > 0.0 ? countMax : 0;
        }
        switch (countBytes) {
            case 1:
                row[i] = std::uint8_t(count);
                break;
            case 2: {
                const std::uint16_t narrow = std::uint16_t(count);
                std::memcpy(row + 2 * i, &narrow, 2);
                break;
            }
            default:
                std::memcpy(row + 4 * i, &count, 4);
        }
    }
    timeRows[size_t(pending)] = stepMs;
    utcRows[size_t(pending)] = stepUtcMs;
    runRows[size_t(pending)] = runIndex;
    ++pending;

    if (pending == chunk && !flush()) return false;
    if (!inRange) {
        error = QStringLiteral("a count outside 0 to %1 was stored clamped").arg(countMax);
        return false;
    }
    return true;
}

bool RawH5File::writePending(int pendingRows) {
    const hsize_t before = hsize_t(stored), rows = hsize_t(pendingRows);
    const void* const values[] = {nullptr, countBuffer.data(), timeRows.data(), utcRows.data(),
                                  runRows.data()};
    bool ok = true;
    for (Set set : {COUNTS, TIME, UTC, RUN}) {
        const RowType type = rowType(set, countBytes);
        ok = ok && appendRows(sets[set], type.rank, before, rows,
                              set == COUNTS ? hsize_t(points) : 1, type.memory, values[set]);
    }
    return ok;
}

void RawH5File::cutBack() {
    // Rows written to the cache but not to the disk must not stay in the
    // extent: a reader would find them with their chunks missing, or as the
    // fill value (spectra of zeros with valid times). The shorter extent
    // reaches the disk in place at this flush or a later one.
    for (Set set : {COUNTS, TIME, UTC, RUN}) {
        const hsize_t size[2] = {hsize_t(stored), hsize_t(points)};
        H5Dset_extent(sets[set], size);
    }
    H5Fflush(file, H5F_SCOPE_LOCAL);
    H5Eclear2(H5E_DEFAULT);
}

bool RawH5File::flush() {
    if (file < 0) return true;
    const int rows = pending;
    // A row counts as stored once its chunk and the extent that shows it are
    // on disk; the rows are dropped either way: keeping them would write
    // them again, after spectra of later steps, at the next try.
    pending = 0;
    if ((rows == 0 || writePending(rows)) && H5Fflush(file, H5F_SCOPE_LOCAL) >= 0) {
        stored += rows;
        return true;
    }
    fail(QStringLiteral("cannot write the spectra"));
    cutBack();
    return false;
}

bool RawH5File::close() {
    if (file < 0) return true;
    const bool ok = flush();
    release();
    return ok;
}

RawH5Reader::~RawH5Reader() {
    close();
}

void RawH5Reader::close() {
    closeSets(sets);
    if (file >= 0) H5Fclose(file);
    file = -1;
    count = 0;
    layouts = {};
}

bool RawH5Reader::libraryOpensSafely(const QByteArray& name, QString& reason) {
    std::fflush(nullptr);
    const pid_t child = fork();
    // Without a child the checks simply run in this process.
    if (child < 0) return true;
    if (child == 0) {
        // A crash must end the child by its signal, whatever handlers this
        // process installed (a sanitizer's, a fuzzer's).
        for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, SIG_DFL);
        RawH5Reader probe;
        QString ignored;
        const bool opened = probe.check(name, ignored) && probe.readAxis(ignored);
        _exit(opened ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return true;
    if (!WIFSIGNALED(status)) return true;
    reason = QStringLiteral("the HDF5 library fails on this file (signal %1): it is damaged")
                 .arg(WTERMSIG(status));
    return false;
}

bool RawH5Reader::open(const QString& path) {
    close();
    silenceLibrary();
    error.clear();
    QString reason;
    const QByteArray name = QFile::encodeName(path);
    if (!libraryOpensSafely(name, reason) || !check(name, reason) || !readAxis(reason)) {
        error = reason;
        H5Eclear2(H5E_DEFAULT);
        close();
        return false;
    }
    H5Eclear2(H5E_DEFAULT);
    return true;
}

namespace {

// The types a file may store each dataset in (RawH5's table); the values are
// read in this machine's order, which is the stored one.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the stored types are little-endian");

bool typeAllowed(Set set, hid_t type) {
    switch (set) {
        case AXIS:
            return H5Tequal(type, H5T_IEEE_F64LE) > 0;
        case COUNTS:
            return H5Tequal(type, H5T_STD_U16LE) > 0 || H5Tequal(type, H5T_STD_U8LE) > 0;
        case RUN:
            return H5Tequal(type, H5T_STD_U32LE) > 0;
        default:
            return H5Tequal(type, H5T_STD_I64LE) > 0;
    }
}

const char* typeText(Set set) {
    switch (set) {
        case AXIS:
            return "float64";
        case COUNTS:
            return "uint8 or uint16";
        case RUN:
            return "uint32";
        default:
            return "int64";
    }
}

hid_t nativeType(Set set, int bytes) {
    switch (set) {
        case AXIS:
            return H5T_NATIVE_DOUBLE;
        case COUNTS:
            return memoryType(bytes);
        case RUN:
            return H5T_NATIVE_UINT32;
        default:
            return H5T_NATIVE_INT64;
    }
}

// Closes an HDF5 identifier at the end of a scope.
struct Closer {
    hid_t id;
    herr_t (*close)(hid_t);
    ~Closer() {
        if (id >= 0) close(id);
    }
};

QString quoted(const char* name) {
    return QStringLiteral("\"%1\"").arg(QLatin1String(name));
}

}  // namespace

bool RawH5Reader::check(const QByteArray& name, QString& reason) {
    // A FIFO would block the open, a device would read as anything: only a
    // regular file is handed to the library, and the one the library opened
    // must be the one looked at.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = QStringLiteral("cannot open the file (%1)")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat looked;
    const bool regular = fstat(fd, &looked) == 0 && S_ISREG(looked.st_mode);
    ::close(fd);
    if (!regular) {
        reason = QStringLiteral("not a regular file");
        return false;
    }
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_metadata_read_attempts(access, RawH5::METADATA_READ_ATTEMPTS);
    // SWMR read access opens a file that is being written, and one whose
    // writer was killed; a file written by another tool without SWMR opens
    // plainly.
    file = H5Fopen(name.constData(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, access);
    if (file < 0) {
        H5Eclear2(H5E_DEFAULT);
        file = H5Fopen(name.constData(), H5F_ACC_RDONLY, access);
    }
    H5Pclose(access);
    if (file < 0) {
        reason = QStringLiteral("cannot open the file (%1)").arg(libraryReason());
        return false;
    }
    void* handle = nullptr;
    struct stat opened;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || !handle ||
        fstat(*static_cast<int*>(handle), &opened) != 0 || opened.st_dev != looked.st_dev ||
        opened.st_ino != looked.st_ino) {
        reason = QStringLiteral("the file changed while it was opened");
        return false;
    }

    for (size_t set = 0; set < sets.size(); ++set)
        if (!checkSet(set, reason)) return false;

    // A writer extends one dataset after the other, a chunk of rows at a
    // time: a reader may find the first ones longer by that much.
    qint64 fewest = layouts[COUNTS].rows, most = fewest;
    for (Set set : {TIME, UTC, RUN}) {
        fewest = std::min(fewest, layouts[set].rows);
        most = std::max(most, layouts[set].rows);
    }
    if (most - fewest > RawH5::CHUNK_SPECTRA) {
        reason = QStringLiteral("the datasets hold %1 to %2 rows, not one number of spectra")
                     .arg(fewest)
                     .arg(most);
        return false;
    }
    count = fewest;
    pointCount = RawH5::POINTS;
    bytes = layouts[COUNTS].elementBytes;
    chunkRows = layouts[COUNTS].chunked ? layouts[COUNTS].chunkRows : RawH5::CHUNK_SPECTRA;
    return true;
}

bool RawH5Reader::checkSet(size_t index, QString& reason) {
    const Set set = Set(index);
    const char* name = RawH5::DATASETS[set];
    // Links are looked at before anything is opened through them: a soft or
    // external link would lead out of the file, or anywhere in it.
    if (H5Lexists(file, name, H5P_DEFAULT) <= 0) {
        reason = QStringLiteral("no dataset %1").arg(quoted(name));
        return false;
    }
    H5L_info_t link;
    if (H5Lget_info(file, name, &link, H5P_DEFAULT) < 0) {
        reason = QStringLiteral("cannot read the link %1 (%2)").arg(quoted(name), libraryReason());
        return false;
    }
    if (link.type != H5L_TYPE_HARD) {
        reason = QStringLiteral("%1 is %2 link, not a dataset")
                     .arg(quoted(name), link.type == H5L_TYPE_SOFT ? QStringLiteral("a soft")
                                        : link.type == H5L_TYPE_EXTERNAL
                                            ? QStringLiteral("an external")
                                            : QStringLiteral("a user-defined"));
        return false;
    }
    H5O_info_t object;
    if (H5Oget_info_by_name2(file, name, &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ||
        object.type != H5O_TYPE_DATASET) {
        reason = QStringLiteral("%1 is not a dataset").arg(quoted(name));
        return false;
    }
    sets[set] = H5Dopen2(file, name, H5P_DEFAULT);
    if (sets[set] < 0) {
        reason = QStringLiteral("cannot open %1 (%2)").arg(quoted(name), libraryReason());
        return false;
    }
    const hid_t dataset = sets[set];
    Layout& layout = layouts[set];

    const Closer properties{H5Dget_create_plist(dataset), H5Pclose};
    const H5D_layout_t storage = H5Pget_layout(properties.id);
    if (storage == H5D_VIRTUAL) {
        reason = QStringLiteral("%1 is a virtual dataset").arg(quoted(name));
        return false;
    }
    if (storage != H5D_CHUNKED && storage != H5D_CONTIGUOUS && storage != H5D_COMPACT) {
        reason = QStringLiteral("%1 has an unknown layout").arg(quoted(name));
        return false;
    }
    if (H5Pget_external_count(properties.id) != 0) {
        reason = QStringLiteral("%1 has external storage").arg(quoted(name));
        return false;
    }

    const Closer type{H5Dget_type(dataset), H5Tclose};
    if (!typeAllowed(set, type.id)) {
        reason = QStringLiteral("%1 is not %2 little-endian")
                     .arg(quoted(name), QLatin1String(typeText(set)));
        return false;
    }
    layout.elementBytes = int(H5Tget_size(type.id));

    const Closer space{H5Dget_space(dataset), H5Sclose};
    const int expectedRank = set == COUNTS ? 2 : 1;
    const int rank = H5Sget_simple_extent_type(space.id) == H5S_SIMPLE
                         ? H5Sget_simple_extent_ndims(space.id)
                         : 0;
    if (rank != expectedRank) {
        reason =
            QStringLiteral("%1 has rank %2, not %3").arg(quoted(name)).arg(rank).arg(expectedRank);
        return false;
    }
    hsize_t dims[2] = {0, 0};
    H5Sget_simple_extent_dims(space.id, dims, nullptr);
    layout.rank = rank;
    layout.rowElements = set == COUNTS ? RawH5::POINTS : 1;
    if ((set == COUNTS && dims[1] != hsize_t(RawH5::POINTS)) ||
        (set == AXIS && dims[0] != hsize_t(RawH5::POINTS))) {
        reason = QStringLiteral("%1 has %2 points, not %3")
                     .arg(quoted(name))
                     .arg(set == COUNTS ? dims[1] : dims[0])
                     .arg(RawH5::POINTS);
        return false;
    }
    // Far beyond any file (2^62 bytes of rows): the products below stay
    // within 64 bits.
    if (dims[0] > (hsize_t(1) << 48)) {
        reason = QStringLiteral("%1 declares %2 rows").arg(quoted(name)).arg(dims[0]);
        return false;
    }
    layout.rows = qint64(dims[0]);
    const qint64 rowBytes = qint64(layout.rowElements) * layout.elementBytes;

    const int filterCount = H5Pget_nfilters(properties.id);
    for (int i = 0; i < filterCount; ++i) {
        unsigned flags = 0, values[4] = {0, 0, 0, 0}, config = 0;
        size_t valueCount = 4;
        char filterName[64];
        const H5Z_filter_t id = H5Pget_filter2(properties.id, unsigned(i), &flags, &valueCount,
                                               values, sizeof filterName, filterName, &config);
        // Shuffle, then deflate, each at most once: what the writer applies.
        const bool known =
            (id == H5Z_FILTER_SHUFFLE && layout.filters.empty() &&
             (valueCount == 0 || values[0] == unsigned(layout.elementBytes))) ||
            (id == H5Z_FILTER_DEFLATE &&
             (layout.filters.empty() || layout.filters.back() == H5Z_FILTER_SHUFFLE));
        if (!known) {
            reason = QStringLiteral("%1 has a filter other than shuffle and deflate (%2)")
                         .arg(quoted(name))
                         .arg(int(id));
            return false;
        }
        layout.filters.push_back(int(id));
    }

    if (storage == H5D_CHUNKED) {
        hsize_t chunk[2] = {0, 0};
        if (H5Pget_chunk(properties.id, 2, chunk) != rank || chunk[0] == 0 ||
            (set == COUNTS && chunk[1] != hsize_t(RawH5::POINTS))) {
            reason = QStringLiteral("%1 is not stored in chunks of whole rows").arg(quoted(name));
            return false;
        }
        if (chunk[0] > hsize_t(RawH5::MAX_CHUNK_BYTES) ||
            qint64(chunk[0]) * rowBytes > RawH5::MAX_CHUNK_BYTES) {
            reason = QStringLiteral("%1 has chunks of %2 rows, more than %3 bytes")
                         .arg(quoted(name))
                         .arg(chunk[0])
                         .arg(RawH5::MAX_CHUNK_BYTES);
            return false;
        }
        layout.chunked = true;
        layout.chunkRows = qint64(chunk[0]);
        hsize_t allocated = 0;
        if (H5Dget_num_chunks(dataset, space.id, &allocated) < 0) {
            reason = QStringLiteral("cannot count the chunks of %1 (%2)")
                         .arg(quoted(name), libraryReason());
            return false;
        }
        // Rows without a stored chunk would read as the fill value: made-up
        // spectra, or billions of them from a small file.
        if (layout.rows > qint64(allocated) * layout.chunkRows) {
            reason = QStringLiteral("%1 declares %2 rows, its %3 chunks hold at most %4")
                         .arg(quoted(name))
                         .arg(layout.rows)
                         .arg(allocated)
                         .arg(qint64(allocated) * layout.chunkRows);
            return false;
        }
    } else {
        const qint64 needed = layout.rows * rowBytes;
        const hsize_t storedBytes = H5Dget_storage_size(dataset);
        const haddr_t offset = H5Dget_offset(dataset);
        hsize_t fileSize = 0;
        H5Fget_filesize(file, &fileSize);
        if (storedBytes < hsize_t(needed) ||
            (storage == H5D_CONTIGUOUS && needed > 0 &&
             (offset == HADDR_UNDEF || offset > fileSize || fileSize - offset < hsize_t(needed)))) {
            reason = QStringLiteral("%1 declares %2 rows, its storage holds fewer")
                         .arg(quoted(name))
                         .arg(layout.rows);
            return false;
        }
    }
    return true;
}

bool RawH5Reader::readAxis(QString& reason) {
    std::vector<double> values(static_cast<size_t>(RawH5::POINTS));
    if (!readSetRows(AXIS, 0, RawH5::POINTS, reinterpret_cast<std::uint8_t*>(values.data()),
                     scratch, reason)) {
        reason = QStringLiteral("cannot read the wavelength axis (%1)").arg(reason);
        return false;
    }
    // The writer fills the axis at its first spectrum; until then it is NaN.
    const bool unwritten =
        std::all_of(values.cbegin(), values.cend(), [](double x) { return std::isnan(x); });
    if (!(unwritten && count == 0)) {
        for (size_t i = 0; i < values.size(); ++i) {
            if (!std::isfinite(values[i])) {
                reason = QStringLiteral("%1 point %2 is not a finite number")
                             .arg(quoted(RawH5::WAVELENGTH))
                             .arg(i);
                return false;
            }
            if (i > 0 && !(values[i] > values[i - 1])) {
                reason = QStringLiteral("%1 does not increase at point %2")
                             .arg(quoted(RawH5::WAVELENGTH))
                             .arg(i);
                return false;
            }
        }
    }
    axis = QVector<double>(values.cbegin(), values.cend());
    return true;
}

bool RawH5Reader::readChunk(size_t index, qint64 chunk, RawH5Block& block, QString& reason) const {
    const Set set = Set(index);
    const Layout& layout = layouts[set];
    const size_t chunkBytes =
        size_t(layout.chunkRows) * size_t(layout.rowElements) * size_t(layout.elementBytes);
    const bool deflated = std::find(layout.filters.cbegin(), layout.filters.cend(),
                                    H5Z_FILTER_DEFLATE) != layout.filters.cend();
    // The most a chunk can take as stored: deflate adds a few bytes per block
    // of data it cannot compress.
    const size_t limit = deflated ? chunkBytes + chunkBytes / 64 + 64 : chunkBytes;
    const hsize_t offset[2] = {hsize_t(chunk * layout.chunkRows), 0};
    std::uint32_t skipped = 0;
    hsize_t size = 0;
    {
        const std::lock_guard<std::mutex> lock(libraryMutex());
        if (H5Dget_chunk_storage_size(sets[set], offset, &size) < 0 || size == 0) {
            H5Eclear2(H5E_DEFAULT);
            reason = QStringLiteral("row %1 of %2 is not stored in the file")
                         .arg(chunk * layout.chunkRows)
                         .arg(quoted(RawH5::DATASETS[set]));
            return false;
        }
        if (size > limit) {
            reason = QStringLiteral("a chunk of %1 takes %2 bytes, more than its rows can")
                         .arg(quoted(RawH5::DATASETS[set]))
                         .arg(size);
            return false;
        }
        // Room for the largest chunk allowed, whatever the library reads.
        if (block.stored.size() < limit) block.stored.resize(limit);
        if (H5Dread_chunk(sets[set], H5P_DEFAULT, offset, &skipped, block.stored.data()) < 0) {
            reason = QStringLiteral("cannot read a chunk of %1 (%2)")
                         .arg(quoted(RawH5::DATASETS[set]), libraryReason());
            return false;
        }
    }
    // The filters are undone in the reverse order, those the writer skipped
    // for this chunk (an optional one that failed) left out. Each step must
    // give exactly the bytes of a whole chunk.
    std::vector<std::uint8_t>* in = &block.stored;
    std::vector<std::uint8_t>* out = &block.decoded;
    size_t inSize = size_t(size);
    for (size_t i = layout.filters.size(); i-- > 0;) {
        if (skipped & (1u << i)) continue;
        out->resize(std::max(chunkBytes, out->size()));
        if (layout.filters[i] == H5Z_FILTER_DEFLATE) {
            if (!block.inflater) {
                libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
                if (!inflater) {
                    reason = QStringLiteral("out of memory");
                    return false;
                }
                block.inflater.reset(inflater, [](void* p) {
                    libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(p));
                });
            }
            size_t length = 0;
            if (libdeflate_zlib_decompress(
                    static_cast<libdeflate_decompressor*>(block.inflater.get()), in->data(), inSize,
                    out->data(), chunkBytes, &length) != LIBDEFLATE_SUCCESS ||
                length != chunkBytes) {
                reason = QStringLiteral("a chunk of %1 does not inflate to its rows")
                             .arg(quoted(RawH5::DATASETS[set]));
                return false;
            }
        } else {
            if (inSize != chunkBytes) break;
            unshuffle(in->data(), chunkBytes, unsigned(layout.elementBytes), out->data());
        }
        inSize = chunkBytes;
        std::swap(in, out);
    }
    if (inSize != chunkBytes) {
        reason = QStringLiteral("a chunk of %1 holds %2 bytes, not %3")
                     .arg(quoted(RawH5::DATASETS[set]))
                     .arg(inSize)
                     .arg(chunkBytes);
        return false;
    }
    if (in != &block.decoded) std::swap(block.stored, block.decoded);
    return true;
}

bool RawH5Reader::readSetRows(size_t index, qint64 first, qint64 n, std::uint8_t* out,
                              RawH5Block& block, QString& reason) const {
    const Set set = Set(index);
    const Layout& layout = layouts[set];
    if (n <= 0) return true;
    const size_t rowBytes = size_t(layout.rowElements) * size_t(layout.elementBytes);
    if (!layout.chunked) {
        // Contiguous or compact: no filter, and the storage was checked to
        // hold every row.
        const std::lock_guard<std::mutex> lock(libraryMutex());
        if (readRows(sets[set], layout.rank, hsize_t(first), hsize_t(n),
                     hsize_t(layout.rowElements), nativeType(set, layout.elementBytes), out))
            return true;
        reason = QStringLiteral("cannot read %1 (%2)")
                     .arg(quoted(RawH5::DATASETS[set]), libraryReason());
        return false;
    }
    for (qint64 row = first; row < first + n;) {
        const qint64 chunk = row / layout.chunkRows;
        const qint64 to = std::min(first + n, (chunk + 1) * layout.chunkRows);
        if (!readChunk(set, chunk, block, reason)) return false;
        std::memcpy(out + size_t(row - first) * rowBytes,
                    block.decoded.data() + size_t(row - chunk * layout.chunkRows) * rowBytes,
                    size_t(to - row) * rowBytes);
        row = to;
    }
    return true;
}

void RawH5Block::toDoubles(qint64 k, double* out) const {
    const std::uint8_t* row = counts.data() + size_t(k) * size_t(points) * size_t(bytes);
    if (bytes == 1) {
        for (int i = 0; i < points; ++i) out[i] = double(row[i]);
        return;
    }
    std::uint16_t value;
    for (int i = 0; i < points; ++i) {
        std::memcpy(&value, row + 2 * i, 2);
        out[i] = double(value);
    }
}

bool RawH5Reader::readStored(qint64 first, qint64 n, RawH5Block& block, QString& message) const {
    if (file < 0 || first < 0 || n < 0 || first + n > count) {
        message = QStringLiteral("spectra %1 to %2 are not in the file").arg(first).arg(first + n);
        return false;
    }
    block.first = first;
    block.spectra = n;
    block.points = pointCount;
    block.bytes = bytes;
    block.counts.resize(size_t(n) * size_t(pointCount) * size_t(bytes));
    return readSetRows(COUNTS, first, n, block.counts.data(), block, message);
}

bool RawH5Reader::read(qint64 first, qint64 n, std::vector<std::uint32_t>& out,
                       std::vector<std::int64_t>* times, std::vector<std::int64_t>* utcs,
                       std::vector<std::uint32_t>* runs) {
    QString reason;
    if (!readStored(first, n, scratch, reason)) {
        error = reason;
        return false;
    }
    out.resize(size_t(n) * size_t(pointCount));
    const size_t values = out.size();
    if (bytes == 1) {
        for (size_t i = 0; i < values; ++i) out[i] = scratch.counts[i];
    } else {
        for (size_t i = 0; i < values; ++i) {
            std::uint16_t value;
            std::memcpy(&value, scratch.counts.data() + 2 * i, 2);
            out[i] = value;
        }
    }
    bool ok = true;
    auto readStamps = [&](Set set, auto* stamps) {
        if (!ok || !stamps) return;
        stamps->resize(size_t(n));
        ok = readSetRows(set, first, n, reinterpret_cast<std::uint8_t*>(stamps->data()), scratch,
                         reason);
    };
    readStamps(TIME, times);
    readStamps(UTC, utcs);
    readStamps(RUN, runs);
    if (!ok) {
        error = reason;
        return false;
    }
    return true;
}

bool RawH5Reader::readRuns(qint64 first, qint64 n, std::vector<std::uint32_t>& runs) {
    if (file < 0 || first < 0 || n < 0 || first + n > count) {
        error = QStringLiteral("spectra %1 to %2 are not in the file").arg(first).arg(first + n);
        return false;
    }
    runs.resize(size_t(n));
    if (!readRows(sets[RUN], 1, hsize_t(first), hsize_t(n), 1, rowType(RUN, bytes).memory,
                  runs.data())) {
        error = QStringLiteral("cannot read the runs (%1)").arg(libraryReason());
        return false;
    }
    return true;
}

QString RawH5Reader::textAttribute(const char* name) const {
    if (file < 0 || H5Aexists(file, name) <= 0) return {};
    const hid_t attribute = H5Aopen(file, name, H5P_DEFAULT);
    const hid_t type = H5Aget_type(attribute);
    QString value;
    if (H5Tget_class(type) == H5T_STRING && !H5Tis_variable_str(type)) {
        QByteArray text(int(H5Tget_size(type)), '\0');
        if (H5Aread(attribute, type, text.data()) >= 0)
            value = QString::fromUtf8(text.constData(),
                                      int(qstrnlen(text.constData(), uint(text.size()))));
    }
    H5Tclose(type);
    H5Aclose(attribute);
    return value;
}

bool readRawH5(const QString& path, RawH5Content& content, QString* error) {
    RawH5Reader reader;
    content = RawH5Content();
    if (!reader.open(path)) {
        if (error) *error = reader.errorString();
        return false;
    }
    content.wavelength = reader.wavelength();
    content.points = reader.points();
    content.countBytes = reader.countBytes();
    content.spectra = reader.spectra();
    if (!reader.read(0, reader.spectra(), content.counts, &content.timeMs, &content.utcMs,
                     &content.run)) {
        if (error) *error = reader.errorString();
        return false;
    }
    return true;
}
