#include "logger.h"

#include <sys/stat.h>

#include <QDir>

#include "data.h"
#include "recordformat.h"
#include "shmcourier.h"

namespace {

const char* const QUEUE_NAME = "brythpeaks";
const char* const QUEUE_PERMISSIONS = "rwx------";
const int QUEUE_FILE_LOCK = 1;

bool openForAppend(QFile& file, const QString& name) {
    file.setFileName(name);
    // Each step writes its line or block with one call, so the file's own
    // buffer would only hold data back from readers.
    return file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

}  // namespace

int mapid = shmcourier_createmmap(QUEUE_NAME, QUEUE_PERMISSIONS, QUEUE_FILE_LOCK);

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
    writeFailureReported = false;
    const QString path = settings.experimentPath();
    if (path.isEmpty()) return true;

    // On a new account the program's own folder does not exist yet; a folder
    // the user chose is never created, so that a typing error shows.
    if (settings.inDefaultFolder()) QDir().mkpath(defaultDataFolder());

    bool result = openForAppend(peaksFile, path + PEAKS_FILE_SUFFIX);
    if (settings.rawSpectra) {
        rawFile.setFileName(path + RAW_FILE_SUFFIX);
        if (result) result = openForAppend(rawFile, rawFile.fileName());
    }
    if (!sensors.isEmpty() && peaksFile.isOpen()) {
        if (!sensorLog.open(path + SENSORS_FILE_SUFFIX, sensors,
                            settings.sensorOptions.uncertainties))
            result = false;
    }
    return result;
}

void Logger::finish() {
    peaksFile.close();
    rawFile.close();
    sensorLog.close();
}

void Logger::appendStep(const StepRecord& step) {
    // One line per block of the sensors' averaging.
    if (!sensorLog.isOpen() || step.sensorAverageValues.isEmpty()) return;
    if (!sensorLog.append(step.timeMs, step.utc, step.sensorAverageValues,
                          step.sensorAverageUncertainties))
        reportFailure(sensorLog.fileName(), sensorLog.errorString());
}

void Logger::appendPeaks(const QVector<double>&, const QVector<double>& current, int time) {
    // A queue that could not be made at start-up was reported then; without
    // this test the library would end the program at the first step.
    if (mapid >= 0) {
        shmcourier_writemmap(mapid, formatPublishedPeaks(current).c_str());
        shmcourier_writemmap(mapid, "\n");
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

void Logger::writeOut(QFile& file, const QByteArray& bytes) {
    QString reason;
    qint64 written = file.write(bytes);
    // A write that stored part of the data (the file system filled up on the
    // way) reports no error; the rest then fails with the system's reason.
    if (written >= 0 && written < bytes.size())
        written = file.write(bytes.constData() + written, bytes.size() - written);
    if (written < 0 || file.error() != QFileDevice::NoError) {
        reason = file.error() != QFileDevice::NoError ? file.errorString()
                                                      : tr("Not everything could be written.");
        file.unsetError();
    } else {
        // Writing to a file whose directory was removed succeeds, but nobody
        // will ever find what was written.
        struct stat status;
        if (fstat(file.handle(), &status) == 0 && status.st_nlink == 0)
            reason = tr("The file was removed.");
    }
    if (!reason.isEmpty()) reportFailure(file.fileName(), reason);
}

void Logger::reportFailure(const QString& fileName, const QString& reason) {
    if (writeFailureReported) return;
    writeFailureReported = true;
    emit writeFailed(fileName, reason);
}
