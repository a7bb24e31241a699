#pragma once

#include <cstdint>
#include <random>
#include <vector>

class Data;

// Physical test spectra of fibre Bragg gratings as the spectrometer sees
// them, for tests and benchmarks of the measurement: independent of the
// processing it is used to judge, and of the mock's Gaussians.
//
// A grating's reflectivity comes from coupled-mode theory by transfer
// matrices; its light, scaled by a broadband source with a slope and a
// ripple, passes the slit (a Gaussian instrument function) and is integrated
// over each pixel of the device's own wavelength table. A detector with shot
// noise (its gain in electrons per count), read noise, an offset with an
// even/odd pixel pattern and a 16-bit converter that clips turns the means
// into counts. Every spectrum keeps its truth: each line's noiseless peak and
// centroid, and the Cramér-Rao bound of its shift, the least standard
// deviation any unbiased estimator of the shift can reach from those pixels
// in that noise.
namespace fbgsim {

enum class Profile {
    Uniform,           // constant coupling: side lobes
    GaussianApodized,  // coupling a Gaussian along the grating (FWHM half its length): smooth
    Chirped,           // the Bragg wavelength changes linearly along the grating: asymmetric
    PhaseShifted,      // uniform with a pi step in the middle: a notch in the stop band
};

struct GratingDesign {
    Profile profile = Profile::Uniform;
    double braggNm = 1550.0;  // Bragg wavelength at the grating's middle
    double lengthMm = 4.0;
    double kappaL = 1.0;   // peak coupling coefficient times the length
    double chirpNm = 0.0;  // Chirped: change of the Bragg wavelength over the length
    double effectiveIndex = 1.447;
    int sections = 0;  // transfer-matrix sections; 0: 1 for Uniform, else 200
};

// The power reflectivity |r|^2 of the grating at `lambdaNm`.
double reflectivity(const GratingDesign& design, double lambdaNm);
// Closed forms of a uniform grating: peak reflectivity tanh^2(kappa L) and
// the distance between the first zeros either side of the peak,
// lambda^2 / (pi n L) * sqrt((kappa L)^2 + pi^2).
double uniformPeakReflectivity(double kappaL);
double uniformBandwidthNm(const GratingDesign& design);

struct Instrument {
    double slitFwhmNm = 0.30;  // the instrument function, a Gaussian
    double gain = 10.0;        // electrons per count
    double readNoise = 6.0;    // counts, standard deviation
    double offset = 300.0;     // counts on even pixels
    double oddOffset = 25.0;   // counts added on odd pixels
    double fullScale = 65535.0;
    // Background light (stray reflections of the source), counts at the
    // source's reference wavelength.
    double backgroundCounts = 1500.0;
    // The source's relative power: (1 + slope (lambda - ref)) (1 + ripple
    // sin(2 pi (lambda - ref) / period)), times a broad Gaussian hump.
    double sourceReferenceNm = 1553.0;
    double sourceSlopePerNm = -0.004;
    double rippleFraction = 0.03;
    double ripplePeriodNm = 7.0;
    double humpFwhmNm = 90.0;
};

struct LineTruth {
    double peakNm = 0.0;      // maximum of the noiseless line (source and slit included)
    double centroidNm = 0.0;  // its centroid over the part above half its maximum
};

class Simulator {
public:
    explicit Simulator(const Instrument& instrument = Instrument(), std::uint64_t seed = 1);

    // A line of the design at its own Bragg wavelength; `peakCounts` is the
    // height of the noiseless line's top above the background, in counts,
    // before the pixels average it. Returns its index.
    int addLine(const GratingDesign& design, double peakCounts);
    void setShift(int line, double nm);
    void setPeakCounts(int line, double counts);
    int lines() const { return int(profiles.size()); }

    const std::vector<double>& wavelengthsNm() const { return pixelNm; }
    // Noiseless mean counts of each pixel (before clipping).
    void means(std::vector<double>& out) const;
    // The variance (counts^2) of a pixel whose mean is `mean`.
    double variance(int pixel, double mean) const;
    // One noisy spectrum: the device's wavelengths and whole counts in
    // [0, fullScale].
    void sample(Data& out);

    LineTruth truth(int line) const;
    // The Cramér-Rao bound (nm) of the line's shift from the unclipped pixels
    // within `halfWindow` pixels of any line that reaches into its window,
    // with every such line's shift and height and a linear background
    // unknown beside it.
    double shiftBound(int line, int halfWindow = 8) const;

    const Instrument& instrument() const { return setup; }

private:
    struct LineProfile {
        double braggNm;
        double gridStartNm;  // relative to braggNm
        double gridStepNm;
        std::vector<double> values;      // slit-smeared reflectivity, top 1
        std::vector<double> cumulative;  // its running integral, nm
        double peakCounts;
        double shiftNm = 0.0;
    };
    double source(double lambdaNm) const;
    double cumulativeAt(const LineProfile& p, double relativeNm) const;
    double lineMean(const LineProfile& p, int pixel) const;  // top-1 scale, source excluded
    double pixelOffset(int pixel) const;
    int nearestPixel(double nm) const;

    Instrument setup;
    std::vector<double> pixelNm, edgeNm;  // edges: pixels + 1 values
    std::vector<LineProfile> profiles;
    std::mt19937_64 random;
};

}  // namespace fbgsim
