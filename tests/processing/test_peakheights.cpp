// The height of the spectrum at a sensor's peak: read off the prepared
// spectrum in counts after the chain has normalised it, exactly at its points
// and linearly between them; NaN where there is nothing to read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data.h"
#include "stepchain.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(PeakHeights, ReadTheCountsAboveTheBaselineAtEachWavelength) {
    Data data(512);
    for (int i = 0; i < 512; ++i) {
        const double x = 1500.0 + i * 0.2;
        data.x[i] = x;
        data.y[i] = 300.0 + 0.5 * i + 2000.0 * std::exp(-std::pow(x - 1540.1, 2) / 0.18) +
                    900.0 * std::exp(-std::pow(x - 1560.3, 2) / 0.18);
    }
    ChainSettings settings;
    prepareSpectrum(data, settings);
    const Data prepared = data;
    StepResult result;
    findStepPeaks(data, settings, result);
    ASSERT_EQ(result.peaks.size(), 2);

    const int k = 100;  // a point of the prepared spectrum
    const double between = (prepared.x[k] + prepared.x[k + 1]) / 2;
    QVector<double> heights;
    peakHeights(data,
                {prepared.x[k], between, NaN, prepared.x.first() - 1.0, prepared.x.last() + 1.0,
                 result.peaks[0], result.peaks[1]},
                heights);
    ASSERT_EQ(heights.size(), 7);
    EXPECT_NEAR(heights[0], prepared.y[k], 1e-9 * 2000);
    EXPECT_NEAR(heights[1], (prepared.y[k] + prepared.y[k + 1]) / 2, 1e-9 * 2000);
    for (int i : {2, 3, 4}) EXPECT_TRUE(std::isnan(heights[i])) << i;
    // The tall grating reads near its 2000 counts, the other near its 900.
    EXPECT_NEAR(heights[5], 2000.0, 200.0);
    EXPECT_NEAR(heights[6], 900.0, 100.0);

    peakHeights(data, {}, heights);
    EXPECT_TRUE(heights.isEmpty());
}

}  // namespace
