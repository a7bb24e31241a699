// The trend history: what a query returns for a window and a pixel width
// (extremes and means per column, bounds respected, gaps shown) and that
// memory stays fixed.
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

std::pair<double, double> envelopeRange(const TrendBuffer::Envelope& envelope) {
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (int i = 0; i < envelope.low.size(); ++i) {
        if (std::isnan(envelope.low[i])) continue;
        low = std::min(low, envelope.low[i]);
        high = std::max(high, envelope.high[i]);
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
    TrendBuffer::View out;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (seed " + std::to_string(seed) + ")");
        buffer.query(c.t0, c.t1, c.pixels, out);
        ASSERT_EQ(out.curves.size(), 2);
        ASSERT_FALSE(out.time.isEmpty());
        EXPECT_LE(out.time.size(), c.pixels);
        ASSERT_EQ(out.samples.size(), out.time.size());
        for (int i = 0; i < out.time.size(); ++i) {
            EXPECT_GE(out.time[i], c.t0);
            EXPECT_LE(out.time[i], c.t1);
            if (i > 0) {
                EXPECT_LT(out.time[i - 1], out.time[i]);
            }
        }
        for (int curve = 0; curve < 2; ++curve) {
            const auto& envelope = out.curves[curve];
            ASSERT_EQ(envelope.low.size(), out.time.size());
            ASSERT_EQ(envelope.high.size(), out.time.size());
            ASSERT_EQ(envelope.mean.size(), out.time.size());
            for (int i = 0; i < out.time.size(); ++i) {
                if (std::isnan(envelope.mean[i])) continue;
                EXPECT_LE(envelope.low[i], envelope.mean[i]);
                EXPECT_LE(envelope.mean[i], envelope.high[i]);
            }
            const auto truth = truthRange(samples, curve, c.t0, c.t1);
            const auto got = envelopeRange(envelope);
            EXPECT_DOUBLE_EQ(got.first, truth.first) << "curve " << curve;
            EXPECT_DOUBLE_EQ(got.second, truth.second) << "curve " << curve;
        }
    }
}

// At full resolution each pixel column holds exactly the extremes and the
// mean of the samples inside it, computed here by brute force; with more
// pixels than samples every sample comes back as it was.
TEST(TrendBuffer, FullResolutionColumnsMatchBruteForce) {
    const unsigned seed = 77u;
    const auto samples = makeSamples(seed, 3000);
    const TrendBuffer buffer = filled(samples);
    const double t0 = 360.0, t1 = 365.0;  // 41 samples, all in the ring of 200
    const int pixels = 10;
    TrendBuffer::View out;
    buffer.query(t0, t1, pixels, out);
    ASSERT_EQ(out.time.size(), pixels);
    EXPECT_TRUE(out.dense());
    for (int curve = 0; curve < 2; ++curve) {
        QVector<double> low(pixels, NaN), high(pixels, NaN), sum(pixels, 0.0);
        QVector<int> count(pixels, 0), all(pixels, 0);
        for (const Sample& s : samples) {
            if (s.time < t0 || s.time > t1) continue;
            const int col =
                std::min(pixels - 1, static_cast<int>((s.time - t0) / (t1 - t0) * pixels));
            ++all[col];
            const double v = s.values[curve];
            if (std::isnan(v)) continue;
            low[col] = std::isnan(low[col]) ? v : std::min(low[col], v);
            high[col] = std::isnan(high[col]) ? v : std::max(high[col], v);
            sum[col] += v;
            ++count[col];
        }
        for (int col = 0; col < pixels; ++col) {
            SCOPED_TRACE("curve " + std::to_string(curve) + " column " + std::to_string(col) +
                         " seed " + std::to_string(seed));
            EXPECT_EQ(out.samples[col], all[col]);
            const auto& e = out.curves[curve];
            if (count[col] == 0) {
                EXPECT_TRUE(std::isnan(e.low[col]) && std::isnan(e.high[col]) &&
                            std::isnan(e.mean[col]));
                continue;
            }
            EXPECT_EQ(e.low[col], low[col]);
            EXPECT_EQ(e.high[col], high[col]);
            EXPECT_DOUBLE_EQ(e.mean[col], sum[col] / count[col]);
        }
    }
    buffer.query(t0, t1, 1000, out);
    ASSERT_EQ(out.time.size(), 41);
    EXPECT_FALSE(out.dense());
    for (int i = 0; i < out.time.size(); ++i) {
        const Sample& s = samples[2880 + i];
        EXPECT_DOUBLE_EQ(out.time[i], s.time);
        EXPECT_EQ(out.curves[0].mean[i], s.values[0]);
        EXPECT_EQ(out.curves[0].low[i], s.values[0]);
        EXPECT_EQ(out.curves[0].high[i], s.values[0]);
    }
}

// Bucket means weigh every sample alike, however the samples fall into
// buckets and columns.
TEST(TrendBuffer, BucketMeansAreSampleMeans) {
    TrendBuffer buffer(kSmall);
    buffer.setCurves({"A"}, {"nm"});
    double sum = 0;
    int count = 0;
    for (int i = 0; i < 4000; ++i) {
        const double v = (i * 37) % 101;
        buffer.append(i * kPeriod, {v});
        if (i * kPeriod < 400.0) {
            sum += v;
            ++count;
        }
    }
    TrendBuffer::View out;
    buffer.query(0.0, 399.99, 1, out);  // one column of 40 ten-second buckets
    ASSERT_EQ(out.time.size(), 1);
    EXPECT_EQ(out.samples[0], count);
    EXPECT_DOUBLE_EQ(out.curves[0].mean[0], sum / count);
}

// A spike long gone from the full-resolution ring survives in the buckets.
TEST(TrendBuffer, OldSpikeSurvivesInBuckets) {
    TrendBuffer buffer(kSmall);
    buffer.setCurves({"A"}, {"K"});
    for (int i = 0; i < 6000; ++i) buffer.append(i * kPeriod, {i == 1234 ? 99.0 : 1.0});
    TrendBuffer::View out;
    for (int pixels : {1, 20, 600}) {
        buffer.query(0.0, 600.0, pixels, out);
        EXPECT_EQ(envelopeRange(out.curves[0]).second, 99.0) << pixels << " pixels";
        EXPECT_EQ(envelopeRange(out.curves[0]).first, 1.0) << pixels << " pixels";
    }
    // A window older than every level still gets what the coarsest holds.
    EXPECT_LE(buffer.firstTime(), 0.0 + 1e-9);
    buffer.query(-100.0, 50.0, 100, out);
    EXPECT_FALSE(out.time.isEmpty());
}

// Columns where a curve was missing throughout hold NaN (so a plot breaks its
// line there); other curves are untouched.
TEST(TrendBuffer, MissingValuesBecomeGaps) {
    TrendBuffer buffer(kSmall);
    buffer.setCurves({"flicker", "never", "steady"}, {"nm", "nm", "nm"});
    for (int i = 0; i < 100; ++i) {
        const double t = i * kPeriod;
        const bool missing = i >= 40 && i < 60;
        if (missing) {
            buffer.append(t, {NaN, NaN, 3.0});
        } else {
            buffer.append(t, {1.0, NaN, 3.0});
        }
    }
    TrendBuffer::View out;
    buffer.query(0.0, 12.5, 1000, out);
    ASSERT_EQ(out.time.size(), 100);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::isnan(out.curves[0].mean[i]), i >= 40 && i < 60);
        EXPECT_TRUE(std::isnan(out.curves[1].mean[i]));
        EXPECT_EQ(out.curves[2].mean[i], 3.0);
    }

    buffer.append(12.5, {});  // no entries at all: every curve missing
    buffer.query(12.45, 12.5, 10, out);
    ASSERT_FALSE(out.time.isEmpty());
    EXPECT_TRUE(std::isnan(out.curves[2].mean.last()));
}

TEST(TrendBuffer, MemoryIsFixedOnceCurvesAreSet) {
    TrendBuffer buffer(kSmall);
    buffer.setCurves({"A", "B", "C"}, {"nm", "pm", "ue"});
    // A time (8 bytes) and a sample count (4) per entry; one value per curve
    // at full resolution, and minimum, maximum, sum (8 each) and count (4) per
    // curve in buckets.
    const std::size_t expected = 200 * (12 + 3 * 8) + 120 * (12 + 3 * 28) + 100 * (12 + 3 * 28);
    EXPECT_EQ(buffer.memoryBytes(), expected);
    for (int i = 0; i < 50000; ++i) buffer.append(i * 0.011, {1.0, 2.0, 3.0});
    EXPECT_EQ(buffer.memoryBytes(), expected);
    EXPECT_EQ(buffer.samplesAppended(), 50000);

    buffer.reset();
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(buffer.memoryBytes(), expected);
    TrendBuffer::View out;
    buffer.query(0.0, 1000.0, 100, out);
    ASSERT_EQ(out.curves.size(), 3);
    EXPECT_TRUE(out.time.isEmpty());
    for (const auto& envelope : out.curves) EXPECT_TRUE(envelope.mean.isEmpty());

    buffer.setCurves({"only"}, {});
    EXPECT_EQ(buffer.units(), QStringList{QString()});
    EXPECT_EQ(buffer.memoryBytes(), 200u * (12 + 8) + 120u * (12 + 28) + 100u * (12 + 28));
}

TEST(TrendBuffer, TimeNeverRunsBackwardsAndBadQueriesAreEmpty) {
    TrendBuffer buffer(kSmall);
    buffer.setCurves({"A"}, {"nm"});
    buffer.append(5.0, {1.0});
    buffer.append(4.0, {2.0});  // taken as 5.0
    buffer.append(NaN, {3.0});  // dropped
    EXPECT_EQ(buffer.lastTime(), 5.0);
    EXPECT_EQ(buffer.samplesAppended(), 2);
    TrendBuffer::View out;
    buffer.query(4.5, 5.5, 100, out);
    EXPECT_EQ(out.time, (QVector<double>{5.0}));
    EXPECT_EQ(out.samples, (QVector<int>{2}));
    EXPECT_EQ(out.curves[0].low, (QVector<double>{1.0}));
    EXPECT_EQ(out.curves[0].high, (QVector<double>{2.0}));
    EXPECT_EQ(out.curves[0].mean, (QVector<double>{1.5}));
    for (auto window : {std::make_pair(6.0, 6.0), std::make_pair(7.0, 6.0)}) {
        buffer.query(window.first, window.second, 100, out);
        EXPECT_TRUE(out.time.isEmpty());
    }
    buffer.query(4.0, 6.0, 0, out);
    EXPECT_TRUE(out.time.isEmpty());
}

}  // namespace
