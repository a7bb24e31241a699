// Reading the counts of a raw HDF5 file in blocks, on several threads at once:
// the blocks hold what the whole-file reader gives, whichever way the counts
// are stored (this program's chunks and filters, or another tool's layout:
// deflate alone, or contiguous counts that go through the library).

#include <gtest/gtest.h>
#include <hdf5.h>

#include <QTemporaryDir>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "data.h"
#include "rawh5file.h"

namespace {

constexpr int POINTS = RawH5::POINTS;

// Counts of spectrum `s`, point `p`: every value up to `countMax` turns up,
// and rows differ from each other.
std::uint32_t countAt(qint64 s, int p, std::uint32_t countMax) {
    return std::uint32_t((s * 7919 + p * 104729 + (s * p) % 13) % (qint64(countMax) + 1));
}

// A file written by this program's writer.
void writeWithWriter(const QString& path, qint64 spectra, std::uint32_t countMax, int chunk) {
    RawH5File file;
    ASSERT_TRUE(file.open(path, POINTS, countMax, {}, chunk)) << file.errorString().toStdString();
    Data data(POINTS);
    for (int p = 0; p < POINTS; ++p) data.x[p] = 1510.0 + p;
    for (qint64 s = 0; s < spectra; ++s) {
        for (int p = 0; p < POINTS; ++p) data.y[p] = countAt(s, p, countMax);
        ASSERT_TRUE(file.append(data, s, s, 0)) << file.errorString().toStdString();
        // Part of a chunk flushed now and then, as a recording does once a
        // second: that chunk is written again when it fills.
        if (s % 23 == 0) {
            ASSERT_TRUE(file.flush());
        }
    }
    ASSERT_TRUE(file.close());
}

// A file with the datasets of a raw file made with the library directly, in
// a layout of another tool: counts of `type` up to `countMax`, contiguous or
// in chunks of 5 spectra with deflate alone.
void writeOtherLayout(const QString& path, qint64 spectra, hid_t type, std::uint32_t countMax,
                      bool contiguous) {
    const QByteArray name = path.toLocal8Bit();
    const hid_t file = H5Fcreate(name.constData(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    auto write = [&](const char* set, hid_t fileType, hid_t memType, int rank, const hsize_t* dims,
                     const void* values, bool filtered) {
        const hid_t space = H5Screate_simple(rank, dims, nullptr);
        const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
        if (filtered) {
            const hsize_t chunk[2] = {5, hsize_t(POINTS)};
            H5Pset_chunk(properties, rank, chunk);
            H5Pset_deflate(properties, 6);
        }
        const hid_t dataset =
            H5Dcreate2(file, set, fileType, space, H5P_DEFAULT, properties, H5P_DEFAULT);
        ASSERT_GE(dataset, 0);
        ASSERT_GE(H5Dwrite(dataset, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
        H5Dclose(dataset);
        H5Pclose(properties);
        H5Sclose(space);
    };
    std::vector<double> axis(POINTS);
    for (int p = 0; p < POINTS; ++p) axis[size_t(p)] = 1510.0 + p;
    std::vector<std::uint32_t> counts;
    for (qint64 s = 0; s < spectra; ++s)
        for (int p = 0; p < POINTS; ++p) counts.push_back(countAt(s, p, countMax));
    std::vector<std::int64_t> stamps(size_t(spectra), 0);
    std::vector<std::uint32_t> runs(size_t(spectra), 0);
    const hsize_t axisDims[1] = {hsize_t(POINTS)};
    const hsize_t countDims[2] = {hsize_t(spectra), hsize_t(POINTS)};
    const hsize_t rowDims[1] = {hsize_t(spectra)};
    write(RawH5::WAVELENGTH, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 1, axisDims, axis.data(), false);
    write(RawH5::COUNTS, type, H5T_NATIVE_UINT32, 2, countDims, counts.data(), !contiguous);
    write(RawH5::TIME_MS, H5T_STD_I64LE, H5T_NATIVE_INT64, 1, rowDims, stamps.data(), false);
    write(RawH5::UTC_MS, H5T_STD_I64LE, H5T_NATIVE_INT64, 1, rowDims, stamps.data(), false);
    write(RawH5::RUN, H5T_STD_U32LE, H5T_NATIVE_UINT32, 1, rowDims, runs.data(), false);
    H5Fclose(file);
}

struct Layout {
    const char* name;
    std::uint32_t countMax;
    int chunk;             // the writer's chunk; 0: another tool's layout
    hid_t (*otherType)();  // another tool's count type
    bool contiguous;
};

void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

hid_t unsigned16() {
    return H5T_STD_U16LE;
}
hid_t unsigned8() {
    return H5T_STD_U8LE;
}

// Counts of 32 bits, signed or big-endian, and checksum filters, are refused
// (see test_rawh5hostile).
const Layout LAYOUTS[] = {
    {"writer_uint16", 65535, RawH5::CHUNK_SPECTRA, nullptr, false},
    {"writer_uint8_small_chunks", 255, 7, nullptr, false},
    {"writer_uint16_one_spectrum_chunks", 60000, 1, nullptr, false},
    {"other_deflate_alone", 60000, 0, unsigned16, false},
    {"other_uint8_contiguous", 255, 0, unsigned8, true},
};

class RawH5BlockTest : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("block_raw.h5");
        const Layout& layout = GetParam();
        if (layout.chunk > 0)
            writeWithWriter(path, SPECTRA, layout.countMax, layout.chunk);
        else
            writeOtherLayout(path, SPECTRA, layout.otherType(), layout.countMax, layout.contiguous);
        ASSERT_TRUE(reader.open(path)) << reader.errorString().toStdString();
        ASSERT_EQ(reader.spectra(), SPECTRA);
        ASSERT_TRUE(reader.read(0, SPECTRA, whole));
    }

    // Compares the block's counts, as doubles, with the whole-file read.
    void expectBlockMatches(const RawH5Block& block, qint64 first, qint64 n) {
        ASSERT_EQ(block.first, first);
        ASSERT_EQ(block.spectra, n);
        std::vector<double> row(POINTS);
        for (qint64 k = 0; k < n; ++k) {
            block.toDoubles(k, row.data());
            for (int p = 0; p < POINTS; ++p)
                ASSERT_EQ(row[size_t(p)], double(whole[size_t((first + k) * POINTS + p)]))
                    << "spectrum " << first + k << " point " << p;
        }
    }

    static constexpr qint64 SPECTRA = 150;
    QTemporaryDir dir;
    QString path;
    RawH5Reader reader;
    std::vector<std::uint32_t> whole;
};

TEST_P(RawH5BlockTest, BlocksHoldWhatTheWholeReadHolds) {
    // Whole chunks, ranges across chunk borders, the last partial chunk, one
    // spectrum, none.
    const qint64 ranges[][2] = {{0, SPECTRA}, {0, 64},  {5, 70}, {63, 2},
                                {140, 10},    {149, 1}, {77, 0}};
    RawH5Block block;
    for (const auto& range : ranges) {
        QString error;
        ASSERT_TRUE(reader.readStored(range[0], range[1], block, error)) << error.toStdString();
        expectBlockMatches(block, range[0], range[1]);
    }
}

TEST_P(RawH5BlockTest, ThreadsReadingAtOnceGetTheSameCounts) {
    constexpr int THREADS = 4;
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random{unsigned(t)};
            RawH5Block block;
            std::vector<double> row(POINTS);
            for (int i = 0; i < 60; ++i) {
                const qint64 first = std::uniform_int_distribution<qint64>(0, SPECTRA - 1)(random);
                const qint64 n = std::uniform_int_distribution<qint64>(1, SPECTRA - first)(random);
                QString error;
                if (!reader.readStored(first, n, block, error)) {
                    ++failures;
                    continue;
                }
                for (qint64 k = 0; k < n; ++k) {
                    block.toDoubles(k, row.data());
                    for (int p = 0; p < POINTS; ++p)
                        if (row[size_t(p)] != double(whole[size_t((first + k) * POINTS + p)]))
                            ++mismatches;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
}

TEST_P(RawH5BlockTest, SpectraOutsideTheFileAreRefused) {
    RawH5Block block;
    for (const auto& range : {std::pair<qint64, qint64>{-1, 2}, {SPECTRA - 1, 2}, {0, -1}}) {
        QString error;
        EXPECT_FALSE(reader.readStored(range.first, range.second, block, error));
        EXPECT_FALSE(error.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RawH5BlockTest, ::testing::ValuesIn(LAYOUTS),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
