// Alarm states of sensors driven by steps: limits, deadband, missing values.
#include <gtest/gtest.h>

#include <cmath>

#include "alarmtracker.h"

namespace {

// A NaN value stands for "no reading" for a sensor in a step.
const double NONE = std::nan("");

// One step and the events it must give, written "event:sensor:value:limit"
// (value or limit "-" for none; a clear as "clear-high", "clear-low",
// "clear-missing").
struct Step {
    // Time handed to update; every event of the step must carry it as utcMs.
    qint64 ms;
    // One value per sensor in table order; a shorter vector leaves the later sensors without a
    // value, as in the "never seen" case.
    QVector<double> values;
    QStringList events;
    QStringList active;  // "sensor:alarm" after the step
};

struct Case {
    const char* name;
    // In these rows the last three fields act as low limit, high limit and deadband; an empty
    // field leaves that limit off.
    const char* rows;  // under the alarm header
    // A sensor is missing only when the time since its last value exceeds this: with 2.0, 2000 ms
    // does not raise and 2001 ms does.
    double missingSeconds;
    QVector<Step> steps;
};

QString numberText(double v) {
    // NaN prints as "-", matching the expected strings.
    return std::isnan(v) ? QStringLiteral("-") : QString::number(v);
}

QString text(const AlarmEvent& e) {
    QString kind = alarmKindName(e.event);
    // A clear names what it ended, for example "clear-high".
    if (e.event == AlarmKind::Clear) kind += QLatin1Char('-') + alarmKindName(e.cleared);
    return QStringLiteral("%1:%2:%3:%4").arg(kind, e.sensor, numberText(e.value),
                                             numberText(e.limit));
}

// Deadband trace for the first case: high 100, deadband 5; 101 raises, 97 stays in alarm, and 95 =
// 100 - 5 clears with the clear's limit reported as 95. In the jump case, high 10 with deadband 1
// clears at 9 and raises low at 0 in the same step.
const Case CASES[] = {
    {"high raises once and clears only below the deadband",
     "A,1529,1531,pm,,,,,100,5\n",
     5.0,
     {{0, {90}, {}, {}},
      {10, {100}, {}, {}},  // on the limit is inside
      {20, {101}, {"high:A:101:100"}, {"A:high"}},
      {30, {150}, {}, {"A:high"}},
      {40, {97}, {}, {"A:high"}},  // inside, but not by the deadband
      {50, {95}, {"clear-high:A:95:95"}, {}},
      {60, {99}, {}, {}},
      {70, {100.5}, {"high:A:100.5:100"}, {"A:high"}}}},
    {"low mirrors high",
     "A,1529,1531,K,,,,-10,,1\n",
     5.0,
     {{0, {-10}, {}, {}},
      {10, {-10.5}, {"low:A:-10.5:-10"}, {"A:low"}},
      {20, {-9.5}, {}, {"A:low"}},
      {30, {-9}, {"clear-low:A:-9:-9"}, {}}}},
    {"no deadband clears as soon as the value is back inside",
     "A,1529,1531,pm,,,,0,10,\n",
     5.0,
     {{0, {11}, {"high:A:11:10"}, {"A:high"}}, {10, {10}, {"clear-high:A:10:10"}, {}}}},
    {"a jump from above high to below low clears and raises in one step",
     "A,1529,1531,pm,,,,0,10,1\n",
     5.0,
     {{0, {20}, {"high:A:20:10"}, {"A:high"}},
      {10, {-1}, {"clear-high:A:-1:9", "low:A:-1:0"}, {"A:low"}}}},
    {"missing after the missing time, counted from the last value",
     "A,1529,1531,pm,,,,,,0\n",
     2.0,
     {{0, {1}, {}, {}},
      {1000, {NONE}, {}, {}},
      {2000, {NONE}, {}, {}},  // exactly the missing time is not longer
      {2001, {NONE}, {"missing:A:-:2"}, {"A:missing"}},
      {5000, {NONE}, {}, {"A:missing"}},
      {6000, {3}, {"clear-missing:A:3:-"}, {}}}},
    {"a sensor never seen is missing from the run's first step",
     "A,1529,1531,pm,,,,,,0\nB,1539,1541,pm,,,,,5,\n",
     1.0,
     {{0, {NONE, 1}, {}, {}},
      {1500, {NONE}, {"missing:A:-:1", "missing:B:-:1"}, {"A:missing", "B:missing"}}}},
    {"a high alarm outlives a missing value; both clear on a good value",
     "A,1529,1531,pm,,,,,10,\n",
     1.0,
     {{0, {12}, {"high:A:12:10"}, {"A:high"}},
      {2000, {NONE}, {"missing:A:-:1"}, {"A:high", "A:missing"}},
      {3000, {5}, {"clear-missing:A:5:-", "clear-high:A:5:10"}, {}}}},
    {"sensors without alarm fields give no event",
     "A,1529,1531,pm,,,,,,\nB,1539,1541,pm,,,,,,\n",
     1.0,
     {{0, {1e9, 1e9}, {}, {}}}},
};

// Each case gets a fresh table and tracker, but its steps share that tracker, so their order
// matters.
TEST(AlarmTracker, RaisesAndClearsWithDeadbandAndMissing) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        SensorTable table;
        // parse returns an empty string on success; the alarm header line is prepended to the
        // case's rows.
        ASSERT_EQ(SensorTable::parse(QLatin1String(SensorTable::ALARM_HEADER) + QLatin1Char('\n') +
                                         QString::fromLatin1(c.rows),
                                     table),
                  "");
        AlarmTracker tracker(table, c.missingSeconds);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.ms);
            QStringList got;
            for (const AlarmEvent& e : tracker.update(step.ms, step.values)) {
                got << text(e);
                EXPECT_EQ(e.utcMs, step.ms);
            }
            EXPECT_EQ(got, step.events);
            QStringList active;
            for (const ActiveAlarm& a : tracker.active())
                active << a.sensor + QLatin1Char(':') + alarmKindName(a.alarm);
            EXPECT_EQ(active, step.active);
            // sensorsInAlarm must flag exactly the sensors that appear in the active list, by
            // matching the "name:" prefix.
            QVector<bool> flagged = tracker.sensorsInAlarm();
            for (int i = 0; i < table.size(); ++i) {
                const bool listed = active.join(' ').contains(table.sensors()[i].name + ':');
                EXPECT_EQ(flagged[i], listed) << table.sensors()[i].name.toStdString();
            }
        }
    }
}

// An alarm still in force at later steps keeps its first raise time.
TEST(AlarmTracker, ActiveAlarmsKeepTheTimeTheyWereRaised) {
    SensorTable table;
    ASSERT_EQ(SensorTable::parse(QLatin1String(SensorTable::ALARM_HEADER) +
                                     "\nA,1529,1531,pm,,,,,10,\n",
                                 table),
              "");
    AlarmTracker tracker(table, 5.0);
    EXPECT_TRUE(tracker.enabled());
    tracker.update(1000, {11});
    // 12 is still above the limit of 10, so no new raise happens and sinceMs stays 1000.
    tracker.update(2000, {12});
    ASSERT_EQ(tracker.active().size(), 1);
    EXPECT_EQ(tracker.active()[0].sinceMs, 1000);
    // A tracker over an empty table reports itself as disabled.
    EXPECT_FALSE(AlarmTracker(SensorTable(), 5.0).enabled());
}

}  // namespace
