// The band measurement on physical grating spectra (processing/sim): the
// noise it estimates, its false readings, saturated lines and the meaning of
// its uncertainties, through the chain as a step runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bandfit.h"
#include "data.h"
#include "fbgsim.h"
#include "sensors.h"
#include "stepchain.h"

namespace {

using fbgsim::GratingDesign;
using fbgsim::Profile;

constexpr unsigned kSeed = 11;
const double SENSORS_NM[] = {1528.3, 1536.1, 1543.7, 1551.2, 1559.9, 1567.4};

GratingDesign grating(double nm, Profile profile = Profile::Uniform, double kappaL = 1.8) {
    GratingDesign d;
    d.braggNm = nm;
    d.profile = profile;
    d.kappaL = kappaL;
    return d;
}

// A spectrum with three strong gratings without sensors, `heights` counts
// on the gratings that have one, and two bands of noise alone.
struct Bench {
    fbgsim::Simulator sim;
    std::vector<int> lines;
    QVector<SensorBand> bands;
    double noise = 0.0;  // the detector's, at the middle sensor's background

    explicit Bench(double height, Profile profile = Profile::Uniform)
        : sim(fbgsim::Instrument(), kSeed) {
        for (double nm : {1532.0, 1555.6, 1571.3}) sim.addLine(grating(nm), 30000.0);
        for (double nm : SENSORS_NM) {
            lines.push_back(sim.addLine(grating(nm, profile), height));
            bands.append({nm - 1.0, nm + 1.0});
        }
        for (double nm : {1547.5, 1563.6}) bands.append({nm - 0.5, nm + 0.5});
        std::vector<double> mu;
        sim.means(mu);
        const auto& x = sim.wavelengthsNm();
        const int p = int(std::lower_bound(x.begin(), x.end(), SENSORS_NM[3] - 1.0) - x.begin());
        noise = std::sqrt(sim.variance(p, mu[size_t(p)]));
    }
};

struct Tally {
    long steps = 0, read = 0, falseReadings = 0, saturated = 0;
    double squares = 0.0, u2 = 0.0, noiseRatio = 0.0;
    long noiseOff = 0;  // steps whose noise estimate is off by more than 25 %
};

Tally run(Bench& bench, int steps, double shiftSpread) {
    BandFitter fitter(bench.bands);
    const ChainSettings chain;
    QVector<BandReading> readings;
    StepResult result;
    Data data(1);
    std::mt19937 positions(kSeed);
    std::uniform_real_distribution<double> shift(-shiftSpread, shiftSpread);
    Tally t;
    const int graded = int(bench.lines.size());
    for (int s = 0; s < steps; ++s) {
        for (int line : bench.lines) bench.sim.setShift(line, shift(positions));
        bench.sim.sample(data);
        runChain(data, chain, result, &fitter);
        t.noiseRatio += fitter.noise() / bench.noise / steps;
        t.noiseOff += std::fabs(fitter.noise() / bench.noise - 1.0) > 0.25;
        for (int k = 0; k < graded; ++k) {
            ++t.steps;
            const BandReading& r = result.bands[k];
            if (std::isnan(r.centreNm)) continue;
            ++t.read;
            t.saturated += r.saturated;
            const double e = r.centreNm - bench.sim.truth(bench.lines[size_t(k)]).peakNm;
            t.squares += e * e;
            t.u2 += r.uncertaintyNm * r.uncertaintyNm;
        }
        for (int k = graded; k < result.bands.size(); ++k)
            t.falseReadings += !std::isnan(result.bands[k].centreNm);
    }
    return t;
}

TEST(GratingSpectra, NoiseIsTheDetectorsAndTheThresholdKeepsItsMeaning) {
    // SNR 12 on the line's top: some 10 at the pixels.
    Bench bench(0.0);
    for (int line : bench.lines) bench.sim.setPeakCounts(line, 12.0 * bench.noise);
    constexpr int kSteps = 1000;
    const Tally t = run(bench, kSteps, 0.1);
    SCOPED_TRACE(testing::Message() << "seed " << kSeed);
    // A median of some 400 differences scatters by some 6 % from spectrum
    // to spectrum.
    EXPECT_NEAR(t.noiseRatio, 1.0, 0.1);
    EXPECT_LE(t.noiseOff, kSteps / 100);
    EXPECT_GE(double(t.read) / double(t.steps), 0.99);
    EXPECT_LE(double(t.falseReadings) / (2.0 * kSteps), 0.001);
}

TEST(GratingSpectra, UncertaintiesMeanWhatTheySay) {
    struct Case {
        const char* name;
        Profile profile;
        double kappaL;
    };
    const Case cases[] = {{"uniform", Profile::Uniform, 1.8},
                          {"apodized", Profile::GaussianApodized, 2.0}};
    for (const Case& c : cases) {
        Bench bench(0.0, c.profile);
        for (int line : bench.lines) bench.sim.setPeakCounts(line, 30.0 * bench.noise);
        // Fixed positions: the error about the truth is the noise's alone.
        const Tally t = run(bench, 1000, 0.0);
        const double calibration =
            std::sqrt(t.squares / double(t.read)) / std::sqrt(t.u2 / double(t.read));
        EXPECT_GE(double(t.read) / double(t.steps), 0.999) << c.name;
        EXPECT_GT(calibration, 0.8) << c.name << ", seed " << kSeed;
        EXPECT_LT(calibration, 1.25) << c.name << ", seed " << kSeed;
    }
}

TEST(GratingSpectra, FullScalePixelsAreLeftOutAndFlagged) {
    Bench bench(4000.0);
    const int clippedLine = bench.lines[2];
    bench.sim.setPeakCounts(clippedLine, 80000.0);  // its top pixel some 1.2 times full scale
    BandFitter fitter(bench.bands);
    const ChainSettings chain;
    StepResult result;
    Data data(1);
    BandFitter blind(bench.bands);  // never shown the raw spectrum
    double squares = 0.0, blindSquares = 0.0;
    constexpr int kSteps = 200;
    for (int s = 0; s < kSteps; ++s) {
        bench.sim.setShift(clippedLine, 0.002 * (s % 100) - 0.1);  // over one pixel
        bench.sim.sample(data);
        ASSERT_EQ(*std::max_element(data.y.begin(), data.y.end()), DEVICE_FULL_SCALE);
        Data copy = data;
        runChain(data, chain, result, &fitter);
        for (int k = 0; k < int(bench.lines.size()); ++k) {
            ASSERT_FALSE(std::isnan(result.bands[k].centreNm)) << "sensor " << k << ", step " << s;
            EXPECT_EQ(result.bands[k].saturated, k == 2) << "sensor " << k << ", step " << s;
        }
        const double truth = bench.sim.truth(clippedLine).peakNm;
        squares += std::pow(result.bands[2].centreNm - truth, 2);
        prepareSpectrum(copy, chain);
        findStepPeaks(copy, chain, result, &blind);
        EXPECT_FALSE(result.bands[2].saturated);
        blindSquares += std::pow(result.bands[2].centreNm - truth, 2);
    }
    // Fitted as data, the clipped top moves the reading by tens of times the
    // bound over a pixel; left out, the Gaussian on the flanks still misses
    // some of the line's shape.
    EXPECT_LT(squares, 0.25 * blindSquares) << "seed " << kSeed;
    EXPECT_LT(std::sqrt(squares / kSteps), 15.0 * bench.sim.shiftBound(clippedLine))
        << "seed " << kSeed;
}

}  // namespace
