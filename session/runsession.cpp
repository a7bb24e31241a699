#include "runsession.h"

#include <QMetaObject>
#include <QMetaType>
#include <QMutexLocker>
#include <QTimer>
#include <exception>

#include "alarmmonitor.h"
#include "benchlog.h"
#include "data.h"
#include "defaults.h"
#include "logger.h"
#include "movingaverage.h"
#include "mqttpublisher.h"
#include "recordformat.h"
#include "servicenotifier.h"
#include "signalmonitor.h"

namespace {

enum Action { Start, Single, Stop };

QVector<MqttSensor> mqttSensors(const SensorTable& table) {
    QVector<MqttSensor> list;
    for (const Sensor& sensor : table.sensors())
        list.append({sensor.name, sensorUnitName(sensor.unit)});
    return list;
}

// What the run metadata records of the chain: the acquisition values and
// the sensors' options, by settings key, so that a replay of the run can use
// them.
QVariantMap runSettingsValues(const SessionConfig& config) {
    QVariantMap values = acquisitionSettingsValues(config.acquisition);
    const SensorOptions& sensors = config.recording.sensorOptions;
    values.insert(SensorOptionKeys::THRESHOLD, sensors.threshold);
    values.insert(SensorOptionKeys::AVERAGE, sensors.averageSteps);
    values.insert(SensorOptionKeys::UNCERTAINTIES, sensors.uncertainties);
    return values;
}

}  // namespace

// The part of the session that lives on its thread. Its members are touched
// only there; the front reaches them through queued or blocking calls.
class SessionWorker : public QObject {
public:
    SessionWorker(RunSession* session, const SessionConfig& config)
        : session(session),
          config(config),
          monitor(new SignalMonitor([this]() { return this->config.acquisition; }, this)),
          logger(new Logger(this)),
          publisher(new MqttPublisher(this)),
          alarms(new AlarmMonitor(this)),
          smoothing(MOV_AVG_SAMPLES) {
        monitor->setSensorTable(config.sensors);
        monitor->setSensorOptions(config.recording.sensorOptions);

        // The order of the work inside a step: the raw block, the peaks line
        // and the queue text, then the sensors line and the MQTT message,
        // then what the fronts see.
        connect(monitor, &SignalMonitor::signalAcquired, logger, &Logger::appendRawData);
        connect(monitor, &SignalMonitor::signalPrepared, this, [this](const Data& prepared) {
            latest.preparedX = prepared.x;
            latest.preparedY = prepared.y;
        });
        connect(monitor, &SignalMonitor::peaksComputed, logger, &Logger::appendPeaks);
        connect(monitor, &SignalMonitor::stepCompleted, logger, &Logger::appendStep);
        connect(monitor, &SignalMonitor::stepCompleted, this, &SessionWorker::stepCompleted);
        // After the step's MQTT message, so that a subscriber sees the step
        // before its events.
        connect(monitor, &SignalMonitor::stepCompleted, alarms, &AlarmMonitor::step);
        connect(alarms, &AlarmMonitor::eventRaised, session, &RunSession::alarmRaised);
        connect(alarms, &AlarmMonitor::activeChanged, session, &RunSession::alarmsChanged);
        connect(alarms, &AlarmMonitor::writeFailed, session, &RunSession::writeFailed);
        connect(monitor, &SignalMonitor::workingChanged, this, &SessionWorker::workingChanged);
        connect(monitor, &SignalMonitor::failed, session, &RunSession::failed);
        connect(logger, &Logger::writeFailed, session, &RunSession::writeFailed);
        connect(&logger->peakQueue(), &PeakQueueWriter::refusedChanged, session,
                &RunSession::queueRefusedChanged);
        // With rotation each set gets its own events file.
        connect(logger, &Logger::fileSetOpened, alarms, [this](const QString& prefix) {
            alarms->setEventsPath(prefix + EVENTS_FILE_SUFFIX);
        });
        connect(logger, &Logger::warning, session, &RunSession::recordingWarning);
        connect(logger, &Logger::stopRequested, session, &RunSession::recordingStopped);
        // Between two steps, not inside the one whose write found the disk full.
        connect(
            logger, &Logger::stopRequested, this,
            [this]() {
                try {
                    monitor->stopAcquisition();
                } catch (const std::exception&) {
                }
            },
            Qt::QueuedConnection);
        // From the publisher's own thread.
        connect(publisher, &MqttPublisher::problem, session, &RunSession::mqttProblem);
        connect(publisher, &MqttPublisher::connectionChanged, session,
                &RunSession::mqttConnectionChanged);
        connect(publisher, &MqttPublisher::droppedChanged, session,
                &RunSession::mqttDroppedChanged);

        if (benchlog::enabled()) {
            // The acquisition timer's ticks against the steps done, once a
            // second during a run: a tick without a step would be a lost step.
            if (auto* acquisitionTimer = monitor->findChild<QTimer*>())
                connect(acquisitionTimer, &QTimer::timeout, this, [this]() { ++ticks; });
            benchTimer = new QTimer(this);
            benchTimer->setInterval(1000);
            connect(benchTimer, &QTimer::timeout, this, [this]() { logCounts("steps"); });
        }
    }

    // Every signal of the session reaches the fronts from the session object
    // on its own thread, through an event posted to it (the signals relayed
    // from the logger, the alarms and the publisher go the same way, being
    // connected to the session's signals). Deleting the session removes what
    // was not delivered yet, so no front slot ever runs for a session that
    // is gone, and the order in which they were raised is kept.
    template <typename Emit>
    void tellFronts(Emit emitSignal) {
        session->tellFronts(std::move(emitSignal));
    }

    void logCounts(const char* kind) {
        benchlog::write(kind, QByteArray::number(ticks) + ' ' + QByteArray::number(steps));
    }

    bool setConfig(const SessionConfig& next) {
        if (!(next.sensors == config.sensors)) {
            if (!monitor->setSensorTable(next.sensors)) return false;
            publisher->setSensors(mqttSensors(next.sensors));
        }
        if (!(next.recording.sensorOptions == config.recording.sensorOptions) &&
            !monitor->setSensorOptions(next.recording.sensorOptions))
            return false;
        config = next;
        applyMqtt();
        return true;
    }

    // Starts, restarts or stops the publication to match the settings and
    // the step period; leaves a publisher that runs with them alone, so that
    // its step counter and its connection carry on. A problem starting it is
    // told to the fronts when `tell` is set; the session's constructor has
    // no front yet to tell.
    void applyMqtt(bool tell = true) {
        const double periodMs = config.acquisition.totalMs();
        if (!config.mqtt.enabled()) {
            if (publisher->isRunning()) publisher->stop();
            publishedSettings = MqttSettings();
            return;
        }
        // The experiment names the default client id.
        const QString instance = config.recording.experimentName.trimmed();
        if (publisher->isRunning() && config.mqtt == publishedSettings &&
            periodMs == publishedPeriodMs &&
            (!config.mqtt.clientId.isEmpty() || instance == publishedInstance))
            return;
        publishedSettings = config.mqtt;
        publishedPeriodMs = periodMs;
        publishedInstance = instance;
        if (!publisher->start(config.mqtt, config.program, config.version,
                              mqttSensors(config.sensors), periodMs, instance) &&
            tell)
            tellFronts(
                [text = publisher->problemText()](RunSession* s) { emit s->mqttProblem(text); });
    }

    RunSession::Outcome act(int action) {
        RunSession::Outcome outcome;
        try {
            if (action == Stop) {
                monitor->stopAcquisition();
                outcome.ok = true;
                outcome.incompleteFiles = logger->incompleteFiles();
                return outcome;
            }
            if (monitor->isWorking()) return outcome;
            applyMqtt();
            filesOpened = true;
            if (action == Single)
                monitor->singleAcquisition(false);
            else
                monitor->startAcquisition();
        } catch (const std::exception& e) {
            outcome.error = QString::fromLocal8Bit(e.what());
            return outcome;
        }
        outcome.filesOpened = filesOpened;
        if (!filesOpened) outcome.filesProblem = logger->openProblem();
        if (!filesOpened && config.filesRequired) {
            // Before the first tick: nothing was acquired.
            try {
                monitor->stopAcquisition();
            } catch (const std::exception& e) {
                outcome.error = QString::fromLocal8Bit(e.what());
            }
            return outcome;
        }
        outcome.ok = true;
        return outcome;
    }

    void shutDown() {
        try {
            monitor->stopAcquisition();
        } catch (const std::exception&) {
            // The device is closed by the backend's destructor.
        }
        logger->finish();
        publisher->stop();
    }

    void workingChanged(bool on) {
        if (on) {
            steps = 0;
            ticks = 0;
            smoothing.reset();
            latest = StepSnapshot();
            {
                QMutexLocker lock(&session->snapshotLock);
                session->pending = StepSnapshot();
            }
            const RecordingRunInfo run{config.program, config.version,
                                       config.acquisition.deviceName, runSettingsValues(config),
                                       config.acquisition.totalMs(), monitor->runStartUtcMs()};
            filesOpened = logger->prepare(config.recording, monitor->sensorTable(), run);
            // With rotation the events file is the set's, from its first step
            // on (Logger::fileSetOpened).
            const QString path = config.recording.experimentPath();
            const bool sets = config.recording.rotateSeconds > 0;
            alarms->start(monitor->sensorTable(), config.alarmMissingSeconds,
                          path.isEmpty() || sets ? QString() : path + EVENTS_FILE_SUFFIX,
                          publisher);
        } else {
            logger->finish();
            alarms->finish();
        }
        if (benchTimer && on) {
            logCounts("start");
            benchTimer->start();
        } else if (benchTimer) {
            benchTimer->stop();
            // A run that ends inside a tick (a Single, the last of maxSteps)
            // counts that tick after this returns.
            QMetaObject::invokeMethod(
                this, [this]() { logCounts("stop"); }, Qt::QueuedConnection);
        }
        session->working.store(on);
        tellFronts([on](RunSession* s) { emit s->workingChanged(on); });
    }

    void stepCompleted(const StepRecord& step) {
        ++steps;
        // The device is open and a step is done: the service is up. Every
        // step after it tells the watchdog the acquisition is alive.
        notifier.ready(QByteArrayLiteral("acquiring"));
        notifier.alive();
        if (publisher->isRunning())
            publisher->publish(stepMessage(step, config.recording.sensorOptions.uncertainties));

        latest.valid = true;
        latest.steps = steps;
        latest.displayPeaks =
            session->smoothing.load() ? smoothing.update(step.selected) : step.selected;
        latest.ambiguousCounts = monitor->sensorAssigner().ambiguousCounts();
        session->publishSnapshot(latest, step);

        if (config.maxSteps > 0 && steps >= config.maxSteps && monitor->isWorking()) {
            monitor->stopAcquisition();
            tellFronts([](RunSession* s) { emit s->finished(); });
        }
    }

    RunSession* const session;
    SessionConfig config;
    SignalMonitor* const monitor;
    Logger* const logger;
    MqttPublisher* const publisher;
    AlarmMonitor* const alarms;
    ServiceNotifier notifier;
    MovingAverage smoothing;
    // The snapshot of the step in progress, without its history.
    StepSnapshot latest;
    bool filesOpened = true;
    qint64 steps = 0;
    // With a benchmark log: the acquisition timer's ticks since Start, and
    // the timer that logs them.
    qint64 ticks = 0;
    QTimer* benchTimer = nullptr;
    // What the publisher was started with (URL empty: not running).
    MqttSettings publishedSettings;
    double publishedPeriodMs = 0;
    QString publishedInstance;
};

RunSession::RunSession(const SessionConfig& config, QObject* parent)
    : QObject(parent), current(config), worker(nullptr) {
    // Queued between the threads.
    qRegisterMetaType<QVector<double>>("QVector<double>");
    qRegisterMetaType<StepRecord>("StepRecord");
    qRegisterMetaType<AlarmEvent>();
    qRegisterMetaType<QVector<ActiveAlarm>>();

    thread.setObjectName(QStringLiteral("run session"));
    worker = new SessionWorker(this, config);
    worker->moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(
        worker, [w = worker]() { w->applyMqtt(false); }, Qt::BlockingQueuedConnection);
}

RunSession::~RunSession() {
    SessionWorker* w = worker;
    QMetaObject::invokeMethod(
        w,
        [w]() {
            w->shutDown();
            // Deleted on its thread: its timers belong there.
            delete w;
        },
        Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

bool RunSession::setConfig(const SessionConfig& config) {
    bool accepted = false;
    QMetaObject::invokeMethod(
        worker, [&]() { accepted = worker->setConfig(config); }, Qt::BlockingQueuedConnection);
    if (accepted) current = config;
    return accepted;
}

void RunSession::setAcquisition(const AcquisitionSettings& settings) {
    current.acquisition = settings;
    QMetaObject::invokeMethod(
        worker, [w = worker, settings]() { w->config.acquisition = settings; },
        Qt::QueuedConnection);
}

RunSession::Outcome RunSession::runBlocking(int action) {
    Outcome outcome;
    QMetaObject::invokeMethod(
        worker, [&]() { outcome = worker->act(action); }, Qt::BlockingQueuedConnection);
    return outcome;
}

RunSession::Outcome RunSession::start() {
    return runBlocking(Start);
}

RunSession::Outcome RunSession::single() {
    return runBlocking(Single);
}

RunSession::Outcome RunSession::stop() {
    return runBlocking(Stop);
}

void RunSession::addReference() {
    QMetaObject::invokeMethod(
        worker, [w = worker]() { w->monitor->addReference(); }, Qt::QueuedConnection);
}

void RunSession::clearReference() {
    QMetaObject::invokeMethod(
        worker, [w = worker]() { w->monitor->clearReference(); }, Qt::QueuedConnection);
}

void RunSession::setSmoothing(bool on) {
    smoothing.store(on);
}

void RunSession::publishSnapshot(const StepSnapshot& latest, const StepRecord& step) {
    bool notify = false;
    {
        QMutexLocker lock(&snapshotLock);
        QVector<StepRecord> history = std::move(pending.history);
        pending = latest;
        if (history.size() >= StepSnapshot::HISTORY_LIMIT)
            history.remove(0, StepSnapshot::HISTORY_LIMIT / 10);
        history.append(step);
        pending.step = step;
        pending.history = std::move(history);
        notify = !notified;
        notified = true;
    }
    if (notify) tellFronts([](RunSession* s) { emit s->stepAvailable(); });
}

StepSnapshot RunSession::takeSnapshot() {
    QMutexLocker lock(&snapshotLock);
    StepSnapshot taken = pending;
    pending.history.clear();
    notified = false;
    return taken;
}

bool RunSession::mqttConnected() const {
    return worker->publisher->isRunning() && worker->publisher->isConnected();
}

QString RunSession::mqttProblemText() const {
    return worker->publisher->problemText();
}

quint64 RunSession::stopPublication() {
    quint64 undelivered = 0;
    QMetaObject::invokeMethod(
        worker,
        [&]() {
            if (worker->publisher->isRunning()) undelivered = worker->publisher->stop();
            worker->publishedSettings = MqttSettings();
        },
        Qt::BlockingQueuedConnection);
    return undelivered;
}

quint64 RunSession::mqttDropped() const {
    return worker->publisher->droppedCount();
}

quint64 RunSession::queueRefused() const {
    return worker->logger->peakQueue().refusedSteps();
}

SignalMonitor* RunSession::monitor() const {
    return worker->monitor;
}
