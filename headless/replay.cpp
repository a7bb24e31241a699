#include "replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QVector>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "data.h"
#include "imon.h"
#include "rawh5file.h"
#include "rawreader.h"
#include "recordformat.h"
#include "sensorlog.h"

namespace {

const char* const RAW_SUFFIX = "_raw";
const char* const REPLAY_PEAKS_SUFFIX = "_replay_peaks";
const char* const REPLAY_SENSORS_SUFFIX = "_replay_sensors.csv";

// The text input is processed in units of this many bytes (about 70
// spectra): a few milliseconds of work each, so that the threads share the
// file evenly and the results of a unit wait little for those before it.
constexpr qint64 UNIT_BYTES = 512 << 10;
// The HDF5 input in units of at least this many spectra, whole chunks.
constexpr qint64 UNIT_SPECTRA = 128;
// Results held per thread: units done ahead of the one the output waits for.
constexpr int OUTPUTS_PER_JOB = 4;
// The output is handed to the file in pieces of about this size.
constexpr int FLUSH_BYTES = 1 << 20;

struct BlockOutcome {
    int lines = 0;
    int errorLine = 0;
    const char* error = nullptr;  // null: a valid spectrum
    int textBegin = 0;            // its peaks' text in RangeOutput::text
    int textEnd = 0;
    int bandsBegin = 0;  // the sensors' band readings in RangeOutput::bands
    int bandsEnd = 0;
};

// What one unit of the input gave, in file order.
struct RangeOutput {
    std::vector<BlockOutcome> blocks;
    QByteArray text;
    QVector<BandReading> bands;
    QString readError;  // the unit could not be read (HDF5)
};

// A thread's own spectrum record, chain result and read buffers, reused for
// every block.
struct Worker {
    Data data{static_cast<int>(IMON_N_WAVELENGHTS)};
    StepResult result;
    BandFitter bands;
    RawH5Block h5;
};

// Runs the chain on the worker's record and keeps its peaks' text and band
// readings in `output`.
void processSpectrum(const ChainSettings& chain, Worker& worker, RangeOutput& output) {
    runChain(worker.data, chain, worker.result, &worker.bands);
    BlockOutcome outcome;
    outcome.textBegin = output.text.size();
    appendPeakValues(output.text, worker.result.selected);
    outcome.textEnd = output.text.size();
    outcome.bandsBegin = output.bands.size();
    output.bands += worker.result.bands;
    outcome.bandsEnd = output.bands.size();
    output.blocks.push_back(outcome);
}

void clearOutput(RangeOutput& output) {
    output.blocks.clear();
    output.text.resize(0);
    output.bands.resize(0);
    output.readError.clear();
}

// Units 0 to `units` - 1 of an input: `produce(unit, worker, output)` runs on
// one thread per worker (on the calling thread when there is one worker) and
// `consume(unit, output)` on the calling thread, in unit order, while the
// workers go on with the next units. A unit waits for its output until the
// unit `outputs.size()` before it was consumed. `consume` returns false to
// stop: no unit starts after that. Returns whether every unit was consumed.
template <typename Produce, typename Consume>
bool runInOrder(qint64 units, std::vector<Worker>& workers, std::vector<RangeOutput>& outputs,
                const Produce& produce, const Consume& consume) {
    if (workers.size() == 1) {
        for (qint64 unit = 0; unit < units; ++unit) {
            produce(unit, workers[0], outputs[0]);
            if (!consume(unit, outputs[0])) return false;
        }
        return true;
    }
    const qint64 held = qint64(outputs.size());
    std::mutex mutex;
    std::condition_variable produced, freed;
    std::vector<char> ready(outputs.size(), 0);
    qint64 next = 0;      // the next unit to start
    qint64 consumed = 0;  // units consumed
    bool stop = false;
    auto work = [&](Worker& worker) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            freed.wait(lock, [&] { return stop || next >= units || next - consumed < held; });
            if (stop || next >= units) return;
            const qint64 unit = next++;
            const size_t slot = size_t(unit % held);
            lock.unlock();
            produce(unit, worker, outputs[slot]);
            lock.lock();
            ready[slot] = 1;
            produced.notify_one();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (Worker& worker : workers) threads.emplace_back(work, std::ref(worker));
    bool ok = true;
    for (qint64 unit = 0; unit < units && ok; ++unit) {
        const size_t slot = size_t(unit % held);
        {
            std::unique_lock<std::mutex> lock(mutex);
            produced.wait(lock, [&] { return ready[slot] != 0; });
        }
        ok = consume(unit, outputs[slot]);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ready[slot] = 0;
            consumed = unit + 1;
            stop = !ok;
        }
        freed.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
    return ok;
}

void processRange(const char* begin, const char* rangeStart, const char* rangeEnd, const char* end,
                  const ChainSettings& chain, Worker& worker, RangeOutput& output) {
    clearOutput(output);
    for (const char* block = findRawBlockStart(begin, rangeStart, end); block < rangeEnd;) {
        const RawBlockParse parse =
            parseRawBlock(block, end, static_cast<int>(IMON_N_WAVELENGHTS), worker.data);
        if (parse.ok) {
            processSpectrum(chain, worker, output);
        } else {
            BlockOutcome outcome;
            outcome.error = parse.error;
            outcome.errorLine = parse.errorLine;
            output.blocks.push_back(outcome);
        }
        output.blocks.back().lines = parse.lines;
        block = parse.next;
    }
}

// The temporary outputs being written, for removeReplayTemporaries(): fixed
// storage, since a signal handler may read them at any moment.
constexpr int TEMPORARY_SLOTS = 2;
constexpr size_t TEMPORARY_PATH_BYTES = 4096;
char temporaryPaths[TEMPORARY_SLOTS][TEMPORARY_PATH_BYTES];
std::atomic<bool> temporaryUsed[TEMPORARY_SLOTS];

// A file created under a new name beside `target` ("<target>.XXXXXX") with
// the permissions a new file of this process gets, registered for removal by
// a stop signal until commit() renames it onto `target` or the object goes
// away (which removes it).
class TemporaryOutput {
public:
    TemporaryOutput(const QString& target, int slot) : target(target), slot(slot) {}
    ~TemporaryOutput() { discard(); }
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    // False with errorString() when the file cannot be created.
    bool create() {
        QByteArray name = QFile::encodeName(target) + ".XXXXXX";
        if (name.size() >= int(TEMPORARY_PATH_BYTES)) {
            error = QString::fromLocal8Bit(std::strerror(ENAMETOOLONG));
            return false;
        }
        std::memcpy(temporaryPaths[slot], name.constData(), size_t(name.size()) + 1);
        temporaryUsed[slot] = true;
        const int fd = mkstemp(temporaryPaths[slot]);
        if (fd < 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            temporaryUsed[slot] = false;
            return false;
        }
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        ::close(fd);
        path = QFile::decodeName(temporaryPaths[slot]);
        return true;
    }
    QString fileName() const { return path; }
    QString errorString() const { return error; }
    // Renames the file onto its target; false with errorString() on failure
    // (the file is then removed).
    bool commit() {
        if (std::rename(QFile::encodeName(path).constData(),
                        QFile::encodeName(target).constData()) != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            discard();
            return false;
        }
        temporaryUsed[slot] = false;
        path.clear();
        return true;
    }
    void discard() {
        if (path.isEmpty()) return;
        QFile::remove(path);
        temporaryUsed[slot] = false;
        path.clear();
    }

private:
    QString target;
    int slot;
    QString path;
    QString error;
};

QString location(const QString& input, qint64 line, const char* reason) {
    return QStringLiteral("%1:%2: %3").arg(input).arg(line).arg(QString::fromUtf8(reason));
}

}  // namespace

QString replayOutputBase(const QString& input, const QString& dir) {
    const QFileInfo info(input);
    QString name = info.fileName();
    if (name.endsWith(QLatin1String(RAW_H5_FILE_SUFFIX)) &&
        name.size() > int(qstrlen(RAW_H5_FILE_SUFFIX)))
        name.chop(int(qstrlen(RAW_H5_FILE_SUFFIX)));
    else if (name.endsWith(QLatin1String(RAW_SUFFIX)) && name.size() > int(qstrlen(RAW_SUFFIX)))
        name.chop(int(qstrlen(RAW_SUFFIX)));
    const QString folder = dir.isEmpty() ? info.path() : dir;
    return folder + QLatin1Char('/') + name;
}

namespace {

// The outputs of one replay: the peaks file and, with sensors, the sensors
// file, both written under temporary names and renamed at the end, so that a
// failed or stopped replay leaves neither. The spectra's results are added in
// file order.
class ReplayWriter {
public:
    ReplayWriter(const QString& input, const QString& outputDir, const ReplayConfig& config,
                 ReplayReport& report)
        : report(report),
          peaksTemp(replayOutputBase(input, outputDir) + REPLAY_PEAKS_SUFFIX, 0),
          sensorsFile(replayOutputBase(input, outputDir) + REPLAY_SENSORS_SUFFIX),
          sensorsTemp(sensorsFile, 1),
          withSensors(!config.sensors.isEmpty()),
          config(config),
          assigner(config.sensors),
          averager(config.sensorOptions.averageSteps) {
        report.peaksFile = replayOutputBase(input, outputDir) + REPLAY_PEAKS_SUFFIX;
        out.reserve(FLUSH_BYTES + 64 * 1024);
    }

    // False with report.error set when an output cannot be created.
    bool open() {
        if (!peaksTemp.create()) {
            report.error = QStringLiteral("%1: %2").arg(report.peaksFile, peaksTemp.errorString());
            return false;
        }
        peaks.setFileName(peaksTemp.fileName());
        if (!peaks.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            report.error = QStringLiteral("%1: %2").arg(report.peaksFile, peaks.errorString());
            return false;
        }
        if (withSensors) {
            if (!sensorsTemp.create()) {
                report.error = QStringLiteral("%1: %2").arg(sensorsFile, sensorsTemp.errorString());
                return false;
            }
            if (!sensorLog.open(sensorsTemp.fileName(), config.sensors,
                                config.sensorOptions.uncertainties)) {
                report.error = QStringLiteral("%1: %2").arg(sensorsFile, sensorLog.errorString());
                return false;
            }
            report.sensorsFile = sensorsFile;
        }
        return true;
    }

    // The peaks line of spectrum `step` and its band readings into the
    // sensors (a sensors line when the averaging completes a block); false
    // with report.error set when a write failed.
    bool add(const RangeOutput& output, const BlockOutcome& block, qint64 step) {
        appendInteger(out, step);
        out.append(output.text.constData() + block.textBegin, block.textEnd - block.textBegin);
        if (!withSensors) return true;
        readings.resize(0);
        for (int k = block.bandsBegin; k < block.bandsEnd; ++k) readings.append(output.bands[k]);
        assigner.updateFromBands(readings);
        if (averager.add(assigner.values(), assigner.uncertainties()) &&
            !sensorLog.append(step, QDateTime(), averager.values(), averager.uncertainties())) {
            report.error = QStringLiteral("%1: %2").arg(report.sensorsFile, sensorLog.errorString());
            return false;
        }
        return true;
    }

    // Hands the peaks text to the file once there is enough of it; false with
    // report.error set when that failed.
    bool flushSometimes() { return out.size() < FLUSH_BYTES || flush(); }

    // Writes the rest and renames both files onto their names; false with
    // report.error set on failure (neither file is then left).
    bool finish() {
        const bool written = flush() && peaks.flush();
        peaks.close();
        sensorLog.close();
        if (!written) return false;
        if (!peaksTemp.commit()) {
            report.error = QStringLiteral("%1: %2").arg(report.peaksFile, peaksTemp.errorString());
            return false;
        }
        if (withSensors && !sensorsTemp.commit()) {
            report.error =
                QStringLiteral("%1: %2").arg(report.sensorsFile, sensorsTemp.errorString());
            return false;
        }
        return true;
    }

private:
    bool flush() {
        if (peaks.write(out) != out.size()) {
            report.error = QStringLiteral("%1: %2").arg(report.peaksFile, peaks.errorString());
            return false;
        }
        out.resize(0);
        return true;
    }

    ReplayReport& report;
    TemporaryOutput peaksTemp;
    QFile peaks;
    QByteArray out;
    const QString sensorsFile;
    TemporaryOutput sensorsTemp;
    const bool withSensors;
    const ReplayConfig& config;
    SensorAssigner assigner;
    SensorAverager averager;
    QVector<BandReading> readings;
    SensorLog sensorLog;
};

std::vector<Worker> makeWorkers(const ReplayConfig& config) {
    std::vector<Worker> workers(static_cast<size_t>(std::max(1, config.jobs)));
    for (Worker& worker : workers)
        worker.bands = BandFitter(sensorBands(config.sensors), config.sensorOptions.threshold);
    return workers;
}

// One output per unit in flight: with one thread, one unit at a time.
std::vector<RangeOutput> makeOutputs(const std::vector<Worker>& workers) {
    return std::vector<RangeOutput>(workers.size() == 1 ? 1 : workers.size() * OUTPUTS_PER_JOB);
}

bool replayH5(const QString& input, const QString& outputDir, const ReplayConfig& config,
              ReplayReport& report, const ReplayProgress& progress) {
    RawH5Reader reader;
    if (!reader.open(input)) {
        report.error = QStringLiteral("%1: %2").arg(input, reader.errorString());
        report.refused = true;
        return false;
    }
    const int points = reader.points();
    const QVector<double>& axis = reader.wavelength();
    ReplayWriter writer(input, outputDir, config, report);
    if (!writer.open()) return false;

    std::vector<Worker> workers = makeWorkers(config);
    std::vector<RangeOutput> outputs = makeOutputs(workers);
    const qint64 total = reader.spectra();
    const qint64 chunk = std::max<qint64>(1, reader.chunkSpectra());
    const qint64 unitSpectra = (UNIT_SPECTRA + chunk - 1) / chunk * chunk;
    const qint64 units = (total + unitSpectra - 1) / unitSpectra;

    auto produce = [&](qint64 unit, Worker& worker, RangeOutput& output) {
        clearOutput(output);
        const qint64 first = unit * unitSpectra;
        const qint64 n = std::min(unitSpectra, total - first);
        if (!reader.readStored(first, n, worker.h5, output.readError)) return;
        for (qint64 k = 0; k < n; ++k) {
            // The chain crops and rescales the record in place; every
            // spectrum starts from the whole axis.
            worker.data.checkSize(points);
            std::copy(axis.cbegin(), axis.cend(), worker.data.x.begin());
            worker.h5.toDoubles(k, worker.data.y.data());
            processSpectrum(config.chain, worker, output);
        }
    };
    auto consume = [&](qint64 unit, const RangeOutput& output) {
        if (!output.readError.isEmpty()) {
            report.error = QStringLiteral("%1: %2").arg(input, output.readError);
            report.refused = true;
            return false;
        }
        for (const BlockOutcome& block : output.blocks)
            if (!writer.add(output, block, report.spectra++)) return false;
        if (progress) progress(std::min(total, (unit + 1) * unitSpectra), total, report.spectra);
        return writer.flushSometimes();
    };
    return runInOrder(units, workers, outputs, produce, consume) && writer.finish();
}

}  // namespace

bool replayFile(const QString& input, const QString& outputDir, const ReplayConfig& config,
                ReplayReport& report, const ReplayProgress& progress) {
    report = ReplayReport();
    if (input.endsWith(QLatin1String(RAW_H5_FILE_SUFFIX)) ||
        input.endsWith(QLatin1String(".h5")))
        return replayH5(input, outputDir, config, report, progress);
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly)) {
        report.error = QStringLiteral("%1: %2").arg(input, file.errorString());
        return false;
    }
    // A pipe, a device or a folder has no size to map: it would read as an
    // empty recording (or, /dev/zero, as an endless one).
    struct stat status;
    if (fstat(file.handle(), &status) != 0 || !S_ISREG(status.st_mode)) {
        report.error = QStringLiteral("%1: not a regular file").arg(input);
        return false;
    }
    const qint64 size = file.size();
    const char* begin = nullptr;
    if (size > 0) {
        begin = reinterpret_cast<const char*>(file.map(0, size));
        if (!begin) {
            report.error = QStringLiteral("%1: %2").arg(input, file.errorString());
            return false;
        }
    }
    const char* const end = begin + size;
    ReplayWriter writer(input, outputDir, config, report);
    if (!writer.open()) return false;

    std::vector<Worker> workers = makeWorkers(config);
    std::vector<RangeOutput> outputs = makeOutputs(workers);
    qint64 line = 1;  // where the next block starts
    const qint64 units = (size + UNIT_BYTES - 1) / UNIT_BYTES;
    auto unitStart = [&](qint64 unit) { return begin + std::min(size, unit * UNIT_BYTES); };

    auto produce = [&](qint64 unit, Worker& worker, RangeOutput& output) {
        processRange(begin, unitStart(unit), unitStart(unit + 1), end, config.chain, worker, output);
    };
    auto consume = [&](qint64 unit, const RangeOutput& output) {
        for (const BlockOutcome& block : output.blocks) {
            if (block.error) {
                const QString where = location(input, line + block.errorLine, block.error);
                if (!config.keepGoing) {
                    report.error = where;
                    return false;
                }
                if (report.skipped++ == 0) report.error = where;
            } else if (!writer.add(output, block, report.spectra)) {
                return false;
            }
            ++report.spectra;
            line += block.lines;
        }
        if (progress) progress(unitStart(unit + 1) - begin, size, report.spectra);
        return writer.flushSometimes();
    };
    return runInOrder(units, workers, outputs, produce, consume) && writer.finish();
}

void removeReplayTemporaries() {
    for (int slot = 0; slot < TEMPORARY_SLOTS; ++slot)
        if (temporaryUsed[slot]) unlink(temporaryPaths[slot]);
}
