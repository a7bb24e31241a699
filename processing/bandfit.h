#pragma once

#include <QVector>
#include <limits>
#include <vector>

#include "defaults.h"

class Data;

// Band-guided measurement of FBG sensors: each sensor's grating is looked for
// only inside the sensor's own wavelength band, so that a weak grating is
// found however the whole spectrum's peaks come out, and each reading comes
// with its standard error.
//
// Every local maximum inside a band is fitted, over the points of its peak on
// the baseline-removed spectrum, with a Gaussian on a background (centre,
// amplitude, width, background level). A fit is a candidate when its
// amplitude is at least `threshold` times the spectrum's noise and its centre
// lies in the band; the candidate nearest the band's centre is the reading.
// The noise is estimated from the spectrum itself, from the differences of
// pixels two apart outside every band: 1.4826 / sqrt(2) times their median
// absolute deviation (the standard deviation of a pixel's normal noise with
// that deviation). Pixels of the same parity cancel the detector's even/odd
// offset, and neighbours cancel slow structure (a baseline's residue, the
// source's ripple); the median ignores the flanks of gratings outside the
// bands. Each fit has a linear background of its own: its slope from the
// wings just beyond the window (a low order statistic of six points on each
// side; flat when a wing holds a readable line or is cut by the spectrum's
// end), its level fitted with the line. A slope fitted inside a window of a
// few widths would share most of the information on the centre (both are odd
// about the line) and cost up to 1.5x the bound. The centre's standard error
// comes from the noise, not from the residuals, which also hold whatever the
// Gaussian misses of a real grating's shape.
//
// The fit runs in pixel index, where the pixels are equally spaced; the
// centre and its standard error are then carried to nanometres through a
// quadratic least-squares fit of the pixel wavelengths over the window, which
// smooths wavelengths delivered rounded to whole picometres.
//
// The arithmetic is plain IEEE double in a fixed order with the processing
// library's own exponential: the same input gives the same bits on every
// x86-64 processor.

const double BAND_MISSING = std::numeric_limits<double>::quiet_NaN();

// One band's outcome for one spectrum.
struct BandReading {
    double centreNm = BAND_MISSING;       // the chosen candidate's centre
    double uncertaintyNm = BAND_MISSING;  // standard error of that centre
    double height = BAND_MISSING;         // its fitted amplitude, in counts
    int candidates = 0;                   // fits that qualified; 2 or more: ambiguous
    // Pixels of the reading's window were at the device's full scale: they
    // were left out of its fit, and the exposure should be lowered.
    bool saturated = false;
};

// The largest count the device's converter delivers (16 bits).
constexpr double DEVICE_FULL_SCALE = 65535.0;

struct SensorBand {
    double lowNm = 0.0;   // both ends belong to the band
    double highNm = 0.0;  // highNm > lowNm
};

// The outcome of one fit of the model b + s (t - m) + a exp(-(t - c)^2 / (2 w^2))
// in pixel index t, m the window's middle: a line on a local linear
// background.
struct GaussianFit {
    double centre = BAND_MISSING;  // pixel index
    double amplitude = BAND_MISSING;
    double width = BAND_MISSING;       // standard deviation, pixels
    double background = BAND_MISSING;  // under the centre
    double slope = BAND_MISSING;       // of the background, per pixel
    // Standard error of the centre (pixels): the covariance s^2 (J^T J)^-1
    // with s the detector noise given to the fit, else the residuals' s^2 =
    // residual sum of squares / (points - parameters).
    double centreError = BAND_MISSING;
    // The residuals' standard deviation: the noise plus what the model
    // misses of the line's shape.
    double residualNoise = BAND_MISSING;
    bool converged = false;
};

// Fits the model to y[0..n-1] (at t = 0..n-1), starting from the maximum at
// `top`. Requires n <= GAUSSIAN_FIT_MAX_POINTS and 0 <= top < n; `weights`,
// when given, holds 1 for each point that counts and 0 for one left out (a
// pixel at full scale), and more than the parameters must count. `noise`, when given, is
// the detector's standard deviation per point, which the centre's error is
// computed from. `slope`, when given, is the background's known slope per
// point: only its level is fitted (four parameters); without it the slope is
// fitted too (five). Without convergence within its iteration limit, with too
// few points, or for a singular system, the fit is not `converged`.
constexpr int GAUSSIAN_FIT_MAX_POINTS = 64;
GaussianFit fitGaussianWithBackground(const double* y, int n, int top,
                                      const double* weights = nullptr, double noise = BAND_MISSING,
                                      double slope = BAND_MISSING);

// Measures the bands of one sensor table, spectrum after spectrum. Holds its
// working storage, so that a spectrum costs no allocation once the first of
// its length has been measured; one fitter per thread.
class BandFitter {
public:
    BandFitter() = default;
    // `threshold`: the least amplitude of a candidate, in multiples of the
    // spectrum's noise.
    BandFitter(const QVector<SensorBand>& bands, double threshold = SENSOR_THRESHOLD);

    const QVector<SensorBand>& bands() const { return bandList; }
    double threshold() const { return least; }
    bool isEmpty() const { return bandList.isEmpty(); }

    // The step's raw spectrum, before the baseline is removed: its pixels at
    // DEVICE_FULL_SCALE are left out of the fits of the next measure(),
    // which forgets them afterwards.
    void markSaturated(const Data& raw);

    // One spectrum: `prepared` holds the baseline-removed counts over
    // ascending wavelengths in nm (before any normalisation). `points` is the
    // chain's fit window (the peak's points: 2 * ((points - 1) / 2) + 1, at
    // least 7 here). `readings` gets one entry per band, in band order.
    void measure(const Data& prepared, int points, QVector<BandReading>& readings);

    // The noise (counts) of the latest measured spectrum.
    double noise() const { return lastNoise; }

private:
    // The points of band b are ranges[b].first .. ranges[b].end - 1.
    struct BandRange {
        int first = -1;
        int end = -1;
    };
    void locateBands(const double* x, int n);
    double estimateNoise(const double* y, int n);
    // The standard deviation of a pixel from the first `count` differences
    // in `spare` (which it overwrites).
    double differenceDeviation(int count);

    QVector<SensorBand> bandList;
    double least = 0.0;
    std::vector<double> spare;          // the points outside the bands, for the median
    std::vector<double> work;           // the median's scratch
    std::vector<unsigned char> bins;    // its histogram bin per point
    std::vector<unsigned char> inBand;  // per point of the spectrum
    std::vector<unsigned char> flank;   // per point: on a grating's flank outside the bands
    std::vector<BandRange> ranges;      // per band, for the latest spectrum
    std::vector<int> maxima;            // a band's local maxima
    std::vector<double> saturatedNm;    // wavelengths of the pixels at full scale, ascending
    std::vector<double> clipped;        // per point of the spectrum: 1 at full scale
    double lastNoise = BAND_MISSING;
};
