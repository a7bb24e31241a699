#include "rawh5file.h"

#include <hdf5.h>
#include <unistd.h>
#include <libdeflate.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <ctime>
#include <cmath>
#include <cstring>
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
    const hid_t dataset =
        H5Dcreate2(file, name, type, space, H5P_DEFAULT, properties, H5P_DEFAULT);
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
    const herr_t status =
        write ? H5Dwrite(dataset, memType, memSpace, fileSpace, H5P_DEFAULT, values)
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
    return transferRows(dataset, rank, before, rows, rowLength, memType,
                        const_cast<void*>(values), true);
}

bool readRows(hid_t dataset, int rank, hsize_t first, hsize_t rows, hsize_t rowLength,
              hid_t memType, void* values) {
    return rows == 0 || transferRows(dataset, rank, first, rows, rowLength, memType, values, false);
}

hsize_t rowsOf(hid_t dataset, hsize_t* rowLength = nullptr) {
    hsize_t dims[2] = {0, 0};
    const hid_t space = H5Dget_space(dataset);
    const int rank = H5Sget_simple_extent_dims(space, dims, nullptr);
    H5Sclose(space);
    if (rowLength) *rowLength = rank > 1 ? dims[1] : 1;
    return rank > 0 ? dims[0] : 0;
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
    axisKnown = false;
    runsBefore = 0;
    const QByteArray encoded = QFile::encodeName(name);

    if (QFileInfo::exists(name)) {
        file = openFileForAppend(encoded);
        if (file < 0) return fail(QStringLiteral("cannot open the file to append to it"));
        if (!openSets(file, sets)) {
            fail(QStringLiteral("not a raw-spectra file"));
            release();
            return false;
        }
        hsize_t rowLength = 0;
        stored = qint64(rowsOf(sets[COUNTS], &rowLength));
        const hid_t properties = H5Dget_create_plist(sets[COUNTS]);
        hsize_t chunkDims[2] = {hsize_t(RawH5::CHUNK_SPECTRA), 0};
        if (H5Pget_chunk(properties, 2, chunkDims) == 2)
            chunk = int(std::clamp<hsize_t>(chunkDims[0], 1, RawH5::CHUNK_SPECTRA));
        H5Pclose(properties);
        const hid_t type = H5Dget_type(sets[COUNTS]);
        countBytes = int(H5Tget_size(type));
        H5Tclose(type);
        if (rowLength != hsize_t(points) || rowsOf(sets[AXIS]) != hsize_t(points) ||
            qint64(rowsOf(sets[RUN])) < stored) {
            error = QStringLiteral("the file holds spectra of another shape");
            release();
            return false;
        }
        axis.assign(size_t(points), 0.0);
        if (!readRows(sets[AXIS], 1, 0, hsize_t(points), 1, H5T_NATIVE_DOUBLE, axis.data())) {
            fail(QStringLiteral("cannot read the wavelength axis"));
            release();
            return false;
        }
        axisKnown = !std::isnan(axis[0]);
        if (stored > 0) {
            quint32 last = 0;
            readRows(sets[RUN], 1, hsize_t(stored - 1), 1, 1, H5T_NATIVE_UINT32, &last);
            runsBefore = last + 1;
        }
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
        if (file < 0) return fail(QStringLiteral("cannot create the file"));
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
            error = QStringLiteral("cannot create the file (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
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
        error = QStringLiteral("a spectrum of %1 points, the file holds %2").arg(raw.y.size()).arg(points);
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

bool RawH5File::writePending() {
    if (pending == 0) return true;
    const hsize_t before = hsize_t(stored), rows = hsize_t(pending);
    const void* const values[] = {nullptr, countBuffer.data(), timeRows.data(), utcRows.data(),
                                  runRows.data()};
    bool ok = true;
    for (Set set : {COUNTS, TIME, UTC, RUN}) {
        const RowType type = rowType(set, countBytes);
        ok = ok && appendRows(sets[set], type.rank, before, rows,
                              set == COUNTS ? hsize_t(points) : 1, type.memory, values[set]);
    }
    // The rows are dropped either way: keeping them would write them again,
    // after spectra of later steps, at the next try.
    pending = 0;
    if (!ok) {
        // A dataset may have been extended before the failure; the others are
        // brought to the same length at the next write from this count.
        return fail(QStringLiteral("cannot write the spectra"));
    }
    stored += qint64(rows);
    return true;
}

bool RawH5File::flush() {
    if (file < 0) return true;
    if (!writePending()) return false;
    if (H5Fflush(file, H5F_SCOPE_LOCAL) < 0) return fail(QStringLiteral("cannot flush the file"));
    return true;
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

bool RawH5Reader::fail(const QString& what) {
    error = QStringLiteral("%1 (%2)").arg(what, libraryReason());
    close();
    return false;
}

void RawH5Reader::close() {
    closeSets(sets);
    if (file >= 0) H5Fclose(file);
    file = -1;
    count = 0;
}

bool RawH5Reader::open(const QString& path) {
    close();
    silenceLibrary();
    error.clear();
    const QByteArray name = QFile::encodeName(path);
    // SWMR read access opens a file that is being written, and one whose
    // writer was killed; a file written by another tool without SWMR opens
    // plainly.
    file = H5Fopen(name.constData(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
    if (file < 0) {
        H5Eclear2(H5E_DEFAULT);
        file = H5Fopen(name.constData(), H5F_ACC_RDONLY, H5P_DEFAULT);
    }
    if (file < 0) return fail(QStringLiteral("cannot open the file"));
    if (!openSets(file, sets)) return fail(QStringLiteral("not a raw-spectra file"));
    hsize_t rowLength = 0;
    const hsize_t rows = rowsOf(sets[COUNTS], &rowLength);
    const hsize_t axisLength = rowsOf(sets[AXIS]);
    axis.resize(int(axisLength));
    if (!readRows(sets[AXIS], 1, 0, axisLength, 1, H5T_NATIVE_DOUBLE, axis.data())) return fail(QStringLiteral("cannot read the wavelength axis"));
    if (axisLength != rowLength) {
        error = QStringLiteral("the axis has %1 points, the spectra %2").arg(axisLength).arg(rowLength);
        close();
        return false;
    }
    // The stamps may trail the counts by the rows of a write that failed
    // midway; only spectra with every value count.
    count = qint64(std::min({rows, rowsOf(sets[TIME]), rowsOf(sets[UTC]), rowsOf(sets[RUN])}));
    pointCount = int(rowLength);
    const hid_t type = H5Dget_type(sets[COUNTS]);
    bytes = int(H5Tget_size(type));
    const bool unsignedCounts = H5Tget_class(type) == H5T_INTEGER &&
                                H5Tget_sign(type) == H5T_SGN_NONE &&
                                (bytes == 1 || bytes == 2 || bytes == 4);
    blockBytes = unsignedCounts ? bytes : 4;
    direct = unsignedCounts && H5Tequal(type, memoryType(bytes)) > 0;
    H5Tclose(type);

    // Chunks of whole spectra, stored with no filter but the shuffle and
    // deflate (as this program writes them), can be read as stored and
    // decoded on the reading threads; anything else is read through the
    // library.
    chunkRows = RawH5::CHUNK_SPECTRA;
    filters.clear();
    const hid_t properties = H5Dget_create_plist(sets[COUNTS]);
    hsize_t chunkDims[2] = {0, 0};
    if (H5Pget_layout(properties) == H5D_CHUNKED && H5Pget_chunk(properties, 2, chunkDims) == 2 &&
        chunkDims[0] > 0) {
        chunkRows = qint64(chunkDims[0]);
        direct = direct && chunkDims[1] == rowLength;
    } else {
        direct = false;
    }
    const int filterCount = direct ? H5Pget_nfilters(properties) : 0;
    for (int i = 0; i < filterCount && direct; ++i) {
        unsigned flags = 0, values[4] = {0, 0, 0, 0}, config = 0;
        size_t valueCount = 4;
        char filterName[64];
        const H5Z_filter_t id = H5Pget_filter2(properties, unsigned(i), &flags, &valueCount, values,
                                               sizeof filterName, filterName, &config);
        if (id == H5Z_FILTER_DEFLATE)
            filters.emplace_back(int(id), 0u);
        else if (id == H5Z_FILTER_SHUFFLE)
            filters.emplace_back(int(id), valueCount > 0 && values[0] > 0 ? values[0] : unsigned(bytes));
        else
            direct = false;
    }
    H5Pclose(properties);
    if (!direct) filters.clear();
    H5Eclear2(H5E_DEFAULT);
    return true;
}

void RawH5Block::toDoubles(qint64 k, double* out) const {
    const std::uint8_t* row = counts.data() + size_t(k) * size_t(points) * size_t(bytes);
    switch (bytes) {
    case 1:
        for (int i = 0; i < points; ++i) out[i] = double(row[i]);
        break;
    case 2: {
        std::uint16_t value;
        for (int i = 0; i < points; ++i) {
            std::memcpy(&value, row + 2 * i, 2);
            out[i] = double(value);
        }
        break;
    }
    default: {
        std::uint32_t value;
        for (int i = 0; i < points; ++i) {
            std::memcpy(&value, row + 4 * i, 4);
            out[i] = double(value);
        }
    }
    }
}

bool RawH5Reader::readRowsLocked(qint64 first, qint64 n, std::uint8_t* out,
                                 QString& reason) const {
    const std::lock_guard<std::mutex> lock(libraryMutex());
    if (readRows(sets[COUNTS], 2, hsize_t(first), hsize_t(n), hsize_t(pointCount),
                 memoryType(blockBytes), out))
        return true;
    reason = libraryReason();
    return false;
}

bool RawH5Reader::readChunkDirectly(qint64 chunk, RawH5Block& block) const {
    const hsize_t offset[2] = {hsize_t(chunk * chunkRows), 0};
    std::uint32_t skipped = 0;
    {
        const std::lock_guard<std::mutex> lock(libraryMutex());
        hsize_t size = 0;
        if (H5Dget_chunk_storage_size(sets[COUNTS], offset, &size) < 0 || size == 0) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        block.stored.resize(size_t(size));
        if (H5Dread_chunk(sets[COUNTS], H5P_DEFAULT, offset, &skipped, block.stored.data()) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
    }
    // The filters are undone in the reverse order, those the writer skipped
    // for this chunk (an optional one that failed) left out.
    const size_t chunkBytes = size_t(chunkRows) * size_t(pointCount) * size_t(bytes);
    std::vector<std::uint8_t>* in = &block.stored;
    std::vector<std::uint8_t>* out = &block.decoded;
    for (size_t i = filters.size(); i-- > 0;) {
        if (skipped & (1u << i)) continue;
        if (filters[i].first == H5Z_FILTER_DEFLATE) {
            if (!block.inflater) {
                libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
                if (!inflater) return false;
                block.inflater.reset(inflater, [](void* p) {
                    libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(p));
                });
            }
            out->resize(chunkBytes);
            size_t length = 0;
            if (libdeflate_zlib_decompress(static_cast<libdeflate_decompressor*>(block.inflater.get()),
                                           in->data(), in->size(), out->data(), chunkBytes,
                                           &length) != LIBDEFLATE_SUCCESS ||
                length != chunkBytes)
                return false;
        } else {
            out->resize(in->size());
            unshuffle(in->data(), in->size(), filters[i].second, out->data());
        }
        std::swap(in, out);
    }
    if (in != &block.decoded) std::swap(block.stored, block.decoded);
    return block.decoded.size() == chunkBytes;
}

bool RawH5Reader::readStored(qint64 first, qint64 n, RawH5Block& block, QString& message) const {
    if (file < 0 || first < 0 || n < 0 || first + n > count) {
        message = QStringLiteral("spectra %1 to %2 are not in the file").arg(first).arg(first + n);
        return false;
    }
    block.first = first;
    block.spectra = n;
    block.points = pointCount;
    block.bytes = blockBytes;
    const size_t rowBytes = size_t(pointCount) * size_t(blockBytes);
    block.counts.resize(size_t(n) * rowBytes);
    for (qint64 row = first; row < first + n;) {
        const qint64 chunk = row / chunkRows;
        const qint64 to = std::min(first + n, (chunk + 1) * chunkRows);
        std::uint8_t* out = block.counts.data() + size_t(row - first) * rowBytes;
        // A chunk that cannot be read or decoded here (one never written,
        // say) goes through the library, which reports what is wrong.
        if (direct && readChunkDirectly(chunk, block)) {
            std::memcpy(out, block.decoded.data() + size_t(row - chunk * chunkRows) * rowBytes,
                        size_t(to - row) * rowBytes);
        } else {
            QString reason;
            if (!readRowsLocked(row, to - row, out, reason)) {
                message = QStringLiteral("cannot read the spectra (%1)").arg(reason);
                return false;
            }
        }
        row = to;
    }
    return true;
}

bool RawH5Reader::read(qint64 first, qint64 n, std::vector<std::uint32_t>& out,
                       std::vector<std::int64_t>* times, std::vector<std::int64_t>* utcs,
                       std::vector<std::uint32_t>* runs) {
    if (file < 0 || first < 0 || n < 0 || first + n > count) {
        error = QStringLiteral("spectra %1 to %2 are not in the file").arg(first).arg(first + n);
        return false;
    }
    out.resize(size_t(n) * size_t(pointCount));
    bool ok = readRows(sets[COUNTS], 2, hsize_t(first), hsize_t(n), hsize_t(pointCount),
                       H5T_NATIVE_UINT32, out.data());
    auto readStamps = [&](Set set, auto* values) {
        if (!ok || !values) return;
        values->resize(size_t(n));
        ok = readRows(sets[set], 1, hsize_t(first), hsize_t(n), 1, rowType(set, bytes).memory,
                      values->data());
    };
    readStamps(TIME, times);
    readStamps(UTC, utcs);
    readStamps(RUN, runs);
    if (!ok) {
        error = QStringLiteral("cannot read the spectra (%1)").arg(libraryReason());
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
            value = QString::fromUtf8(text.constData(), int(qstrnlen(text.constData(), uint(text.size()))));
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
