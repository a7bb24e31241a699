// The queue's records stay whole when the queue refuses messages: scripted
// refusals of every kind, and a real reader process that stalls while the
// recorder publishes.

#include <gtest/gtest.h>

#include <QProcess>
#include <QSignalSpy>
#include <QStringList>
#include <random>
#include <string>
#include <vector>

#include "isolation.h"
#include "logger.h"
#include "peakqueuewriter.h"
#include "recordingsettings.h"

namespace {

// Answers each message from a script ('y' stored, 'n' refused; stored once the
// script ends) and keeps the stored messages as a reader would see them.
struct ScriptedQueue {
    std::string script;
    size_t next = 0;
    std::string stream;

    PeakQueueWriter::WriteFunction function() {
        return [this](const char* text) {
            const bool stored = next >= script.size() || script[next] == 'y';
            ++next;
            if (!stored) return -1;
            stream += text;
            return 0;
        };
    }
};

struct RefusalCase {
    const char* name;
    std::vector<std::string> steps;
    std::string script;  // one answer per message tried
    std::string stream;  // what a reader receives
    quint64 refused;
    bool owedAtEnd;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, ReaderSeesOnlyWholeRecordsAndRefusedStepsAreCounted) {
    const RefusalCase& c = GetParam();
    ScriptedQueue queue{c.script, 0, {}};
    PeakQueueWriter writer;
    writer.attach(queue.function());
    for (const std::string& text : c.steps) writer.publish(text);
    EXPECT_EQ(queue.next, c.script.size()) << "messages tried";
    EXPECT_EQ(queue.stream, c.stream);
    EXPECT_EQ(writer.refusedSteps(), c.refused);
    EXPECT_EQ(writer.lineFeedOwed(), c.owedAtEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"allStored", {"1 ", "", "2 3 "}, "yyyyyy", "1 \n\n2 3 \n", 0, false},
        // Without the rule the line feed would be stored: a fake empty record.
        RefusalCase{"textRefusedNoLineFeed", {"1 ", "2 ", "3 "}, "yynyy", "1 \n3 \n", 1, false},
        // The owed line feed goes first, then the next text.
        RefusalCase{"lineFeedOwedThenWritten", {"1 ", "2 "}, "ynyyy", "1 \n2 \n", 0, false},
        // The owed line feed refused again: the next step is not tried at all.
        RefusalCase{"lineFeedRefusedTwice", {"1 ", "2 ", "3 "}, "ynnyyy", "1 \n3 \n", 1, false},
        RefusalCase{"lineFeedOwedAtEnd", {"1 ", "2 "}, "yyyn", "1 \n2 ", 0, true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(PeakQueueWriter, RandomRefusalsKeepEveryStoredRecordWholeAndInOrder) {
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    std::bernoulli_distribution refuse(0.3);
    PeakQueueWriter writer;
    std::string stream;
    writer.attach([&](const char* text) {
        if (refuse(random)) return -1;
        stream += text;
        return 0;
    });
    const int steps = 5000;
    for (int k = 0; k < steps; ++k) writer.publish(std::to_string(k) + " ");
    while (!writer.completeRecord()) {
    }
    // Every record is one step's text, steps in increasing order.
    int records = 0;
    int last = -1;
    size_t begin = 0;
    for (size_t end; (end = stream.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string record = stream.substr(begin, end - begin);
        ASSERT_FALSE(record.empty()) << "an empty record; seed " << seed;
        const int step = std::stoi(record);
        ASSERT_EQ(record, std::to_string(step) + " ") << "seed " << seed;
        ASSERT_GT(step, last) << "seed " << seed;
        last = step;
        ++records;
    }
    EXPECT_EQ(begin, stream.size()) << "text after the last line feed; seed " << seed;
    EXPECT_GT(writer.refusedSteps(), 0u) << "seed " << seed;
    EXPECT_EQ(quint64(records) + writer.refusedSteps(), quint64(steps)) << "seed " << seed;
}

TEST(PeakQueueWriter, RefusalsAreToldAtOnceThenAtMostOnceASecond) {
    ScriptedQueue queue{"nnnyy", 0, {}};
    PeakQueueWriter writer;
    writer.attach(queue.function());
    QSignalSpy told(&writer, &PeakQueueWriter::refusedChanged);
    writer.publish("1 ");
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told.last().at(0).toULongLong(), 1u);
    writer.publish("2 ");
    writer.publish("3 ");
    writer.publish("4 ");
    EXPECT_EQ(told.size(), 1) << "told again within a second";
    writer.reportRefusals();
    ASSERT_EQ(told.size(), 2);
    EXPECT_EQ(told.last().at(0).toULongLong(), 3u);
    writer.reportRefusals();
    EXPECT_EQ(told.size(), 2) << "an unchanged count told again";
}

TEST(PeakQueueWriter, WithoutAQueueNothingIsWrittenOrCounted) {
    PeakQueueWriter writer;
    writer.attach(-1);
    EXPECT_FALSE(writer.publish("1 "));
    EXPECT_EQ(writer.refusedSteps(), 0u);
}

// The text of step k as the recorder publishes it: the step's number first,
// then up to three more peaks, so that records differ in length.
QVector<double> stepPeaks(int k) {
    QVector<double> peaks{double(k)};
    for (int i = 0; i < k % 4; ++i) peaks.append(1530.123456 + 10 * i);
    return peaks;
}

// A real reader process reads with the shared cursor and then stops reading
// while the recorder publishes more than the ring holds.
TEST(PeakQueueWriter, StalledReaderProcessSeesWholeRecordsAndTheMissingStepsAreCounted) {
    BRYTH_REQUIRE_ISOLATION();
    Logger logger;
    ASSERT_TRUE(logger.prepare(RecordingSettings()));
    ASSERT_GE(openPeakQueue(), 0);
    int step = 0;
    // Something to read, so that the reader's first read sets the shared
    // cursor and the writers respect it from then on.
    logger.appendPeaks({}, stepPeaks(step++), 0);

    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.start(PEAKREADER_PATH,
                 {QString::fromLocal8Bit(program_invocation_short_name), "stalled", "60000"});
    ASSERT_TRUE(reader.waitForStarted());
    ASSERT_TRUE(reader.waitForReadyRead(30000));
    ASSERT_EQ(reader.readLine(), "connected\n");

    // About 20 bytes a record: 80,000 steps are well over the 1 MB ring.
    const int stalledSteps = 80000;
    for (int k = 0; k < stalledSteps; ++k) logger.appendPeaks({}, stepPeaks(step++), k);
    const quint64 refusedWhileStalled = logger.peakQueue().refusedSteps();
    EXPECT_GT(refusedWhileStalled, 0u) << "the stalled reader made nothing refused";

    reader.write("drain\n");
    ASSERT_TRUE(reader.waitForReadyRead(30000));
    ASSERT_EQ(reader.readLine(), "drained\n");
    // The reader keeps up again: these go through.
    const int laterSteps = 100;
    for (int k = 0; k < laterSteps; ++k) logger.appendPeaks({}, stepPeaks(step++), k);
    logger.finish();
    EXPECT_FALSE(logger.peakQueue().lineFeedOwed());
    const quint64 refused = logger.peakQueue().refusedSteps();
    EXPECT_EQ(refused, refusedWhileStalled) << "refused after the reader caught up";

    const qint64 published = stalledSteps + laterSteps;
    reader.write(QByteArray::number(published - qint64(refused)) + "\n");
    ASSERT_TRUE(reader.waitForFinished(60000));
    EXPECT_EQ(reader.exitCode(), 0) << "the reader did not get every record";
    QByteArray text = reader.readAll();
    ASSERT_TRUE(text.startsWith("<<<") && text.endsWith(">>>\n"));
    text = text.mid(3, text.size() - 8);

    // Each message is stored followed by a blank: a record is the text, a
    // blank, and the next record starts with the line feed's blank.
    const QList<QByteArray> records = text.split('\n');
    ASSERT_EQ(records.last().trimmed(), QByteArray()) << "text after the last line feed";
    qint64 received = 0;
    int last = 0;
    for (int r = 0; r + 1 < records.size(); ++r) {
        const QList<QByteArray> values = records[r].simplified().split(' ');
        ASSERT_FALSE(records[r].simplified().isEmpty())
            << "a fake empty record after step " << last;
        const int k = values[0].toInt();
        ASSERT_GT(k, last) << "record " << r;
        QByteArray expected;
        for (double v : stepPeaks(k))
            expected += QByteArray::fromStdString(formatPublishedPeaks({v}));
        ASSERT_EQ(records[r].simplified() + ' ', expected)
            << "record " << r << " is not step " << k;
        last = k;
        ++received;
    }
    EXPECT_EQ(last, step - 1) << "the last step";
    EXPECT_EQ(received + qint64(refused), published)
        << "steps missing from the reader's text: " << published - received << ", refused "
        << refused;
}

}  // namespace
