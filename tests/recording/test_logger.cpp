// The recorder: file formats, appending, what a failed open leaves, write
// failures, and the peaks it publishes as another process reads them.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>

#include "data.h"
#include "imon.h"
#include "isolation.h"
#include "logger.h"
#include "panels_guitest.h"
#include "recordingsettings.h"
#include "sensors.h"
#include "steprecord.h"

namespace {

// Returns "<missing>" for a file that cannot be opened, so expectations tell absence apart from
// emptiness.
QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

// A spectrum on the pixel table with the given intensities.
Data spectrum(const std::function<double(int)>& count) {
    // One point per table entry. x is the table value divided by 1000, and y comes from
    // `count(i)`, so each test picks its intensities by index.
    Data data(static_cast<int>(IMON_N_WAVELENGHTS));
    for (int i = 0; i < data.x.size(); ++i) {
        data.x[i] = IMON_WAVELENGTHS[i] / 1000.0;
        data.y[i] = count(i);
    }
    return data;
}

// Every test gets a fresh Logger and one RecordingSettings. Fields set during a test persist
// between its blocks until the test resets them.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The name is used as typed: an absolute path into the test's folder.
        settings.useCurrentDir = true;
        logger = std::make_unique<Logger>();
    }

    // Changes only the name and the raw flag; every other setting keeps its current value.
    void record(const QString& experiment, bool raw) {
        settings.experimentName = experiment;
        settings.rawSpectra = raw;
    }

    QString path(const QString& file) const { return dir.path() + "/" + file; }

    QTemporaryDir dir;
    RecordingSettings settings;
    std::unique_ptr<Logger> logger;
};

struct PeaksLineCase {
    const char* name;
    int time;
    QVector<double> peaks;
    const char* line;
};

// Lets gtest print a parameter by its name rather than dumping its bytes.
void PrintTo(const PeaksLineCase& c, std::ostream* os) {
    *os << c.name;
}

class PeaksLineTest : public LoggerTest, public ::testing::WithParamInterface<PeaksLineCase> {};

// A peaks line is the time followed by each peak with four decimals, joined by spaces. The first
// argument, {1.0, 2.0}, never appears in the file. For example, 1529.87126 is written as
// 1529.8713.
TEST_P(PeaksLineTest, OneLinePerStep) {
    record(path("run"), false);
    ASSERT_TRUE(logger->prepare(settings));
    logger->appendPeaks({1.0, 2.0}, GetParam().peaks, GetParam().time);
    logger->finish();
    EXPECT_EQ(readAll(path("run_peaks")), QByteArray(GetParam().line) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PeaksLineTest,
    ::testing::Values(
        PeaksLineCase{"twoPeaks", 1250, {1529.87126, 1550.5}, "1250 1529.8713 1550.5000"},
        PeaksLineCase{"noPeaks", 37, {}, "37"},
        PeaksLineCase{"oneRoundedUp", 0, {1596.34549}, "0 1596.3455"},
        PeaksLineCase{"sixDigitTime",
                      123456,
                      {1524.2, 1525.6, 1531.1},
                      "123456 1524.2000 1525.6000 1531.1000"}),
    [](const ::testing::TestParamInfo<PeaksLineCase>& info) { return info.param.name; });

// Each point becomes "x y": x with three decimals and y cut toward zero to an integer. Points from
// index 3 on take 2645 + i, so i = 255 gives 2900 and i = 511 gives 3156.
TEST_F(LoggerTest, RawBlockHasOneLinePerPointAndAnEmptyLine) {
    record(path("run"), true);
    ASSERT_TRUE(logger->prepare(settings));
    logger->appendRawData(spectrum([](int i) {
        if (i == 0) return 1234.9;
        if (i == 1) return -0.7;
        if (i == 2) return -3.2;
        return 2645.0 + i;
    }));
    logger->finish();

    const QList<QByteArray> lines = readAll(path("run_raw")).split('\n');
    // 512 point lines, the empty line, and the empty rest after the last feed.
    ASSERT_EQ(lines.size(), 514);
    EXPECT_EQ(lines[0], "1509.770 1234");
    EXPECT_EQ(lines[1], "1509.972 0") << "-0.7 truncates toward zero";
    EXPECT_EQ(lines[2], "1510.175 -3");
    EXPECT_EQ(lines[255], "1557.191 2900");
    EXPECT_EQ(lines[511], "1596.345 3156");
    EXPECT_EQ(lines[512], "");
    EXPECT_EQ(lines[513], "");
    // The peaks file is created even though no peaks were appended.
    EXPECT_EQ(readAll(path("run_peaks")), "");
}

// Existing content is kept, and both runs append to it. Two runs of two blocks each give 4 × 513
// line feeds in the raw file.
TEST_F(LoggerTest, TwoRunsAppendToTheSameFiles) {
    record(path("run"), true);
    {
        QFile old(path("run_peaks"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("earlier 1.0\n");
    }
    const Data raw = spectrum([](int i) { return 3000.0 + i; });
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(logger->prepare(settings)) << "run " << run;
        logger->appendRawData(raw);
        logger->appendPeaks({}, {1530.0}, 100);
        logger->appendRawData(raw);
        logger->appendPeaks({}, {1530.5}, 200);
        logger->finish();
    }
    EXPECT_EQ(readAll(path("run_peaks")),
              "earlier 1.0\n100 1530.0000\n200 1530.5000\n100 1530.0000\n200 1530.5000\n");
    EXPECT_EQ(readAll(path("run_raw")).count('\n'), 4 * 513);
}

TEST_F(LoggerTest, EmptyNameRecordsNothing) {
    // Moves into the test folder, so any file made from a relative name would land where the final
    // check looks.
    CurrentDirectory here(dir.path());
    ASSERT_TRUE(here.changed);
    record("   ", true);
    // A name of only spaces still lets prepare() succeed, yet the appends below create nothing.
    EXPECT_TRUE(logger->prepare(settings));
    logger->appendRawData(spectrum([](int) { return 1.0; }));
    logger->appendPeaks({}, {1530.0}, 1);
    logger->finish();
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(LoggerTest, UnopenablePeaksFileLeavesTheRawFileUnopened) {
    struct Case {
        const char* name;
        bool makeFolder;
        bool peaksPathIsADirectory;
    };
    const Case cases[] = {{"missing directory", false, false},
                          {"peaks path is a directory", true, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate folder per case, so files left by an earlier case cannot change the outcome.
        const QString folder = path(QString("case%1").arg(n++));
        const QString prefix = folder + "/run";
        if (c.makeFolder) {
            ASSERT_TRUE(QDir().mkpath(folder));
        }
        if (c.peaksPathIsADirectory) {
            ASSERT_TRUE(QDir().mkpath(prefix + "_peaks"));
        }
        record(prefix, true);
        // After a failed prepare() the appends and finish() still run; they must leave no raw file
        // behind.
        EXPECT_FALSE(logger->prepare(settings));
        logger->appendRawData(spectrum([](int) { return 1.0; }));
        logger->appendPeaks({}, {1530.0}, 1);
        logger->finish();
        EXPECT_FALSE(QFile::exists(prefix + "_raw"));
    }
}

// Only the program's own data folder is created when it is missing (a new
// account); a folder the user chose must exist, so that a typing error shows.
TEST_F(LoggerTest, OnlyTheDefaultDataFolderIsCreated) {
    const QString home = testHome() + "/.local/share/Veltr/BRYTH";
    struct Case {
        const char* name;
        bool useCurrentDir;
        QString dataFolder;
        QString experiment;
        bool opens;
        QString created;  // the folder that must exist afterwards, or none
        QString absent;   // the folder that must still be missing, or none
    };
    // Only the default folder is created when it is missing. A missing subfolder under it, a
    // chosen folder or a folder typed into the name makes prepare() fail and stays absent.
    const Case cases[] = {
        {"default folder", false, "", "run", true, home, ""},
        {"subfolder of the default folder", false, "", "sub/run", false, home, home + "/sub"},
        {"chosen folder", false, path("chosen"), "run", false, "", path("chosen")},
        {"current directory", true, "", path("typed") + "/run", false, "", path("typed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default folder is removed before every case, so each case starts without it.
        ASSERT_TRUE(QDir(home).removeRecursively());
        settings.useCurrentDir = c.useCurrentDir;
        settings.dataFolder = c.dataFolder;
        record(c.experiment, true);
        EXPECT_EQ(logger->prepare(settings), c.opens);
        // Appends run even when prepare() failed; the checks below show nothing appears in the
        // absent folders.
        logger->appendPeaks({}, {1530.0}, 7);
        logger->finish();
        if (!c.created.isEmpty()) {
            EXPECT_TRUE(QFileInfo(c.created).isDir());
        }
        if (!c.absent.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(c.absent));
        }
        if (c.opens) {
            EXPECT_EQ(readAll(settings.experimentPath() + "_peaks"), "7 1530.0000\n");
            EXPECT_TRUE(QFileInfo::exists(settings.experimentPath() + "_raw"));
        }
    }
}

TEST_F(LoggerTest, SensorsFileFollowsThePeaksFileAndReportsItsFailures) {
    SensorTable table;
    // parse() returns an empty string on success. Sensor b has lambda0 and pm as its unit; a is in
    // nm.
    ASSERT_EQ(SensorTable::parse("name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
                                 "a,1529,1531,nm,,,\nb,1540,1541,pm,1540.5,,\n",
                                 table),
              "");
    StepRecord step;
    step.timeMs = 42;
    step.utc = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
    step.sensorValues = {1530.12345, std::nan("")};
    step.sensorUncertainties = {0.00123, std::nan("")};
    // The step completes a block of one.
    step.sensorAverageValues = step.sensorValues;
    step.sensorAverageUncertainties = step.sensorUncertainties;

    {
        SCOPED_TRACE("no sensors: no file");
        record(path("none"), false);
        ASSERT_TRUE(logger->prepare(settings));
        logger->appendStep(step);
        logger->finish();
        // Without a sensor table, no sensors file is made.
        EXPECT_FALSE(QFile::exists(path("none_sensors.csv")));
    }
    {
        SCOPED_TRACE("empty name: no file");
        record("", false);
        CurrentDirectory here(dir.path());
        // An empty name with a table still prepares successfully but writes no sensors file in the
        // current directory.
        ASSERT_TRUE(logger->prepare(settings, table));
        logger->appendStep(step);
        logger->finish();
        EXPECT_TRUE(QDir(dir.path()).entryList({"*_sensors.csv"}).isEmpty());
    }
    {
        SCOPED_TRACE("recorded");
        record(path("run"), false);
        ASSERT_TRUE(logger->prepare(settings, table));
        logger->appendPeaks({}, {1530.12345}, 42);
        logger->appendStep(step);
        logger->finish();
        // The header is time_ms, utc, then each sensor as "name [unit]". 1530.12345 is written as
        // 1530.1235, and the NaN of b becomes an empty field.
        EXPECT_EQ(readAll(path("run_sensors.csv")),
                  "time_ms,utc,a [nm],b [pm]\n42,2024-05-06T07:08:09.010Z,1530.1235,\n");
    }
    {
        SCOPED_TRACE("with uncertainties, one line per block of the averaging");
        record(path("blocks"), false);
        settings.sensorOptions.uncertainties = true;
        ASSERT_TRUE(logger->prepare(settings, table));
        // A step whose average vectors are empty adds no line. Only the step carrying averages
        // writes one, with each value followed by its uncertainty: 0.00123 becomes 0.0012.
        StepRecord inside = step;  // a step inside a block: no line
        inside.sensorAverageValues.clear();
        inside.sensorAverageUncertainties.clear();
        logger->appendStep(inside);
        logger->appendStep(step);
        logger->finish();
        // Resets the option because `settings` is shared with the blocks below.
        settings.sensorOptions.uncertainties = false;
        EXPECT_EQ(readAll(path("blocks_sensors.csv")),
                  "time_ms,utc,a [nm],a u [nm],b [pm],b u [pm]\n"
                  "42,2024-05-06T07:08:09.010Z,1530.1235,0.0012,,\n");
    }
    {
        SCOPED_TRACE("a failed write is reported once");
        ASSERT_TRUE(QDir().mkpath(path("gone")));
        record(path("gone/run"), false);
        QSignalSpy failures(logger.get(), &Logger::writeFailed);
        ASSERT_TRUE(logger->prepare(settings, table));
        // The folder disappears after the files are open, so both appendStep() calls fail.
        // writeFailed fires once, with the sensors file path as its first argument.
        ASSERT_TRUE(QDir(path("gone")).removeRecursively());
        logger->appendStep(step);
        logger->appendStep(step);
        logger->finish();
        ASSERT_EQ(failures.size(), 1);
        EXPECT_EQ(failures[0][0].toString(), path("gone/run_sensors.csv"));
    }
}

TEST_F(LoggerTest, UnopenableRawFileStillRecordsThePeaks) {
    // A directory sits where the raw file would go. prepare() reports failure, but the peaks file
    // still opens and records.
    ASSERT_TRUE(QDir().mkpath(path("run_raw")));
    record(path("run"), true);
    EXPECT_FALSE(logger->prepare(settings));
    logger->appendRawData(spectrum([](int) { return 1.0; }));
    logger->appendPeaks({}, {1530.0}, 5);
    logger->finish();
    EXPECT_EQ(readAll(path("run_peaks")), "5 1530.0000\n");
}

// With raw spectra off, the existing raw file is neither truncated nor appended to.
TEST_F(LoggerTest, RawSpectraNotRequestedLeavesAnExistingRawFileAlone) {
    {
        QFile existing(path("run_raw"));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("keep\n");
    }
    record(path("run"), false);
    EXPECT_TRUE(logger->prepare(settings));
    logger->appendRawData(spectrum([](int) { return 1.0; }));
    logger->finish();
    EXPECT_EQ(readAll(path("run_raw")), "keep\n");
}

TEST_F(LoggerTest, EveryStepReachesTheFileBeforeTheRunEnds) {
    record(path("run"), true);
    ASSERT_TRUE(logger->prepare(settings));
    logger->appendRawData(spectrum([](int) { return 2000.0; }));
    // One block is already on disk before finish(): 512 point lines and the empty line.
    EXPECT_EQ(readAll(path("run_raw")).count('\n'), 513);
    logger->appendPeaks({}, {1530.25, 1545.5}, 11);
    EXPECT_EQ(readAll(path("run_peaks")), "11 1530.2500 1545.5000\n");
    logger->finish();
}

struct WriteFailureCase {
    const char* name;
    // Makes the files of `prefix` fail; called after prepare() when `afterOpen`.
    std::function<void(const QString& prefix)> breakFiles;
    bool afterOpen;
    const char* reason;  // expected in the report
    bool mounts;         // needs the private mount namespace of an isolated run
    // Full paths are built from these suffixes and compared, in order, with both the signals and
    // incompleteFiles().
    QStringList failing;  // suffixes of the files that fail, in the order they do
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteFailureTest : public LoggerTest,
                         public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(WriteFailureTest, ReportedOncePerFileAndRunWholeBlocksStayAndTheRunGoesOn) {
    const WriteFailureCase& c = GetParam();
    // Only the tmpfs case needs the private mount namespace; the other cases run anywhere.
    if (c.mounts) BRYTH_REQUIRE_ISOLATION();
    const QString folder = path("experiments");
    const QString prefix = folder + "/run";
    QSignalSpy failures(logger.get(), &Logger::writeFailed);
    record(prefix, true);
    const Data raw = spectrum([](int) { return 2000.0; });

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Each run starts with no reports and a recreated folder. breakFiles runs before or after
        // prepare() according to afterOpen.
        failures.clear();
        ASSERT_TRUE(QDir().mkpath(folder));
        if (!c.afterOpen) c.breakFiles(prefix);
        ASSERT_TRUE(logger->prepare(settings));
        // Even with files already broken, nothing counts as incomplete right after prepare().
        EXPECT_TRUE(logger->incompleteFiles().isEmpty());
        if (c.afterOpen) c.breakFiles(prefix);
        for (int step = 0; step < 5; ++step) {
            logger->appendRawData(raw);
            logger->appendPeaks({}, {1530.0, 1545.0}, step);
        }
        logger->finish();
        QStringList expected;
        for (const QString& suffix : c.failing) expected.append(prefix + suffix);
        QStringList reported;
        for (const QList<QVariant>& report : failures) {
            reported.append(report[0].toString());
            EXPECT_TRUE(report[1].toString().contains(c.reason))
                << report[1].toString().toStdString();
        }
        EXPECT_EQ(reported, expected);
        // incompleteFiles() lists the same paths, in the same order, as the writeFailed signals.
        EXPECT_EQ(logger->incompleteFiles(), expected);

        // A block cut short by the full file system is taken back: what stays
        // is whole blocks of 512 points and an empty line.
        // (Read only a regular file: /dev/full reads as zeros without end.)
        const bool rawIsFile = QFileInfo(prefix + "_raw").isFile();
        const QByteArray rawText = rawIsFile ? readAll(prefix + "_raw") : QByteArray();
        if (rawIsFile) {
            // Whole blocks only: a multiple of 513 line feeds, ending in the block's empty line.
            EXPECT_EQ(rawText.count('\n') % 513, 0);
            EXPECT_TRUE(rawText.isEmpty() || rawText.endsWith("\n\n"));
        }
        // Clears the folder so the second run starts from nothing. In the tmpfs case this empties
        // the mount but leaves it in place.
        QDir(folder).removeRecursively();
    }
    // Detaches the tmpfs left mounted by the second run.
    if (c.mounts) umount2(folder.toLocal8Bit().constData(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, WriteFailureTest,
    ::testing::Values(
        WriteFailureCase{"diskFull",
                         [](const QString& prefix) {
                             // Opening the links succeeds, but every write fails with no space.
                             // Raw is appended before peaks in each step, so the raw failure is
                             // reported first.
                             ASSERT_TRUE(QFile::link("/dev/full", prefix + "_peaks"));
                             ASSERT_TRUE(QFile::link("/dev/full", prefix + "_raw"));
                         },
                         false, "No space", false, {"_raw", "_peaks"}},
        WriteFailureCase{
            "fileSystemFull",
            [](const QString& prefix) {
                // 20 kB hold the experiment's lock file (a page), the peaks
                // and about two raw blocks; the second block is cut short.
                const QByteArray folder = QFileInfo(prefix).path().toLocal8Bit();
                // In the first run nothing is mounted yet, so the failed unmount is ignored. In
                // the second run this detaches the tmpfs of the first run before mounting a fresh
                // one.
                if (umount2(folder.constData(), MNT_DETACH) != 0) {
                }
                ASSERT_EQ(mount("tmpfs", folder.constData(), "tmpfs", 0, "size=20k"), 0)
                    << strerror(errno);
            },
            false, "No space", true, {"_raw"}},
        WriteFailureCase{
            "directoryRemoved",
            [](const QString& prefix) { QDir(QFileInfo(prefix).path()).removeRecursively(); }, true,
            "removed", false, {"_raw", "_peaks"}}),
    [](const ::testing::TestParamInfo<WriteFailureCase>& info) { return info.param.name; });

// The published text as another process reads it through the queue library.
TEST(PeakPublishing, AnotherProcessReadsEveryStepWithNineDigits) {
    BRYTH_REQUIRE_ISOLATION();
    // Published whether or not files are open: this recorder records nothing.
    Logger logger;
    // Default settings give a recorder that opens no files, yet prepare() succeeds and the queue
    // must then be openable.
    ASSERT_TRUE(logger.prepare(RecordingSettings()));
    ASSERT_GE(openPeakQueue(), 0) << "the queue was not created when the run started";

    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.start(PEAKREADER_PATH,
                 {QString::fromLocal8Bit(program_invocation_short_name), "4", "20000"});
    ASSERT_TRUE(reader.waitForStarted());
    ASSERT_TRUE(reader.waitForReadyRead(20000));
    // The reader reports "connected" before anything is published, so no step can be sent before
    // it attaches.
    ASSERT_EQ(reader.readLine(), "connected\n");

    // Only the peaks are published, in shortest form with up to nine significant digits:
    // 1550.123456 becomes 1550.12346 and 1234567890 becomes 1.23456789e+09. An empty list still
    // yields a message.
    logger.appendPeaks({1.0}, {1529.8, 1550.0}, 10);
    logger.appendPeaks({}, {1550.123456}, 20);
    logger.appendPeaks({}, {}, 30);
    logger.appendPeaks({}, {0.5, 1e-05, 1234567890.0}, 40);

    ASSERT_TRUE(reader.waitForFinished(20000));
    EXPECT_EQ(reader.exitCode(), 0);
    // Each message is stored followed by one blank; the line feed is a message.
    EXPECT_EQ(reader.readAll(),
              "<<<1529.8 1550  \n 1550.12346  \n  \n 0.5 1e-05 1.23456789e+09  \n >>>\n");
}

TEST(PeakPublishing, MissingQueueDoesNotEndTheProgram) {
    // A file size limit below the segment's size makes the queue library
    // fail to size the segment while the publisher starts.
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The shell ignores SIGXFSZ and lowers the file size limit, then execs the publisher given as
    // "$0", so an oversized write fails instead of killing the process.
    publisher.start("/bin/sh",
                    {"-c", "trap '' XFSZ; exec prlimit --fsize=1000000 \"$0\"", PUBLISHER_PATH});
    ASSERT_TRUE(publisher.waitForStarted());
    publisher.write("1530.5 1545.25\n-\n");
    publisher.closeWriteChannel();
    ASSERT_TRUE(publisher.waitForFinished(20000));
    // "mapid -1" shows the queue was not set up. Both input lines are still reported as published,
    // and the program exits normally with code 0.
    EXPECT_EQ(publisher.readAll(), "mapid -1\npublished 1\npublished 2\n");
    EXPECT_EQ(publisher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(publisher.exitCode(), 0);
}

}  // namespace
