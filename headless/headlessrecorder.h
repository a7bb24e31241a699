#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSettings>
#include <QString>
#include <optional>

#include "acquisitionsettings.h"
#include "headlessoptions.h"
#include "mqttsettings.h"
#include "recordingsettings.h"
#include "sensors.h"
#include "sessionconfig.h"

class QSocketNotifier;
class QTimer;
class RunSession;
struct StepRecord;

// Exit statuses of bryth-record and bryth-record-mock.
constexpr int RECORD_EXIT_OK = 0;       // stopped by --count, --duration or a signal
constexpr int RECORD_EXIT_FAILURE = 1;  // the device failed, or the files could not be opened
constexpr int RECORD_EXIT_USAGE = 2;    // a bad flag or value; nothing was opened
// Stopped as for 0, but a write to a file failed (disk full): files lack steps.
constexpr int RECORD_EXIT_INCOMPLETE = 3;

// Everything a headless run needs, resolved from the settings store and the
// flags before anything is opened. The run's own values (the program's name,
// the first word of every message, among them) are the session's.
struct RecorderConfig {
    SessionConfig session;
    std::optional<double> durationSeconds;
    std::optional<qint64> count;
    // One status line on standard output, redrawn about once a second.
    bool statusLine = false;
    // --detect-sensors FILE: write the proposed table of the first spectrum
    // there and stop.
    QString detectSensorsFile;
};

// Resolves `options` against the settings store (or --settings FILE, or the
// defaults with --no-settings): the window's keys through the same loaders,
// every given flag on top. Returns an empty string, or the one-line reason
// for status 2. The MQTT password is checked here too (readable, private),
// so that a refused password file ends the program before it opens anything.
QString resolveRecorderConfig(const RecordOptions& options, const QString& program,
                              RecorderConfig& config);

// A run without a window: a front on the run session (the same acquisition,
// files, queue text and MQTT messages as the window's) with the stop
// conditions, the status line and the stop signals.
//
// SIGINT, SIGTERM and SIGHUP must be blocked in every thread before the
// recorder (and the MQTT thread) is created: blockStopSignals() in main, first
// thing. They are then received through a signalfd in the event loop, so a
// signal always lands between two steps: the step in progress completes and
// is written.
class HeadlessRecorder : public QObject {
    Q_OBJECT

public:
    explicit HeadlessRecorder(const RecorderConfig& config, QObject* parent = nullptr);
    ~HeadlessRecorder() override;

    // Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and the
    // threads it starts afterwards, and ignores SIGPIPE. False when the
    // system refuses.
    static bool blockStopSignals();

    // Opens the device, the files and the broker connection and runs the
    // event loop until the run ends; returns the exit status. Messages go to
    // standard error, each prefixed by the program's name.
    int run();

private slots:
    void stepAvailable();
    void stepFailed(const QString& message);
    void stopSignalled();
    void drawStatus();

private:
    void stop(int status);
    // Writes the proposed sensor table of `step`; false (and a message) when
    // it cannot.
    bool writeProposal(const StepRecord& step);
    void finish();
    void message(const QString& text);
    QString filesText() const;

    RecorderConfig config;
    // Created by run(), deleted with the recorder (never inside one of its
    // signals, which the event loop may go on delivering after the stop).
    RunSession* session = nullptr;
    QTimer* durationTimer;
    QTimer* statusTimer;
    QSocketNotifier* signalNotifier = nullptr;
    int signalFd = -1;
    int exitStatus = RECORD_EXIT_OK;
    bool stopping = false;
    bool statusDrawn = false;
    bool proposalWritten = false;
    qint64 steps = 0;
    // The MQTT drop count last written to standard error.
    quint64 droppedReported = 0;
    // The queue's refused count last written to standard error.
    quint64 refusedReported = 0;
    qint64 stepsAtLastDraw = 0;
    qint64 lastDrawMs = 0;
    QElapsedTimer statusClock;
    QVector<double> latestPeaks;
    QVector<double> latestSensorValues;
};
