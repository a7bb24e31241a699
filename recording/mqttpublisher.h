#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVector>
#include <memory>

#include "mqttsettings.h"
#include "steprecord.h"

// One sensor as the status message lists it.
struct MqttSensor {
    QString name;
    QString unit;
};

// One step as it is published on PREFIX/peaks. `sensorValues` lines up with the
// sensors given to MqttPublisher::start() (NaN = no value, published as null);
// it may be empty when no sensors are defined.
struct StepMessage {
    qint64 timeMs = 0;  // milliseconds since the run started
    QDateTime utc;      // when the spectrum was taken
    QVector<double> peaksNm;
    QVector<double> sensorValues;
};

// The message of one step of the acquisition: its selected peaks and its
// sensor values (the window and the headless recorder publish the same).
inline StepMessage stepMessage(const StepRecord& step) {
    return {step.timeMs, step.utc, step.selected, step.sensorValues};
}

// Publishes every step to an MQTT broker without ever making the caller wait.
//
// publish() appends the step to a bounded queue; a thread of the publisher's
// own (no Qt event loop needed) formats each message, connects, sends the
// queue in order, and reconnects with a growing pause (up to 4 s) whenever the broker
// goes away. The queue holds backlogSeconds worth of steps at the period given
// to start(); beyond that the oldest waiting message is dropped and counted.
// A message leaves the queue only when the broker acknowledged it (QoS 1) or
// the library wrote it out (QoS 0), so a connection lost mid-run loses no
// step: the unacknowledged ones are sent again, in order, on the next
// connection (a subscriber may then see a message twice, as QoS 1 allows).
//
// The retained PREFIX/status message is "online" (with program, version,
// sensors and the dropped count) after every connect, and "offline" as the
// last will and after stop() (then with the final dropped count).
//
// The broker's host name is looked up on a helper thread that nobody waits
// for, so that neither a step nor stop() ever waits for a name server. A
// connection that ends within seconds of its start (a broker that accepts and
// then fails, another client taking over the same client id) does not reset
// the pause between attempts, and its problem is told once, not per attempt.
//
// Signals are emitted from the publisher's thread; connect them to objects of
// another thread (queued) as usual.
class MqttPublisher : public QObject {
    Q_OBJECT

public:
    explicit MqttPublisher(QObject* parent = nullptr);
    ~MqttPublisher() override;  // stops

    // Starts publishing; a running publisher is stopped first. Returns false
    // with problem() set when the settings are invalid or the password cannot
    // be read; connection failures instead happen in the background, are
    // retried, and are reported through problem(). `periodMs` is the step
    // period that sizes the backlog.
    // `instance` (the experiment name) makes the default client id
    // (defaultMqttClientId()) of an empty settings.clientId.
    bool start(const MqttSettings& settings, const QString& program, const QString& version,
               const QVector<MqttSensor>& sensors, double periodMs,
               const QString& instance = QString());
    // Sends what is still queued for at most `drainMs` (a negative value:
    // the settings' drainSeconds), also waiting for a connection under way
    // (not for a broker whose last attempt failed), then publishes "offline"
    // with the dropped count, disconnects and joins the thread. What was not acknowledged by then counts as dropped;
    // returns how many that were. Never waits for a name server. Does nothing
    // (returns 0) when not running.
    quint64 stop(int drainMs = -1);
    bool isRunning() const;

    // Hands one step to the queue; never waits for the network. Ignored when
    // not running. Each call takes the next `seq`, counted from 0 over the
    // publisher's life (not reset by start()). Call it from one thread (the
    // acquisition's); the other members may be called from any thread.
    void publish(const StepMessage& step);
    // Changes the sensors of the status message and of later steps, and
    // publishes a new status.
    void setSensors(const QVector<MqttSensor>& sensors);

    // Messages dropped since start(): the backlog was full, or the broker had
    // not taken them by the end of stop()'s drain time (kept after stop()).
    quint64 droppedCount() const;
    // The client id of the running (or last) start().
    QString clientId() const;
    // The publisher's run: the UTC time of its first start() as
    // "2026-12-17T13:20:05.123Z", in every step message as "run". With `seq`
    // (counted over the same life) it names one step for ever.
    QString run() const { return runUtc; }
    // Messages waiting (not yet acknowledged).
    int queuedCount() const;
    // The current connection problem, empty while connected or before any.
    QString problemText() const;
    bool isConnected() const;

    // The JSON of one step on PREFIX/peaks (numbers to 9 significant digits);
    // "run" only when `run` is not empty.
    static QByteArray formatStep(qint64 seq, const StepMessage& step,
                                 const QVector<MqttSensor>& sensors,
                                 const QString& run = QString());
    // The JSON of the online status.
    static QByteArray formatOnlineStatus(const QString& program, const QString& version,
                                         const QVector<MqttSensor>& sensors, quint64 dropped);
    // The offline status: the last will has no count; the one of stop() has
    // the final dropped count.
    static QByteArray offlineStatus(qint64 dropped = -1);

signals:
    // A new connection problem: names the broker (host:port) and the reason.
    // Emitted once per distinct problem, not on every retry; never contains
    // the password.
    void problem(const QString& text);
    // Connected (CONNACK accepted) or connection lost.
    void connectionChanged(bool connected);
    // The dropped count grew; emitted at most about once a second.
    void droppedChanged(quint64 total);

private:
    struct Worker;
    friend struct Worker;
    std::unique_ptr<Worker> worker;
    qint64 nextSeq = 0;
    QString runUtc;
    QString lastClientId;
    quint64 lastDropped = 0;
};
