// The pixel wavelength table, the mock's recorded spectrum and the mock
// backend's contract: the record it fills, its noise and its debug lines.
#include <gtest/gtest.h>

#include <QStringList>
#include <QtGlobal>
#include <cmath>
#include <cstdlib>

#include "data.h"
#include "imon.h"
#include "imon_mock_count.h"

namespace {

// Checks the pixel table two ways. First come fixed rows at both ends and in the middle. Then
// every entry is checked against a fifth-degree polynomial in the pixel index, rounded with
// llround. For pixel 0 the polynomial gives 1509769.5785, which rounds to 1509770, the first row.
TEST(WavelengthTable, CalibrationPolynomial) {
    const struct {
        int pixel;
        std::int64_t pm;
    } rows[] = {{0, 1509770},   {1, 1509972},   {2, 1510175},   {3, 1510377},  {255, 1557191},
                {256, 1557360}, {509, 1596071}, {510, 1596208}, {511, 1596345}};
    // The pixel is streamed into the failure message so that a mismatch names its row.
    for (const auto& r : rows) EXPECT_EQ(IMON_WAVELENGTHS[r.pixel], r.pm) << r.pixel;

    // An ASSERT, so the loop below never indexes past the table if its size is not 512.
    ASSERT_EQ(IMON_N_WAVELENGHTS, 512);
    for (int i = 0; i < IMON_N_WAVELENGHTS; ++i) {
        const double p = 1509769.5785 + 202.78537317 * i - 0.065626817973 * i * i -
                         4.8584634762e-6 * std::pow(i, 3) + 1.7034335863e-8 * std::pow(i, 4) -
                         1.2199370258e-11 * std::pow(i, 5);
        ASSERT_EQ(IMON_WAVELENGTHS[i], std::llround(p)) << i;
        if (i > 0) {
            // The spacing shrinks along the table: 202 from pixel 0 to 1 and 137 from 510 to 511.
            // So every step must lie in 136 to 203.
            const std::int64_t step = IMON_WAVELENGTHS[i] - IMON_WAVELENGTHS[i - 1];
            ASSERT_GE(step, 136) << i;
            ASSERT_LE(step, 203) << i;
        }
    }
}

// The recorded spectrum's shape: the rows callers rely on, its extremes, the
// twelve peaks, the background and the even/odd offset.
TEST(MockCount, Shape) {
    // Fixed counts at the first pixels, at every 64th pixel and at the last one.
    const struct {
        int pixel, count;
    } rows[] = {{0, 2716},   {1, 2645},   {2, 2704},   {3, 2665},   {64, 3155},  {128, 3774},
                {192, 4252}, {256, 4712}, {320, 4774}, {384, 4730}, {448, 4312}, {511, 3706}};
    for (const auto& r : rows) EXPECT_EQ(COUNT[r.pixel], r.count) << r.pixel;

    // Pixel 1 holds the smallest count, 2645, and pixel 80 the largest, 30735. So each of them is
    // exempt from its own strict bound.
    for (int i = 0; i < 512; ++i) {
        if (i != 1) {
            ASSERT_GT(COUNT[i], 2645) << i;
        }
        if (i != 80) {
            ASSERT_LT(COUNT[i], 30735) << i;
        }
    }

    const struct {
        int pixel, top;
    } peaks[] = {{73, 24898},  {80, 30735}, {109, 23959}, {124, 27607}, {131, 18587}, {143, 13918},
                 {180, 13543}, {212, 6210}, {247, 15314}, {267, 6326},  {294, 6722},  {314, 6232}};
    // Marks the 13 pixels from 6 below to 6 above each peak. The peaks lie between 73 and 314, so
    // every index stays inside the 512 entries.
    bool nearPeak[512] = {};
    for (const auto& p : peaks) {
        EXPECT_EQ(COUNT[p.pixel], p.top) << p.pixel;
        for (int i = p.pixel - 6; i <= p.pixel + 6; ++i) nearPeak[i] = true;
        // The top stands out of the surrounding background...
        const int base = std::min(COUNT[p.pixel - 6], COUNT[p.pixel + 6]);
        // The base is the lower of the two counts 6 pixels away. For pixel 80 the top must exceed
        // it by more than 1400.
        EXPECT_GT(p.top - base, 1400) << p.pixel;
        for (int i = p.pixel - 5; i <= p.pixel + 5; ++i) {
            if (i != p.pixel) {
                EXPECT_LT(COUNT[i], p.top) << p.pixel << " neighbour " << i;
            }
        }
        // ...and is 2 to 3 pixels wide at half its height above it.
        const double half = base + (p.top - base) / 2.0;
        int wide = 0;
        // Counts the pixels within 4 of the top whose count reaches the midpoint between base and
        // top. The bool adds as 0 or 1.
        for (int i = p.pixel - 4; i <= p.pixel + 4; ++i) wide += COUNT[i] >= half;
        EXPECT_GE(wide, 2) << p.pixel;
        EXPECT_LE(wide, 3) << p.pixel;
    }

    // Elsewhere: a smooth background of about 2,700 at the start, 4,900 near
    // pixels 340 to 370 and 3,700 at the end, even pixels about 56 counts above
    // the odd pixel after them, and no other peak.
    double stepSum = 0;
    int steps = 0;
    // Pairs each even pixel with the odd one after it. Any pair touching a marked peak range is
    // skipped, so peak slopes do not distort the offset.
    for (int i = 0; i + 1 < 512; i += 2) {
        if (nearPeak[i] || nearPeak[i + 1]) continue;
        stepSum += COUNT[i] - COUNT[i + 1];
        ++steps;
        EXPECT_LT(std::abs(COUNT[i] - COUNT[i + 1] - 56), 40) << i;
    }
    // Across all kept pairs, the mean difference must be within 3 of 56.
    EXPECT_NEAR(stepSum / steps, 56, 3);
    // i & ~1 rounds the index down to even, so pairMean(357) and pairMean(356) both average pixels
    // 356 and 357.
    auto pairMean = [](int i) { return (COUNT[i & ~1] + COUNT[(i & ~1) + 1]) / 2.0; };
    EXPECT_NEAR(pairMean(4), 2700, 60);
    EXPECT_NEAR(pairMean(356), 4850, 100);
    EXPECT_NEAR(pairMean(510), 3730, 60);
    // Compares each pair's mean with the next pair's mean. A jump of 45 or more away from the
    // marked peaks would show a step or an unlisted peak.
    for (int i = 2; i + 4 < 512; i += 2) {
        if (nearPeak[i] || nearPeak[i + 2] || nearPeak[i + 3]) continue;
        EXPECT_LT(std::abs(pairMean(i + 2) - pairMean(i)), 45) << i;
    }
}

TEST(MockImon, AcquireFillsTheWholeRecord) {
    IMON imon;
    EXPECT_FALSE(imon.initialized);
    // A fresh IMON is not initialized and has fd 0, and acquire is still called on it below.
    EXPECT_EQ(imon.fd, 0);
    // Works without initialize, on a cropped record and on an empty one.
    for (int size : {200, 0, 512, 600}) {
        Data data(size);
        imon.acquire(data);
        ASSERT_EQ(data.x.size(), 512) << size;
        ASSERT_EQ(data.y.size(), 512) << size;
        // Exact equality on doubles holds because each x is the table entry divided by 1000.0, as
        // the loop below checks for every pixel.
        EXPECT_EQ(data.x[0], 1509.770);
        EXPECT_EQ(data.x[255], 1557.191);
        EXPECT_EQ(data.x[256], 1557.360);
        EXPECT_EQ(data.x[511], 1596.345);
        for (int i = 0; i < 512; ++i) {
            ASSERT_EQ(data.x[i], IMON_WAVELENGTHS[i] / 1000.0) << i;
            // Each y is the recorded count plus a whole-number noise from 0 to 499.
            ASSERT_GE(data.y[i], COUNT[i]) << i;
            ASSERT_LE(data.y[i], COUNT[i] + 499) << i;
            ASSERT_EQ(data.y[i], std::floor(data.y[i])) << i;
            // Pixel 80 stays the highest even with noise. Its count of 30735 exceeds the
            // next-highest peak, 27607, plus the largest noise, 499.
            if (i != 80) {
                ASSERT_LT(data.y[i], data.y[80]) << i;
            }
        }
    }
}

TEST(MockImon, NoiseComesFromRand) {
    const unsigned seed = 31337u;
    IMON imon;
    Data data;
    // Seeding before acquire and again after it replays the same rand() sequence, so the test can
    // predict each pixel's noise.
    std::srand(seed);
    imon.acquire(data);
    std::srand(seed);
    int lowest = 500, highest = -1;
    for (int i = 0; i < 512; ++i) {
        // One rand() call per pixel, in pixel order, reduced modulo 500. Any other number or order
        // of calls in acquire breaks the equality below.
        const int noise = std::rand() % 500;
        lowest = std::min(lowest, noise);
        highest = std::max(highest, noise);
        ASSERT_EQ(data.y[i], double(COUNT[i] + noise)) << "seed " << seed << " pixel " << i;
    }
    // Over 512 draws, the noise must come near both ends of 0 to 499.
    EXPECT_LT(lowest, 20);
    EXPECT_GT(highest, 480);
    // The generator moves on: the next spectrum differs.
    const QVector<double> first = data.y;
    imon.acquire(data);
    EXPECT_NE(data.y, first);
}

// Non-null only while DebugLines runs. capture drops every message when it is null, and it keeps
// only debug-level messages.
QStringList* captured = nullptr;
void capture(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (captured && type == QtDebugMsg) captured->append(message);
}

TEST(MockImon, DebugLines) {
    QStringList lines;
    captured = &lines;
    // The handler that was installed before is kept, to be put back after the block.
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    {
        // The inner block ends the IMON's life before the old handler returns, so its destruction
        // line is captured too.
        IMON imon;
        imon.initialize(20000, 10000, "/dev/imon512e20");
        // In the mock, initialize leaves initialized false.
        EXPECT_FALSE(imon.initialized);
        Data data;
        imon.acquire(data);
        imon.acquire(data);
        imon.finalize();
        EXPECT_FALSE(imon.initialized);
        // An exposure time of 1234567.0 prints with six significant digits, as 1.23457e+06. An
        // empty driver name and a null one print the same line.
        imon.initialize(1.5, 1234567.0, "");
        imon.initialize(0, 0, nullptr);
    }
    qInstallMessageHandler(previous);
    captured = nullptr;
    const QStringList expected = {
        "Mock IMON constructed",
        "Mock IMON initialized with exposure cycle 20000 and exposure time 10000 , driver name  "
        "/dev/imon512e20",
        "Mock IMON acquired",
        "Mock IMON acquired",
        "Mock IMON Finalized",
        "Mock IMON initialized with exposure cycle 1.5 and exposure time 1.23457e+06 , driver name "
        " ",
        "Mock IMON initialized with exposure cycle 0 and exposure time 0 , driver name  ",
        "Mock IMON destroyed",
    };
    // On a count mismatch, all captured lines are printed to show what was logged.
    ASSERT_EQ(lines.size(), expected.size()) << lines.join("\n").toStdString();
    for (int i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
}

}  // namespace
