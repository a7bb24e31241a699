/*
 * Keeps alarm states for those sensors of a table that have an alarm field and turns each step of
 * values into the events where those states change. The constructor builds one State per watched
 * sensor. update() is called once per step and changes those states. active() and sensorsInAlarm()
 * read the same states to report what is raised now. The first update() fixes the start time from
 * which a sensor that has never had a value is judged missing.
 */
#include "alarmtracker.h"

#include <cmath>
#include <limits>

namespace {
// NaN marks a missing value or an absent limit, and every check for it goes through std::isnan.
const double NONE = std::numeric_limits<double>::quiet_NaN();
}

QString alarmKindName(AlarmKind kind) {
    switch (kind) {
        case AlarmKind::High:
            return QStringLiteral("high");
        case AlarmKind::Low:
            return QStringLiteral("low");
        case AlarmKind::Missing:
            return QStringLiteral("missing");
        case AlarmKind::Clear:
            return QStringLiteral("clear");
    }
    return QString();
}

bool AlarmEvent::operator==(const AlarmEvent& other) const {
    // NaN never equals itself, so two NaN values or limits are counted as equal here; otherwise an
    // event holding NaN would never compare equal to its own copy.
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    return utcMs == other.utcMs && sensor == other.sensor && event == other.event &&
           cleared == other.cleared && same(value, other.value) && same(limit, other.limit);
}

AlarmTracker::AlarmTracker(const SensorTable& table, double missingSeconds)
    : table(table), missingMs(static_cast<qint64>(std::llround(missingSeconds * 1000.0))) {
    for (int i = 0; i < table.size(); ++i) {
        // Sensors without an alarm field get no State, so they never raise events and stay false
        // in sensorsInAlarm().
        if (!table.sensors()[i].hasAlarm()) continue;
        State state;
        state.index = i;
        watched.push_back(state);
    }
}

QVector<AlarmEvent> AlarmTracker::update(qint64 utcMs, const QVector<double>& values) {
    QVector<AlarmEvent> events;
    if (!started) {
        started = true;
        firstStepMs = utcMs;
    }
    for (State& state : watched) {
        const Sensor& sensor = table.sensors()[state.index];
        // A values vector shorter than the table counts as a missing value for the sensors past
        // its end.
        const double value = state.index < values.size() ? values[state.index] : NONE;
        auto emitEvent = [&](AlarmKind kind, AlarmKind cleared, double v, double limit) {
            events.append({utcMs, sensor.name, kind, cleared, v, limit});
        };
        if (std::isnan(value)) {
            // Example: first step at 1000 ms, missing time 5000 ms, sensor never seen: a step at
            // 6000 raises nothing, because the test is strictly greater; the next step after 6000
            // raises Missing.
            const qint64 since = state.seen ? state.lastSeenMs : firstStepMs;
            if (!state.missing && utcMs - since > missingMs) {
                state.missing = true;
                state.missingSince = utcMs;
                emitEvent(AlarmKind::Missing, AlarmKind::Clear, NONE, missingSeconds());
            }
            // Skipping the value checks leaves a raised High or Low in place while the value is
            // missing.
            continue;
        }
        state.seen = true;
        state.lastSeenMs = utcMs;
        if (state.missing) {
            state.missing = false;
            emitEvent(AlarmKind::Clear, AlarmKind::Missing, value, NONE);
        }
        // With a high limit of 10 and a deadband of 1, a value of 10.5 raises High, 9.5 keeps it
        // raised, and 9.0 clears it.
        const double deadband = sensor.deadband.value_or(0.0);
        if (state.valueAlarm == AlarmKind::High) {
            // valueAlarm becomes High only when alarmHigh is set, so it holds a value here.
            const double threshold = *sensor.alarmHigh - deadband;
            if (value <= threshold) {
                state.valueAlarm = AlarmKind::Clear;
                emitEvent(AlarmKind::Clear, AlarmKind::High, value, threshold);
            }
        } else if (state.valueAlarm == AlarmKind::Low) {
            const double threshold = *sensor.alarmLow + deadband;
            if (value >= threshold) {
                state.valueAlarm = AlarmKind::Clear;
                emitEvent(AlarmKind::Clear, AlarmKind::Low, value, threshold);
            }
        }
        // This runs after a clear in the same step, so a jump from above the high limit to below
        // the low one emits Clear and then Low.
        if (state.valueAlarm == AlarmKind::Clear) {
            if (sensor.alarmHigh && value > *sensor.alarmHigh) {
                state.valueAlarm = AlarmKind::High;
                state.valueSince = utcMs;
                emitEvent(AlarmKind::High, AlarmKind::Clear, value, *sensor.alarmHigh);
            } else if (sensor.alarmLow && value < *sensor.alarmLow) {
                state.valueAlarm = AlarmKind::Low;
                state.valueSince = utcMs;
                emitEvent(AlarmKind::Low, AlarmKind::Clear, value, *sensor.alarmLow);
            }
        }
    }
    return events;
}

QVector<ActiveAlarm> AlarmTracker::active() const {
    QVector<ActiveAlarm> list;
    for (const State& state : watched) {
        const QString& name = table.sensors()[state.index].name;
        if (state.valueAlarm != AlarmKind::Clear)
            list.append({name, state.valueAlarm, state.valueSince});
        if (state.missing) list.append({name, AlarmKind::Missing, state.missingSince});
    }
    return list;
}

QVector<bool> AlarmTracker::sensorsInAlarm() const {
    // Sized to the whole table, so unwatched sensors keep false.
    QVector<bool> flags(table.size(), false);
    for (const State& state : watched)
        flags[state.index] = state.missing || state.valueAlarm != AlarmKind::Clear;
    return flags;
}
