// The spectrum record: construction, resizing, cropping, bounds, scaling, mean.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data.h"

namespace {

// Tests of the spectrum record Data and its interval type ScaleInfo, each checked against values
// worked out by hand. Records are built either by the size constructor or by makeRecord, which may
// give x and y different lengths. The tests follow the chain's order: checkSize and setRange
// change the vectors, calcBounds records the bounds, and scaleX and scaleY map each axis from
// those bounds onto a target interval. Scaling therefore depends on calcBounds having run first,
// as the repeated scaleX case shows.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Assigns x and y directly, so a record can be given vectors of different lengths, which the size
// constructor never produces.
Data makeRecord(const QVector<double>& x, const QVector<double>& y) {
    Data d;
    d.x = x;
    d.y = y;
    return d;
}

// An unset interval is inverted, with min above max; construction and setRange both leave xScale
// in this state.
void expectDefaultInterval(const ScaleInfo& s, const char* what) {
    EXPECT_EQ(s.min, 1e9) << what;
    EXPECT_EQ(s.max, -1e9) << what;
}

TEST(ScaleInfo, ConstructionAndLinearMap) {
    expectDefaultInterval(ScaleInfo(), "default");
    const ScaleInfo given(3.5, -2.0);
    EXPECT_EQ(given.min, 3.5);
    EXPECT_EQ(given.max, -2.0);

    struct Case {
        ScaleInfo from, to;
        double v, expected;
    } cases[] = {
        {{1500, 1600}, {0, 1}, 1550, 0.5}, {{0, 1}, {1500, 1600}, 0.25, 1525},
        {{1500, 1600}, {0, 1}, 1650, 1.5}, {{1500, 1600}, {0, 1}, 1400, -1.0},
        {{0, 1}, {1, 0}, 0.25, 0.75},      {{-3, 1e-9}, {0, 1}, -3, 0.0},
        {{2, 4}, {10, 20}, 3, 15},
    };
    for (const Case& c : cases) {
        // Scaling is linear from `from` onto `to`: 1550 in (1500, 1600) gives (1550 - 1500) / 100
        // = 0.5. Values outside the interval extrapolate, so 1650 gives 1.5.
        EXPECT_DOUBLE_EQ(c.from.scale(c.v, c.to), c.expected)
            << "from (" << c.from.min << ", " << c.from.max << ") value " << c.v;
    }
    // An empty interval divides 0 by 0 (or v by 0): no value survives as a number.
    EXPECT_TRUE(std::isnan(ScaleInfo(2, 2).scale(2, ScaleInfo(0, 1))));
    // (3 - 2) / 0 gives an infinity rather than NaN.
    EXPECT_TRUE(std::isinf(ScaleInfo(2, 2).scale(3, ScaleInfo(0, 1))));
}

TEST(Data, ConstructionAndCheckSize) {
    const Data d(512);
    ASSERT_EQ(d.x.size(), 512);
    ASSERT_EQ(d.y.size(), 512);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(d.x[i], 0.0);
        ASSERT_EQ(d.y[i], 0.0);
    }
    expectDefaultInterval(d.xBounds, "xBounds");
    expectDefaultInterval(d.xScale, "xScale");
    expectDefaultInterval(d.yBounds, "yBounds");
    expectDefaultInterval(d.yScale, "yScale");

    Data cropped(200);
    for (int i = 0; i < 200; ++i) {
        cropped.x[i] = 1500 + i;
        cropped.y[i] = i * 3.0;
    }
    // A copy taken before growing: checkSize keeps the first 200 points and pads the rest with
    // zeros.
    const Data before = cropped;
    cropped.checkSize(512);
    ASSERT_EQ(cropped.x.size(), 512);
    ASSERT_EQ(cropped.y.size(), 512);
    for (int i = 0; i < 512; ++i) {
        EXPECT_EQ(cropped.x[i], i < 200 ? before.x[i] : 0.0) << i;
        EXPECT_EQ(cropped.y[i], i < 200 ? before.y[i] : 0.0) << i;
    }
    const QVector<double> full = cropped.y;
    // Resizing to the length the record already has leaves every value as it was.
    cropped.checkSize(512);
    EXPECT_EQ(cropped.y, full);

    // A record whose x already has the length is left alone, even if y differs:
    // only x is compared.
    Data odd = makeRecord({1, 2, 3}, {4});
    odd.checkSize(3);
    EXPECT_EQ(odd.y.size(), 1);
    odd.checkSize(2);
    EXPECT_EQ(odd.x, (QVector<double>{1, 2}));
    EXPECT_EQ(odd.y, (QVector<double>{4, 0}));

    // Negative sizes give an empty record instead of corrupting the vectors.
    Data negative(-5);
    EXPECT_TRUE(negative.x.isEmpty());
    odd.checkSize(-1);
    EXPECT_TRUE(odd.x.isEmpty());
    EXPECT_TRUE(odd.y.isEmpty());
}

TEST(Data, SetRangeKeepsInclusiveWindow) {
    QVector<double> x, y;
    for (int i = 0; i < 512; ++i) {
        x.append(1509.770 + i * (1596.345 - 1509.770) / 511);
        y.append(i);
    }
    // Pinned exactly so that rounding in the spacing formula cannot push the last point past the
    // "exact ends" window.
    x[511] = 1596.345;
    struct Case {
        const char* name;
        double lo, hi;
        int first, count;  // expected kept indices: first .. first + count - 1
    } cases[] = {
        {"whole axis", 1509.0, 1597.0, 0, 512},
        {"exact ends", 1509.770, 1596.345, 0, 512},
        {"no wavelength inside", 1600.0, 1700.0, 0, 1},
        {"lo above hi", 1560.0, 1520.0, 0, 1},
        {"single point", x[100], x[100], 100, 1},
        {"inner window", x[10], x[20], 10, 11},
        {"NaN bound", kNaN, 1600.0, 0, 1},
    };
    for (const Case& c : cases) {
        Data d = makeRecord(x, y);
        // Marker values show that setRange leaves the bounds and yScale alone but resets xScale to
        // the unset interval.
        d.xBounds = ScaleInfo(1, 2);
        d.yScale = ScaleInfo(3, 4);
        d.setRange(c.lo, c.hi);
        // The window is inclusive at both ends; when no point falls inside it, the first point
        // alone is kept, hence count 1 at index 0.
        ASSERT_EQ(d.x.size(), c.count) << c.name;
        ASSERT_EQ(d.y.size(), c.count) << c.name;
        for (int k = 0; k < c.count; ++k) {
            EXPECT_EQ(d.x[k], x[c.first + k]) << c.name << " point " << k;
            EXPECT_EQ(d.y[k], y[c.first + k]) << c.name << " point " << k;
        }
        EXPECT_EQ(d.xBounds.min, 1) << c.name;
        EXPECT_EQ(d.yScale.max, 4) << c.name;
        expectDefaultInterval(d.xScale, c.name);
    }

    // NaN wavelengths fail the test; duplicated wavelengths are all kept.
    Data d = makeRecord({1, kNaN, 2, 2, 3}, {10, 20, 30, 40, 50});
    // Both points at x = 2 are kept. A NaN wavelength fails the window comparison and is dropped.
    d.setRange(2, 2);
    EXPECT_EQ(d.y, (QVector<double>{30, 40}));
    Data nan = makeRecord({kNaN, 5}, {7, 8});
    // With x {NaN, 5}, no point lies in [0, 1], so the first-point fallback keeps y = 7.
    nan.setRange(0, 1);
    EXPECT_EQ(nan.y, (QVector<double>{7}));

    Data empty;
    empty.setRange(0, 1);
    EXPECT_TRUE(empty.x.isEmpty());
    EXPECT_TRUE(empty.y.isEmpty());
}

TEST(Data, BoundsOfVectors) {
    const Data d;
    struct Case {
        const char* name;
        QVector<double> v;
        double lower, upper;
    } cases[] = {
        {"all negative", {-3, -1}, -3, 1e-9},
        {"NaN skipped", {2, 5, kNaN, 4}, 2, 5},
        {"empty", {}, 1e9, 1e-9},
        {"leading NaN", {kNaN, 3, 1}, 1, 3},
        {"only NaN", {kNaN}, 1e9, 1e-9},
        {"infinities", {-kInf, 1, kInf}, -kInf, kInf},
        {"tiny positive", {1e-12, 5e-10}, 1e-12, 1e-9},
        {"above 1e9", {2e9, 3e9}, 1e9, 3e9},
    };
    for (const Case& c : cases) {
        // The lower bound is the smallest value but at most 1e9, and the upper bound is the
        // largest but at least 1e-9: {2e9, 3e9} gives (1e9, 3e9), and an empty or all-NaN vector
        // gives (1e9, 1e-9).
        const ScaleInfo b = d.calcBounds(c.v);
        EXPECT_EQ(b.min, c.lower) << c.name;
        EXPECT_EQ(b.max, c.upper) << c.name;
    }
}

TEST(Data, NormalisingBothAxes) {
    Data d = makeRecord({1510, 1520, 1540, 1590}, {100, 400, 250, 300});
    // calcBounds fills both the bounds and the scales of each axis from the data.
    d.calcBounds();
    EXPECT_EQ(d.xBounds.min, 1510);
    EXPECT_EQ(d.xBounds.max, 1590);
    EXPECT_EQ(d.xScale.min, 1510);
    EXPECT_EQ(d.xScale.max, 1590);
    EXPECT_EQ(d.yBounds.min, 100);
    EXPECT_EQ(d.yScale.max, 400);

    d.scaleX(ScaleInfo(0, 1));
    d.scaleY(ScaleInfo(0, 1));
    EXPECT_EQ(d.x.first(), 0.0);
    EXPECT_EQ(d.x.last(), 1.0);
    // (1540 - 1510) / 80 = 0.375; for y, (250 - 100) / 300 = 0.5.
    EXPECT_DOUBLE_EQ(d.x[2], 0.375);
    EXPECT_EQ(d.y[0], 0.0);
    EXPECT_EQ(d.y[1], 1.0);
    EXPECT_DOUBLE_EQ(d.y[2], 0.5);
    EXPECT_EQ(d.xScale.min, 0.0);
    EXPECT_EQ(d.xScale.max, 1.0);
    EXPECT_EQ(d.xBounds.min, 1510);
    EXPECT_EQ(d.xBounds.max, 1590);
    // A normalised value maps back to nanometres through the remembered bounds.
    EXPECT_DOUBLE_EQ(d.xScale.scale(0.375, d.xBounds), 1540);

    // Scaling maps from the bounds, not from the current scale: a second call
    // without new bounds treats normalised values as nanometres.
    d.scaleX(ScaleInfo(0, 1));
    // The stored bounds are still (1510, 1590), so the value 0 maps to (0 - 1510) / 80.
    EXPECT_DOUBLE_EQ(d.x[0], (0.0 - 1510) / 80);

    // An intensity axis at or below zero everywhere scales without dividing by
    // zero thanks to the 1e-9 upper bound.
    Data flat = makeRecord({1, 2, 3}, {0, -1, -2});
    flat.calcBounds();
    // The y bounds are (-2, 1e-9), so y[2] = (-2 + 2) / (2 + 1e-9) = 0.
    flat.scaleY(ScaleInfo(0, 1));
    for (double v : flat.y) EXPECT_TRUE(std::isfinite(v)) << v;
    EXPECT_EQ(flat.y[2], 0.0);
}

TEST(Data, SinglePointRecordScalesToNaN) {
    struct Case {
        double y;
        bool yIsNaN;
    } cases[] = {{5.0, true}, {1e-9, true}, {0.0, false}, {-4.0, false}};
    for (const Case& c : cases) {
        // x bounds (1550, 1550) give 0 / 0, always NaN. For y, the values 5 and 1e-9 also give an
        // empty interval, while 0 and -4 get the 1e-9 upper bound and map to 0.
        Data d = makeRecord({1550.0}, {c.y});
        d.calcBounds();
        d.scaleX(ScaleInfo(0, 1));
        d.scaleY(ScaleInfo(0, 1));
        EXPECT_TRUE(std::isnan(d.x[0])) << c.y;
        EXPECT_EQ(std::isnan(d.y[0]), c.yIsNaN) << c.y;
        if (!c.yIsNaN) {
            EXPECT_EQ(d.y[0], 0.0) << c.y;
        }
    }
}

TEST(Data, MeanValue) {
    struct Case {
        const char* name;
        QVector<double> y;
        double mean;
    } cases[] = {
        {"plain", {1, 2, 3, 6}, 3},
        {"single", {-7.5}, -7.5},
        {"cancelling", {1e20, 1, -1e20}, 0.0},  // summed in index order
    };
    for (const Case& c : cases) {
        const Data d = makeRecord(QVector<double>(c.y.size()), c.y);
        // In the cancelling case, 1e20 + 1 rounds to 1e20, and subtracting 1e20 then leaves
        // exactly 0.
        EXPECT_EQ(d.meanValue(), c.mean) << c.name;
    }
    // An empty record, or a NaN among the intensities, gives a NaN mean.
    EXPECT_TRUE(std::isnan(Data().meanValue()));
    EXPECT_TRUE(std::isnan(makeRecord({1, 2}, {1, kNaN}).meanValue()));
}

}  // namespace
