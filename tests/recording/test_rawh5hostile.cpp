// The raw HDF5 reader on files from anyone: a table of hostile and damaged
// files, each refused with its reason (or accepted with its spectra) by the
// reader and by the writer that would append to it; random byte flips that
// never crash; and a full disk, after which no row without its values is
// left in the file.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "data.h"
#include "isolation.h"
#include "rawh5file.h"
#include "rawh5hostile.h"

// Found by the test's messages next to the case (same namespace).
void PrintTo(const RawH5Case& c, std::ostream* out) {
    *out << c.name;
}

namespace {

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

class RawH5Hostile : public ::testing::TestWithParam<RawH5Case> {};

TEST_P(RawH5Hostile, RefusedWithItsReasonOrReadWhole) {
    const RawH5Case& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("case_raw.h5");
    c.make(path.toStdString(), dir.path().toStdString());

    RawH5Content content;
    QString error;
    const bool read = readRawH5(path, content, &error);
    if (*c.reason == '\0') {
        ASSERT_TRUE(read) << error.toStdString();
        EXPECT_EQ(content.spectra, c.spectra);
        EXPECT_EQ(content.counts.size(), size_t(c.spectra) * RawH5::POINTS);
        EXPECT_EQ(content.run.size(), size_t(c.spectra));
        EXPECT_EQ(content.timeMs.size(), size_t(c.spectra));
        return;
    }
    EXPECT_FALSE(read);
    EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();

    RawH5Reader reader;
    EXPECT_EQ(reader.open(path), c.atRead) << reader.errorString().toStdString();
    if (c.atRead) {
        EXPECT_EQ(reader.spectra(), c.spectra);
        RawH5Block block;
        QString reason;
        EXPECT_FALSE(reader.readStored(0, reader.spectra(), block, reason));
        EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << reason.toStdString();
        return;
    }

    // A recorder appending to such a file refuses it before writing a byte,
    // there or through it elsewhere.
    const QByteArray before = contents(path);
    const QByteArray outside = contents(dir.filePath("outside"));
    RawH5File writer;
    EXPECT_FALSE(writer.open(path, RawH5::POINTS, 65535, {}));
    EXPECT_TRUE(writer.errorString().contains(QLatin1String(c.reason)))
        << writer.errorString().toStdString();
    EXPECT_FALSE(writer.isOpen());
    EXPECT_EQ(contents(path), before);
    EXPECT_EQ(contents(dir.filePath("outside")), outside);
}

INSTANTIATE_TEST_SUITE_P(Files, RawH5Hostile, ::testing::ValuesIn(rawH5Cases()),
                         [](const ::testing::TestParamInfo<RawH5Case>& info) {
                             return std::string(info.param.name);
                         });

// Bytes flipped anywhere in a recorder's file: the reader refuses the file
// or a read, or reads spectra (the flip hit a value); it never crashes, reads
// outside its buffers (the sanitizer build) or waits for minutes (the test's
// timeout) on metadata that fails its checksum.
TEST(RawH5Damaged, FlippedBytesAreRefusedOrRead) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString valid = dir.filePath("valid_raw.h5");
    writeValidRawH5(valid.toStdString(), 150, 16);
    const QByteArray original = contents(valid);
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    const QString damaged = dir.filePath("damaged_raw.h5");
    int refused = 0;
    for (int round = 0; round < 60; ++round) {
        QByteArray bytes = original;
        // Half of the flips in the first 4 KiB, where the superblock and
        // the object headers are.
        const int span = round % 2 ? bytes.size() : std::min(4096, bytes.size());
        const int flips = 1 + int(random() % 3);
        for (int f = 0; f < flips; ++f) {
            const int at = int(random() % unsigned(span));
            bytes[at] = char(bytes[at] ^ char(1 + random() % 255));
        }
        QFile::remove(damaged);
        QFile out(damaged);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        RawH5Content content;
        QString error;
        if (readRawH5(damaged, content, &error)) {
            EXPECT_LE(content.spectra, 150) << "seed " << seed << " round " << round;
            EXPECT_EQ(content.counts.size(), size_t(content.spectra) * RawH5::POINTS);
        } else {
            ++refused;
            EXPECT_FALSE(error.isEmpty()) << "seed " << seed << " round " << round;
        }
    }
    EXPECT_GT(refused, 0) << "seed " << seed;
}

// Counts of spectrum `s` from a fixed seed: they deflate poorly, so that a
// small file system fills after a few chunks.
void fillSpectrum(Data& data, qint64 s) {
    std::mt19937 random(unsigned(1000 + s));
    for (int p = 0; p < RawH5::POINTS; ++p) data.y[p] = double(random() % 65536);
}

// On a full disk the writer reports the failed write; every row the file then
// shows was written whole (no spectra of zeros with valid times), and the
// file holds exactly the spectra the writer counted as stored.
TEST(RawH5FullDisk, NoRowWithoutItsValuesIsLeft) {
    BRYTH_REQUIRE_ISOLATION();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("small");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray mountPoint = QFile::encodeName(folder);
    if (mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=320k") != 0) {
        const std::string problem = std::string("cannot mount a tmpfs: ") + strerror(errno);
        BRYTH_REQUIRE_SETUP(problem);
    }
    struct Unmount {
        QByteArray point;
        ~Unmount() { umount2(point.constData(), MNT_DETACH); }
    } unmount{mountPoint};

    const QString path = folder + "/full_raw.h5";
    RawH5File file;
    ASSERT_TRUE(file.open(path, RawH5::POINTS, 65535, {}, 16)) << file.errorString().toStdString();
    Data data(RawH5::POINTS);
    for (int p = 0; p < RawH5::POINTS; ++p) data.x[p] = 1510.0 + 0.17 * p;
    qint64 failedAt = -1, storedThen = -1;
    for (qint64 s = 0; s < 2000 && failedAt < 0; ++s) {
        fillSpectrum(data, s);
        // Partial chunks flushed too, as a recording does once a second.
        const bool ok = file.append(data, s, 1700000000000 + s, 0) && (s % 5 != 4 || file.flush());
        if (!ok) {
            failedAt = s;
            storedThen = file.storedSpectra();
            EXPECT_FALSE(file.errorString().isEmpty());
        }
    }
    ASSERT_GE(failedAt, 0) << "the file system never filled";
    ASSERT_GT(storedThen, 0);
    EXPECT_EQ(file.spectra(), storedThen) << "the spectra that were not written still count";
    file.close();

    RawH5Reader reader;
    ASSERT_TRUE(reader.open(path)) << reader.errorString().toStdString();
    EXPECT_EQ(reader.spectra(), storedThen);
    std::vector<std::uint32_t> counts;
    std::vector<std::int64_t> times;
    ASSERT_TRUE(reader.read(0, reader.spectra(), counts, &times))
        << reader.errorString().toStdString();
    for (qint64 s = 0; s < reader.spectra(); ++s) {
        fillSpectrum(data, s);
        ASSERT_EQ(times[size_t(s)], s);
        for (int p = 0; p < RawH5::POINTS; ++p)
            ASSERT_EQ(double(counts[size_t(s * RawH5::POINTS + p)]), data.y[p])
                << "spectrum " << s << " point " << p;
    }
}

}  // namespace
