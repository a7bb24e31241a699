#include "replay.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>
#include <QVector>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "data.h"
#include "imon.h"
#include "rawreader.h"
#include "recordformat.h"
#include "sensorlog.h"

namespace {

const char* const RAW_SUFFIX = "_raw";
const char* const REPLAY_PEAKS_SUFFIX = "_replay_peaks";
const char* const REPLAY_SENSORS_SUFFIX = "_replay_sensors.csv";

// The input is processed in windows of this many bytes (about 2000 spectra):
// enough work to share among the threads, and a progress report after each.
constexpr qint64 WINDOW_BYTES = 16 << 20;
// Each thread takes several ranges of a window, so that a slow range does not
// leave the others idle.
constexpr int RANGES_PER_JOB = 4;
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

// What one range of a window gave, in file order.
struct RangeOutput {
    std::vector<BlockOutcome> blocks;
    QByteArray text;
    QVector<BandReading> bands;
};

// A thread's own spectrum record and chain result, reused for every block.
struct Worker {
    Data data{static_cast<int>(IMON_N_WAVELENGHTS)};
    StepResult result;
    BandFitter bands;
};

void processRange(const char* begin, const char* rangeStart, const char* rangeEnd, const char* end,
                  const ChainSettings& chain, Worker& worker, RangeOutput& output) {
    output.blocks.clear();
    output.text.resize(0);
    output.bands.resize(0);
    for (const char* block = findRawBlockStart(begin, rangeStart, end); block < rangeEnd;) {
        const RawBlockParse parse =
            parseRawBlock(block, end, static_cast<int>(IMON_N_WAVELENGHTS), worker.data);
        BlockOutcome outcome;
        outcome.lines = parse.lines;
        if (parse.ok) {
            runChain(worker.data, chain, worker.result, &worker.bands);
            outcome.textBegin = output.text.size();
            appendPeakValues(output.text, worker.result.selected);
            outcome.textEnd = output.text.size();
            outcome.bandsBegin = output.bands.size();
            output.bands += worker.result.bands;
            outcome.bandsEnd = output.bands.size();
        } else {
            outcome.error = parse.error;
            outcome.errorLine = parse.errorLine;
        }
        output.blocks.push_back(outcome);
        block = parse.next;
    }
}

QString location(const QString& input, qint64 line, const char* reason) {
    return QStringLiteral("%1:%2: %3").arg(input).arg(line).arg(QString::fromUtf8(reason));
}

}  // namespace

QString replayOutputBase(const QString& input, const QString& dir) {
    const QFileInfo info(input);
    QString name = info.fileName();
    if (name.endsWith(QLatin1String(RAW_SUFFIX)) && name.size() > int(qstrlen(RAW_SUFFIX)))
        name.chop(int(qstrlen(RAW_SUFFIX)));
    const QString folder = dir.isEmpty() ? info.path() : dir;
    return folder + QLatin1Char('/') + name;
}

bool replayFile(const QString& input, const QString& outputDir, const ReplayConfig& config,
                ReplayReport& report, const ReplayProgress& progress) {
    report = ReplayReport();
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly)) {
        report.error = QStringLiteral("%1: %2").arg(input, file.errorString());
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

    report.peaksFile = replayOutputBase(input, outputDir) + REPLAY_PEAKS_SUFFIX;
    QSaveFile peaks(report.peaksFile);
    if (!peaks.open(QIODevice::WriteOnly)) {
        report.error = QStringLiteral("%1: %2").arg(report.peaksFile, peaks.errorString());
        return false;
    }

    // The sensors file is written under a temporary name and renamed at the
    // end, like the peaks file, so that a failed replay leaves neither.
    const bool withSensors = !config.sensors.isEmpty();
    SensorAssigner assigner(config.sensors);
    SensorAverager averager(config.sensorOptions.averageSteps);
    QVector<BandReading> readings;
    SensorLog sensorLog;
    QString sensorsTemp;
    auto dropSensors = [&] {
        sensorLog.close();
        if (!sensorsTemp.isEmpty()) QFile::remove(sensorsTemp);
    };
    if (withSensors) {
        const QString sensorsFile = replayOutputBase(input, outputDir) + REPLAY_SENSORS_SUFFIX;
        QTemporaryFile temp(sensorsFile + QStringLiteral(".XXXXXX"));
        temp.setAutoRemove(false);
        if (!temp.open()) {
            report.error = QStringLiteral("%1: %2").arg(sensorsFile, temp.errorString());
            return false;
        }
        sensorsTemp = temp.fileName();
        temp.close();
        if (!sensorLog.open(sensorsTemp, config.sensors, config.sensorOptions.uncertainties)) {
            report.error = QStringLiteral("%1: %2").arg(sensorsFile, sensorLog.errorString());
            dropSensors();
            return false;
        }
        report.sensorsFile = sensorsFile;
    }

    const int jobs = std::max(1, config.jobs);
    const int ranges = jobs == 1 ? 1 : jobs * RANGES_PER_JOB;
    std::vector<Worker> workers(static_cast<size_t>(jobs));
    for (Worker& worker : workers) worker.bands = BandFitter(sensorBands(config.sensors), config.sensorOptions.threshold);
    std::vector<RangeOutput> outputs(static_cast<size_t>(ranges));
    QByteArray out;
    out.reserve(FLUSH_BYTES + 64 * 1024);
    qint64 line = 1;  // where the next block starts

    for (const char* window = begin; window < end;) {
        const char* windowEnd = end - window > WINDOW_BYTES ? window + WINDOW_BYTES : end;
        const qint64 span = windowEnd - window;
        auto rangeStart = [&](int i) { return window + span * i / ranges; };

        std::atomic<int> nextRange{0};
        auto work = [&](Worker& worker) {
            for (int i = nextRange++; i < ranges; i = nextRange++)
                processRange(begin, rangeStart(i), rangeStart(i + 1), end, config.chain, worker,
                             outputs[static_cast<size_t>(i)]);
        };
        if (jobs == 1) {
            work(workers[0]);
        } else {
            std::vector<std::thread> threads;
            threads.reserve(static_cast<size_t>(jobs - 1));
            for (int t = 1; t < jobs; ++t) threads.emplace_back(work, std::ref(workers[size_t(t)]));
            work(workers[0]);
            for (std::thread& thread : threads) thread.join();
        }

        for (const RangeOutput& output : outputs) {
            for (const BlockOutcome& block : output.blocks) {
                if (block.error) {
                    const QString where = location(input, line + block.errorLine, block.error);
                    if (!config.keepGoing) {
                        report.error = where;
                        peaks.cancelWriting();
                        dropSensors();
                        return false;
                    }
                    if (report.skipped++ == 0) report.error = where;
                } else {
                    appendInteger(out, report.spectra);
                    out.append(output.text.constData() + block.textBegin,
                               block.textEnd - block.textBegin);
                    if (withSensors) {
                        readings.resize(0);
                        for (int k = block.bandsBegin; k < block.bandsEnd; ++k)
                            readings.append(output.bands[k]);
                        assigner.updateFromBands(readings);
                        if (averager.add(assigner.values(), assigner.uncertainties()) &&
                            !sensorLog.append(report.spectra, QDateTime(), averager.values(),
                                              averager.uncertainties())) {
                            report.error = QStringLiteral("%1: %2").arg(report.sensorsFile,
                                                                        sensorLog.errorString());
                            peaks.cancelWriting();
                            dropSensors();
                            return false;
                        }
                    }
                }
                ++report.spectra;
                line += block.lines;
            }
            if (out.size() >= FLUSH_BYTES) {
                peaks.write(out);
                out.resize(0);
            }
        }
        window = windowEnd;
        if (progress) progress(window - begin, size, report.spectra);
    }
    peaks.write(out);
    sensorLog.close();
    if (!peaks.commit()) {
        report.error = QStringLiteral("%1: %2").arg(report.peaksFile, peaks.errorString());
        dropSensors();
        return false;
    }
    if (withSensors && std::rename(QFile::encodeName(sensorsTemp).constData(),
                                   QFile::encodeName(report.sensorsFile).constData()) != 0) {
        report.error = QStringLiteral("%1: %2").arg(report.sensorsFile,
                                                    QString::fromLocal8Bit(std::strerror(errno)));
        dropSensors();
        return false;
    }
    return true;
}
