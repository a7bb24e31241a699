// The band measurement of the sensors: Gaussian-plus-background fits of the
// maxima inside each band, against spectra made here with known centres.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bandfit.h"
#include "data.h"
#include "stepchain.h"

namespace {

constexpr int kPoints = 512;
constexpr double kStartNm = 1510.0;
constexpr double kStepNm = 0.17;  // nm per pixel

double pixelNm(double pixel) {
    return kStartNm + kStepNm * pixel;
}

struct Line {
    double pixel;  // true centre, fractional pixel
    double amplitude;
    double width;  // pixels
};

// A baseline-removed spectrum: a constant background, the lines, and normal
// noise of deviation `noise` from `rng` (none when 0).
Data spectrum(const std::vector<Line>& lines, double background, double noise,
              std::mt19937* rng = nullptr) {
    Data data(kPoints);
    std::normal_distribution<double> normal(0.0, noise > 0.0 ? noise : 1.0);
    for (int i = 0; i < kPoints; ++i) {
        data.x[i] = pixelNm(i);
        double y = background;
        for (const Line& l : lines)
            y += l.amplitude * std::exp(-(i - l.pixel) * (i - l.pixel) / (2 * l.width * l.width));
        if (noise > 0.0) y += normal(*rng);
        data.y[i] = y;
    }
    return data;
}

SensorBand bandAround(double pixel, double halfPixels) {
    return {pixelNm(pixel - halfPixels), pixelNm(pixel + halfPixels)};
}

TEST(GaussianFit, NoiseFreeLinesAreFoundExactly) {
    struct Case {
        double pixel, amplitude, width, background;
    };
    const Case cases[] = {{100.0, 1000.0, 1.0, 0.0},
                          {200.37, 20000.0, 1.1, 300.0},
                          {300.5, 2500.0, 0.8, -150.0},
                          {400.91, 500.0, 2.5, 40.0},
                          {250.13, 8000.0, 1.6, 0.0}};
    for (const Case& c : cases) {
        const Data data = spectrum({{c.pixel, c.amplitude, c.width}}, c.background, 0.0);
        const int top = int(std::lround(c.pixel));
        const int half = 4 + int(c.width);
        const GaussianFit fit =
            fitGaussianWithBackground(data.y.constData() + top - half, 2 * half + 1, half);
        const std::string name = "line at pixel " + std::to_string(c.pixel);
        ASSERT_TRUE(fit.converged) << name;
        EXPECT_NEAR(fit.centre + top - half, c.pixel, 1e-6) << name;
        EXPECT_NEAR(fit.amplitude, c.amplitude, 1e-6 * c.amplitude) << name;
        EXPECT_NEAR(fit.width, c.width, 1e-6) << name;
        EXPECT_NEAR(fit.background, c.background, 1e-6 * c.amplitude) << name;
        EXPECT_LT(fit.centreError, 1e-6) << name;
    }
}

TEST(BandFitter, NoiseFreeReadingsInNanometresWithNearestToTheCentreChosen) {
    // Three bands: one line each in the first two, two lines in the third.
    const std::vector<Line> lines = {
        {120.3, 5000.0, 1.0}, {180.72, 900.0, 1.2}, {300.0, 3000.0, 1.0}, {306.4, 4000.0, 1.0}};
    const Data data = spectrum(lines, 0.0, 0.0);
    BandFitter fitter({bandAround(120, 6), bandAround(181, 6), bandAround(304, 6)});
    QVector<BandReading> readings;
    fitter.measure(data, 9, readings);
    ASSERT_EQ(readings.size(), 3);
    EXPECT_NEAR(readings[0].centreNm, pixelNm(120.3), 1e-7);
    EXPECT_NEAR(readings[0].height, 5000.0, 1e-3);
    EXPECT_EQ(readings[0].candidates, 1);
    EXPECT_NEAR(readings[1].centreNm, pixelNm(180.72), 1e-7);
    EXPECT_EQ(readings[1].candidates, 1);
    // 306.4 lies 2.4 pixels from the band's centre at 304, 300.0 lies 4.
    // Each fit stops short of the lowest point between them; the last
    // count of the other's flank still reaches it.
    EXPECT_EQ(readings[2].candidates, 2);
    EXPECT_NEAR(readings[2].centreNm, pixelNm(306.4), 1e-4);
    EXPECT_NEAR(readings[2].height, 4000.0, 1.0);
}

// Over many noisy spectra the readings are unbiased, at the noise their
// uncertainties announce: RMS error / RMS uncertainty close to 1.
TEST(BandFitter, UncertaintyIsCalibratedAndTheCentreUnbiased) {
    const unsigned seed = 20261217;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> offset(-0.5, 0.5);
    constexpr int kSpectra = 3000;
    struct Grating {
        double pixel, amplitude, width;
    };
    const Grating gratings[] = {{150.0, 6000.0, 1.05}, {260.0, 1500.0, 1.1}};
    double sumError[2] = {}, sumSquares[2] = {}, sumU2[2] = {};
    int present[2] = {};
    BandFitter fitter({bandAround(150, 7), bandAround(260, 7)});
    QVector<BandReading> readings;
    for (int s = 0; s < kSpectra; ++s) {
        std::vector<Line> lines;
        for (const Grating& g : gratings)
            lines.push_back({g.pixel + offset(rng), g.amplitude, g.width});
        const Data data = spectrum(lines, 120.0, 100.0, &rng);
        fitter.measure(data, 9, readings);
        for (int k = 0; k < 2; ++k) {
            if (std::isnan(readings[k].centreNm)) continue;
            ++present[k];
            const double error = (readings[k].centreNm - pixelNm(lines[size_t(k)].pixel)) / kStepNm;
            const double u = readings[k].uncertaintyNm / kStepNm;
            sumError[k] += error;
            sumSquares[k] += error * error;
            sumU2[k] += u * u;
        }
    }
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("grating " + std::to_string(k) + ", seed " + std::to_string(seed));
        EXPECT_EQ(present[k], kSpectra);
        const double rms = std::sqrt(sumSquares[k] / present[k]);
        const double rmsU = std::sqrt(sumU2[k] / present[k]);
        EXPECT_NEAR(rms / rmsU, 1.0, 0.07);
        // The mean error within four standard errors of zero.
        EXPECT_LT(std::fabs(sumError[k] / present[k]), 4.0 * rms / std::sqrt(present[k]));
    }
}

// The band fit finds a grating that the global thresholds, relative to the
// whole spectrum's mean and range, never report.
TEST(BandFitter, WeakGratingFoundWhileTheGlobalPeaksMissIt) {
    const unsigned seed = 7;
    std::mt19937 rng(seed);
    ChainSettings chain;
    chain.baselineIterations = 0;  // the spectra are made without a baseline
    chain.rising = 10.0;
    BandFitter fitter({bandAround(200, 6), bandAround(330, 6)});
    int found = 0, global = 0;
    constexpr int kSpectra = 200;
    for (int s = 0; s < kSpectra; ++s) {
        Data data = spectrum({{200.2, 30000.0, 1.0}, {330.6, 1200.0, 1.1}}, 0.0, 100.0, &rng);
        StepResult result;
        runChain(data, chain, result, &fitter);
        ASSERT_EQ(result.bands.size(), 2);
        for (double peak : result.peaks)
            if (std::fabs(peak - pixelNm(330.6)) < 1.0) ++global;
        const BandReading& weak = result.bands[1];
        if (!std::isnan(weak.centreNm)) {
            ++found;
            EXPECT_NEAR(weak.centreNm, pixelNm(330.6), 6 * weak.uncertaintyNm) << "seed " << seed;
        }
    }
    EXPECT_EQ(global, 0) << "the global peaks were meant to miss the weak grating";
    EXPECT_EQ(found, kSpectra) << "seed " << seed;
}

// A band with nothing but noise gives no reading, whatever the noise does.
TEST(BandFitter, NoiseOnlyBandIsMissingNeverAFalseReading) {
    const unsigned seed = 99;
    std::mt19937 rng(seed);
    BandFitter fitter({bandAround(100, 8), bandAround(250, 20), bandAround(400, 3)});
    QVector<BandReading> readings;
    for (int s = 0; s < 3000; ++s) {
        const Data data = spectrum({{250.0 + 30.0, 5000.0, 1.0}}, 50.0, 100.0, &rng);
        fitter.measure(data, 9, readings);
        for (int k = 0; k < readings.size(); ++k) {
            ASSERT_TRUE(std::isnan(readings[k].centreNm))
                << "band " << k << " read " << readings[k].centreNm << " in spectrum " << s
                << " (seed " << seed << ")";
            ASSERT_EQ(readings[k].candidates, 0);
            EXPECT_TRUE(std::isnan(readings[k].uncertaintyNm));
        }
    }
    EXPECT_NEAR(fitter.noise(), 100.0, 20.0);
}

// The noise is 1.4826 / sqrt(2) times the exact median absolute deviation of
// the differences of pixels two apart outside the bands (upper middle values
// for an even count), as a sort gives it, for values that are spread, tied,
// wildly apart or equal.
TEST(BandFitter, NoiseIsTheExactMedianAbsoluteDeviationOfDifferencesOutsideTheBands) {
    struct Case {
        const char* name;
        double (*value)(std::mt19937&, int);
    };
    const Case cases[] = {
        {"normal",
         [](std::mt19937& r, int) { return std::normal_distribution<double>(3.0, 100.0)(r); }},
        {"integers with ties", [](std::mt19937& r, int) { return double(int(r() % 40) - 20); }},
        {"a few huge outliers",
         [](std::mt19937& r, int i) {
             return i % 37 == 0 ? 1e9 * (1 + i) : std::normal_distribution<double>(0.0, 1.0)(r);
         }},
        {"wide dynamic range",
         [](std::mt19937& r, int) {
             return std::exp(std::uniform_real_distribution<double>(-30, 30)(r));
         }},
        {"constant", [](std::mt19937&, int) { return 7.25; }},
    };
    const SensorBand band = bandAround(200, 10);
    for (const Case& c : cases) {
        for (int points : {kPoints, kPoints - 1}) {  // an odd and an even count outside the band
            std::mt19937 rng(5);
            Data data(points);
            std::vector<double> outside;
            for (int i = 0; i < points; ++i) {
                data.x[i] = pixelNm(i);
                data.y[i] = c.value(rng, i);
            }
            auto out = [&](int i) { return data.x[i] < band.lowNm || data.x[i] > band.highNm; };
            for (int i = 0; i + 2 < points; ++i)
                if (out(i) && out(i + 2)) outside.push_back(data.y[i + 2] - data.y[i]);
            std::sort(outside.begin(), outside.end());
            const double median = outside[outside.size() / 2];
            for (double& v : outside) v = std::fabs(v - median);
            std::sort(outside.begin(), outside.end());
            BandFitter fitter({band});
            QVector<BandReading> readings;
            fitter.measure(data, 9, readings);
            const double exact = 1.4826 * 0.70710678118654752 * outside[outside.size() / 2];
            // Differences far out (a grating's flank) take their
            // neighbourhood out of the noise: the deviation of the rest.
            if (outside.back() <= 5.0 * 1.4826 * outside[outside.size() / 2])
                EXPECT_EQ(fitter.noise(), exact) << c.name << ", " << outside.size() << " points";
            else
                EXPECT_LE(fitter.noise(), exact) << c.name << ", " << outside.size() << " points";
        }
    }
}

TEST(BandFitter, DegenerateInput) {
    BandFitter fitter({bandAround(10, 3)});
    QVector<BandReading> readings;
    Data empty(0);
    fitter.measure(empty, 9, readings);
    ASSERT_EQ(readings.size(), 1);
    EXPECT_TRUE(std::isnan(readings[0].centreNm));
    // A band outside the spectrum, and a flat spectrum.
    BandFitter outside({{1400.0, 1401.0}});
    const Data flat = spectrum({}, 10.0, 0.0);
    outside.measure(flat, 9, readings);
    EXPECT_TRUE(std::isnan(readings[0].centreNm));
    fitter.measure(flat, 9, readings);
    EXPECT_TRUE(std::isnan(readings[0].centreNm));
}

}  // namespace
