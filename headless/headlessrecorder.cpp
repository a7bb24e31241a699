#include "headlessrecorder.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "headlesssettings.h"
#include "recordformat.h"
#include "runsession.h"
#include "sensorproposal.h"
#include "servicenotifier.h"
#include "settingstable.h"
#include "steprecord.h"

#ifndef BRYTH_VERSION
#define BRYTH_VERSION "unknown"
#endif

namespace {

const int STATUS_INTERVAL_MS = 1000;

// The MQTT flags in the order the parser keeps them, with the names that
// applyMqttFlag() knows.
QString applyMqttFlags(const MqttFlags& flags, MqttSettings& settings) {
    const std::pair<const char*, const std::optional<QString>*> given[] = {
        {"--mqtt", &flags.url},         {"--mqtt-qos", &flags.qos},
        {"--mqtt-user", &flags.user},   {"--mqtt-password-file", &flags.passwordFile},
        {"--mqtt-ca", &flags.caFile},   {"--mqtt-client-id", &flags.clientId},
        {"--mqtt-drain", &flags.drain},
    };
    for (const auto& [flag, value] : given) {
        if (!*value) continue;
        QString error;
        if (!applyMqttFlag(&settings, QString::fromLatin1(flag), **value, &error)) return error;
    }
    return {};
}

QString numberText(double value, int decimals) {
    return std::isfinite(value) ? QString::number(value, 'f', decimals) : QStringLiteral("-");
}

QString sensorText(double value, SensorUnit unit) {
    const QString text = formatSensorValue(value, unit);
    return text.isEmpty() ? QStringLiteral("-") : text;
}

int terminalColumns() {
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

QString resolveRecorderConfig(const RecordOptions& options, const QString& program,
                              RecorderConfig& config) {
    config = RecorderConfig();
    SessionConfig& run = config.session;
    run.program = program;
    run.version = QStringLiteral(BRYTH_VERSION);
    // Without the files the run ends before its first step, with status 1.
    run.filesRequired = true;
    const std::unique_ptr<QSettings> settings = openHeadlessSettings(options.processing);

    run.acquisition = loadHeadlessAcquisition(settings.get(), options.processing);
    if (options.device) run.acquisition.deviceName = *options.device;
    if (options.exposure) run.acquisition.exposureMs = *options.exposure;
    if (options.sleep) run.acquisition.sleepMs = *options.sleep;

    RecordingSettings& recording = run.recording;
    if (settings) recording = loadRecordingSettings(*settings);
    options.processing.applyTo(recording.sensorOptions);
    recording.experimentName = options.name.value_or(QString());
    recording.rawSpectra = recording.rawSpectra || options.raw;
    if (options.rawFormat) parseRawFormat(*options.rawFormat, recording.rawFormat);
    if (options.rotateSeconds) recording.rotateSeconds = *options.rotateSeconds;
    if (options.keepSets) recording.keepSets = *options.keepSets;
    if (options.minFreeMiB) recording.minFreeMiB = *options.minFreeMiB;
    if (options.dir) {
        // The recorder creates no folder but the default one, so that a typing
        // error shows; here it shows before anything is opened.
        if (!QFileInfo(*options.dir).isDir())
            return QStringLiteral("--dir: no such folder: '%1'").arg(*options.dir);
        recording.dataFolder = *options.dir;
        recording.useCurrentDir = false;
    }

    const QString sensorsError = loadSensorTable(settings.get(), options.processing, run.sensors);
    if (!sensorsError.isEmpty()) return sensorsError;

    if (settings) run.mqtt = loadMqttSettings(*settings);
    const QString flagError = applyMqttFlags(options.mqtt, run.mqtt);
    if (!flagError.isEmpty()) return flagError;
    if (run.mqtt.enabled()) {
        QString error;
        if (!validateMqttSettings(run.mqtt, &error)) return error;
        QString password;
        if (!resolveMqttPassword(run.mqtt, &password, &error)) return error;
    }

    run.alarmMissingSeconds =
        settings ? readNumberSetting(*settings, SettingsTable::ALARM_MISSING_SECONDS)
                 : SettingsTable::ALARM_MISSING_SECONDS.defaultValue;
    if (options.alarmMissingSeconds) run.alarmMissingSeconds = *options.alarmMissingSeconds;

    config.durationSeconds = options.durationSeconds;
    config.count = options.count;
    // Counted by the session, which stops right after that step.
    if (options.count) run.maxSteps = *options.count;
    config.statusLine = !options.quiet && isatty(STDOUT_FILENO) == 1;
    if (options.detectSensorsFile) {
        // Only the proposal for the first spectrum: nothing is recorded or
        // published.
        config.detectSensorsFile = *options.detectSensorsFile;
        recording.experimentName.clear();
        run.mqtt = MqttSettings();
        run.maxSteps = 1;
    }
    return {};
}

HeadlessRecorder::HeadlessRecorder(const RecorderConfig& config, QObject* parent)
    : QObject(parent),
      config(config),
      durationTimer(new QTimer(this)),
      statusTimer(new QTimer(this)) {
    durationTimer->setSingleShot(true);
    durationTimer->setTimerType(Qt::PreciseTimer);
    connect(durationTimer, &QTimer::timeout, this, [this]() { stop(RECORD_EXIT_OK); });
    statusTimer->setInterval(STATUS_INTERVAL_MS);
    connect(statusTimer, &QTimer::timeout, this, &HeadlessRecorder::drawStatus);
}

HeadlessRecorder::~HeadlessRecorder() {
    // Before the descriptor goes: the session's thread may still be ending.
    // Its run is over (finish()); what it raised and did not deliver goes
    // with it.
    delete session;
    if (signalFd >= 0) close(signalFd);
}

namespace {

// A hang-up (the terminal or the ssh connection went away) ends the run as
// Ctrl-C and a service manager's stop do.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    return set;
}

}  // namespace

bool HeadlessRecorder::blockStopSignals() {
    const sigset_t set = stopSignals();
    // With the terminal or the connection gone, a message to a closed pipe
    // fails instead of ending the program before its files are closed.
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 && signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

int HeadlessRecorder::run() {
    const sigset_t set = stopSignals();
    signalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        message(QStringLiteral("cannot receive stop signals: %1").arg(strerror(errno)));
        return RECORD_EXIT_FAILURE;
    }
    signalNotifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, this);
    connect(signalNotifier, &QSocketNotifier::activated, this, &HeadlessRecorder::stopSignalled);

    // A broker problem is reported and retried in the background; the
    // acquisition does not wait for it.
    session = new RunSession(config.session);
    connect(session, &RunSession::stepAvailable, this, &HeadlessRecorder::stepAvailable);
    connect(session, &RunSession::failed, this, &HeadlessRecorder::stepFailed);
    connect(session, &RunSession::finished, this, [this]() { stop(RECORD_EXIT_OK); });
    connect(session, &RunSession::writeFailed, this,
            [this](const QString& fileName, const QString& reason) {
                message(QStringLiteral("could not write to %1: %2; the acquisition goes on, but "
                                       "this run is not completely recorded")
                            .arg(fileName, reason));
            });
    connect(session, &RunSession::alarmRaised, this,
            [this](const AlarmEvent&, const QString& text) { message(text); });
    connect(session, &RunSession::recordingWarning, this, &HeadlessRecorder::message);
    connect(session, &RunSession::recordingStopped, this, [this](const QString& text) {
        message(text);
        stop(RECORD_EXIT_FAILURE);
    });
    connect(session, &RunSession::mqttProblem, this,
            [this](const QString& text) { message(QStringLiteral("MQTT: ") + text); });
    connect(session, &RunSession::mqttDroppedChanged, this, [this](quint64 total) {
        droppedReported = total;
        message(QStringLiteral("MQTT: %1 step(s) dropped so far: the broker was away longer "
                               "than the backlog")
                    .arg(total));
    });

    connect(session, &RunSession::queueRefusedChanged, this, [this](quint64 total) {
        refusedReported = total;
        message(QStringLiteral("queue brythpeaks: %1 step(s) refused so far: a reader fell behind")
                    .arg(total));
    });

    const RunSession::Outcome started = session->start();
    if (!started.ok) {
        // The recorder's reason (the disk guard) comes queued from the
        // session's thread; it is said before the general line.
        stopping = true;
        QCoreApplication::sendPostedEvents();
        if (!started.error.isEmpty())
            message(started.error);
        else if (!started.filesProblem.isEmpty())
            message(started.filesProblem);
        else if (!started.filesOpened)
            message(QStringLiteral("could not open the files for recording at %1")
                        .arg(config.session.recording.experimentPath()));
        exitStatus = RECORD_EXIT_FAILURE;
        finish();
        return exitStatus;
    }

    if (config.durationSeconds)
        durationTimer->start(static_cast<int>(std::ceil(*config.durationSeconds * 1000.0)));
    if (config.statusLine) {
        statusTimer->start();
        drawStatus();
    }
    return QCoreApplication::exec();
}

void HeadlessRecorder::stepAvailable() {
    const StepSnapshot snapshot = session->takeSnapshot();
    if (!snapshot.valid) return;
    steps = snapshot.steps;
    latestPeaks = snapshot.step.selected;
    latestSensorValues = snapshot.step.sensorValues;
    if (!config.detectSensorsFile.isEmpty() && !proposalWritten) {
        proposalWritten = true;
        const bool written = writeProposal(snapshot.step);
        if (stopping) {
            if (!written) exitStatus = RECORD_EXIT_FAILURE;
        } else {
            stop(written ? RECORD_EXIT_OK : RECORD_EXIT_FAILURE);
        }
    }
}

bool HeadlessRecorder::writeProposal(const StepRecord& step) {
    SensorTable proposal;
    const QString error = proposal.assign(proposeSensors(step.peaks));
    QFile file(config.detectSensorsFile);
    if (!error.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(proposal.toText().toUtf8()) < 0 || !file.flush()) {
        message(QStringLiteral("could not write the proposed sensors to %1: %2")
                    .arg(config.detectSensorsFile, error.isEmpty() ? file.errorString() : error));
        return false;
    }
    file.close();
    message(QStringLiteral("%1 sensor(s) proposed in %2")
                .arg(proposal.size())
                .arg(config.detectSensorsFile));
    return true;
}

void HeadlessRecorder::stepFailed(const QString& text) {
    // The session has stopped and closed the files: every completed step is
    // on disk.
    message(text);
    stop(RECORD_EXIT_FAILURE);
}

void HeadlessRecorder::stopSignalled() {
    signalfd_siginfo info;
    while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    // The session stops between two steps: the step in progress completes
    // and is written.
    stop(RECORD_EXIT_OK);
}

void HeadlessRecorder::stop(int status) {
    if (stopping) return;
    stopping = true;
    exitStatus = status;
    ServiceNotifier().stopping();
    const RunSession::Outcome stopped = session->stop();
    if (!stopped.error.isEmpty()) {
        message(stopped.error);
        exitStatus = RECORD_EXIT_FAILURE;
    }
    // The status line's last count is the run's.
    stepAvailable();
    const QStringList& incomplete = stopped.incompleteFiles;
    if (!incomplete.isEmpty()) {
        // Also said when each failure happened; this line names them all,
        // and the status tells a script or a service without reading it.
        message(QStringLiteral("not completely recorded: %1")
                    .arg(incomplete.join(QStringLiteral(", "))));
        if (exitStatus == RECORD_EXIT_OK) exitStatus = RECORD_EXIT_INCOMPLETE;
    }
    finish();
    QCoreApplication::exit(exitStatus);
}

void HeadlessRecorder::finish() {
    durationTimer->stop();
    statusTimer->stop();
    if (statusDrawn) {
        drawStatus();
        std::fputs("\n", stdout);
        std::fflush(stdout);
        statusDrawn = false;
    }
    if (session) {
        const quint64 undelivered = session->stopPublication();
        if (undelivered > 0)
            message(QStringLiteral("MQTT: %1 step(s) not taken by the broker within %2 s of the "
                                   "stop (--mqtt-drain), counted as dropped; %3 dropped in all")
                        .arg(undelivered)
                        .arg(config.session.mqtt.drainSeconds)
                        .arg(session->mqttDropped()));
        else if (session->mqttDropped() != droppedReported)
            // Drops are told at most once a second: the last ones may not
            // have been told yet.
            message(QStringLiteral("MQTT: %1 step(s) dropped in all: the broker was away longer "
                                   "than the backlog")
                        .arg(session->mqttDropped()));
    }
    if (session && session->queueRefused() != refusedReported)
        message(QStringLiteral("queue brythpeaks: %1 step(s) refused in all: a reader fell behind")
                    .arg(session->queueRefused()));
    // The session itself stays until the recorder goes, after the event
    // loop: this runs inside one of its signals, and the others raised in
    // the same step (the step's snapshot after the disk guard's stop) may
    // still be delivered before the loop ends.
}

void HeadlessRecorder::message(const QString& text) {
    if (statusDrawn) {
        // The status line is redrawn at its next tick, below the message.
        std::fputs("\r\x1b[K", stdout);
        std::fflush(stdout);
    }
    std::fprintf(stderr, "%s: %s\n", config.session.program.toLocal8Bit().constData(),
                 text.toLocal8Bit().constData());
    std::fflush(stderr);
}

QString HeadlessRecorder::filesText() const {
    const RecordingSettings& recording = config.session.recording;
    const QString path = recording.experimentPath();
    if (path.isEmpty()) return QStringLiteral("nothing recorded");
    const QString name = QFileInfo(path).fileName();
    QString text = name + PEAKS_FILE_SUFFIX;
    if (recording.rawSpectra)
        text += QStringLiteral(", ") + name +
                (recording.rawFormat == RawFormat::Hdf5 ? RAW_H5_FILE_SUFFIX : RAW_FILE_SUFFIX);
    if (!config.session.sensors.isEmpty())
        text += QStringLiteral(", ") + name + SENSORS_FILE_SUFFIX;
    return text;
}

void HeadlessRecorder::drawStatus() {
    if (!config.statusLine) return;
    if (!statusClock.isValid()) statusClock.start();
    const qint64 now = statusClock.elapsed();
    const double seconds = (now - lastDrawMs) / 1000.0;
    const double rate = seconds > 0.0 ? (steps - stepsAtLastDraw) / seconds : 0.0;
    lastDrawMs = now;
    stepsAtLastDraw = steps;

    QString text = QStringLiteral("%1 steps, %2 steps/s").arg(steps).arg(rate, 0, 'f', 1);
    if (config.session.sensors.isEmpty()) {
        text += QStringLiteral(" | %1 peaks:").arg(latestPeaks.size());
        for (double peak : latestPeaks) text += QLatin1Char(' ') + numberText(peak, 3);
    } else {
        const QVector<Sensor>& sensors = config.session.sensors.sensors();
        text += QStringLiteral(" |");
        for (int i = 0; i < sensors.size(); ++i) {
            const double value = i < latestSensorValues.size() ? latestSensorValues[i] : NAN;
            text += QStringLiteral(" %1 %2 %3")
                        .arg(sensors[i].name, sensorText(value, sensors[i].unit),
                             sensorUnitName(sensors[i].unit));
        }
    }
    text += QStringLiteral(" | ") + filesText();
    const int columns = terminalColumns() - 1;
    if (text.size() > columns) text = text.left(std::max(0, columns - 3)) + QStringLiteral("...");
    std::fputs("\r\x1b[K", stdout);
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    statusDrawn = true;
}
