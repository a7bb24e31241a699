// The runs file's line reader: what the recorder writes reads back, and a
// line that is not a runs line is refused with its reason.

#include <gtest/gtest.h>

#include "runslog.h"

namespace {

// Fills the entry's fields, turns it into a line with runEntryLine and parses that line back with
// parseRunEntryLine, so the writer and the reader are checked against each other.
TEST(RunsLog, WrittenLineReadsBack) {
    RunEntry entry;
    entry.run = 3;
    entry.startUtcMs = 1797513605123;  // 2026-12-17T13:20:05.123Z
    entry.firstStep = 1200;
    entry.program = "bryth-record";
    entry.version = "0.9.0";
    entry.device = "mock";
    entry.settings = {{"peakRising", 0.5}};
    // The sensors text holds a quoted name with a doubled quote, empty trailing fields and line
    // feeds, so the round trip must keep quotes, commas and line breaks inside one text value
    // unchanged.
    entry.sensors =
        "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n\"a\"\"b\",1,2,nm,,,\n";
    RunEntry back;
    QString reason;
    ASSERT_TRUE(parseRunEntryLine(runEntryLine(entry), back, reason)) << reason.toStdString();
    EXPECT_EQ(back.run, 3);
    EXPECT_EQ(back.startUtcMs, entry.startUtcMs);
    EXPECT_EQ(back.firstStep, 1200);
    EXPECT_EQ(back.program, entry.program);
    EXPECT_EQ(back.device, entry.device);
    EXPECT_EQ(back.sensors, entry.sensors);
    EXPECT_EQ(back.settings.value("peakRising").toDouble(), 0.5);
}

TEST(RunsLog, RefusesLinesThatAreNotRunsLines) {
    // A valid start_utc field, put into cases that are wrong elsewhere, so that each of those
    // lines is refused for its own field and not for a missing time.
    const QByteArray utc = "\"start_utc\":\"2026-12-17T13:20:05.123Z\"";
    struct Case {
        const char* name;
        QByteArray line;
        const char* reason;  // the start of the reason
    };
    // Each reason is matched only as the start of the returned text, so more words may follow it.
    const Case cases[] = {
        {"notJson", "{\"run\":0", "not JSON"},
        {"array", "[0]", "not a JSON object"},
        {"noRun", "{" + utc + ",\"first_step\":0}", "\"run\" is not a whole number"},
        {"negativeRun", "{\"run\":-1," + utc + ",\"first_step\":0}", "\"run\""},
        // Cast to an integer, these would be undefined behaviour.
        {"hugeFirstStep", "{\"run\":0," + utc + ",\"first_step\":1e300}", "\"first_step\""},
        {"fractionalFirstStep", "{\"run\":0," + utc + ",\"first_step\":0.5}", "\"first_step\""},
        {"textFirstStep", "{\"run\":0," + utc + ",\"first_step\":\"7\"}", "\"first_step\""},
        {"noUtc", "{\"run\":0,\"first_step\":0}", "\"start_utc\""},
        {"utcWithoutMs", "{\"run\":0,\"start_utc\":\"2026-12-17T13:20:05Z\",\"first_step\":0}",
         "\"start_utc\""},
        {"utcWithOffset",
         "{\"run\":0,\"start_utc\":\"2026-12-17T13:20:05.123+01:00\",\"first_step\":0}",
         "\"start_utc\""},
        {"utcBefore1970", "{\"run\":0,\"start_utc\":\"1969-12-31T23:59:59.999Z\",\"first_step\":0}",
         "\"start_utc\""},
        {"programNotText", "{\"run\":0," + utc + ",\"first_step\":0,\"program\":1}",
         "\"program\" is not a text"},
        {"settingsNotObject", "{\"run\":0," + utc + ",\"first_step\":0,\"settings\":[]}",
         "\"settings\" is not an object"},
    };
    for (const Case& c : cases) {
        RunEntry entry;
        // The value 42 shows that a refused line leaves the caller's entry as it was, with no
        // field written before the failure.
        entry.run = 42;
        QString reason;
        EXPECT_FALSE(parseRunEntryLine(c.line, entry, reason)) << c.name;
        EXPECT_TRUE(reason.startsWith(QLatin1String(c.reason)))
            << c.name << ": " << reason.toStdString();
        EXPECT_EQ(entry.run, 42) << c.name << ": the entry changed";
    }
}

}  // namespace
