// peakwatch against a real publisher process: the connecting lines, the
// backlog, new steps as they arrive, and nothing else.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <functional>

#include "isolation.h"
#include "peakwatchrecords.h"

namespace {

// Reads what `process` writes until `done` holds for everything read so far,
// or 20 s passed.
bool readUntil(QProcess& process, QByteArray& output,
               const std::function<bool(const QByteArray&)>& done) {
    // Output keeps whatever the caller passed in, so a condition checked here sees earlier reads
    // too; the condition is checked before the clock, so output that already satisfies it returns
    // true at once.
    QElapsedTimer clock;
    clock.start();
    while (!done(output)) {
        if (clock.elapsed() > 20000) return false;
        process.waitForReadyRead(100);
        output += process.readAllStandardOutput();
    }
    return true;
}

// Watched collects the watcher's whole standard output across calls to readUntil, so each test
// checks every line from the start.
class PeakwatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRYTH_REQUIRE_ISOLATION();
        // Standard error goes to the test's own standard error, so only standard output is read
        // and compared.
        for (QProcess* p : {&publisher, &watcher})
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }

    void TearDown() override {
        // The watcher is killed before the publisher; processes that already ended are skipped.
        for (QProcess* p : {&watcher, &publisher}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(5000);
        }
    }

    void startPublisher() {
        publisher.start(PUBLISHER_PATH, QStringList());
        ASSERT_TRUE(publisher.waitForStarted());
        // Only the first full line is read; a line that does not start with "mapid ", or is "mapid
        // -1", fails the test.
        QByteArray out;
        ASSERT_TRUE(
            readUntil(publisher, out, [](const QByteArray& o) { return o.endsWith('\n'); }));
        ASSERT_TRUE(out.startsWith("mapid ")) << out.toStdString();
        ASSERT_NE(out, "mapid -1\n");
    }

    // One step per entry; waits until the publisher has published them all.
    void publish(const QList<QByteArray>& steps) {
        QByteArray expected;
        for (const QByteArray& step : steps) {
            publisher.write(step + "\n");
            expected += "published ";
        }
        QByteArray out;
        // Waits for one "published " per step and a final line feed, so the last confirmation line
        // is complete; three steps need three occurrences.
        ASSERT_TRUE(readUntil(publisher, out, [&](const QByteArray& o) {
            return o.count("published ") >= steps.size() && o.endsWith('\n');
        }));
    }

    void startWatcher() {
        // Only starts the process; its output is read by the tests through watched.
        watcher.start(PEAKWATCH_PATH, QStringList());
        ASSERT_TRUE(watcher.waitForStarted());
    }

    QProcess publisher;
    QProcess watcher;
    QByteArray watched;
};

// The step "-" is published but is expected to give no record, so three steps give two records.
TEST_F(PeakwatchTest, StartedBeforeBrythItRetriesThenPrintsEveryStep) {
    startWatcher();
    ASSERT_TRUE(readUntil(watcher, watched, [](const QByteArray& o) {
        return o.contains("Connection failled, retrying...\n");
    }));
    EXPECT_TRUE(watched.startsWith("Connecting...\nConnection failled, retrying...\n"));

    startPublisher();
    ASSERT_TRUE(
        readUntil(watcher, watched, [](const QByteArray& o) { return o.contains("Connected\n"); }));
    publish({"1529.8 1550", "-", "1531.25 1545.125 1560"});
    ASSERT_TRUE(readUntil(watcher, watched,
                          [](const QByteArray& o) { return peakwatchRecords(o).size() >= 2; }));

    EXPECT_EQ(peakwatchRecords(watched),
              (QList<QByteArray>{"1529.8 1550", "1531.25 1545.125 1560"}));
    // Before "Connected": the first line, then only retry lines.
    const QList<QByteArray> head = watched.left(watched.indexOf("Connected\n")).split('\n');
    EXPECT_EQ(head.front(), "Connecting...");
    for (int i = 1; i + 1 < head.size(); ++i)
        EXPECT_EQ(head[i], "Connection failled, retrying...") << "line " << i;
}

// The two steps published before the watcher starts must still reach it, right after "Connected".
TEST_F(PeakwatchTest, StartedWhileBrythPublishesItPrintsTheBacklogThenNewSteps) {
    startPublisher();
    publish({"1524.22 1525.571", "1524.23 1525.572"});
    startWatcher();
    ASSERT_TRUE(readUntil(watcher, watched,
                          [](const QByteArray& o) { return peakwatchRecords(o).size() >= 2; }));
    EXPECT_TRUE(watched.startsWith("Connecting...\nConnected\n")) << watched.toStdString();

    publish({"1524.24 1525.573"});
    ASSERT_TRUE(readUntil(watcher, watched,
                          [](const QByteArray& o) { return peakwatchRecords(o).size() >= 3; }));
    EXPECT_EQ(peakwatchRecords(watched),
              (QList<QByteArray>{"1524.22 1525.571", "1524.23 1525.572", "1524.24 1525.573"}));
    // Each step arrives as its text, the blank of each message and a line feed.
    EXPECT_TRUE(watched.contains("1524.24 1525.573  \n")) << watched.toStdString();
}

}  // namespace
