// The physical test spectra: coupled-mode reflectivity against the closed
// forms of a uniform grating, the detector model against its own statistics,
// and the truth and bound that the measurement is judged by.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "data.h"
#include "fbgsim.h"

namespace {

using fbgsim::GratingDesign;
using fbgsim::Profile;

// The first zero of the reflectivity walking from the Bragg wavelength by
// `direction`, located to 1e-6 nm.
double firstZero(const GratingDesign& d, double direction) {
    double step = 1e-4, at = d.braggNm, previous = fbgsim::reflectivity(d, at);
    for (;;) {
        const double next = fbgsim::reflectivity(d, at + direction * step);
        if (next > previous) break;  // past the minimum
        previous = next;
        at += direction * step;
    }
    // The minimum lies within one step either side of `at`: refine by golden section.
    double lo = at - step, hi = at + step;
    while (hi - lo > 1e-7) {
        const double a = lo + 0.382 * (hi - lo), b = lo + 0.618 * (hi - lo);
        if (fbgsim::reflectivity(d, a) < fbgsim::reflectivity(d, b))
            hi = b;
        else
            lo = a;
    }
    return 0.5 * (lo + hi);
}

TEST(Reflectivity, UniformGratingMatchesItsClosedForms) {
    for (double kappaL : {0.5, 1.0, 1.8, 3.0}) {
        for (int sections : {1, 64}) {
            SCOPED_TRACE(testing::Message() << "kappa L " << kappaL << ", sections " << sections);
            GratingDesign d;
            d.kappaL = kappaL;
            d.sections = sections;
            EXPECT_NEAR(fbgsim::reflectivity(d, d.braggNm), fbgsim::uniformPeakReflectivity(kappaL),
                        1e-9);
            const double width = firstZero(d, +1.0) - firstZero(d, -1.0);
            // The closed form takes the detuning linear in the wavelength
            // near the Bragg wavelength: exact to some 1e-4 relative.
            EXPECT_NEAR(width, fbgsim::uniformBandwidthNm(d), 2e-4 * width);
        }
    }
}

TEST(Reflectivity, ShapesOfTheOtherProfiles) {
    GratingDesign uniform;
    uniform.kappaL = 1.8;
    GratingDesign apodized = uniform;
    apodized.profile = Profile::GaussianApodized;
    GratingDesign shifted = uniform;
    shifted.profile = Profile::PhaseShifted;
    GratingDesign chirped = uniform;
    chirped.profile = Profile::Chirped;
    chirped.kappaL = 4.0;
    chirped.chirpNm = 1.0;

    // Side lobes: the uniform grating's first lobe is some 5 % of its
    // peak; apodization suppresses the lobes by orders of magnitude.
    const double zero = firstZero(uniform, +1.0);
    auto largestBeyond = [](const GratingDesign& d, double from) {
        double top = 0.0;
        for (double at = from; at < from + 2.0; at += 0.001)
            top = std::max(top, fbgsim::reflectivity(d, at));
        return top;
    };
    const double peak = fbgsim::reflectivity(uniform, uniform.braggNm);
    EXPECT_GT(largestBeyond(uniform, zero), 0.02 * peak);
    const double apodizedPeak = fbgsim::reflectivity(apodized, apodized.braggNm);
    EXPECT_LT(largestBeyond(apodized, apodized.braggNm + 1.0), 1e-3 * apodizedPeak);

    // A pi step in the middle opens a transmission notch at the Bragg
    // wavelength.
    EXPECT_LT(fbgsim::reflectivity(shifted, shifted.braggNm), 1e-6);

    // A chirp spreads the stop band over the chirp: reflective 0.4 nm off
    // the middle where the uniform grating has nothing left.
    EXPECT_GT(fbgsim::reflectivity(chirped, chirped.braggNm + 0.4), 0.2);
    EXPECT_GT(fbgsim::reflectivity(chirped, chirped.braggNm - 0.4), 0.2);
    EXPECT_LT(fbgsim::reflectivity(uniform, uniform.braggNm + 0.4), 0.05);
}

TEST(Simulator, CountsFollowTheDetectorModel) {
    fbgsim::Instrument instrument;
    fbgsim::Simulator sim(instrument, 7);
    GratingDesign d;
    d.braggNm = 1550.0;
    sim.addLine(d, 8000.0);
    std::vector<double> mu;
    sim.means(mu);
    // Even and odd pixels differ by the odd offset on a smooth background.
    const int quiet = 100;
    const double step = (mu[quiet + 2] - mu[quiet]) / 2.0;
    EXPECT_NEAR(mu[quiet + 1] - (mu[quiet] + step), instrument.oddOffset, 0.5);

    constexpr int kSpectra = 4000;
    std::vector<double> sum(mu.size()), squares(mu.size());
    Data data(1);
    for (int s = 0; s < kSpectra; ++s) {
        sim.sample(data);
        for (size_t i = 0; i < mu.size(); ++i) {
            const double e = data.y[int(i)] - mu[i];
            sum[i] += e;
            squares[i] += e * e;
        }
    }
    const int top = int(std::max_element(mu.begin(), mu.end()) - mu.begin());
    for (int i : {quiet, quiet + 1, top}) {
        SCOPED_TRACE(testing::Message() << "pixel " << i << " (seed 7)");
        const double expected = sim.variance(i, mu[size_t(i)]) + 1.0 / 12.0;  // and the rounding
        EXPECT_NEAR(sum[size_t(i)] / kSpectra, 0.0, 5.0 * std::sqrt(expected / kSpectra));
        EXPECT_NEAR(squares[size_t(i)] / kSpectra / expected, 1.0, 0.08);
    }
    EXPECT_NEAR(data.x[0], sim.wavelengthsNm()[0], 0.0);
}

TEST(Simulator, ClipsAtFullScale) {
    fbgsim::Instrument instrument;
    fbgsim::Simulator sim(instrument, 3);
    GratingDesign d;
    const int line = sim.addLine(d, 50000.0);
    const double unclipped = sim.shiftBound(line);
    sim.setPeakCounts(line, 100000.0);
    Data data(1);
    sim.sample(data);
    EXPECT_EQ(*std::max_element(data.y.begin(), data.y.end()), instrument.fullScale);
    // Twice the light, but the top pixels no longer tell anything.
    EXPECT_GT(sim.shiftBound(line), 0.5 * unclipped);
}

TEST(Simulator, TruthAndBound) {
    fbgsim::Instrument instrument;
    instrument.sourceSlopePerNm = 0.0;
    instrument.rippleFraction = 0.0;
    instrument.humpFwhmNm = 1e9;  // a flat source
    instrument.gain = 1e12;       // read noise only: the bound scales as 1 / height
    fbgsim::Simulator sim(instrument, 1);
    GratingDesign d;
    d.braggNm = 1550.0;
    d.kappaL = 1.8;
    const int line = sim.addLine(d, 2000.0);
    sim.setShift(line, 0.0371);
    const fbgsim::LineTruth t = sim.truth(line);
    // A uniform grating through a Gaussian slit is symmetric.
    EXPECT_NEAR(t.peakNm, 1550.0371, 1e-4);
    EXPECT_NEAR(t.centroidNm, 1550.0371, 1e-4);

    const double bound = sim.shiftBound(line);
    EXPECT_GT(bound, 0.0);
    EXPECT_LT(bound, 0.01);  // some pm for a line of 2000 counts over 6 counts of noise
    sim.setPeakCounts(line, 4000.0);
    EXPECT_NEAR(sim.shiftBound(line) / bound, 0.5, 1e-6);

    // A second line half a nanometre off takes information from the first.
    GratingDesign other = d;
    other.braggNm = 1550.5;
    sim.setPeakCounts(line, 2000.0);
    sim.addLine(other, 2000.0);
    EXPECT_GT(sim.shiftBound(line), 1.1 * bound);
}

}  // namespace
