// The trend history: what a query returns for a window and a pixel width
// (extremes kept, bounds respected, gaps shown) and that memory stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "trendbuffer.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Small rings so that a test of a few thousand samples crosses every level:
// 200 samples whole (25 s), 1 s buckets for 120 s, 10 s buckets for 1000 s.
// The period is a binary fraction so that sample times are exact.
const QVector<TrendBuffer::Level> kSmall = {{0.0, 200}, {1.0, 120}, {10.0, 100}};
constexpr double kPeriod = 0.125;

struct Sample {
    double time;
    QVector<double> values;
};

// Two curves: a noisy sine with rare spikes, and a ramp that is missing in
// every sample whose index is a multiple of 7.
std::vector<Sample> makeSamples(unsigned seed, int count) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::uniform_int_distribution<int> spike(0, 499);
    std::vector<Sample> samples;
    for (int i = 0; i < count; ++i) {
        const double t = i * kPeriod;
        double a = 1550.0 + 0.2 * std::sin(t / 7.0) + noise(random);
        if (spike(random) == 0) a += (i % 2 ? 3.0 : -3.0);
        const double b = i % 7 == 0 ? NaN : 0.5 * t;
        samples.push_back({t, {a, b}});
    }
    return samples;
}

TrendBuffer filled(const std::vector<Sample>& samples) {
    TrendBuffer buffer(kSmall);
    buffer.setCurves({"A", "B"}, {"nm", "ue"});
    for (const Sample& s : samples) buffer.append(s.time, s.values);
    return buffer;
}

// The smallest and largest value of a curve over the samples in [t0, t1].
std::pair<double, double> truthRange(const std::vector<Sample>& samples, int curve, double t0,
                                     double t1) {
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (const Sample& s : samples) {
        if (s.time < t0 || s.time > t1 || std::isnan(s.values[curve])) continue;
        low = std::min(low, s.values[curve]);
        high = std::max(high, s.values[curve]);
    }
    return {low, high};
}

std::pair<double, double> seriesRange(const TrendBuffer::Series& series) {
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (double v : series.value) {
        if (std::isnan(v)) continue;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    return {low, high};
}

// Over windows served by each level (whole samples, 1 s and 10 s buckets) the
// query keeps the extremes of the data in the window, stays inside the window,
// is ordered in time and gives at most two points per pixel. The windows start
// on 10 s boundaries and end just before one, so that every bucket lies
// wholly inside or outside.
TEST(TrendBuffer, QueryKeepsExtremesWithinBoundsAtEveryLevel) {
    const unsigned seed = 1017u;
    const auto samples = makeSamples(seed, 9000);  // 1125 s
    const TrendBuffer buffer = filled(samples);
    struct Case {
        const char* name;
        double t0, t1;
        int pixels;
    } const cases[] = {
        {"recent, whole samples", 1110.0, 1119.99, 400},
        {"recent, more samples than pixels", 1110.0, 1119.99, 7},
        {"one-second buckets", 1010.0, 1109.99, 50},
        {"ten-second buckets", 200.0, 1109.99, 30},
        {"ten-second buckets, one pixel", 130.0, 1124.99, 1},
    };
    QVector<TrendBuffer::Series> out;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (seed " + std::to_string(seed) + ")");
        buffer.query(c.t0, c.t1, c.pixels, out);
        ASSERT_EQ(out.size(), 2);
        for (int curve = 0; curve < 2; ++curve) {
            const auto& series = out[curve];
            ASSERT_EQ(series.time.size(), series.value.size());
            ASSERT_FALSE(series.time.isEmpty());
            EXPECT_LE(series.time.size(), 2 * c.pixels);
            for (int i = 0; i < series.time.size(); ++i) {
                EXPECT_GE(series.time[i], c.t0);
                EXPECT_LE(series.time[i], c.t1);
                if (i > 0) {
                    EXPECT_LE(series.time[i - 1], series.time[i]);
                }
            }
            const auto truth = truthRange(samples, curve, c.t0, c.t1);
            const auto got = seriesRange(series);
            EXPECT_DOUBLE_EQ(got.first, truth.first) << "curve " << curve;
            EXPECT_DOUBLE_EQ(got.second, truth.second) << "curve " << curve;
        }
    }
}

// At full resolution each pixel column holds exactly the extremes of the
// samples inside it, at their own times.
TEST(TrendBuffer, FullResolutionColumnsHoldTheirExtremes) {
    const unsigned seed = 77u;
    const auto samples = makeSamples(seed, 3000);
    const TrendBuffer buffer = filled(samples);
    const double t0 = 360.0, t1 = 365.0;  // 41 samples, all in the ring of 200
    const int pixels = 10;
    QVector<TrendBuffer::Series> out;
    buffer.query(t0, t1, pixels, out);
    const auto& series = out[0];
    for (int col = 0; col < pixels; ++col) {
        const double c0 = t0 + col * (t1 - t0) / pixels;
        const double c1 = c0 + (t1 - t0) / pixels;
        std::vector<double> inColumn;
        for (int i = 0; i < series.time.size(); ++i) {
            const bool last = col == pixels - 1;
            if (series.time[i] >= c0 && (series.time[i] < c1 || last)) {
                inColumn.push_back(series.value[i]);
            }
        }
        const auto truth = truthRange(samples, 0, c0, col == pixels - 1 ? c1 : c1 - 1e-9);
        ASSERT_EQ(inColumn.size(), 2u) << "column " << col << " seed " << seed;
        EXPECT_EQ(*std::min_element(inColumn.begin(), inColumn.end()), truth.first) << col;
        EXPECT_EQ(*std::max_element(inColumn.begin(), inColumn.end()), truth.second) << col;
    }
    // With more pixels than samples every sample comes back as it was.
    buffer.query(t0, t1, 1000, out);
    ASSERT_EQ(out[0].time.size(), 41);
    for (int i = 0; i < out[0].time.size(); ++i) {
        const Sample& s = samples[2880 + i];
        EXPECT_DOUBLE_EQ(out[0].time[i], s.time);
        EXPECT_EQ(out[0].value[i], s.values[0]);
    }
}

// A spike long gone from the full-resolution ring survives in the buckets.
TEST(TrendBuffer, OldSpikeSurvivesInBuckets) {
    TrendBuffer buffer(kSmall);
    buffer.setCurves({"A"}, {"K"});
    for (int i = 0; i < 6000; ++i) buffer.append(i * kPeriod, {i == 1234 ? 99.0 : 1.0});
    QVector<TrendBuffer::Series> out;
    for (int pixels : {1, 20, 600}) {
        buffer.query(0.0, 600.0, pixels, out);
        EXPECT_EQ(seriesRange(out[0]).second, 99.0) << pixels << " pixels";
        EXPECT_EQ(seriesRange(out[0]).first, 1.0) << pixels << " pixels";
    }
    // A window older than every level still gets what the coarsest holds.
    EXPECT_LE(buffer.firstTime(), 0.0 + 1e-9);
    buffer.query(-100.0, 50.0, 100, out);
    EXPECT_FALSE(out[0].time.isEmpty());
}

// Missing values show as NaN points (so a plot breaks its line) inside the
// stretch where they are missing, once per stretch; other curves are untouched.
TEST(TrendBuffer, MissingValuesBecomeGaps) {
    TrendBuffer buffer(kSmall);
    buffer.setCurves({"flicker", "never", "steady"}, {"nm", "nm", "nm"});
    for (int i = 0; i < 100; ++i) {
        const double t = i * kPeriod;
        const bool missing = i >= 40 && i < 60;
        // "steady" present, "never" missing by NaN, and trailing entries absent.
        if (missing) {
            buffer.append(t, {NaN, NaN, 3.0});
        } else {
            buffer.append(t, {1.0, NaN, 3.0});
        }
    }
    QVector<TrendBuffer::Series> out;
    buffer.query(0.0, 12.5, 1000, out);
    int nanPoints = 0;
    for (int i = 0; i < out[0].time.size(); ++i) {
        if (!std::isnan(out[0].value[i])) continue;
        ++nanPoints;
        EXPECT_GE(out[0].time[i], 5.0);
        EXPECT_LT(out[0].time[i], 7.5);
    }
    EXPECT_EQ(nanPoints, 1);
    EXPECT_EQ(out[0].time.size(), 81);  // 80 values and one gap marker
    EXPECT_EQ(out[1].time.size(), 1);
    EXPECT_TRUE(std::isnan(out[1].value[0]));
    EXPECT_EQ(out[2].time.size(), 100);
    EXPECT_EQ(seriesRange(out[2]), std::make_pair(3.0, 3.0));

    buffer.append(12.5, {});  // no entries at all: every curve missing
    buffer.query(12.45, 12.5, 10, out);
    ASSERT_FALSE(out[2].value.isEmpty());
    EXPECT_TRUE(std::isnan(out[2].value.last()));
}

TEST(TrendBuffer, MemoryIsFixedOnceCurvesAreSet) {
    TrendBuffer buffer(kSmall);
    buffer.setCurves({"A", "B", "C"}, {"nm", "pm", "ue"});
    // Times (8 bytes) per entry, one value per curve at full resolution and
    // two per curve in buckets.
    const std::size_t expected = 8 * (200 * (1 + 3) + 120 * (1 + 6) + 100 * (1 + 6));
    EXPECT_EQ(buffer.memoryBytes(), expected);
    for (int i = 0; i < 50000; ++i) buffer.append(i * 0.011, {1.0, 2.0, 3.0});
    EXPECT_EQ(buffer.memoryBytes(), expected);
    EXPECT_EQ(buffer.samplesAppended(), 50000);

    buffer.reset();
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(buffer.memoryBytes(), expected);
    QVector<TrendBuffer::Series> out;
    buffer.query(0.0, 1000.0, 100, out);
    ASSERT_EQ(out.size(), 3);
    for (const auto& series : out) EXPECT_TRUE(series.time.isEmpty());

    buffer.setCurves({"only"}, {});
    EXPECT_EQ(buffer.units(), QStringList{QString()});
    EXPECT_EQ(buffer.memoryBytes(), 8u * (200 * 2 + 120 * 3 + 100 * 3));
}

TEST(TrendBuffer, TimeNeverRunsBackwardsAndBadQueriesAreEmpty) {
    TrendBuffer buffer(kSmall);
    buffer.setCurves({"A"}, {"nm"});
    buffer.append(5.0, {1.0});
    buffer.append(4.0, {2.0});  // taken as 5.0
    buffer.append(NaN, {3.0});  // dropped
    EXPECT_EQ(buffer.lastTime(), 5.0);
    EXPECT_EQ(buffer.samplesAppended(), 2);
    QVector<TrendBuffer::Series> out;
    buffer.query(4.5, 5.5, 100, out);
    EXPECT_EQ(out[0].time, (QVector<double>{5.0, 5.0}));
    for (auto window : {std::make_pair(6.0, 6.0), std::make_pair(7.0, 6.0)}) {
        buffer.query(window.first, window.second, 100, out);
        EXPECT_TRUE(out[0].time.isEmpty());
    }
    buffer.query(4.0, 6.0, 0, out);
    EXPECT_TRUE(out[0].time.isEmpty());
}

}  // namespace
