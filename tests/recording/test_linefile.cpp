// The whole-line file: a write that fails midway is taken back before the next
// one, a line cut short by a crash is ended at open, and every failure is kept.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <functional>

#include "linefile.h"

namespace {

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

// Runs `action` while files of this process may grow to `limit` bytes only;
// past it a write stores what fits and then fails (EFBIG), as on a file
// system that fills up.
void withFileSizeLimit(qint64 limit, const std::function<void()>& action) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    action();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
}

class LineFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("run_peaks");
    }
    QTemporaryDir dir;
    QString path;
};

TEST_F(LineFileTest, AWriteCutShortIsTakenBackAndTheNextLineStartsOnItsOwn) {
    // Each case: what the file takes before the limit, then what is written
    // under the limit (cut after `room` bytes), then after it.
    struct Case {
        const char* name;
        QByteArray before;
        qint64 room;
        QByteArray cut;
    };
    const Case cases[] = {
        {"one line", "1 1530.0000\n", 5, "2 1530.0000 1545.0000\n"},
        {"a block of lines", "1530.000 20\n\n", 14, "1530.000 20\n1531.000 21\n\n"},
        {"at the first byte", "", 1, "2 1530.0000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        LineFile file;
        ASSERT_TRUE(file.open(path)) << file.errorString().toStdString();
        if (!c.before.isEmpty()) {
            ASSERT_TRUE(file.write(c.before));
        }
        EXPECT_FALSE(file.incomplete());

        bool written = true;
        withFileSizeLimit(c.before.size() + c.room, [&] { written = file.write(c.cut); });
        EXPECT_FALSE(written);
        EXPECT_TRUE(file.incomplete());
        EXPECT_TRUE(file.errorString().contains("too large")) << file.errorString().toStdString();
        EXPECT_TRUE(file.errorString().contains("removed")) << file.errorString().toStdString();
        EXPECT_EQ(contents(path), c.before);

        // Space again: the next write lands on a line of its own.
        ASSERT_TRUE(file.write("3 1531.0000\n")) << file.errorString().toStdString();
        EXPECT_EQ(contents(path), c.before + "3 1531.0000\n");
        EXPECT_TRUE(file.incomplete()) << "a failure stays known until the next open";
        file.close();
        ASSERT_TRUE(file.open(path));
        EXPECT_FALSE(file.incomplete());
    }
}

TEST_F(LineFileTest, ALineCutShortBeforeOpeningIsEnded) {
    const struct {
        const char* name;
        QByteArray before;
        QByteArray after;
    } cases[] = {
        {"cut short", "1 1530.0000\n2 15", "1 1530.0000\n2 15\n3 1.0000\n"},
        {"whole", "1 1530.0000\n", "1 1530.0000\n3 1.0000\n"},
        {"empty", "", "3 1.0000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.before);
        LineFile file;
        ASSERT_TRUE(file.open(path)) << file.errorString().toStdString();
        ASSERT_TRUE(file.write("3 1.0000\n"));
        file.close();
        EXPECT_EQ(contents(path), c.after);
    }
}

TEST_F(LineFileTest, FailuresAreReportedWithTheSystemsReason) {
    LineFile file;
    EXPECT_FALSE(file.write("1\n"));
    EXPECT_FALSE(file.errorString().isEmpty());

    EXPECT_FALSE(file.open(dir.filePath("missing/run_peaks")));
    EXPECT_TRUE(file.errorString().contains("No such file")) << file.errorString().toStdString();

    // A device that takes nothing: no torn line to take back.
    ASSERT_TRUE(file.open("/dev/full"));
    EXPECT_FALSE(file.write("1\n"));
    EXPECT_EQ(file.errorString(), "No space left on device");
    EXPECT_TRUE(file.incomplete());

    ASSERT_TRUE(file.open(path));
    ASSERT_TRUE(file.write("1\n"));
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_FALSE(file.write("2\n"));
    EXPECT_TRUE(file.errorString().contains("removed")) << file.errorString().toStdString();
}

}  // namespace
