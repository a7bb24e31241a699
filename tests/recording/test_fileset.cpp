// The names and locks of an experiment's files: what a name may be, which
// files make "the recording exists", and the one-writer lock (in this
// process; the recorders as programs are tested in tests/headless).

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "fileset.h"
#include "filesetlock.h"

namespace {

// Returns the marker "<missing>" when the file cannot be opened, so an expectation on an absent
// file fails with a visible difference instead of matching an empty file.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Creates or truncates the file and writes `text`. The ASSERT only leaves this helper, so the
// calling test goes on after a failed open and gtest still records the failure.
void touch(const QString& path, const QByteArray& text = QByteArray()) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(text);
}

// experimentNameProblem() returns an empty string for an accepted name. The empty name, leading
// dots and surrounding spaces pass; a slash, ".", "..", " ... " and control characters are
// refused.
TEST(ExperimentName, IsANameNotAPath) {
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {
        {"", true},         {"bridge", true},     {"run.v2", true}, {"exp_19990101T000000Z", true},
        {"..hidden", true}, {"  spaced  ", true}, {"../x", false},  {"a/b", false},
        {"/etc/x", false},  {".", false},         {"..", false},    {" ... ", false},
        {"a\tb", false},    {"a\nb", false},      {"a\x7f", false}};
    for (const Case& c : cases)
        EXPECT_EQ(experimentNameProblem(QString::fromUtf8(c.name)).isEmpty(), c.accepted)
            << '"' << c.name << '"';
    // U+0085 is built with QChar so the check sees one UTF-16 character rather than bytes from a
    // string literal.
    EXPECT_FALSE(experimentNameProblem(QStringLiteral("a") + QChar(0x85) + "b").isEmpty())
        << "a C1 control";
}

TEST(RecordingFilesExist, EverySuffixRotatedSetsAndTheManifest) {
    // Each of these names alone must count as the recording: a plain suffix, the sets manifest, or
    // a rotated set with a stamp and an optional "_2" counter.
    const QStringList made = {"e_peaks",
                              "e_raw",
                              "e_raw.h5",
                              "e_sensors.csv",
                              "e_runs.jsonl",
                              "e_events.csv",
                              "e_sets.jsonl",
                              "e_20261211T150000Z_raw.h5",
                              "e_20261211T150000Z_2_events.csv"};
    // Files that share the prefix but match no pattern: the bare prefix, the lock, an unknown
    // suffix, another experiment, a counter without a stamp, an extra extension, a short stamp and
    // a stamp without a suffix.
    const QStringList notOurs = {"e",
                                 "e.lock",
                                 "e_notes",
                                 "ex_peaks",
                                 "e_2_peaks",
                                 "e_20261211T150000Z_peaks.bak",
                                 "e_2026_peaks",
                                 "e_20261211T150000Z"};
    for (const QString& file : made) {
        // A fresh folder per name, so that name alone can be the reason for the true result.
        QTemporaryDir dir;
        touch(dir.filePath(file));
        EXPECT_TRUE(recordingFilesExist(dir.filePath("e"))) << file.toStdString();
    }
    QTemporaryDir dir;
    for (const QString& file : notOurs) touch(dir.filePath(file));
    EXPECT_FALSE(recordingFilesExist(dir.filePath("e")));
    // An empty prefix counts as no recording.
    EXPECT_FALSE(recordingFilesExist(QString()));
}

TEST(FileSetLock, OneHolderNamedByItsPidAndTheFileGoesWithIt) {
    QTemporaryDir dir;
    const QString prefix = dir.filePath("e");
    // Both holders live in this one process, so the lock must refuse a second holder even within a
    // process.
    FileSetLock first, second;
    ASSERT_TRUE(first.acquire(prefix)) << first.problem().toStdString();
    EXPECT_EQ(readAll(prefix + ".lock"), QByteArray::number(qint64(getpid())) + "\n");
    // The refusal sets heldElsewhere() and a problem text that names the prefix and the pid read
    // from the lock file.
    EXPECT_FALSE(second.acquire(prefix));
    EXPECT_TRUE(second.heldElsewhere());
    EXPECT_EQ(second.problem(),
              QStringLiteral("%1 is being recorded by process %2").arg(prefix).arg(getpid()));
    first.release();
    EXPECT_FALSE(QFile::exists(prefix + ".lock"));
    EXPECT_TRUE(second.acquire(prefix)) << "free again once released";
}

// What a killed holder leaves (its id in the file, no lock) is taken over.
TEST(FileSetLock, StaleFileOfADeadHolderIsTakenOver) {
    QTemporaryDir dir;
    const QString prefix = dir.filePath("e");
    // The file holds a pid, but no lock is held on it; acquire() takes it over and rewrites it
    // with this process's pid.
    touch(prefix + ".lock", "999999999\n");
    FileSetLock lock;
    ASSERT_TRUE(lock.acquire(prefix)) << lock.problem().toStdString();
    EXPECT_EQ(readAll(prefix + ".lock"), QByteArray::number(qint64(getpid())) + "\n");
}

// A lock file that cannot be made is a failure of its own, not a holder.
TEST(FileSetLock, UnwritableFolderIsNotAHolder) {
    FileSetLock lock;
    // The missing folder makes creating the lock file fail. That is reported with the lock path
    // followed by ": " and a reason, and it is not counted as another holder.
    EXPECT_FALSE(lock.acquire("/nonexistent-folder/e"));
    EXPECT_FALSE(lock.heldElsewhere());
    EXPECT_TRUE(lock.problem().startsWith("/nonexistent-folder/e.lock: "))
        << lock.problem().toStdString();
}

// Lines the manifest cannot vouch for are skipped: other experiments' sets,
// paths, broken lines and a last line cut short.
TEST(SetManifest, KeepsOnlyWholeLinesAboutThisExperimentsSets) {
    QTemporaryDir dir;
    touch(dir.filePath("e_sets.jsonl"),
          "{\"set\":\"e_20261211T150000Z\",\"first_utc\":\"2026-12-11T15:00:00.250Z\"}\n"
          "{\"set\":\"../e_20261211T150000Z\",\"first_utc\":\"2026-12-11T15:00:00.250Z\"}\n"
          "{\"set\":\"other_20261211T150000Z\"}\n"
          "{\"set\":\"e_20261211T150000Z/../../x\"}\n"
          "not json\n"
          "{\"set\":\"e_20261211T150000Z\",\"last_utc\":\"2026-12-11T15:59:59.750Z\"}\n"
          "{\"set\":\"e_20261211T160000Z_2\",\"first_utc\":\"2026-12-11T16:00:00.000Z\"}\n"
          "{\"set\":\"e_20261211T170000Z\"");
    // Only three lines qualify: the set's first line, a later line for the same set, and the "_2"
    // set. The "../" name, the other experiment, the embedded "..", the non-JSON line and the
    // unterminated last line are dropped.
    SetManifest manifest;
    manifest.load(dir.filePath("e"));
    ASSERT_EQ(manifest.sets().size(), 2u);
    EXPECT_EQ(manifest.sets()[0].name, "e_20261211T150000Z");
    // Two lines for one set merge into one entry: first_utc comes from the first line and last_utc
    // from the later one, both as epoch milliseconds.
    EXPECT_EQ(manifest.sets()[0].firstUtcMs, 1797001200250);
    EXPECT_EQ(manifest.sets()[0].lastUtcMs, 1797004799750);
    EXPECT_EQ(manifest.sets()[1].name, "e_20261211T160000Z_2");
    // A set with no last_utc line keeps -1.
    EXPECT_EQ(manifest.sets()[1].lastUtcMs, -1);
}

}  // namespace
