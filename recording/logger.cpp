#include "logger.h"

#include <errno.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>

#include "data.h"
#include "recordformat.h"
#include "runslog.h"
#include "shmcourier.h"

namespace {

const char* const QUEUE_NAME = "brythpeaks";
const char* const QUEUE_PERMISSIONS = "rwx------";
const int QUEUE_FILE_LOCK = 1;

// The HDF5 file's buffer is looked at this often, and written when its oldest
// spectrum has waited RAW_H5_PATIENCE_MS; a chunk holds at most this much
// time of spectra, so that at a steady period whole chunks are written. A
// reader (and what is left after a crash) is then at most half a second
// behind a step: 300 + 100 ms and the flush, or a chunk's 400 ms less a
// period (bench/recording/bench_h5flush.py measures it).
const int RAW_H5_FLUSH_CHECK_MS = 100;
const int RAW_H5_PATIENCE_MS = 300;
const double RAW_H5_CHUNK_MS = 400.0;
// The free space is checked after this much time or this many bytes written.
const qint64 DISK_CHECK_MS = 1000;
const qint64 DISK_CHECK_BYTES = 1 << 20;
const qint64 MIB = 1 << 20;
const qint64 DEFAULT_MIN_FREE = qint64(2) << 30;
const int DEFAULT_MIN_FREE_PERCENT = 5;
// How many "_<n>" a set name is tried with before the set goes without a
// lock of its own (only where lock files cannot be made at all).
const int SET_NAME_ATTEMPTS = 1000;

}  // namespace

int openPeakQueue() {
    static const int id = shmcourier_createmmap(QUEUE_NAME, QUEUE_PERMISSIONS, QUEUE_FILE_LOCK);
    return id;
}

std::string formatPublishedPeaks(const QVector<double>& peaks) {
    std::string text;
    for (double value : peaks) {
        appendNumber(text, value, std::chars_format::general, 9);
        text.push_back(' ');
    }
    return text;
}

Logger::Logger(QObject* parent) : QObject(parent), flushTimer(this), queue(this) {
    // A raw block of 512 points takes about 8 kB; reserving keeps resize(0)
    // from releasing the storage between steps.
    buffer.reserve(16 * 1024);
    pendingRawText.reserve(16 * 1024);
    pendingPeaks.reserve(1024);
    flushTimer.setInterval(RAW_H5_FLUSH_CHECK_MS);
    connect(&flushTimer, &QTimer::timeout, this, &Logger::flushRaw);
}

qint64 Logger::freeSpaceLimit(qint64 minFreeMiB, qint64 totalBytes) {
    if (minFreeMiB > 0) return minFreeMiB * MIB;
    return std::min(DEFAULT_MIN_FREE, totalBytes / 100 * DEFAULT_MIN_FREE_PERCENT);
}

QString Logger::setPrefix(const QString& experimentPath, qint64 utcMs) {
    return setStampPrefix(experimentPath, utcMs);
}

Logger::~Logger() {
    finish();
}

bool Logger::prepare(const RecordingSettings& settings, const SensorTable& sensors,
                     const RunInfo& run) {
    finish();
    failedFiles.clear();
    problemsReported.clear();
    problem.clear();
    rawStopped = false;
    recording = settings;
    table = sensors;
    info = run;
    queue.attach(openPeakQueue());
    const QString path = settings.experimentPath();
    if (path.isEmpty()) return true;

    // On a new account the program's own folder does not exist yet; a folder
    // the user chose is never created, so that a typing error shows.
    if (settings.inDefaultFolder()) QDir().mkpath(defaultDataFolder());

    // Before any file is opened, so that a second recorder of the name
    // neither appends to the files nor touches the HDF5 file's marks.
    if (!nameLock.acquire(path)) {
        if (nameLock.heldElsewhere()) problem = nameLock.problem();
        return false;
    }

    rawWanted = settings.rawSpectra;
    if (!checkDisk(true)) {
        nameLock.release();
        return false;
    }

    runStartUtcMs = run.startUtcMs >= 0 ? run.startUtcMs : QDateTime::currentMSecsSinceEpoch();
    periodMs = settings.rotateSeconds * 1000;
    if (periodMs > 0) {
        // The set is named after its first step, so its files open with it.
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        if (access(folder.constData(), W_OK | X_OK) != 0) {
            nameLock.release();
            return false;
        }
        // Read here, before the first step; from now on only the background
        // thread touches it.
        manifest.load(path);
        usedSetNames.clear();
        for (const FileSetEntry& entry : manifest.sets()) usedSetNames.insert(entry.name);
        setAwaited = true;
        return true;
    }
    const bool opened = openSet(path);
    // Nothing opened, nothing to guard.
    if (!peaksFile.isOpen()) nameLock.release();
    return opened;
}

bool Logger::openSet(const QString& prefix, bool midRun) {
    openPrefix = prefix;
    setAwaited = false;
    emit fileSetOpened(prefix);
    const qint64 firstStep = countFileLines(prefix + PEAKS_FILE_SUFFIX);
    bool result = peaksFile.open(prefix + PEAKS_FILE_SUFFIX);
    if (!result && midRun) reportFailure(peaksFile.fileName(), peaksFile.errorString());
    const QString runsPath = prefix + RUNS_FILE_SUFFIX;
    qint64 runsBefore = countFileLines(runsPath);
    if (rawWanted && !rawStopped) {
        if (recording.rawFormat == RawFormat::Hdf5) {
            if (result) {
                RawH5Header header;
                header.program = info.program;
                header.version = info.version;
                header.device = info.device;
                header.settings = info.settings;
                const int chunk =
                    info.periodMs > 0.0
                        ? std::clamp(int(RAW_H5_CHUNK_MS / info.periodMs), 1, RawH5::CHUNK_SPECTRA)
                        : RawH5::CHUNK_SPECTRA;
                if (rawH5.open(prefix + RAW_H5_FILE_SUFFIX, RAW_SPECTRUM_POINTS, RAW_COUNT_MAX,
                               header, chunk)) {
                    runsBefore = std::max<qint64>(runsBefore, rawH5.nextRun());
                    flushTimer.start();
                } else {
                    result = false;
                    reportFailure(rawH5.fileName(), rawH5.errorString());
                }
            }
        } else {
            if (result) {
                result = rawFile.open(prefix + RAW_FILE_SUFFIX);
                if (!result && midRun) reportFailure(rawFile.fileName(), rawFile.errorString());
            }
        }
    }
    if (!table.isEmpty() && peaksFile.isOpen()) {
        if (!sensorLog.open(prefix + SENSORS_FILE_SUFFIX, table,
                            recording.sensorOptions.uncertainties)) {
            result = false;
            if (midRun) reportFailure(sensorLog.fileName(), sensorLog.errorString());
        }
    }
    runIndex = quint32(runsBefore);
    if (peaksFile.isOpen()) {
        RunEntry entry;
        entry.run = int(runIndex);
        entry.startUtcMs = runStartUtcMs;
        entry.firstStep = firstStep;
        entry.program = info.program;
        entry.version = info.version;
        entry.device = info.device;
        entry.settings = info.settings;
        const QVariantMap recordingValues = recordingSettingsValues(recording);
        for (auto it = recordingValues.cbegin(); it != recordingValues.cend(); ++it)
            entry.settings.insert(it.key(), it.value());
        entry.sensors = recording.sensorsTable;
        if (entry.sensors.isEmpty() && !table.isEmpty()) entry.sensors = table.toText();
        LineFile runs;
        if (!runs.open(runsPath)) {
            result = false;
            reportFailure(runsPath, runs.errorString());
        } else {
            writeOut(runs, runEntryLine(entry));
        }
    }
    return result;
}

void Logger::closeSet() {
    flushTimer.stop();
    if (rawH5.isOpen() && !rawH5.close()) reportFailure(rawH5.fileName(), rawH5.errorString());
    peaksFile.close();
    rawFile.close();
    sensorLog.close();
    if (periodMs > 0 && !openPrefix.isEmpty() && setLastUtcMs >= 0) {
        const FileSetEntry closed{QFileInfo(openPrefix).fileName(), setFirstUtcMs, setLastUtcMs};
        background.post([this, closed]() {
            if (!manifest.record(closed)) {
                std::lock_guard<std::mutex> guard(problemsLock);
                backgroundProblems.append(manifest.errorString());
            }
        });
    }
    setLock.release();
    openPrefix.clear();
    setAwaited = false;
}

QString Logger::claimSetPrefix(qint64 utcMs) {
    const QString stamped = setStampPrefix(recording.experimentPath(), utcMs);
    // A clock set back (or two sets in one second) gives a name again: the
    // new set gets one of its own rather than appending to another's files.
    for (int n = 1; n <= SET_NAME_ATTEMPTS; ++n) {
        const QString prefix = n == 1 ? stamped : stamped + QLatin1Char('_') + QString::number(n);
        const QString name = QFileInfo(prefix).fileName();
        if (usedSetNames.contains(name) || fileSetFilesExist(prefix)) continue;
        if (!setLock.acquire(prefix) && setLock.heldElsewhere()) continue;
        usedSetNames.insert(name);
        return prefix;
    }
    return stamped;
}

void Logger::removeOldSets(const QString& openSet, int keep, const QString& folder) {
    // The experiment's lock is held for as long as this runs (finish()
    // waits for it), so nobody else writes the manifest meanwhile.
    const QStringList doomed = setsToRemove(manifest.sets(), openSet, keep);
    if (doomed.isEmpty()) return;
    QStringList removed;
    QStringList problems;
    for (const QString& name : doomed) {
        const QString prefix = folder + QLatin1Char('/') + name;
        // A set somebody writes (an experiment of that very name) stays.
        FileSetLock lock;
        if (!lock.acquire(prefix)) continue;
        bool gone = true;
        for (const char* suffix : FILE_SET_SUFFIXES) {
            const QString file = prefix + QLatin1String(suffix);
            if (unlink(QFile::encodeName(file).constData()) != 0 && errno != ENOENT) {
                problems.append(QStringLiteral("%1: %2").arg(
                    file, QString::fromLocal8Bit(std::strerror(errno))));
                gone = false;
            }
        }
        if (gone) removed.append(name);
    }
    if (!removed.isEmpty() && !manifest.forget(removed)) problems.append(manifest.errorString());
    if (problems.isEmpty()) return;
    std::lock_guard<std::mutex> guard(problemsLock);
    backgroundProblems += problems;
}

void Logger::reportBackgroundProblems() {
    QStringList problems;
    {
        std::lock_guard<std::mutex> guard(problemsLock);
        problems.swap(backgroundProblems);
    }
    for (const QString& text : problems) {
        if (problemsReported.contains(text)) continue;
        problemsReported.append(text);
        emit warning(tr("Old file sets: %1").arg(text));
    }
}

bool Logger::checkDisk(bool atStart) {
    sinceDiskCheck.start();
    bytesSinceDiskCheck = 0;
    const QString path = recording.experimentPath();
    if (path.isEmpty() || recording.minFreeMiB < 0) return true;
    const QString folder = QFileInfo(path).absolutePath();
    struct statvfs status;
    if (statvfs(QFile::encodeName(folder).constData(), &status) != 0) return true;
    const qint64 freeBytes = qint64(status.f_bavail) * qint64(status.f_frsize);
    const qint64 totalBytes = qint64(status.f_blocks) * qint64(status.f_frsize);
    const qint64 limit = freeSpaceLimit(recording.minFreeMiB, totalBytes);
    if (freeBytes < limit / 10) {
        if (!atStart) closeSet();
        emit stopRequested(tr("Only %1 MiB free in %2, less than a tenth of the %3 MiB kept free: "
                              "the recording stops before the disk fills.")
                               .arg(freeBytes / MIB)
                               .arg(folder)
                               .arg(limit / MIB));
        return false;
    }
    if (freeBytes < limit && rawWanted && !rawStopped) {
        stopRaw();
        emit warning(tr("Only %1 MiB free in %2, less than the %3 MiB kept free: the raw spectra "
                        "are no longer recorded; the peaks and sensors go on.")
                         .arg(freeBytes / MIB)
                         .arg(folder)
                         .arg(limit / MIB));
    }
    return true;
}

void Logger::stopRaw() {
    rawStopped = true;
    flushTimer.stop();
    if (rawH5.isOpen() && !rawH5.close()) reportFailure(rawH5.fileName(), rawH5.errorString());
    rawFile.close();
    rawPending = false;
}

void Logger::flushRaw() {
    if (rawH5.isOpen() && rawH5.pendingAgeMs() >= RAW_H5_PATIENCE_MS && !rawH5.flush())
        reportFailure(rawH5.fileName(), rawH5.errorString());
}

void Logger::finish() {
    // The run's last record gets its line feed if the queue takes it now.
    queue.completeRecord();
    queue.reportRefusals();
    closeSet();
    // The manifest is the experiment's: written only under its lock.
    background.wait();
    reportBackgroundProblems();
    nameLock.release();
    setFirstUtcMs = -1;
    setLastUtcMs = -1;
    stepOpen = false;
    rawPending = false;
    pendingRawText.resize(0);
    pendingPeaks.resize(0);
}

void Logger::beginStep() {
    if (stepOpen) return;
    stepOpen = true;
    if (!recordingOn()) return;
    if (sinceDiskCheck.elapsed() >= DISK_CHECK_MS || bytesSinceDiskCheck >= DISK_CHECK_BYTES)
        checkDisk(false);
}

void Logger::enterSet(const StepRecord& step) {
    if (recordingOn()) {
        const qint64 utcMs =
            step.utc.isValid() ? step.utc.toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
        const qint64 slot = utcMs / periodMs;
        if (setAwaited || slot != setSlot) {
            setSlot = slot;
            closeSet();
            const QString prefix = claimSetPrefix(utcMs);
            openSet(prefix, true);
            setFirstUtcMs = utcMs;
            const FileSetEntry opened{QFileInfo(prefix).fileName(), utcMs, -1};
            const QString folder = QFileInfo(prefix).absolutePath();
            background.post([this, opened, keep = recording.keepSets, folder]() {
                if (!manifest.record(opened)) {
                    std::lock_guard<std::mutex> guard(problemsLock);
                    backgroundProblems.append(manifest.errorString());
                }
                removeOldSets(opened.name, keep, folder);
            });
            reportBackgroundProblems();
        }
        setLastUtcMs = utcMs;
        // The raw block before the peaks line, as without rotation.
        if (!pendingRawText.isEmpty() && rawFile.isOpen()) writeOut(rawFile, pendingRawText);
        if (!pendingPeaks.isEmpty() && peaksFile.isOpen()) writeOut(peaksFile, pendingPeaks);
    }
    pendingRawText.resize(0);
    pendingPeaks.resize(0);
}

void Logger::appendStep(const StepRecord& step) {
    beginStep();
    stepOpen = false;
    if (periodMs > 0) enterSet(step);
    if (rawPending && rawH5.isOpen()) {
        if (!rawH5.append(pendingRaw, step.timeMs, step.utc.toMSecsSinceEpoch(), runIndex))
            reportFailure(rawH5.fileName(), rawH5.errorString());
        bytesSinceDiskCheck += qint64(RAW_SPECTRUM_POINTS) * 2;
    }
    rawPending = false;
    // One line per block of the sensors' averaging.
    if (!sensorLog.isOpen() || step.sensorAverageValues.isEmpty()) return;
    if (!sensorLog.append(step.timeMs, step.utc, step.sensorAverageValues,
                          step.sensorAverageUncertainties))
        reportFailure(sensorLog.fileName(), sensorLog.errorString());
}

void Logger::appendPeaks(const QVector<double>&, const QVector<double>& current, int time) {
    queue.publish(formatPublishedPeaks(current));

    beginStep();
    if (periodMs > 0) {
        // Written when the step ends, to the set the step belongs to.
        pendingPeaks.resize(0);
        if (recordingOn()) appendPeaksLine(pendingPeaks, time, current);
        return;
    }
    if (!peaksFile.isOpen()) return;
    buffer.resize(0);
    appendPeaksLine(buffer, time, current);
    writeOut(peaksFile, buffer);
}

void Logger::appendRawData(const Data& data) {
    beginStep();
    if (periodMs > 0) {
        // Held until the step ends, as its peaks line.
        if (!recordingOn() || !rawWanted || rawStopped) return;
        if (recording.rawFormat == RawFormat::Text) {
            pendingRawText.resize(0);
            appendRawBlock(pendingRawText, data);
        } else {
            holdRaw(data);
        }
        return;
    }
    if (rawH5.isOpen()) {
        holdRaw(data);
        return;
    }
    if (!rawFile.isOpen()) return;
    buffer.resize(0);
    appendRawBlock(buffer, data);
    writeOut(rawFile, buffer);
}

void Logger::holdRaw(const Data& data) {
    // Copied into storage of its own: sharing the monitor's vectors would
    // make the monitor copy them when it changes the record next.
    pendingRaw.checkSize(data.x.size());
    std::copy(data.x.cbegin(), data.x.cend(), pendingRaw.x.begin());
    std::copy(data.y.cbegin(), data.y.cend(), pendingRaw.y.begin());
    rawPending = true;
}

void Logger::writeOut(LineFile& file, const QByteArray& bytes) {
    bytesSinceDiskCheck += bytes.size();
    if (!file.write(bytes)) reportFailure(file.fileName(), file.errorString());
}

void Logger::reportFailure(const QString& fileName, const QString& reason) {
    if (failedFiles.contains(fileName)) return;
    failedFiles.append(fileName);
    emit writeFailed(fileName, reason);
}
