// The sensor recording: when its header is written, the format of its lines
// and the failures it reports.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>

#include "sensorlog.h"
#include "sensors.h"

namespace {

const double NONE = std::nan("");

SensorTable tableOf(const char* rows) {
    SensorTable table;
    const QString error =
        SensorTable::parse(QString(SensorTable::HEADER) + '\n' + QString::fromUtf8(rows), table);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return table;
}

QByteArray contents(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

const QDateTime STEP_TIME(QDate(2026, 12, 17), QTime(13, 20, 5, 123), Qt::UTC);

class SensorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("run_sensors.csv");
    }
    QTemporaryDir dir;
    QString path;
};

TEST_F(SensorLogTest, HeaderOnceAndAgainWhenTheTableChanges) {
    const SensorTable first = tableOf("Süd,1529,1531,nm,,,\nT,1539,1541,K,,,\n");
    const SensorTable second = tableOf("Süd,1529,1531,ue,,,\n");
    const QByteArray firstHeader =
        "time_ms,utc,S\xC3\xBC"
        "d [nm],T [K]\n";
    const QByteArray secondHeader =
        "time_ms,utc,S\xC3\xBC"
        "d [ue]\n";
    EXPECT_EQ(SensorLog::headerLine(first) + '\n', firstHeader);

    const auto run = [&](const SensorTable& table, qint64 time) {
        SensorLog log;
        ASSERT_TRUE(log.open(path, table)) << log.errorString().toStdString();
        ASSERT_TRUE(log.append(time, STEP_TIME, QVector<double>(table.size(), 1530.0)));
    };
    run(first, 0);
    run(first, 1);  // same table: no new header
    run(second, 2);
    run(first, 3);  // the last header is the second table's
    const QByteArray a = "2026-12-17T13:20:05.123Z,1530.0000,1530.000\n";
    const QByteArray b = "2026-12-17T13:20:05.123Z,1530.000\n";
    EXPECT_EQ(contents(path),
              firstHeader + "0," + a + "1," + a + secondHeader + "2," + b + firstHeader + "3," + a);

    // A file that is there but empty gets the header too.
    writeFile(path, "");
    run(second, 4);
    EXPECT_EQ(contents(path), secondHeader + "4," + b);
}

TEST_F(SensorLogTest, FindsTheLastHeaderFarFromTheEndAndAcrossReadChunks) {
    const SensorTable first = tableOf("A,1529,1531,nm,,,\n");
    const SensorTable second = tableOf("B,1529,1531,nm,,,\n");
    const QByteArray firstHeader = SensorLog::headerLine(first) + '\n';
    const QByteArray secondHeader = SensorLog::headerLine(second) + '\n';
    // The log reads the tail in chunks of 64 KiB; put the last header just
    // before, at and just after a chunk's start, and far before the end.
    const int chunk = 64 * 1024;
    for (int offset : {-3, -1, 0, 1, -5 * chunk}) {
        SCOPED_TRACE(offset);
        QByteArray before = firstHeader + QByteArray(1000, '1') + '\n';
        QByteArray after(chunk - offset - secondHeader.size(), '2');
        after[after.size() - 1] = '\n';
        for (int i = 100; i < after.size(); i += 100) after[i] = '\n';
        writeFile(path, before + secondHeader + after);

        SensorLog log;
        ASSERT_TRUE(log.open(path, second));
        log.close();
        EXPECT_EQ(QFile(path).size(), before.size() + secondHeader.size() + after.size())
            << "a header was added under the same header";

        ASSERT_TRUE(log.open(path, first));
        log.close();
        EXPECT_TRUE(contents(path).endsWith(after + firstHeader));
    }
}

TEST_F(SensorLogTest, EndsALineThatWasCutShort) {
    const SensorTable table = tableOf("A,1529,1531,nm,,,\n");
    const QByteArray header = SensorLog::headerLine(table) + '\n';
    for (bool sameTable : {true, false}) {
        const QByteArray start = (sameTable ? header : QByteArray("time_ms,utc\n")) + "5,2026";
        writeFile(path, start);
        SensorLog log;
        ASSERT_TRUE(log.open(path, table));
        ASSERT_TRUE(log.append(6, STEP_TIME, {1530.0}));
        EXPECT_EQ(contents(path), start + "\n" + (sameTable ? QByteArray() : header) +
                                      "6,2026-12-17T13:20:05.123Z,1530.0000\n");
    }
}

TEST_F(SensorLogTest, LineFormat) {
    const SensorTable table =
        tableOf("W,1529,1531,nm,,,\nP,1539,1541,pm,,,\nE,1549,1551,ue,,,\nT,1559,1561,K,,,\n");
    struct Case {
        const char* what;
        qint64 time;
        QDateTime utc;
        QVector<double> values;
        const char* line;
    };
    const Case cases[] = {
        {"every unit",
         1250,
         STEP_TIME,
         {1530.12345, -2.5, 12.8205128, 5.0},
         "1250,2026-12-17T13:20:05.123Z,1530.1235,-2.500,12.821,5.000\n"},
        {"missing values are empty fields",
         0,
         STEP_TIME,
         {NONE, 0.0, NONE, NONE},
         "0,2026-12-17T13:20:05.123Z,,0.000,,\n"},
        {"values not given are empty fields",
         7,
         STEP_TIME,
         {1530.0},
         "7,2026-12-17T13:20:05.123Z,1530.0000,,,\n"},
        {"local time is written as UTC",
         86400000,
         QDateTime(QDate(2027, 1, 1), QTime(0, 30, 0, 7), Qt::OffsetFromUTC, 3600),
         {NONE, NONE, NONE, NONE},
         "86400000,2026-12-31T23:30:00.007Z,,,,\n"},
    };
    for (const Case& c : cases) {
        QFile::remove(path);
        SensorLog log;
        ASSERT_TRUE(log.open(path, table));
        ASSERT_TRUE(log.append(c.time, c.utc, c.values)) << c.what;
        log.close();
        EXPECT_EQ(contents(path), SensorLog::headerLine(table) + '\n' + c.line) << c.what;
    }
}

// Values as large as a table allows (lambda0 up to the largest double) are
// written in full in fixed notation: every field reads back as exactly the
// value, with the unit's decimals, and no byte but the text's is written.
TEST_F(SensorLogTest, TheLargestValuesAreWrittenInFull) {
    const SensorTable table = tableOf(
        "W,1529,1531,nm,,,\nP,1539,1541,pm,1e300,,\n"
        "E,1549,1551,ue,,,\nT,1559,1561,K,,,\n");
    const QVector<double> values = {1e300, -1e303, std::numeric_limits<double>::max(), -1e60};
    SensorLog log;
    ASSERT_TRUE(log.open(path, table));
    ASSERT_TRUE(log.append(5, STEP_TIME, values));
    log.close();
    const QByteArray text = contents(path);
    EXPECT_FALSE(text.contains('\0'));
    ASSERT_TRUE(text.endsWith('\n'));
    const QList<QByteArray> lines = text.split('\n');
    ASSERT_EQ(lines.size(), 3);  // header, the line, and nothing after its line feed
    const QList<QByteArray> fields = lines[1].split(',');
    ASSERT_EQ(fields.size(), 2 + values.size()) << lines[1].left(200).toStdString();
    const int decimals[] = {4, 3, 3, 3};
    for (int i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        const QByteArray& field = fields[2 + i];
        EXPECT_EQ(std::strtod(field.constData(), nullptr), values[i]) << field.toStdString();
        EXPECT_EQ(field.size() - field.indexOf('.') - 1, decimals[i]) << field.toStdString();
    }
    EXPECT_EQ(fields[2].indexOf('.'), 301) << "1e300 has 301 digits before the point";
}

TEST_F(SensorLogTest, LinesAreOnDiskAtOnce) {
    const SensorTable table = tableOf("A,1529,1531,nm,,,\n");
    SensorLog log;
    ASSERT_TRUE(log.open(path, table));
    ASSERT_TRUE(log.append(1, STEP_TIME, {1530.0}));
    // Read by another handle while the log stays open.
    EXPECT_TRUE(contents(path).endsWith("1,2026-12-17T13:20:05.123Z,1530.0000\n"));
}

TEST_F(SensorLogTest, FailuresAreReturnedWithTheirReason) {
    const SensorTable table = tableOf("A,1529,1531,nm,,,\n");
    SensorLog log;
    EXPECT_FALSE(log.append(0, STEP_TIME, {1530.0}));  // never opened
    EXPECT_FALSE(log.errorString().isEmpty());

    EXPECT_FALSE(log.open(dir.filePath("missing/run_sensors.csv"), table));
    EXPECT_FALSE(log.errorString().isEmpty());
    EXPECT_FALSE(log.isOpen());

    // A full device refuses the header.
    EXPECT_FALSE(log.open("/dev/full", table));
    EXPECT_TRUE(log.errorString().contains("No space left")) << log.errorString().toStdString();
    EXPECT_FALSE(log.isOpen());

    // The file removed while recording.
    ASSERT_TRUE(log.open(path, table));
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_FALSE(log.append(0, STEP_TIME, {1530.0}));
    EXPECT_EQ(log.errorString(), "The file was removed.");
}

// A name with a quote is quoted as CSV quotes a field, so that a CSV reader
// takes the header field whole (unquoted, a leading quote would swallow the
// rest of the file); a second run under the same table finds its header.
TEST_F(SensorLogTest, NamesWithQuotesAreQuotedInTheHeader) {
    const SensorTable table =
        tableOf("\"q,1529,1531,nm,,,\nin \"x\",1539,1541,K,,,\nplain,1,2,ue,,,\n");
    EXPECT_EQ(SensorLog::headerLine(table),
              "time_ms,utc,\"\"\"q [nm]\",\"in \"\"x\"\" [K]\",plain [ue]");
    for (int run = 0; run < 2; ++run) {
        SensorLog log;
        ASSERT_TRUE(log.open(path, table));
        ASSERT_TRUE(log.append(run, STEP_TIME, {1530.0, 1540.0, 1.5}));
    }
    EXPECT_EQ(contents(path).count("time_ms"), 1);
}

TEST_F(SensorLogTest, AFailedLineIsReportedAndLaterLinesAreTried) {
    const SensorTable table = tableOf("A,1529,1531,nm,,,\n");
    SensorLog log;
    ASSERT_TRUE(log.open(path, table));
    ASSERT_TRUE(log.append(1, STEP_TIME, {1530.0}));

    // The file may grow by 10 more bytes only: the next line is cut there.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(QFile(path).size() + 10);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool written = log.append(2, STEP_TIME, {1530.0});
    const QString reason = log.errorString();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_TRUE(reason.contains("too large")) << reason.toStdString();
    EXPECT_TRUE(log.incomplete());
    // The cut line is gone: the next one starts on a line of its own.
    EXPECT_TRUE(log.append(3, STEP_TIME, {1530.0})) << log.errorString().toStdString();
    EXPECT_TRUE(
        contents(path).endsWith("\n1,2026-12-17T13:20:05.123Z,1530.0000\n"
                                "3,2026-12-17T13:20:05.123Z,1530.0000\n"))
        << contents(path).toStdString();
}

}  // namespace
