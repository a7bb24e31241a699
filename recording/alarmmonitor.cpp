/*
 * Turns completed steps into alarm output. step() passes sensor values to the AlarmTracker and,
 * for each event returned, writes an events-file line, publishes an event message and emits
 * eventRaised. It then publishes and emits the new active set. start() builds the table and
 * tracker that step() relies on. The file opens on the first write and is closed by finish(), a
 * path change or the next start().
 */
#include "alarmmonitor.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "mqttpublisher.h"
#include "recordformat.h"
#include "steprecord.h"

namespace {

QString utcText(qint64 ms) {
    QByteArray text;
    appendUtc(text, ms);
    return QString::fromLatin1(text);
}

QJsonValue jsonValue(double value) {
    // NaN and infinities cannot be JSON numbers, so they become null.
    if (!std::isfinite(value)) return QJsonValue(QJsonValue::Null);
    return QJsonValue(value);
}

}  // namespace

const char* const AlarmMonitor::EVENTS_HEADER = "utc,sensor,event,value,limit";

AlarmMonitor::AlarmMonitor(QObject* parent) : QObject(parent) {
    qRegisterMetaType<AlarmEvent>();
    qRegisterMetaType<QVector<ActiveAlarm>>();
}

void AlarmMonitor::start(const SensorTable& sensors, double missingSeconds,
                         const QString& eventsPath, MqttPublisher* mqtt) {
    finish();
    table = sensors;
    tracker = AlarmTracker(sensors, missingSeconds);
    path = eventsPath;
    // A new run may report one write failure again.
    failureReported = false;
    publisher = mqtt;
    if (tracker.enabled() && publisher && publisher->isRunning())
        publisher->publishMessage(ALARMS_TOPIC,
                                  formatActive(QDateTime::currentMSecsSinceEpoch(), {}), true);
    emit activeChanged({});
}

void AlarmMonitor::finish() {
    file.close();
}

void AlarmMonitor::setEventsPath(const QString& eventsPath) {
    if (eventsPath == path) return;
    file.close();
    path = eventsPath;
}

void AlarmMonitor::step(const StepRecord& step) {
    if (!tracker.enabled()) return;
    const qint64 utcMs =
        step.utc.isValid() ? step.utc.toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    const QVector<AlarmEvent> events = tracker.update(utcMs, step.sensorValues);
    if (events.isEmpty()) return;
    const bool publishing = publisher && publisher->isRunning();
    for (const AlarmEvent& event : events) {
        // The unit comes from the table entry whose name the event carries.
        const SensorUnit unit = table.sensors()[table.indexOf(event.sensor)].unit;
        if (!path.isEmpty()) writeLine(eventLine(event, unit));
        if (publishing) publisher->publishMessage(EVENTS_TOPIC, formatEvent(publisher->run(), event), false);
        emit eventRaised(event, describe(event, unit));
    }
    const QVector<ActiveAlarm> now = tracker.active();
    // The active set is published once per step that had events, after all of its event messages.
    if (publishing) publisher->publishMessage(ALARMS_TOPIC, formatActive(utcMs, now), true);
    emit activeChanged(now);
}

bool AlarmMonitor::writeLine(const QByteArray& line) {
    // fail signals only the first failure of a run, but returns false every time.
    auto fail = [this]() {
        if (!failureReported) {
            failureReported = true;
            emit writeFailed(path, file.errorString());
        }
        return false;
    };
    if (!file.isOpen()) {
        // The size is checked before opening, so a missing or empty file gets the header and an
        // existing one is appended to.
        const bool fresh = QFileInfo(path).size() == 0;
        if (!file.open(path)) return fail();
        if (fresh && !file.write(QByteArray(EVENTS_HEADER) + '\n')) return fail();
    }
    return file.write(line) || fail();
}

QByteArray AlarmMonitor::eventLine(const AlarmEvent& event, SensorUnit unit) {
    return alarmEventLine(event, unit);
}

QByteArray AlarmMonitor::formatEvent(const QString& run, const AlarmEvent& event) {
    const QJsonObject message{{QStringLiteral("run"), run},
                              {QStringLiteral("utc"), utcText(event.utcMs)},
                              {QStringLiteral("sensor"), event.sensor},
                              {QStringLiteral("event"), alarmKindName(event.event)},
                              {QStringLiteral("value"), jsonValue(event.value)},
                              {QStringLiteral("limit"), jsonValue(event.limit)}};
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QByteArray AlarmMonitor::formatActive(qint64 utcMs, const QVector<ActiveAlarm>& active) {
    QJsonArray list;
    for (const ActiveAlarm& alarm : active)
        list.append(QJsonObject{{QStringLiteral("sensor"), alarm.sensor},
                                {QStringLiteral("alarm"), alarmKindName(alarm.alarm)},
                                {QStringLiteral("since"), utcText(alarm.sinceMs)}});
    const QJsonObject message{{QStringLiteral("utc"), utcText(utcMs)},
                              {QStringLiteral("active"), list}};
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QString AlarmMonitor::describe(const AlarmEvent& event, SensorUnit unit) {
    const QString unitName = sensorUnitName(unit);
    auto value = [&](double v) { return formatSensorValue(v, unit) + QLatin1Char(' ') + unitName; };
    switch (event.event) {
        case AlarmKind::High:
        case AlarmKind::Low:
            return QStringLiteral("ALARM %1 %2 = %3 (limit %4)")
                .arg(alarmKindName(event.event), event.sensor, value(event.value),
                     value(event.limit));
        case AlarmKind::Missing:
            return QStringLiteral("ALARM missing %1: no value for %2 s")
                .arg(event.sensor)
                .arg(event.limit);
        case AlarmKind::Clear:
            return QStringLiteral("clear %1 %2 = %3")
                .arg(alarmKindName(event.cleared), event.sensor, value(event.value));
    }
    // Reached only by a value outside the enumerators handled above.
    return QString();
}
