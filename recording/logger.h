#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <string>

#include "linefile.h"
#include "recordingsettings.h"
#include "sensorlog.h"
#include "sensors.h"
#include "steprecord.h"

class Data;

// Creates the queue "brythpeaks" at the first call in the process and returns
// its map id, the same at every later call; -1 when the queue library could
// not size or map it (tried once). Safe from any thread.
int openPeakQueue();

// The text that one step publishes as its first message: every peak in the
// classic locale's general notation with 9 significant digits, each followed by
// one blank; empty for no peaks.
std::string formatPublishedPeaks(const QVector<double>& peaks);

// The recorder. During a run it appends every set of selected peaks to
// "<experiment path>_peaks" and, when raw spectra are requested, every raw
// spectrum to "<experiment path>_raw" (RecordingSettings::experimentPath());
// both files are appended to, never truncated. With sensors defined it also
// appends each step's sensor values to "<experiment path>_sensors.csv". Every set of peaks is also
// published on the queue once prepare() has created it, whether or not a
// file is open.
//
// Each step's line and block are handed to the system at the end of that step,
// so a reader following the files sees every completed step. The first write
// that fails in a run is announced with writeFailed() once per file; recording
// goes on, and the files keep whole lines and blocks (LineFile).
class Logger : public QObject {
    Q_OBJECT

public:
    explicit Logger(QObject* parent = nullptr);
    ~Logger() override;

    // Creates the queue if this process has none yet, and opens the files
    // for a run. True when recording can proceed as
    // configured: the files opened, or the experiment path is empty and nothing
    // is to be recorded. A peaks file that cannot be opened leaves the raw file
    // unopened; a raw file that cannot be opened leaves the peaks recorded.
    // The program's own data folder is created when the path lies in it and
    // it is missing; no other folder is ever created. With `sensors` not
    // empty the sensors file is opened too (only when the peaks file opened)
    // and a failure to open it makes the result false.
    bool prepare(const RecordingSettings& settings, const SensorTable& sensors = SensorTable());

    // The files of the current (or last) run that a write failed to, in the
    // order of their first failure: they lack steps. Emptied by prepare().
    QStringList incompleteFiles() const { return failedFiles; }

signals:
    // The first failed write of a run to one file; `fileName` names the file
    // and `reason` is the system's text.
    void writeFailed(const QString& fileName, const QString& reason);

public slots:
    // Publishes `current`, then appends "time peak1 ... peakn" (4 decimals) to
    // the peaks file if it is open. `reference` is not used.
    void appendPeaks(const QVector<double>& reference, const QVector<double>& current, int time);
    // Appends one block to the raw file if it is open: "wavelength count" per
    // point (3 decimals, count truncated toward zero), then an empty line.
    void appendRawData(const Data& data);
    // Appends the step's line to the sensors file if it is open: the same
    // milliseconds as the peaks line, the step's UTC time, the sensor values.
    void appendStep(const StepRecord& step);
    // Closes all files; closing a file that is not open does nothing.
    void finish();

private:
    void writeOut(LineFile& file, const QByteArray& bytes);
    void reportFailure(const QString& fileName, const QString& reason);

    LineFile peaksFile;
    LineFile rawFile;
    SensorLog sensorLog;
    // Reused for every line and block, so that a step allocates nothing.
    QByteArray buffer;
    QStringList failedFiles;
    int queueId = -1;
};
