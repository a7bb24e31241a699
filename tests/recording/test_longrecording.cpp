// The recorder over long runs: the raw spectra in HDF5 against the text file,
// the runs file of appended runs, file sets cut between steps, the removal of
// old sets, and the free-space guard on a small file system.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <cstring>
#include <memory>
#include <random>

#include "data.h"
#include "fileset.h"
#include "imon.h"
#include "isolation.h"
#include "logger.h"
#include "panels_guitest.h"
#include "rawh5file.h"
#include "rawreader.h"
#include "recordformat.h"
#include "recordingsettings.h"
#include "steprecord.h"

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

// Steps of a run with seeded random counts over the whole 16-bit range.
class StepSource {
public:
    explicit StepSource(unsigned seed) : random(seed), data(int(IMON_N_WAVELENGHTS)) {
        for (int i = 0; i < data.x.size(); ++i) data.x[i] = IMON_WAVELENGTHS[i] / 1000.0;
    }
    // Fills the next step; `utcMs` and `timeMs` are its stamps.
    void next(qint64 timeMs, qint64 utcMs) {
        std::uniform_int_distribution<int> count(0, 65535);
        for (double& y : data.y) y = count(random);
        step.timeMs = int(timeMs);
        step.utc = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC);
        step.selected = {1530.0 + timeMs * 1e-4, 1550.0};
    }
    // Hands the step to `logger` as the acquisition loop does.
    void feed(Logger& logger) const {
        logger.appendRawData(data);
        logger.appendPeaks({}, step.selected, step.timeMs);
        logger.appendStep(step);
    }

    std::mt19937 random;
    Data data;
    StepRecord step;
};

struct TextSpectra {
    std::vector<double> axis;
    std::vector<std::uint32_t> counts;
    qint64 blocks = 0;
};

TextSpectra parseText(const QByteArray& text) {
    TextSpectra out;
    Data data;
    const char* at = text.constData();
    const char* const end = at + text.size();
    while (at < end) {
        const RawBlockParse parse = parseRawBlock(at, end, int(IMON_N_WAVELENGHTS), data);
        if (!parse.ok) break;
        if (out.blocks == 0) out.axis.assign(data.x.cbegin(), data.x.cend());
        for (double y : data.y) out.counts.push_back(std::uint32_t(y));
        ++out.blocks;
        at = parse.next;
    }
    return out;
}

std::vector<qint64> stamps(const QByteArray& peaks) {
    std::vector<qint64> values;
    for (const QByteArray& line : peaks.split('\n'))
        if (!line.isEmpty()) values.push_back(line.left(line.indexOf(' ')).toLongLong());
    return values;
}

class LongRecording : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    RecordingSettings settings(const QString& name, RawFormat format) const {
        RecordingSettings values;
        values.experimentName = dir.filePath(name);
        values.useCurrentDir = true;
        values.rawSpectra = true;
        values.rawFormat = format;
        return values;
    }
    QString path(const QString& file) const { return dir.filePath(file); }

    QTemporaryDir dir;
    const Logger::RunInfo info{
        "bryth-test", "1.2.3", "/dev/imon-test", {{"peakRising", 0.5}, {"baselineOrder", 3}}};
};

// The same steps recorded as text and as HDF5 give the same axis and counts
// bit for bit, the peaks file's stamps and the steps' UTC times; a second run
// appended to both extends the HDF5 file under the next run index, and the
// runs file holds one line per run with where it starts.
TEST_F(LongRecording, Hdf5HoldsExactlyWhatTheTextFileHolds) {
    Logger text, hdf5;
    StepSource source(17);
    const qint64 utc0 = 1797000000000;
    qint64 step = 0;
    const int runs[] = {150, 10};  // more than two chunks, then a part of one
    for (int r = 0; r < 2; ++r) {
        ASSERT_TRUE(text.prepare(settings("t", RawFormat::Text), SensorTable(), info));
        ASSERT_TRUE(hdf5.prepare(settings("h", RawFormat::Hdf5), SensorTable(), info));
        for (int i = 0; i < runs[r]; ++i, ++step) {
            source.next(i * 11, utc0 + step * 11);
            source.feed(text);
            source.feed(hdf5);
        }
        text.finish();
        hdf5.finish();
    }
    EXPECT_FALSE(QFile::exists(path("h_raw"))) << "HDF5 replaces the text file";

    const TextSpectra fromText = parseText(readAll(path("t_raw")));
    RawH5Content content;
    QString error;
    ASSERT_TRUE(readRawH5(path("h_raw.h5"), content, &error)) << error.toStdString();
    ASSERT_EQ(fromText.blocks, 160);
    ASSERT_EQ(content.spectra, 160);
    EXPECT_EQ(content.countBytes, 2) << "16-bit counts need no wider type";
    ASSERT_EQ(content.wavelength.size(), 512);
    EXPECT_EQ(std::memcmp(content.wavelength.constData(), fromText.axis.data(), 512 * 8), 0);
    EXPECT_EQ(content.counts, fromText.counts);
    const std::vector<qint64> peaksStamps = stamps(readAll(path("h_peaks")));
    EXPECT_EQ(std::vector<qint64>(content.timeMs.begin(), content.timeMs.end()), peaksStamps);
    for (qint64 i = 0; i < content.spectra; ++i) {
        EXPECT_EQ(content.utcMs[size_t(i)], utc0 + i * 11) << i;
        EXPECT_EQ(content.run[size_t(i)], i < 150 ? 0u : 1u) << i;
    }

    RawH5Reader reader;
    ASSERT_TRUE(reader.open(path("h_raw.h5")));
    EXPECT_EQ(reader.textAttribute("program"), "bryth-test");
    EXPECT_EQ(reader.textAttribute("version"), "1.2.3");
    EXPECT_EQ(reader.textAttribute("device"), "/dev/imon-test");

    const QList<QByteArray> lines = readAll(path("h_runs.jsonl")).split('\n');
    ASSERT_EQ(lines.size(), 3) << "two lines and the empty rest";
    for (int r = 0; r < 2; ++r) {
        const QJsonObject run = QJsonDocument::fromJson(lines[r]).object();
        EXPECT_EQ(run["run"].toInt(), r);
        EXPECT_EQ(run["first_step"].toInt(), r == 0 ? 0 : 150);
        EXPECT_EQ(run["program"].toString(), "bryth-test");
        EXPECT_EQ(run["device"].toString(), "/dev/imon-test");
        EXPECT_TRUE(run["start_utc"].toString().endsWith('Z'));
        const QJsonObject values = run["settings"].toObject();
        EXPECT_EQ(values["peakRising"].toDouble(), 0.5);
        EXPECT_EQ(values["recordingRawFormat"].toString(), "hdf5");
        EXPECT_TRUE(values.contains("recordingRawSpectra"));
    }
}

// Sets cut every second while steps come every 40 ms: put end to end they
// hold exactly the steps of an unrotated recording of the same steps, each
// step once, and time_ms runs on across the cuts.
TEST_F(LongRecording, RotatedSetsTogetherEqualOneUnrotatedRun) {
    Logger plain, rotated;
    RecordingSettings rotating = settings("r", RawFormat::Hdf5);
    rotating.rotateSeconds = 1;
    ASSERT_TRUE(plain.prepare(settings("p", RawFormat::Hdf5), SensorTable(), info));
    ASSERT_TRUE(rotated.prepare(rotating, SensorTable(), info));
    StepSource source(5);
    auto sets = [&] { return QDir(dir.path()).entryList({"r_*_peaks"}, QDir::Files, QDir::Name); };
    // Until a third set has begun, so that at least one cut lies between two
    // complete sets; bounded so that a broken cut ends the test.
    for (int i = 0; i < 2000 && sets().size() < 3; ++i) {
        source.next(i * 40, QDateTime::currentMSecsSinceEpoch());
        source.feed(plain);
        source.feed(rotated);
        QThread::msleep(40);
    }
    plain.finish();
    rotated.finish();
    const QStringList names = sets();
    ASSERT_GE(names.size(), 3);

    QByteArray peaks;
    RawH5Content whole;
    ASSERT_TRUE(readRawH5(path("p_raw.h5"), whole, nullptr));
    std::vector<std::uint32_t> counts;
    std::vector<std::int64_t> times;
    for (const QString& name : names) {
        const QString prefix = path(name.left(name.size() - int(strlen("_peaks"))));
        EXPECT_TRUE(
            QRegularExpression("^r_\\d{8}T\\d{6}Z$").match(QFileInfo(prefix).fileName()).hasMatch())
            << name.toStdString();
        peaks += readAll(prefix + "_peaks");
        RawH5Content part;
        ASSERT_TRUE(readRawH5(prefix + "_raw.h5", part, nullptr)) << name.toStdString();
        counts.insert(counts.end(), part.counts.begin(), part.counts.end());
        times.insert(times.end(), part.timeMs.begin(), part.timeMs.end());
        const QJsonObject run =
            QJsonDocument::fromJson(readAll(prefix + "_runs.jsonl").split('\n')[0]).object();
        EXPECT_EQ(run["run"].toInt(), 0);
        EXPECT_EQ(run["first_step"].toInt(), 0);
    }
    EXPECT_EQ(peaks, readAll(path("p_peaks")));
    EXPECT_EQ(counts, whole.counts);
    EXPECT_EQ(times, whole.timeMs);
}

// A set is named after the UTC second of its first step, not after the Start:
// with hourly sets, steps at 14:59:59.250, 14:59:59.750 and 15:00:00.500 give
// two sets, each with its runs line first (the run's Start, first_step 0),
// the held raw block and peaks line of each step in the set of that step,
// and fileSetOpened() for each. A run without a step makes no file at all.
TEST_F(LongRecording, SetIsNamedAfterItsFirstStep) {
    RecordingSettings values = settings("r", RawFormat::Text);
    values.rotateSeconds = 3600;
    Logger logger;
    QSignalSpy opened(&logger, &Logger::fileSetOpened);
    ASSERT_TRUE(logger.prepare(values, SensorTable(), info));
    logger.finish();
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << "no step, no set";
    EXPECT_TRUE(opened.isEmpty());

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(logger.prepare(values, SensorTable(), info));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    StepSource source(11);
    const qint64 hour = 1797001200000;  // 2026-12-11T15:00:00Z
    const qint64 utcs[] = {hour - 750, hour - 250, hour + 500};
    for (int i = 0; i < 3; ++i) {
        source.next(i * 500, utcs[i]);
        source.feed(logger);
        if (i == 1) {
            EXPECT_EQ(logger.currentPrefix(), path("r_20261211T145959Z"));
        }
    }
    logger.finish();

    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0][0].toString(), path("r_20261211T145959Z"));
    EXPECT_EQ(opened[1][0].toString(), path("r_20261211T150000Z"));
    const QStringList expected = {"r_20261211T145959Z_peaks",
                                  "r_20261211T145959Z_raw",
                                  "r_20261211T145959Z_runs.jsonl",
                                  "r_20261211T150000Z_peaks",
                                  "r_20261211T150000Z_raw",
                                  "r_20261211T150000Z_runs.jsonl",
                                  "r_sets.jsonl"};
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), expected);
    // The manifest knows each set's real first and last step.
    SetManifest manifest;
    manifest.load(path("r"));
    ASSERT_EQ(manifest.sets().size(), 2u);
    EXPECT_EQ(manifest.sets()[0].name, "r_20261211T145959Z");
    EXPECT_EQ(manifest.sets()[0].firstUtcMs, utcs[0]);
    EXPECT_EQ(manifest.sets()[0].lastUtcMs, utcs[1]);
    EXPECT_EQ(manifest.sets()[1].name, "r_20261211T150000Z");
    EXPECT_EQ(manifest.sets()[1].firstUtcMs, utcs[2]);
    EXPECT_EQ(manifest.sets()[1].lastUtcMs, utcs[2]);
    EXPECT_EQ(stamps(readAll(path("r_20261211T145959Z_peaks"))), (std::vector<qint64>{0, 500}));
    EXPECT_EQ(stamps(readAll(path("r_20261211T150000Z_peaks"))), (std::vector<qint64>{1000}));
    EXPECT_EQ(parseText(readAll(path("r_20261211T145959Z_raw"))).blocks, 2);
    EXPECT_EQ(parseText(readAll(path("r_20261211T150000Z_raw"))).blocks, 1);
    for (const char* set : {"r_20261211T145959Z", "r_20261211T150000Z"}) {
        const QList<QByteArray> lines = readAll(path(set) + "_runs.jsonl").split('\n');
        ASSERT_EQ(lines.size(), 2) << set;
        const QJsonObject run = QJsonDocument::fromJson(lines[0]).object();
        EXPECT_EQ(run["run"].toInt(), 0);
        EXPECT_EQ(run["first_step"].toInt(), 0);
        const qint64 start = QDateTime::fromString(run["start_utc"].toString(), Qt::ISODateWithMs)
                                 .toMSecsSinceEpoch();
        EXPECT_GE(start, before) << set;
        EXPECT_LE(start, after) << set;
    }
}

// Retention removes only the sets this experiment made (its manifest), the
// oldest by their first step, never one that began at or after the open
// set; a clock set back gives set names again, and the new sets get names of
// their own. Look-alike files, a planted far-future set and an experiment
// named like a set of this one are never touched, and count for nothing.
TEST_F(LongRecording, RetentionRemovesOnlyListedSetsByTheirFirstStep) {
    const QStringList untouched = {
        "run_20200101T000000Z_peaks",     "run_20200101T000000Z_raw",
        "run_20991231T000000Z_peaks",     "run_20991231T000000Z_runs.jsonl",
        "other_20200101T000000Z_peaks",   "run_2_20200101T000000Z_peaks",
        "run_20200101T000000Z_peaks.bak", "run_peaks",
        "xrun_20200101T000000Z_peaks",    "run_2020010T000000Z_peaks"};
    for (const QString& name : untouched) {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("planted\n");
    }
    // Another experiment whose name is what a set of "run" could be called.
    {
        Logger other;
        ASSERT_TRUE(
            other.prepare(settings("run_19990101T000000Z", RawFormat::Text), SensorTable(), info));
        StepSource source(2);
        source.next(0, QDateTime::currentMSecsSinceEpoch());
        source.feed(other);
    }

    RecordingSettings values = settings("run", RawFormat::Text);
    values.rotateSeconds = 3600;
    values.keepSets = 3;
    const qint64 ten = 1797069600000;  // 2026-12-12T10:00:00Z
    const qint64 hour = 3600000;
    struct Step {
        qint64 utcMs;
        const char* set;  // the set it goes to
    };
    // The clock is set back an hour after the second step, then runs on.
    const Step steps[] = {{ten + 100, "run_20261212T100000Z"},
                          {ten + hour + 200, "run_20261212T110000Z"},
                          {ten + 500, "run_20261212T100000Z_2"},
                          {ten + hour + 300, "run_20261212T110000Z_2"}};
    StepSource source(3);
    Logger logger;
    ASSERT_TRUE(logger.prepare(values, SensorTable(), info));
    for (int i = 0; i < 4; ++i) {
        source.next(i * 1000, steps[i].utcMs);
        source.feed(logger);
        EXPECT_EQ(logger.currentPrefix(), path(steps[i].set)) << i;
    }
    logger.finish();

    // At the third set nothing older than it was beyond the three kept; at
    // the fourth the oldest by its first step goes, and only that one.
    EXPECT_FALSE(QFile::exists(path("run_20261212T100000Z_peaks")));
    EXPECT_FALSE(QFile::exists(path("run_20261212T100000Z_runs.jsonl")));
    EXPECT_FALSE(QFile::exists(path("run_20261212T100000Z_raw")));
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(stamps(readAll(path(QString(steps[i].set) + "_peaks"))),
                  (std::vector<qint64>{i * 1000}))
            << steps[i].set;
    for (const QString& name : untouched)
        EXPECT_EQ(readAll(path(name)), "planted\n") << name.toStdString();
    EXPECT_EQ(stamps(readAll(path("run_19990101T000000Z_peaks"))), (std::vector<qint64>{0}));
    SetManifest manifest;
    manifest.load(path("run"));
    QStringList listed;
    for (const FileSetEntry& entry : manifest.sets()) listed.append(entry.name);
    EXPECT_EQ(listed, (QStringList{"run_20261212T110000Z", "run_20261212T100000Z_2",
                                   "run_20261212T110000Z_2"}));
    EXPECT_FALSE(QFile::exists(path("run.lock"))) << "the lock goes with its holder";
}

// Which sets go, as a table: in the order the manifest lists them (the
// order they were made in), whatever their first steps' clock times say;
// never the open set or one made after it.
TEST(SetsToRemove, OldestInTheOrderTheyWereMade) {
    // e_b was made after a clock step back, e_c after the clock came back.
    const std::vector<FileSetEntry> sets = {{"e_a", 5000, 5900},  {"e_b", 1000, 1900},
                                            {"e_c", 5950, 6900},  {"e_open", 7000, -1},
                                            {"e_after", 2000, -1}};
    struct Case {
        const char* what;
        int keep;
        const char* open;
        QStringList removed;
    } cases[] = {{"all kept", 0, "e_open", {}},
                 {"keep 1: every set made before", 1, "e_open", {"e_a", "e_b", "e_c"}},
                 {"keep 2: the first made, not the earliest stamp", 2, "e_open", {"e_a", "e_b"}},
                 {"keep 3: the first made", 3, "e_open", {"e_a"}},
                 {"keep 4: nothing beyond", 4, "e_open", {}},
                 {"the open set is unknown", 1, "e_missing", {}},
                 {"sets made after the open one stay", 1, "e_b", {"e_a"}}};
    for (const Case& c : cases) EXPECT_EQ(setsToRemove(sets, c.open, c.keep), c.removed) << c.what;
}

// On a 8 MiB file system keeping 4 MiB free: the raw spectra stop with one
// warning while the peaks go on; when less than a tenth of the limit is left,
// every file closes with one request to stop. Every file holds whole steps.
TEST_F(LongRecording, DiskGuardStopsRawFirstThenTheRecording) {
    BRYTH_REQUIRE_ISOLATION();
    const QString folder = path("small");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray mountPoint = QFile::encodeName(folder);
    if (mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=8m") != 0) {
        const std::string problem = std::string("cannot mount a tmpfs: ") + strerror(errno);
        BRYTH_REQUIRE_SETUP(problem);
    }
    struct Unmount {
        QByteArray point;
        ~Unmount() { umount2(point.constData(), MNT_DETACH); }
    } unmount{mountPoint};

    Logger logger;
    RecordingSettings values = settings("small/run", RawFormat::Text);
    values.minFreeMiB = 4;
    QSignalSpy warnings(&logger, &Logger::warning);
    QSignalSpy stops(&logger, &Logger::stopRequested);
    ASSERT_TRUE(logger.prepare(values, SensorTable(), info));
    StepSource source(3);
    int steps = 0;
    for (; steps < 5000 && warnings.isEmpty(); ++steps) {
        source.next(steps, 0);
        source.feed(logger);
    }
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0][0].toString().contains("raw spectra"))
        << warnings[0][0].toString().toStdString();
    const qint64 rawSize = QFileInfo(path("small/run_raw")).size();
    for (int i = 0; i < 50; ++i, ++steps) {
        source.next(steps, 0);
        source.feed(logger);
    }
    EXPECT_EQ(QFileInfo(path("small/run_raw")).size(), rawSize) << "no raw after the warning";
    const TextSpectra raw = parseText(readAll(path("small/run_raw")));
    EXPECT_GT(raw.blocks, 0);
    EXPECT_EQ(qint64(readAll(path("small/run_raw")).count("\n\n")), raw.blocks)
        << "whole blocks only";
    EXPECT_EQ(readAll(path("small/run_peaks")).count('\n'), steps) << "the peaks went on";

    {
        // Leaves about 0.2 MiB, less than a tenth of the 4 MiB.
        QFile filler(path("small/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'x');
        while (filler.write(block) == block.size()) {
        }
        filler.close();
        filler.resize(filler.size() - 200 * 1024);
    }
    for (int i = 0; i < 400 && stops.isEmpty(); ++i, ++steps) {
        source.next(steps, 0);
        source.feed(logger);
        QThread::msleep(10);
    }
    ASSERT_EQ(stops.size(), 1);
    EXPECT_EQ(warnings.size(), 1);
    const QByteArray peaks = readAll(path("small/run_peaks"));
    source.next(steps, 0);
    source.feed(logger);
    EXPECT_EQ(readAll(path("small/run_peaks")), peaks) << "nothing written after the stop";
    EXPECT_TRUE(peaks.endsWith('\n'));
}

TEST(DiskGuardLimit, IsTheSmallerOfTwoGibAndFivePercentUnlessGiven) {
    const qint64 gib = qint64(1) << 30;
    EXPECT_EQ(Logger::freeSpaceLimit(0, 100 * gib), 2 * gib);
    EXPECT_EQ(Logger::freeSpaceLimit(0, 10 * gib), 10 * gib / 100 * 5);
    EXPECT_EQ(Logger::freeSpaceLimit(300, 100 * gib), 300 << 20);
}

}  // namespace
