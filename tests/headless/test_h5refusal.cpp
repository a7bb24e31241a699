// bryth-convert and bryth-replay given a refused HDF5 file: status 2, the
// reason as "path: reason" on standard error, and no output file.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QDir>
#include <QTemporaryDir>
#include <string>

#include "rawh5hostile.h"
#include "toolprocess.h"

namespace {

const RawH5Case& findCase(const std::string& name) {
    for (const RawH5Case& c : rawH5Cases())
        if (name == c.name) return c;
    throw std::runtime_error("no case " + name);
}

TEST(H5Refusal, ConvertAndReplayExitTwoWithPathAndReasonAndLeaveNothing) {
    // Refused when opened, one that leads out of the file, and one refused
    // only when its damaged chunk is read.
    for (const char* name : {"counts_rank_5", "counts_external_storage", "axis_nan",
                             "rows_beyond_chunks", "chunk_short_deflate_stream"}) {
        SCOPED_TRACE(name);
        const RawH5Case& c = findCase(name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::string input = dir.filePath("x_raw.h5").toStdString();
        c.make(input, dir.path().toStdString());
        const QStringList before = QDir(dir.path()).entryList(QDir::Files);
        const std::string expected = input + ": " + c.reason;

        const std::string text = dir.filePath("x_raw").toStdString();
        const auto convert = tooltest::run(BRYTH_CONVERT_PATH, {"bryth-convert", input, text},
                                           tooltest::environmentWith({}), 60);
        ASSERT_TRUE(WIFEXITED(convert.status)) << tooltest::describeStatus(convert.status);
        EXPECT_EQ(WEXITSTATUS(convert.status), 2) << convert.err;
        EXPECT_NE(convert.err.find("bryth-convert: " + expected), std::string::npos) << convert.err;

        const auto replay = tooltest::run(BRYTH_REPLAY_PATH, {"bryth-replay", "-j", "2", input},
                                          tooltest::environmentWith({}), 60);
        ASSERT_TRUE(WIFEXITED(replay.status)) << tooltest::describeStatus(replay.status);
        EXPECT_EQ(WEXITSTATUS(replay.status), 2) << replay.err;
        EXPECT_NE(replay.err.find("bryth-replay: " + expected), std::string::npos) << replay.err;

        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), before);
    }
}

}  // namespace
