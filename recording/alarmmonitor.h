#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

#include "alarmtracker.h"
#include "linefile.h"
#include "sensors.h"

class MqttPublisher;
struct StepRecord;

// The alarms of a run, as a recorder component: fed with every completed
// step, it keeps the alarm states of the sensor table (AlarmTracker) and makes
// each raise and clear
// - one line of `<name>_events.csv` ("utc,sensor,event,value,limit"; the
//   sensor name quoted as CSV quotes it when it holds a quote, csvField(); the file
//   is created at the first event, never truncated, and starts with that
//   header when new),
// - one message on PREFIX/events and a new retained PREFIX/alarms (the active
//   set) through the publisher, when one is given and running,
// - one eventRaised() signal, and activeChanged() with the new set.
// A table without alarm fields makes it do nothing at all: no file, no
// message.
class AlarmMonitor : public QObject {
    Q_OBJECT

public:
    static const char* const EVENTS_HEADER;  // "utc,sensor,event,value,limit"

    explicit AlarmMonitor(QObject* parent = nullptr);

    // Starts a run. `eventsPath` is the events file (empty: none). Event
    // messages carry the publisher's run(), as its step messages do.
    // `publisher` may be null; it must outlive the monitor's
    // run. With alarms and a running publisher, the empty active set is
    // published at once, so that the set of an earlier run does not stay
    // retained.
    void start(const SensorTable& table, double missingSeconds, const QString& eventsPath,
               MqttPublisher* publisher);
    // Ends the run: closes the file; the states are kept until the next
    // start().
    void finish();
    // The events from now on go to `eventsPath` (empty: to no file), for a
    // run whose files are cut into sets: each set's events in its own file,
    // with the header when new. The same path again changes nothing.
    void setEventsPath(const QString& eventsPath);

    bool enabled() const { return tracker.enabled(); }
    QVector<ActiveAlarm> active() const { return tracker.active(); }
    // Per sensor of the table, true while one of its alarms is raised.
    QVector<bool> sensorsInAlarm() const { return tracker.sensorsInAlarm(); }

    // One line of the events file, with the line feed: values and limits
    // with the sensor unit's decimals, empty when there is none.
    static QByteArray eventLine(const AlarmEvent& event, SensorUnit unit);
    // The JSON on PREFIX/events: {"run","utc","sensor","event","value","limit"}
    // (value and limit null when there is none).
    static QByteArray formatEvent(const QString& run, const AlarmEvent& event);
    // The JSON on PREFIX/alarms: {"utc","active":[{"sensor","alarm","since"}]}.
    static QByteArray formatActive(qint64 utcMs, const QVector<ActiveAlarm>& active);
    // One line for people (headless standard error, the window's status bar):
    // "ALARM high strain1 = 812.300 ue (limit 800.000)".
    static QString describe(const AlarmEvent& event, SensorUnit unit);

public slots:
    void step(const StepRecord& step);

signals:
    void eventRaised(const AlarmEvent& event, const QString& description);
    void activeChanged(const QVector<ActiveAlarm>& active);
    // The events file could not be opened or written; once per run.
    void writeFailed(const QString& fileName, const QString& reason);

private:
    bool writeLine(const QByteArray& line);

    SensorTable table;
    AlarmTracker tracker;
    QString path;
    LineFile file;
    bool failureReported = false;
    MqttPublisher* publisher = nullptr;
};
