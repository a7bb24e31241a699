#include "logger.h"

#include <QDir>

#include "data.h"
#include "recordformat.h"
#include "shmcourier.h"

namespace {

const char* const QUEUE_NAME = "brythpeaks";
const char* const QUEUE_PERMISSIONS = "rwx------";
const int QUEUE_FILE_LOCK = 1;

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

Logger::Logger(QObject* parent) : QObject(parent) {
    // A raw block of 512 points takes about 8 kB; reserving keeps resize(0)
    // from releasing the storage between steps.
    buffer.reserve(16 * 1024);
}

Logger::~Logger() {
    finish();
}

bool Logger::prepare(const RecordingSettings& settings, const SensorTable& sensors) {
    failedFiles.clear();
    queueId = openPeakQueue();
    const QString path = settings.experimentPath();
    if (path.isEmpty()) return true;

    // On a new account the program's own folder does not exist yet; a folder
    // the user chose is never created, so that a typing error shows.
    if (settings.inDefaultFolder()) QDir().mkpath(defaultDataFolder());

    bool result = peaksFile.open(path + PEAKS_FILE_SUFFIX);
    if (settings.rawSpectra && result) result = rawFile.open(path + RAW_FILE_SUFFIX);
    if (!sensors.isEmpty() && peaksFile.isOpen()) {
        if (!sensorLog.open(path + SENSORS_FILE_SUFFIX, sensors)) result = false;
    }
    return result;
}

void Logger::finish() {
    peaksFile.close();
    rawFile.close();
    sensorLog.close();
}

void Logger::appendStep(const StepRecord& step) {
    if (!sensorLog.isOpen()) return;
    if (!sensorLog.append(step.timeMs, step.utc, step.sensorValues))
        reportFailure(sensorLog.fileName(), sensorLog.errorString());
}

void Logger::appendPeaks(const QVector<double>&, const QVector<double>& current, int time) {
    // Without this test the library would end the program at the first step
    // when the queue could not be made.
    if (queueId >= 0) {
        shmcourier_writemmap(queueId, formatPublishedPeaks(current).c_str());
        shmcourier_writemmap(queueId, "\n");
    }

    if (!peaksFile.isOpen()) return;
    buffer.resize(0);
    appendPeaksLine(buffer, time, current);
    writeOut(peaksFile, buffer);
}

void Logger::appendRawData(const Data& data) {
    if (!rawFile.isOpen()) return;
    buffer.resize(0);
    appendRawBlock(buffer, data);
    writeOut(rawFile, buffer);
}

void Logger::writeOut(LineFile& file, const QByteArray& bytes) {
    if (!file.write(bytes)) reportFailure(file.fileName(), file.errorString());
}

void Logger::reportFailure(const QString& fileName, const QString& reason) {
    if (failedFiles.contains(fileName)) return;
    failedFiles.append(fileName);
    emit writeFailed(fileName, reason);
}
