// bryth-record-mock as programs, in a PID and mount namespace of their own:
// one writer per experiment (a second recorder of the name is refused with
// the first's pid and leaves the first's files alone; a recorder killed with
// -9 is taken over and appended to), the runs file's start time is the
// steps' own clock, and a name that is a path is refused before anything
// opens.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "headlessrun.h"
#include "isolation.h"
#include "rawh5file.h"
#include "toolprocess.h"

namespace {

using namespace headlesstest;
using namespace std::chrono_literals;
using tooltest::ProgramResult;

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ProgramResult record(const std::string& home, const std::vector<std::string>& arguments) {
    return tooltest::run(BRYTH_RECORD_MOCK_PATH, concat({BRYTH_RECORD_MOCK_PATH}, arguments),
                         headlessEnvironment(home), 120);
}

QStringList filesOf(const std::string& dir) {
    return QDir(QString::fromStdString(dir)).entryList(QDir::Files, QDir::Name);
}

// The prefixes of the experiment "run"'s file sets (or "run" itself).
QStringList prefixes(const std::string& dir) {
    QStringList found;
    for (const QString& name : filesOf(dir))
        if (name.startsWith("run") && name.endsWith("_peaks"))
            found.append(QString::fromStdString(dir) + '/' + name.chopped(6));
    return found;
}

// Whole peaks lines over all sets; -1 when a line is not whole.
qint64 peaksLines(const std::string& dir) {
    qint64 total = 0;
    for (const QString& prefix : prefixes(dir)) {
        const std::string text = tooltest::readFile((prefix + "_peaks").toStdString());
        if (!text.empty() && text.back() != '\n') return -1;
        total += qint64(lines(text).size());
    }
    return total;
}

// Spectra over all sets' raw files; -1 when one cannot be read whole.
qint64 rawSpectra(const std::string& dir, bool hdf5) {
    qint64 total = 0;
    for (const QString& prefix : prefixes(dir)) {
        if (hdf5) {
            RawH5Content content;
            if (!readRawH5(prefix + "_raw.h5", content, nullptr)) return -1;
            total += content.spectra;
            continue;
        }
        const std::string text = tooltest::readFile((prefix + "_raw").toStdString());
        if (!text.empty() && text.compare(text.size() - 2, 2, "\n\n") != 0) return -1;
        for (size_t at = 0; (at = text.find("\n\n", at)) != std::string::npos; at += 2) ++total;
    }
    return total;
}

struct WriterCase {
    const char* what;
    bool hdf5;
    bool rotate;
};

void PrintTo(const WriterCase& c, std::ostream* out) {
    *out << c.what;
}

class SecondWriter : public ::testing::TestWithParam<WriterCase> {};

// The first recorder keeps its files; the second, of the same name, is
// refused with the first's pid and opens nothing; killed with -9, the first
// leaves its lock behind and a third recorder takes it over and appends.
TEST_P(SecondWriter, IsRefusedWhileTheFirstLivesAndTakesOverAfterItsDeath) {
    BRYTH_REQUIRE_ISOLATION();
    const WriterCase& c = GetParam();
    tooltest::TempDir home, dir;
    std::vector<std::string> arguments = concat(
        FAST,
        {"--name", "run", "--dir", dir.path(), "--raw", "--raw-format", c.hdf5 ? "hdf5" : "text"});
    if (c.rotate) arguments = concat(arguments, {"--rotate", "1h"});
    tooltest::Child first =
        tooltest::start(BRYTH_RECORD_MOCK_PATH,
                        concat(concat({BRYTH_RECORD_MOCK_PATH}, arguments), {"--duration", "120"}),
                        headlessEnvironment(home.path()), false);
    ASSERT_TRUE(waitUntil([&] { return peaksLines(dir.path()) >= 50; }, 60s));
    const QStringList before = filesOf(dir.path());

    const ProgramResult second = record(home.path(), concat(arguments, {"--count", "5"}));
    EXPECT_EQ(exitCode(second.status), 1) << second.err;
    EXPECT_NE(second.err.find("is being recorded by process " + std::to_string(first.pid())),
              std::string::npos)
        << second.err;
    EXPECT_EQ(filesOf(dir.path()), before) << "the second made no file of its own";
    ASSERT_TRUE(first.running()) << "the first goes on";

    first.kill();
    const qint64 lines = peaksLines(dir.path());
    const qint64 spectra = rawSpectra(dir.path(), c.hdf5);
    ASSERT_GE(lines, 50) << "the first's peaks are whole";
    ASSERT_GE(spectra, c.hdf5 ? 1 : lines) << "the first's raw file reads whole";
    EXPECT_TRUE(filesOf(dir.path()).contains("run.lock")) << "a killed holder leaves its file";

    const ProgramResult third = record(home.path(), concat(arguments, {"--count", "5"}));
    ASSERT_EQ(exitCode(third.status), 0) << third.err;
    EXPECT_EQ(peaksLines(dir.path()), lines + 5);
    EXPECT_EQ(rawSpectra(dir.path(), c.hdf5), spectra + 5);
    EXPECT_FALSE(filesOf(dir.path()).contains("run.lock")) << "released at the end";
}

INSTANTIATE_TEST_SUITE_P(Recorders, SecondWriter,
                         ::testing::Values(WriterCase{"text", false, false},
                                           WriterCase{"hdf5", true, false},
                                           WriterCase{"text_sets", false, true},
                                           WriterCase{"hdf5_sets", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// The runs file's start_utc plus a step's time_ms is that step's own UTC
// time: both come from one reading of the clocks at the Start.
TEST(RecordClock, RunsFileStartPlusTimeIsTheStepsUtc) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home, dir;
    const ProgramResult run =
        record(home.path(), concat(FAST, {"--name", "run", "--dir", dir.path(), "--raw",
                                          "--raw-format", "hdf5", "--count", "40"}));
    ASSERT_EQ(exitCode(run.status), 0) << run.err;
    const QJsonObject entry =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(tooltest::readFile(dir.file("run_runs.jsonl"))))
            .object();
    const QDateTime start =
        QDateTime::fromString(entry.value("start_utc").toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(start.isValid()) << tooltest::readFile(dir.file("run_runs.jsonl"));
    RawH5Content content;
    ASSERT_TRUE(readRawH5(QString::fromStdString(dir.file("run_raw.h5")), content, nullptr));
    ASSERT_EQ(content.spectra, 40);
    for (size_t i = 0; i < content.utcMs.size(); ++i)
        EXPECT_LE(std::llabs(start.toMSecsSinceEpoch() + content.timeMs[i] - content.utcMs[i]), 2)
            << "step " << i;
}

// A name that is a path is refused before anything is opened: status 2, one
// line naming the flag, no file anywhere.
TEST(RecordName, PathIsRefusedWithStatusTwo) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home, dir;
    const std::string inner = dir.file("inner");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(inner)));
    const ProgramResult run =
        record(home.path(), concat(FAST, {"--name", "../x", "--dir", inner, "--count", "3"}));
    EXPECT_EQ(exitCode(run.status), 2) << run.err;
    EXPECT_NE(run.err.find("--name"), std::string::npos) << run.err;
    EXPECT_EQ(filesOf(dir.path()), QStringList());
    EXPECT_EQ(filesOf(inner), QStringList());
}

}  // namespace
