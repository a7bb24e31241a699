// bryth-record-mock recording raw spectra in HDF5 as a program, in a PID and
// mount namespace of its own: the replay of the file equals the live peaks,
// text -> HDF5 -> text through bryth-convert gives the text back byte for
// byte, a kill -9 leaves a file that opens and is appended to, the disk guard
// ends a headless run with status 1, and the new flags are checked.

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <QString>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headlessrun.h"
#include "isolation.h"
#include "rawh5file.h"
#include "toolprocess.h"

extern char** environ;

namespace {

using namespace headlesstest;
using namespace std::chrono_literals;
using tooltest::ProgramResult;

const std::vector<std::string> CHAIN = {"--rising", "0.5", "--falling", "0.2", "--points", "5",
                                        "--range",  "1515", "1580",    "--fbgs",  "all"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ProgramResult runProgram(const char* path, const std::string& home,
                         const std::vector<std::string>& arguments, int limitSeconds = 120) {
    return tooltest::run(path, concat({path}, arguments), headlessEnvironment(home),
                         limitSeconds);
}

// A peaks line without its first column.
std::string peaksPart(const std::string& line) {
    const size_t blank = line.find(' ');
    return blank == std::string::npos ? std::string() : line.substr(blank);
}

qint64 spectraIn(const std::string& path) {
    RawH5Reader reader;
    return reader.open(QString::fromStdString(path)) ? reader.spectra() : -1;
}

// THE LIVE RUN EQUALS ITS REPLAY, from the HDF5 file: line by line the peaks
// of the run's peaks file, on one thread and on three.
TEST(RecordHdf5, ReplayOfTheH5FileGivesThePeaksOfTheRun) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home, dir;
    const ProgramResult run = runProgram(
        BRYTH_RECORD_MOCK_PATH, home.path(),
        concat(concat(FAST, CHAIN), {"--name", "run", "--dir", dir.path(), "--raw", "--raw-format",
                                     "hdf5", "--count", "200"}));
    ASSERT_EQ(exitCode(run.status), 0) << run.err;
    EXPECT_EQ(spectraIn(dir.file("run_raw.h5")), 200);
    const std::vector<std::string> live = lines(tooltest::readFile(dir.file("run_peaks")));
    ASSERT_EQ(live.size(), 200u);
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const ProgramResult replay =
            runProgram(BRYTH_REPLAY_PATH, home.path(),
                       concat(concat({"--no-settings"}, CHAIN), {"-j", jobs, dir.file("run_raw.h5")}));
        ASSERT_EQ(exitCode(replay.status), 0) << replay.err;
        const std::vector<std::string> replayed =
            lines(tooltest::readFile(dir.file("run_replay_peaks")));
        ASSERT_EQ(replayed.size(), live.size());
        for (size_t i = 0; i < live.size(); ++i) {
            EXPECT_EQ(replayed[i].substr(0, replayed[i].find(' ')), std::to_string(i));
            EXPECT_EQ(peaksPart(replayed[i]), peaksPart(live[i])) << "step " << i;
            EXPECT_FALSE(peaksPart(live[i]).empty()) << "the comparison needs peaks";
        }
    }
}

// A text raw file the recorder wrote, converted to HDF5 and back, is the same
// file byte for byte; the HDF5 file carries the peaks file's stamps.
TEST(RecordHdf5, TextToH5ToTextIsByteIdentical) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home, dir;
    const ProgramResult run =
        runProgram(BRYTH_RECORD_MOCK_PATH, home.path(),
                   concat(FAST, {"--name", "run", "--dir", dir.path(), "--raw", "--count", "70"}));
    ASSERT_EQ(exitCode(run.status), 0) << run.err;
    const ProgramResult toH5 = runProgram(BRYTH_CONVERT_PATH, home.path(),
                                          {dir.file("run_raw"), dir.file("copy_raw.h5")});
    ASSERT_EQ(exitCode(toH5.status), 0) << toH5.err;
    const ProgramResult toText = runProgram(BRYTH_CONVERT_PATH, home.path(),
                                            {dir.file("copy_raw.h5"), dir.file("copy_raw")});
    ASSERT_EQ(exitCode(toText.status), 0) << toText.err;
    const std::string original = tooltest::readFile(dir.file("run_raw"));
    ASSERT_FALSE(original.empty());
    EXPECT_TRUE(tooltest::readFile(dir.file("copy_raw")) == original);

    RawH5Content content;
    ASSERT_TRUE(readRawH5(QString::fromStdString(dir.file("copy_raw.h5")), content, nullptr));
    const std::vector<std::string> peaks = lines(tooltest::readFile(dir.file("run_peaks")));
    ASSERT_EQ(content.timeMs.size(), peaks.size());
    for (size_t i = 0; i < peaks.size(); ++i)
        EXPECT_EQ(std::to_string(content.timeMs[i]), peaks[i].substr(0, peaks[i].find(' ')));
    EXPECT_GT(content.utcMs.front(), 0) << "the runs file gives the UTC times";

    const ProgramResult again = runProgram(BRYTH_CONVERT_PATH, home.path(),
                                           {dir.file("copy_raw.h5"), dir.file("copy_raw")});
    EXPECT_EQ(exitCode(again.status), 1) << "an existing output is never overwritten";
}

// kill -9 in the middle of a run: the file opens with every spectrum up to
// the last flush, their stamps those of the peaks file; the next run appends
// to it under the next run index.
TEST(RecordHdf5, KilledWriterLeavesAFileThatOpensAndGrows) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home, dir;
    const std::string h5 = dir.file("run_raw.h5");
    tooltest::Child recorder = tooltest::start(
        BRYTH_RECORD_MOCK_PATH,
        concat({BRYTH_RECORD_MOCK_PATH},
               concat(FAST, {"--name", "run", "--dir", dir.path(), "--raw", "--raw-format", "hdf5",
                             "--duration", "120"})),
        headlessEnvironment(home.path()), false);
    ASSERT_TRUE(waitUntil([&] { return spectraIn(h5) >= 150; }, 60s));
    recorder.kill();

    RawH5Content content;
    QString error;
    ASSERT_TRUE(readRawH5(QString::fromStdString(h5), content, &error)) << error.toStdString();
    const qint64 kept = content.spectra;
    EXPECT_GE(kept, 150);
    const std::vector<std::string> peaks = lines(tooltest::readFile(dir.file("run_peaks")));
    ASSERT_GE(qint64(peaks.size()), kept) << "the peaks file is never behind the raw file";
    for (qint64 i = 0; i < kept; ++i)
        ASSERT_EQ(std::to_string(content.timeMs[size_t(i)]),
                  peaks[size_t(i)].substr(0, peaks[size_t(i)].find(' ')))
            << i;

    const ProgramResult next = runProgram(
        BRYTH_RECORD_MOCK_PATH, home.path(),
        concat(FAST, {"--name", "run", "--dir", dir.path(), "--raw", "--raw-format", "hdf5",
                      "--count", "20"}));
    ASSERT_EQ(exitCode(next.status), 0) << next.err;
    ASSERT_TRUE(readRawH5(QString::fromStdString(h5), content, &error)) << error.toStdString();
    EXPECT_EQ(content.spectra, kept + 20);
    EXPECT_EQ(content.run.back(), 1u);
    EXPECT_EQ(content.run[size_t(kept - 1)], 0u);
    EXPECT_EQ(lines(tooltest::readFile(dir.file("run_runs.jsonl"))).size(), 2u);
}

// A data folder with less than a tenth of the free space to keep: nothing is
// recorded, one clear line, status 1.
TEST(RecordHdf5, DiskGuardEndsAHeadlessRunWithStatusOne) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home, dir;
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
        const std::string problem = std::string("cannot mount a tmpfs: ") + strerror(errno);
        BRYTH_REQUIRE_SETUP(problem);
    }
    struct Unmount {
        std::string point;
        ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
    } unmount{dir.path()};
    {
        std::ofstream filler(dir.file("filler"), std::ios::binary);
        const std::string block(64 * 1024, 'x');
        for (int i = 0; i < 62; ++i) filler << block;  // leaves about 0.1 MiB
    }
    const ProgramResult run = runProgram(
        BRYTH_RECORD_MOCK_PATH, home.path(),
        concat(FAST, {"--name", "run", "--dir", dir.path(), "--raw", "--min-free", "3", "--count",
                      "50"}));
    EXPECT_EQ(exitCode(run.status), 1) << tooltest::describeStatus(run.status);
    EXPECT_NE(run.err.find("the recording stops"), std::string::npos) << run.err;
    EXPECT_TRUE(tooltest::readFile(dir.file("run_peaks")).empty());
}

TEST(RecordHdf5, NewFlagsAreCheckedBeforeAnythingOpens) {
    tooltest::TempDir home, dir;
    const std::vector<std::vector<std::string>> bad = {
        {"--raw-format", "csv"}, {"--rotate", "5x"}, {"--rotate", "-1h"},
        {"--keep", "-1"},        {"--min-free", "1.5"}, {"--min-free", "-2"},
        {"--rotate", "99999d"}};
    for (const auto& flags : bad) {
        SCOPED_TRACE(flags[0] + " " + flags[1]);
        const ProgramResult run =
            runProgram(BRYTH_RECORD_MOCK_PATH, home.path(),
                       concat(concat(FAST, {"--name", "run", "--dir", dir.path()}), flags));
        EXPECT_EQ(exitCode(run.status), 2);
        EXPECT_NE(run.err.find(flags[0]), std::string::npos) << run.err;
    }
    EXPECT_TRUE(tooltest::readFile(dir.file("run_peaks")).empty());
}

}  // namespace
