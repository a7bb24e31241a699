// Peak detection and the Gaussian fit: the model functions, the documented
// detector cases, the fit's accuracy, degenerate records, and agreement of the
// library's fit with the direct computation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "data.h"
#include "direct.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A normalised record: x evenly spaced on [0, 1], xScale (0, 1).
Data normalised(const QVector<double>& y, ScaleInfo bounds = ScaleInfo(1500, 1560)) {
    Data d(y.size());
    d.y = y;
    for (int i = 0; i < y.size(); ++i) d.x[i] = y.size() > 1 ? double(i) / (y.size() - 1) : 0.0;
    d.xScale = ScaleInfo(0, 1);
    d.xBounds = bounds;
    return d;
}

TEST(GaussianModel, ValueAndDerivatives) {
    struct Case {
        double x, a, c, d;
    } cases[] = {{0.5, 1.0, 0.5, 0.01},
                 {0.51, 0.8, 0.5, 0.01},
                 {0.3, 2.0, 0.32, 0.005},
                 {1.2, -0.5, 1.0, 0.2}};
    for (const Case& k : cases) {
        const double e = std::exp(-(k.c - k.x) * (k.c - k.x) / (2 * k.d * k.d));
        EXPECT_DOUBLE_EQ(gaussian(k.x, k.a, k.c, k.d), k.a * e) << k.x;
        EXPECT_DOUBLE_EQ(gaussian_da(k.x, k.a, k.c, k.d), e) << k.x;
        // The derivatives agree with central differences of the model.
        const double h = 1e-7;
        const double dc =
            (gaussian(k.x, k.a, k.c + h, k.d) - gaussian(k.x, k.a, k.c - h, k.d)) / (2 * h);
        const double dd =
            (gaussian(k.x, k.a, k.c, k.d + h) - gaussian(k.x, k.a, k.c, k.d - h)) / (2 * h);
        const double scale = std::abs(k.a) / k.d;
        EXPECT_NEAR(gaussian_dc(k.x, k.a, k.c, k.d), dc, 1e-5 * scale) << k.x;
        EXPECT_NEAR(gaussian_dd(k.x, k.a, k.c, k.d), dd, 1e-5 * scale) << k.x;
    }
    EXPECT_EQ(gaussian(0.5, 3.0, 0.5, 0.01), 3.0);
    EXPECT_EQ(gaussian_dc(0.5, 3.0, 0.5, 0.01), 0.0);
}

TEST(FindMaximum, FirstOfLargest) {
    const Data d = normalised({1, 4, 2, 4, 3, 5, 5});
    struct Case {
        int s, e, expected;
    } cases[] = {{0, 6, 5}, {0, 4, 1}, {2, 4, 3}, {3, 3, 3}, {5, 6, 5}};
    for (const Case& c : cases)
        EXPECT_EQ(d.findMaximum(c.s, c.e), c.expected) << c.s << ".." << c.e;
    EXPECT_EQ(normalised({2, 2, 2}).findMaximum(0, 2), 0);
    EXPECT_EQ(normalised({kNaN, 1, 3}).findMaximum(0, 2), 0);  // nothing beats a NaN start
}

TEST(DetectPeaks, SevenPointExample) {
    const Data d = normalised({0, 0, 0, 1, 0, 0, 0});
    EXPECT_DOUBLE_EQ(d.meanValue(), 1.0 / 7);
    const QVector<double> peaks = d.detectPeaks(1.0, 0.5, 9);
    ASSERT_EQ(peaks.size(), 1);
    EXPECT_DOUBLE_EQ(peaks[0], 1530.0);
}

TEST(DetectPeaks, DetectorCases) {
    struct Case {
        const char* name;
        QVector<double> y;
        double rising, falling;
        int points;
        QVector<int> peakIndices;  // expected centres, as indices of the record
    } cases[] = {
        {"open at the end is dropped", {0, 0, 0, 0, 0, 0, 1, 1}, 1.0, 0.5, 1, {}},
        {"nothing above rising", {0.2, 0.2, 0.2, 0.2}, 1.0, 0.5, 9, {}},
        {"two maxima, one peak", {0, 0, 1, 0.6, 0.9, 0, 0, 0, 0, 0, 0, 0}, 1.0, 0.5, 1, {2}},
        {"equal maxima, first wins", {0, 0, 1, 0.6, 1, 0, 0, 0, 0, 0, 0, 0}, 1.0, 0.5, 1, {2}},
        {"dip below falling splits", {0, 1, 0, 0.9, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0, 0.5, 1, {1, 3}},
        {"peak at the start", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0, 0.5, 1, {0}},
        {"dip between thresholds keeps one peak",
         {0, 0, 1, 0.4, 1, 0, 0, 0, 0, 0},
         1.0,
         0.5,
         1,
         {2}},
        {"falling above rising closes at once",
         {0, 0, 1, 0.4, 1, 0, 0, 0, 0, 0},
         1.0,
         8.0,
         1,
         {2, 4}},
        {"points 0 is one point", {0, 0, 1, 0.4, 0, 0, 0, 0, 0, 0}, 1.0, 0.5, 0, {2}},
        {"negative points is one point", {0, 0, 1, 0.4, 0, 0, 0, 0, 0, 0}, 1.0, 0.5, -7, {2}},
    };
    for (const Case& c : cases) {
        const Data d = normalised(c.y, ScaleInfo(0, c.y.size() - 1.0));
        const QVector<double> peaks = d.detectPeaks(c.rising, c.falling, c.points);
        ASSERT_EQ(peaks.size(), c.peakIndices.size()) << c.name;
        for (int k = 0; k < peaks.size(); ++k) {
            EXPECT_NEAR(peaks[k], c.peakIndices[k], 1e-9) << c.name << " peak " << k;
        }
    }
}

// Both threshold tests are strict: a value equal to the rising threshold does
// not open or extend a peak, one equal to the falling threshold does not close
// it. Each case has a value exactly at a threshold, so a test of >= or <=
// instead gives other peaks. Thresholds of 0 are reachable from the panel:
// with rising 0 the points at or below the mean (v = 0) stay outside, and
// with falling 0 nothing closes a peak, so every peak stays open to the end
// and is dropped.
TEST(DetectPeaks, ThresholdsAreStrict) {
    struct Case {
        const char* name;
        QVector<double> y;
        double rising, falling;
        QVector<int> peakIndices;
    } cases[] = {
        // mean 1/7: v is 6/7 at index 3 and 0 elsewhere.
        {"rising 0", {0, 0, 0, 1, 0, 0, 0}, 0.0, 0.5, {3}},
        {"falling 0", {0, 0, 0, 1, 0, 0, 0}, 1.0, 0.0, {}},
        {"both 0", {0, 0, 0, 1, 0, 0, 0}, 0.0, 0.0, {}},
        // mean 0.5: v is 3.5 at index 3, exactly 7 times the mean.
        {"v equal to rising", {0, 0, 0, 4, 0, 0, 0, 0}, 7.0, 0.5, {}},
        {"v just above rising", {0, 0, 0, 4, 0, 0, 0, 0}, 6.96875, 0.5, {3}},
        // mean 0.5: v is 1.5, 0.5, 1.25, 0 from index 2; the dip at index 3 is
        // exactly at both thresholds and neither closes the peak nor extends it.
        {"dip equal to falling", {0, 0, 2, 1, 1.75, 0.25, 0, -1}, 1.0, 1.0, {2}},
        {"dip just below falling", {0, 0, 2, 1, 1.75, 0.25, 0, -1}, 1.0, 1.03125, {2, 4}},
        // mean 0.5: the tail after the peak stays exactly at both thresholds
        // (v = 0.25) and keeps the peak open to the end, where it is dropped.
        {"tail equal to falling", {0, 0, 0, 1, 0.75, 0.75, 0.75, 0.75}, 0.5, 0.5, {}},
        {"tail just below falling", {0, 0, 0, 1, 0.75, 0.75, 0.75, 0.75}, 0.5, 0.53125, {3}},
    };
    for (const Case& c : cases) {
        const Data d = normalised(c.y, ScaleInfo(0, c.y.size() - 1.0));
        const QVector<double> peaks = d.detectPeaks(c.rising, c.falling, 1);
        const QVector<double> reference = direct::detectPeaks(d, c.rising, c.falling, 1);
        ASSERT_EQ(peaks.size(), c.peakIndices.size()) << c.name;
        ASSERT_EQ(reference.size(), c.peakIndices.size()) << c.name;
        for (int k = 0; k < peaks.size(); ++k) {
            EXPECT_NEAR(peaks[k], c.peakIndices[k], 1e-9) << c.name << " peak " << k;
        }
    }
}

// The fit window is 2h + 1 points centred on the maximum, h = (points - 1) / 2.
// Fits over different windows of the same peak give different centres, so the
// detector's result tells which window it used.
TEST(DetectPeaks, WindowWidths) {
    QVector<double> y(41, 0.0);
    for (int i = 0; i < 41; ++i) {
        const double u = (i - 20.3) / 2.0;
        y[i] = std::exp(-u * u / 2);
    }
    const Data d = normalised(y, ScaleInfo(0, 40));
    ASSERT_EQ(d.findMaximum(0, 40), 20);
    struct Case {
        int points, h;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {9, 4}, {10, 4}, {11, 5}};
    for (const Case& c : cases) {
        const QVector<double> peaks = d.detectPeaks(1.0, 0.5, c.points);
        ASSERT_EQ(peaks.size(), 1) << "points " << c.points;
        EXPECT_EQ(peaks[0], d.xScale.scale(d.fitGaussian(20 - c.h, 20 + c.h), d.xBounds))
            << "points " << c.points;
        EXPECT_NE(peaks[0], d.xScale.scale(d.fitGaussian(19 - c.h, 21 + c.h), d.xBounds))
            << "points " << c.points;
        if (c.h == 0) {
            EXPECT_EQ(peaks[0], 20.0) << "points " << c.points;
        }
    }

    // Peaks at either end get windows clipped to the record.
    const Data start = normalised({1, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ScaleInfo(0, 11));
    QVector<double> peaks = start.detectPeaks(1.0, 0.5, 9);
    ASSERT_EQ(peaks.size(), 1);
    EXPECT_DOUBLE_EQ(peaks[0], start.fitGaussian(0, 4) * 11);
    const Data end = normalised({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.6, 1, 0}, ScaleInfo(0, 12));
    peaks = end.detectPeaks(1.0, 0.5, 9);
    ASSERT_EQ(peaks.size(), 1);
    EXPECT_DOUBLE_EQ(peaks[0], end.fitGaussian(7, 12) * 12);
}

TEST(FitGaussian, NoiselessGaussianBetweenSamples) {
    struct Case {
        double centre;
        int points;
    } cases[] = {{0.501, 9}, {0.499, 9}, {0.3007, 7}, {0.7013, 11}, {0.5, 9}};
    for (const Case& c : cases) {
        Data d;
        for (int i = 0; i <= 500; ++i) {
            const double x = i * 0.002;
            d.x.append(x);
            const double u = (x - c.centre) / 0.01;
            d.y.append(std::exp(-u * u / 2));
        }
        d.xScale = ScaleInfo(0, 1);
        d.xBounds = ScaleInfo(1500, 1600);
        const QVector<double> peaks = d.detectPeaks(1.0, 0.5, c.points);
        ASSERT_EQ(peaks.size(), 1) << c.centre;
        EXPECT_NEAR(peaks[0], 1500 + 100 * c.centre, 0.1) << c.centre;  // 0.001 normalised
        const int top = d.findMaximum(0, d.x.size() - 1);
        const int h = (c.points - 1) / 2;
        EXPECT_NEAR(d.fitGaussian(top - h, top + h), c.centre, 0.001) << c.centre;
    }
}

TEST(DetectPeaks, DegenerateRecords) {
    struct Case {
        const char* name;
        Data d;
    } cases[] = {
        {"empty", normalised({})},
        {"single point NaN", normalised({kNaN})},
        {"single point", normalised({1.0})},
        {"all NaN", normalised({kNaN, kNaN, kNaN})},
        {"constant", normalised(QVector<double>(50, 0.3))},
        {"zero", normalised(QVector<double>(50, 0.0))},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.d.detectPeaks(1.0, 0.5, 9).isEmpty()) << c.name;
    }
    // One NaN makes the mean, and so both thresholds, NaN: nothing is found.
    const Data withNaN = normalised({0, 0, 1, kNaN, 0, 0, 0, 0, 0, 0}, ScaleInfo(0, 9));
    EXPECT_TRUE(withNaN.detectPeaks(1.0, 0.5, 1).isEmpty());
    // A NaN inside the window makes every step fail; the fit keeps its start.
    EXPECT_EQ(withNaN.fitGaussian(1, 3), withNaN.x[2]);
}

TEST(FitGaussian, AgreesWithDirectComputation) {
    const unsigned seed = 424242u;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double worst = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const int n = 40;
        Data d = normalised(QVector<double>(n, 0.0));
        const double centre = 0.3 + 0.4 * unit(gen), width = 0.005 + 0.03 * unit(gen);
        const double noise = trial % 4 == 0 ? 0.0 : 0.3 * unit(gen);
        for (int i = 0; i < n; ++i) {
            const double u = (d.x[i] - centre) / width;
            d.y[i] = std::exp(-u * u / 2) + noise * (unit(gen) - 0.5);
        }
        const int h = int(8 * unit(gen));
        const int top = d.findMaximum(0, n - 1);
        // Every fifth window has two points: three parameters, a singular J^T J.
        const int s = std::max(0, top - h);
        const int e = trial % 5 == 1 ? s + 1 : std::min(n - 1, top + h);
        const double fast = d.fitGaussian(s, e);
        const double reference = direct::fitGaussian(d, s, e);
        worst = std::max(worst, std::abs(fast - reference));
        ASSERT_NEAR(fast, reference, 1e-9) << "seed " << seed << " trial " << trial;
    }
    std::printf("seed %u: largest difference of fitted centres %.3g\n", seed, worst);
}

// Many peaks in one record: more than one batch of fits, lanes whose windows
// differ in length (clipped at both ends of the record) and in the number of
// steps they take; each centre equals that of the direct computation.
TEST(DetectPeaks, ManyPeaksAgreeWithDirectComputation) {
    const unsigned seed = 98765u;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int n = 3000;
    Data d = normalised(QVector<double>(n, 0.0), ScaleInfo(1500, 1600));
    for (int k = 0; k < 90; ++k) {
        const double centre = k == 0 ? 0.0 : k == 1 ? 1.0 : unit(gen);
        const double width = (0.5 + 2.5 * unit(gen)) / n, height = 0.2 + 0.8 * unit(gen);
        for (int i = 0; i < n; ++i) {
            const double u = (d.x[i] - centre) / width;
            d.y[i] += height * std::exp(-u * u / 2);
        }
    }
    for (double& v : d.y) v += 0.02 * unit(gen);
    for (int points : {1, 3, 9, 15, 40}) {
        const QVector<double> peaks = d.detectPeaks(1.0, 0.5, points);
        const QVector<double> expected = direct::detectPeaks(d, 1.0, 0.5, points);
        ASSERT_GT(expected.size(), 40) << "points " << points;
        ASSERT_EQ(peaks.size(), expected.size()) << "points " << points;
        for (int k = 0; k < peaks.size(); ++k) {
            ASSERT_NEAR(peaks[k], expected[k], 1e-7)
                << "seed " << seed << " points " << points << " peak " << k;
        }
    }
}

}  // namespace
