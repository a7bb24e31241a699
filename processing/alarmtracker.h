#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>
#include <vector>

#include "sensors.h"

// The alarm states of the sensors of one table, driven by the steps of a run.
// Plain values, no files and no network: the recorder turns the events into
// lines and messages.
//
// Per sensor with an alarm field (Sensor::hasAlarm()):
// - a value above alarm_high raises "high", below alarm_low raises "low"
//   (the limit is that bound);
// - a raised high clears when the value is at or below alarm_high -
//   deadband, a raised low at or above alarm_low + deadband (the limit of the
//   clear is that threshold); a value that jumps from above the high to below
//   the low clears the one and raises the other in the same step;
// - a sensor without a value for longer than the missing time (measured on
//   the steps' own times, from its last value or from the run's first step)
//   raises "missing" (limit: the missing time in seconds); its next value
//   clears it (a clear with no limit). A missing value leaves a raised high or
//   low as it is.

enum class AlarmKind { High, Low, Missing, Clear };

// "high", "low", "missing", "clear".
QString alarmKindName(AlarmKind kind);

struct AlarmEvent {
    qint64 utcMs = 0;  // the time of the step that caused it (ms since the epoch)
    QString sensor;
    AlarmKind event = AlarmKind::Clear;
    // For Clear: the alarm it ends (High, Low or Missing).
    AlarmKind cleared = AlarmKind::Clear;
    double value = 0.0;  // NaN for a missing value
    double limit = 0.0;  // NaN when there is none
    bool operator==(const AlarmEvent& other) const;
};

struct ActiveAlarm {
    QString sensor;
    AlarmKind alarm = AlarmKind::High;  // High, Low or Missing
    qint64 sinceMs = 0;                 // the raising step's time
};

class AlarmTracker {
public:
    explicit AlarmTracker(const SensorTable& table = SensorTable(), double missingSeconds = 5.0);

    // True when any sensor has an alarm field; otherwise update() never
    // returns an event.
    bool enabled() const { return !watched.empty(); }

    // One step: `values` in table order (NaN where missing; a short vector
    // counts as missing values) at `utcMs`. Returns the step's events in
    // table order.
    QVector<AlarmEvent> update(qint64 utcMs, const QVector<double>& values);

    // The raised alarms, in table order (a sensor's value alarm before its
    // missing alarm).
    QVector<ActiveAlarm> active() const;
    // Per sensor of the table, true while any of its alarms is raised.
    QVector<bool> sensorsInAlarm() const;

    double missingSeconds() const { return missingMs / 1000.0; }

private:
    struct State {
        int index = 0;  // in the table
        AlarmKind valueAlarm = AlarmKind::Clear;  // High, Low or Clear (none)
        qint64 valueSince = 0;
        bool missing = false;
        qint64 missingSince = 0;
        bool seen = false;
        qint64 lastSeenMs = 0;
    };

    SensorTable table;
    qint64 missingMs;
    std::vector<State> watched;
    bool started = false;
    qint64 firstStepMs = 0;
};

// For queued signals between threads (the run session and its fronts).
Q_DECLARE_METATYPE(AlarmEvent)
Q_DECLARE_METATYPE(QVector<ActiveAlarm>)
