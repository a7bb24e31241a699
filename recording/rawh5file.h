#pragma once

#include <QString>
#include <QVariantMap>
#include <QVector>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class Data;

// Names of the raw-spectra HDF5 file's datasets and attributes, shared by the
// writer, the reader, the converter and the Python package.
namespace RawH5 {
constexpr const char* WAVELENGTH = "wavelength_nm";  // float64 [points]
constexpr const char* COUNTS = "counts";             // unsigned [n, points]
constexpr const char* TIME_MS = "time_ms";           // int64 [n]
constexpr const char* UTC_MS = "utc_ms";             // int64 [n]
constexpr const char* RUN = "run";                   // uint32 [n]
// Every dataset of the file: the axis, then those with a row per spectrum.
constexpr const char* DATASETS[] = {WAVELENGTH, COUNTS, TIME_MS, UTC_MS, RUN};
constexpr const char* PROGRAM = "program";
constexpr const char* VERSION = "version";
constexpr const char* DEVICE = "device";
// The most spectra per chunk of "counts"; the writer takes fewer when the
// steps are slow, so that a chunk fills in about a second.
constexpr int CHUNK_SPECTRA = 64;

// What a reader accepts, whoever made the file. A file is outside input: it is
// checked against these limits, and the layout and types documented above
// (an unsigned count of 8 or 16 bits, little-endian), before anything is read
// from it.
// Points per spectrum, and so the length of the axis.
constexpr int POINTS = 512;
// The largest chunk, in bytes as decoded, of any dataset.
constexpr long long MAX_CHUNK_BYTES = 4 << 20;
// How often the library reads a piece of metadata whose checksum fails before
// it gives up. A writer in the middle of a flush explains a failure or two; a
// damaged file fails every time, and must not cost minutes.
constexpr unsigned METADATA_READ_ATTEMPTS = 4;
}  // namespace RawH5

// The smallest unsigned HDF5 storage width, in bytes (1, 2 or 4), that holds
// every count from 0 to `countMax`.
int rawCountBytes(std::uint32_t countMax);

// What a raw HDF5 file carries besides the spectra: written as attributes of
// the root group when the file is created, never changed afterwards.
struct RawH5Header {
    QString program;
    QString version;
    QString device;
    // The chain settings of the file's first run, by settings key: a double
    // becomes a float64 attribute, an integer an int64, a bool a uint8 (0 or
    // 1), anything else its text.
    QVariantMap settings;
};

// The writer of "<name>_raw.h5". The file is written in single-writer /
// multiple-reader mode: readers that open it with SWMR read access (h5py's
// swmr=True) follow it while it grows, and after the writer is killed the
// file opens with every spectrum up to the last flush().
//
// append() only copies the spectrum into a buffer; the buffer goes to the
// file, and is flushed, when it holds a whole chunk of spectra, and at
// flush() and close(), so that a step costs no more than formatting its text
// block would. A chunk is compressed once when it is written whole; a flush
// of a part of one writes it again later (the space it took is lost), so the
// owner flushes only spectra that have waited about a second
// (pendingAgeMs()), and chooses chunks that fill in about that time.
//
// Not thread-safe; all calls on one thread. Only one RawH5File per process
// writes at a time (the HDF5 library is not built thread-safe).
class RawH5File {
public:
    RawH5File() = default;
    ~RawH5File();
    RawH5File(const RawH5File&) = delete;
    RawH5File& operator=(const RawH5File&) = delete;

    // Creates `path` (with `header`'s attributes) or opens an existing one to
    // extend it, closing any file open before. A new file stores counts in
    // the smallest unsigned type for 0..`countMax` (at most 65535, what
    // readers accept); spectra have `points`
    // points. An existing file must pass RawH5Reader::open() and have been
    // written with `points` points; one left behind by a killed writer is
    // opened all the same, its datasets cut to the rows all of them hold.
    // False with errorString() on failure; the object is then closed.
    // `chunkSpectra` (1 to RawH5::CHUNK_SPECTRA) sets the chunk of a new
    // file; an existing file keeps its own.
    bool open(const QString& path, int points, std::uint32_t countMax, const RawH5Header& header,
              int chunkSpectra = RawH5::CHUNK_SPECTRA);

    // Buffers one spectrum of the step stamped `timeMs` (milliseconds since
    // the run's start) and `utcMs` (Unix time in ms), of run `run`. Counts are
    // truncated toward zero, as in the text file. False with errorString()
    // when the spectrum has another number of points or another wavelength
    // axis than the file, or a count outside the type's range (it is then
    // stored clamped), or when writing a full chunk failed.
    bool append(const Data& raw, qint64 timeMs, qint64 utcMs, quint32 run);

    // Writes the buffered spectra and makes them visible to readers. False
    // with errorString() on failure: the buffered spectra are then dropped,
    // and the datasets cut back to the spectra written before, so that no
    // reader finds a row whose values never reached the disk.
    bool flush();
    // Flushes and closes; closing a file that is not open does nothing.
    // False when the last flush failed.
    bool close();

    bool isOpen() const { return file >= 0; }
    QString fileName() const { return path; }
    QString errorString() const { return error; }
    // Spectra in the file, buffered ones included.
    qint64 spectra() const { return stored + pending; }
    // Spectra on disk: written and flushed.
    qint64 storedSpectra() const { return stored; }
    // One more than the largest run index in the file when it was opened;
    // 0 for a new file.
    quint32 nextRun() const { return runsBefore; }
    // Buffered spectra not yet written, and how long the oldest has waited.
    int pendingSpectra() const { return pending; }
    qint64 pendingAgeMs() const;

private:
    bool fail(const QString& what);
    bool writePending(int rows);
    void cutBack();
    void release();

    QString path;
    QString error;
    std::int64_t file = -1;
    // The handles of the five datasets, in the order of RawH5::DATASETS.
    std::array<std::int64_t, 5> sets{{-1, -1, -1, -1, -1}};
    int points = 0;
    int countBytes = 2;
    std::uint32_t countMax = 0;
    bool axisKnown = false;
    std::vector<double> axis;
    qint64 stored = 0;
    int pending = 0;
    int chunk = RawH5::CHUNK_SPECTRA;
    qint64 oldestPendingMs = 0;  // monotonic clock
    quint32 runsBefore = 0;
    // The buffered rows, CHUNK_SPECTRA of them at most; counts in the
    // file's storage width.
    std::vector<std::uint8_t> countBuffer;
    std::vector<std::int64_t> timeRows, utcRows;
    std::vector<std::uint32_t> runRows;
};

// The whole content of a raw HDF5 file, as read back.
struct RawH5Content {
    QVector<double> wavelength;
    int points = 0;
    int countBytes = 0;
    qint64 spectra = 0;
    std::vector<std::uint32_t> counts;  // spectra x points
    std::vector<std::int64_t> timeMs, utcMs;
    std::vector<std::uint32_t> run;
};

// Consecutive spectra of a raw HDF5 file in the width they are stored in,
// filled by RawH5Reader::readStored(); one per reading thread, reused so that
// reading allocates nothing once the buffers have grown.
struct RawH5Block {
    qint64 first = 0;    // the index of the first spectrum in the file
    qint64 spectra = 0;  // how many
    int points = 0;
    int bytes = 0;                     // per count: 1 or 2, unsigned, in this machine's byte order
    std::vector<std::uint8_t> counts;  // spectra x points x bytes

    // The counts of the block's spectrum `k` (0-based) as doubles, `points`
    // of them.
    void toDoubles(qint64 k, double* out) const;

    // A chunk as stored and as decoded, while it is read, and the
    // decompressor of the reading thread; reused from read to read.
    std::vector<std::uint8_t> stored, decoded;
    std::shared_ptr<void> inflater;
};

// Reading a raw HDF5 file (also one being written, through SWMR read access).
class RawH5Reader {
public:
    RawH5Reader() = default;
    ~RawH5Reader();
    RawH5Reader(const RawH5Reader&) = delete;
    RawH5Reader& operator=(const RawH5Reader&) = delete;

    // False with errorString() (the reason, without the path) when the file
    // cannot be opened or is refused: a dataset missing, reached through a
    // soft or external link, virtual, with external storage or a filter other
    // than shuffle and deflate; another rank, type, or number of points than
    // RawH5 documents; chunks larger than RawH5::MAX_CHUNK_BYTES or not of
    // whole spectra; more rows than its storage holds; datasets whose rows
    // differ by more than one chunk of the writer (a writer appending shows
    // that much; the spectra are those every dataset has); an axis that is
    // not finite and strictly increasing (an axis not written yet, all NaN,
    // only in a file without spectra). The chunks are read as stored and
    // decoded here, each checked against its size; a chunk missing or
    // damaged fails the read that needs it.
    bool open(const QString& path);
    void close();
    qint64 spectra() const { return count; }
    int points() const { return pointCount; }
    int countBytes() const { return bytes; }
    const QVector<double>& wavelength() const { return axis; }
    QString errorString() const { return error; }
    // Reads spectra [first, first + n) into `counts` (n x points) and their
    // stamps; false with errorString() on failure.
    bool read(qint64 first, qint64 n, std::vector<std::uint32_t>& counts,
              std::vector<std::int64_t>* timeMs = nullptr,
              std::vector<std::int64_t>* utcMs = nullptr,
              std::vector<std::uint32_t>* run = nullptr);
    // The run indices of spectra [first, first + n) into `runs`; false with
    // errorString() on failure.
    bool readRuns(qint64 first, qint64 n, std::vector<std::uint32_t>& runs);
    // The text attribute `name` of the file; empty when absent.
    QString textAttribute(const char* name) const;

    // Spectra per chunk of the counts: reads of whole chunks, at a multiple
    // of this from the start, touch no chunk twice.
    qint64 chunkSpectra() const { return chunkRows; }
    // Reads spectra [first, first + n) into `block` in their stored width.
    // Unlike the other calls, several threads may call this at once on one
    // reader (nothing else may use the library meanwhile): the library is
    // entered by one thread at a time, and the decoding of the chunks runs
    // outside it, on the calling thread. The counts are those read() gives.
    // False with `error` set on failure.
    bool readStored(qint64 first, qint64 n, RawH5Block& block, QString& error) const;

private:
    // How one dataset is stored, as checked at open().
    struct Layout {
        int rank = 0;
        qint64 rows = 0;
        int rowElements = 1;  // values per row: POINTS for counts, 1 for the others
        int elementBytes = 0;
        bool chunked = false;
        qint64 chunkRows = 0;
        // Filter ids in the order the writer applied them: shuffle, deflate.
        std::vector<int> filters;
    };

    // The HDF5 library itself crashes on some damaged files (a global heap
    // or an object header read past its end) before any check of ours can
    // look: the opening checks run first in a child process, and a file that
    // kills the child is refused. False with `reason` only then.
    static bool libraryOpensSafely(const QByteArray& name, QString& reason);
    bool check(const QByteArray& name, QString& reason);
    bool checkSet(size_t set, QString& reason);
    bool readAxis(QString& reason);
    // Reads rows [first, first + n) of dataset `set` in their stored width
    // (this machine's byte order) into `out`.
    bool readSetRows(size_t set, qint64 first, qint64 n, std::uint8_t* out, RawH5Block& scratch,
                     QString& reason) const;
    bool readChunk(size_t set, qint64 chunk, RawH5Block& scratch, QString& reason) const;

    QString error;
    std::int64_t file = -1;
    std::array<std::int64_t, 5> sets{{-1, -1, -1, -1, -1}};  // as RawH5File's
    std::array<Layout, 5> layouts;
    qint64 count = 0;
    int pointCount = 0;
    int bytes = 0;
    QVector<double> axis;
    qint64 chunkRows = 1;
    RawH5Block scratch;  // for read()
};

// Reads the whole of `path`; false with `error` set on failure.
bool readRawH5(const QString& path, RawH5Content& content, QString* error);
