#include "bandfit.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "data.h"
#include "peakkernel.h"

namespace {

constexpr int kMaxIterations = 60;
// Standard deviation of normal noise whose median absolute deviation is 1.
constexpr double kMadToSigma = 1.4826;
constexpr double kSqrtHalf = 0.70710678118654752;
// A difference of pixels two apart beyond this many of its standard
// deviations marks a grating's flank, and the pixels this far around it are
// left out of the noise.
constexpr double kFlankLimit = 5.0;
constexpr int kFlankReach = 3;
// A local maximum is fitted only when it stands this fraction of the
// threshold above the median of its window: a grating that reaches the
// threshold does so by far (its top and its shoulders lie above the median),
// while the noise's own maxima seldom do, and each fit saved is most of a
// band's cost.
constexpr double kPrefilterFraction = 0.5;
// Narrower than this (pixels) is a single hot pixel, not a grating. Wider
// than a quarter of its window a fit cannot tell its background from its
// amplitude (a hump of noise on a sunken background fits that way); wide
// gratings need a wider window (the chain's Points).
constexpr double kMinWidth = 0.35;
// A fit whose window does not reach this many widths beyond its centre on
// both sides has no points to tell its background by: the noise at a
// window's end fits that way.
constexpr double kMinReach = 1.5;
// Fewest points of a window: four parameters (the slope comes from the
// wings) and some residual.
constexpr int kMinPoints = 6;
// A step that the linear model says moves the parameters by less than this
// many of their standard errors (jointly, in the metric of J^T J / s^2) ends
// the fit after it is added: what such a step leaves is of the order of its
// square, far below the reading's own uncertainty, and confirming it would
// cost one more evaluation of the model, a third of a fit.
constexpr double kLastStep = 0.3;
constexpr int kMaxCandidates = 16;
// Points of each wing beyond a fit window that tell the background's slope,
// and the order statistic (from the smallest) that is a wing's level.
constexpr int kWingPoints = 6;
constexpr int kWingRank = 1;
constexpr int kMinNoisePoints = 16;

// The five parameters in the order amplitude, centre, width, background at
// the window's middle and the background's slope per point.
constexpr int kParameters = 5;
struct Parameters {
    double v[kParameters];
};

// The normal equations at one set of parameters: J^T W J, J^T W r and the
// weighted residual sum of squares (weights 1 or 0).
template <int N>
struct Linearised {
    double jtj[N][N];
    double jtr[N];
    double rss;
};

// The factors L D L^T (L unit lower triangular) of a small symmetric matrix
// whose diagonal is taken times `damping`: no square roots, fixed order.
template <int N>
struct Ldlt {
    double l[N][N];
    double inv[N];  // 1 / D(k)

    // False unless the matrix is positive definite (a NaN included).
    bool factor(const double (&a)[N][N], double damping) {
        double d[N];
        for (int j = 0; j < N; ++j) {
            double dj = a[j][j] * damping;
            for (int k = 0; k < j; ++k) dj -= l[j][k] * l[j][k] * d[k];
            if (!(dj > 0.0)) return false;
            d[j] = dj;
            inv[j] = 1.0 / dj;
            for (int i = j + 1; i < N; ++i) {
                double e = a[j][i];
                for (int k = 0; k < j; ++k) e -= l[i][k] * l[j][k] * d[k];
                l[i][j] = e * inv[j];
            }
        }
        return true;
    }

    // x = A^-1 r; returns r^T A^-1 r.
    double solve(const double* r, double* x) const {
        double z[N];
        double quadratic = 0.0;
        for (int i = 0; i < N; ++i) {
            double v = r[i];
            for (int k = 0; k < i; ++k) v -= l[i][k] * z[k];
            z[i] = v;
            quadratic += v * v * inv[i];
        }
        for (int i = N - 1; i >= 0; --i) {
            double v = z[i] * inv[i];
            for (int k = i + 1; k < N; ++k) v -= l[k][i] * x[k];
            x[i] = v;
        }
        return quadratic;
    }

    // (A^-1)(k, k).
    double inverseDiagonal(int k) const {
        double e[N] = {}, x[N];
        e[k] = 1.0;
        solve(e, x);
        return x[k];
    }
};

// exp(-(j - c)^2 / (2 w^2)) for j = 0..n-1. From the point nearest the
// centre outwards each value is the previous one times a factor that itself
// changes by the constant exp(-1 / w^2) from point to point: four
// exponentials per window instead of one per point. Every factor is at most
// 1, so the products only fall (to 0 far out), never overflow.
void gaussianShape(int n, double c, double w, double* e) {
    const double halfInvW2 = 0.5 / (w * w);
    const int m = std::max(0, std::min(n - 1, int(std::floor(c + 0.5))));
    const double u = double(m) - c;
    const double step = peak_kernel::exponential(-2.0 * halfInvW2);
    e[m] = peak_kernel::exponential(-(u * u * halfInvW2));
    double factor = peak_kernel::exponential(-((2.0 * u + 1.0) * halfInvW2));
    for (int j = m + 1; j < n; ++j) {
        e[j] = e[j - 1] * factor;
        factor *= step;
    }
    factor = peak_kernel::exponential((2.0 * u - 1.0) * halfInvW2);
    for (int j = m - 1; j >= 0; --j) {
        e[j] = e[j + 1] * factor;
        factor *= step;
    }
}

// `weights`: 1 for a point that counts, 0 for one left out (nullptr: all
// count). N = 4: a constant background; N = 5: a linear one, its slope the
// fifth parameter.
template <int N>
void linearise(const double* y, const double* weights, int n, const Parameters& p,
               Linearised<N>& out) {
    const double a = p.v[0], c = p.v[1], w = p.v[2], b = p.v[3];
    const double slope = N == 5 ? p.v[4] : 0.0;
    const double invW2 = 1.0 / (w * w);
    const double invW3 = invW2 / w;
    const double middle = 0.5 * double(n - 1);
    double shape[GAUSSIAN_FIT_MAX_POINTS];
    gaussianShape(n, c, w, shape);
    double s[N][N] = {};
    double jr[N] = {};
    double rss = 0.0;
    for (int j = 0; j < n; ++j) {
        const double u = double(j) - c;
        const double t = double(j) - middle;
        const double e = shape[j];
        const double weight = weights ? weights[j] : 1.0;
        const double d[5] = {e, a * u * invW2 * e, a * u * u * invW3 * e, 1.0, t};
        const double r = y[j] - (b + slope * t + a * e);
        for (int k = 0; k < N; ++k) {
            const double dk = weight * d[k];
            for (int m = k; m < N; ++m) s[k][m] += dk * d[m];
            jr[k] += dk * r;
        }
        rss += weight * r * r;
    }
    for (int k = 0; k < N; ++k) {
        for (int m = 0; m < N; ++m) out.jtj[k][m] = m >= k ? s[k][m] : s[m][k];
        out.jtr[k] = jr[k];
    }
    out.rss = rss;
}

template <int N>
bool finite(const double* v) {
    bool all = true;
    for (int k = 0; k < N; ++k) all = all && std::isfinite(v[k]);
    return all;
}

// Where y falls to `level` walking from `top` by `step` (+1 or -1), linearly
// interpolated; NaN when it never does inside the window.
double crossing(const double* y, int n, int top, int step, double level) {
    for (int j = top + step; j >= 0 && j < n; j += step) {
        if (y[j] <= level) {
            const double inner = y[j - step];
            const double fraction = inner > y[j] ? (inner - level) / (inner - y[j]) : 0.0;
            return double(j - step) + step * fraction;
        }
    }
    return BAND_MISSING;
}

// The k-th smallest (from 0) of the n values of a short window, by counting:
// for the few points of a fit window cheaper than a selection's
// unpredictable branches. Requires 0 <= k < n.
double smallKth(const double* values, int n, int k) {
    for (int i = 0; i < n; ++i) {
        int less = 0, notGreater = 0;
        for (int j = 0; j < n; ++j) {
            less += values[j] < values[i];
            notGreater += values[j] <= values[i];
        }
        if (less <= k && k < notGreater) return values[i];
    }
    return BAND_MISSING;  // only for NaN among the values
}

// The least and the greatest of values[0..n-1] (n >= 4); `finiteValues`
// false when one is NaN or infinite. Four running minima and maxima: a
// single chain would wait for each comparison before the next.
void searchExtremes(const double* values, int n, double& low, double& high, bool& finiteValues) {
    double lo[4], hi[4], poison[4];  // the poison turns NaN with a value that is not finite
    for (int l = 0; l < 4; ++l) {
        lo[l] = hi[l] = values[l];
        poison[l] = values[l] * 0.0;
    }
    int j = 4;
    for (; j + 4 <= n; j += 4) {
        for (int l = 0; l < 4; ++l) {
            lo[l] = std::min(lo[l], values[j + l]);
            hi[l] = std::max(hi[l], values[j + l]);
            poison[l] += values[j + l] * 0.0;
        }
    }
    for (; j < n; ++j) {
        lo[0] = std::min(lo[0], values[j]);
        hi[0] = std::max(hi[0], values[j]);
        poison[0] += values[j] * 0.0;
    }
    low = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
    high = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
    finiteValues = (poison[0] + poison[1]) + (poison[2] + poison[3]) == 0.0;
}

// The k-th smallest (from 0) of values[0..n-1], 0 <= k < n, the values left
// as they are; `work` and `bins` are scratch of n entries. The histogram of
// the values over their range, in kHistogramBins equal bins, tells the bin
// that holds the k-th, and only that bin's values go on, until few are left
// for a selection. The bin of a value never decreases as the value grows, so
// every value of a lower bin is smaller than each of the chosen bin's: the
// result is exactly the k-th, as a sort would give it. On the noise of a
// spectrum one histogram leaves some ten values; each pass is free of
// branches on the data, where a selection by partitions mispredicts about
// every other comparison.
constexpr int kHistogramBins = 128;
constexpr int kDirectSelection = 24;  // this many values or fewer: a selection
constexpr int kHistogramPasses = 4;   // beyond these (odd distributions): a selection

//
// `extremes`, when given, holds the least and the greatest value, all values
// finite, sparing the first pass its search; without it, they are stored
// there when found (NaN when a value is not finite).
double kthSmallest(const double* values, int n, int k, double* work, unsigned char* bins,
                   double* extremes, bool extremesKnown) {
    const double* from = values;  // the first pass reads the values, later ones the kept
    if (!extremesKnown && extremes) extremes[0] = extremes[1] = BAND_MISSING;
    for (int pass = 0; n > kDirectSelection && pass < kHistogramPasses; ++pass) {
        double low, high;
        bool finiteValues = true;
        if (pass == 0 && extremesKnown) {
            low = extremes[0];
            high = extremes[1];
        } else {
            searchExtremes(from, n, low, high, finiteValues);
            if (pass == 0 && extremes && finiteValues) {
                extremes[0] = low;
                extremes[1] = high;
            }
        }
        if (finiteValues && !(high > low)) return low;  // all equal
        const double scale = double(kHistogramBins) / (high - low);
        if (!finiteValues || !std::isfinite(scale) || !(scale > 0.0)) break;
        std::array<int, kHistogramBins> count{};
        for (int j = 0; j < n; ++j) {
            const int bin = std::min(kHistogramBins - 1, int((from[j] - low) * scale));
            bins[j] = static_cast<unsigned char>(bin);
            ++count[size_t(bin)];
        }
        int chosen = 0, below = 0;
        while (below + count[size_t(chosen)] <= k) below += count[size_t(chosen++)];
        int kept = 0;
        for (int j = 0; j < n; ++j) {
            work[kept] = from[j];
            kept += bins[j] == chosen;
        }
        from = work;
        n = kept;
        k -= below;
    }
    if (from != work) std::copy(from, from + n, work);
    std::nth_element(work, work + k, work + n);
    return work[k];
}

// The median of a short window (the upper one of the two middle values for
// an even n), its values unchanged.
double windowMedian(const double* values, int n, double* scratch) {
    if (n <= 16) return smallKth(values, n, n / 2);
    std::copy(values, values + n, scratch);
    std::nth_element(scratch, scratch + n / 2, scratch + n);
    return scratch[n / 2];
}

}  // namespace

namespace {

template <int N>
GaussianFit fitLine(const double* y, int n, int top, const double* weights, double noise) {
    GaussianFit fit;
    int used = n;
    if (weights) {
        used = 0;
        for (int j = 0; j < n; ++j) used += weights[j] != 0.0;
    }
    if (used < N + 1) return fit;
    // The start: the line through the window's ends as background, the top's
    // height above it as amplitude, the vertex of the parabola through the
    // top three points as centre and the width from the half-height
    // crossings.
    const double b0 = 0.5 * (y[0] + y[n - 1]);
    const double slope0 = N == 5 ? (y[n - 1] - y[0]) / double(n - 1) : 0.0;
    const double a0 = y[top] - (b0 + slope0 * (top - 0.5 * (n - 1)));
    double c0 = top;
    if (top > 0 && top < n - 1) {
        const double curvature = y[top - 1] - 2.0 * y[top] + y[top + 1];
        if (curvature < 0.0) {
            const double offset = 0.5 * (y[top - 1] - y[top + 1]) / curvature;
            c0 += std::max(-0.5, std::min(0.5, offset));
        }
    }
    const double half = b0 + 0.5 * a0;
    const double left = crossing(y, n, top, -1, half);
    const double right = crossing(y, n, top, +1, half);
    double fwhm = 2.0;
    if (!std::isnan(left) && !std::isnan(right)) {
        fwhm = right - left;
    } else if (!std::isnan(left)) {
        fwhm = 2.0 * (top - left);
    } else if (!std::isnan(right)) {
        fwhm = 2.0 * (right - top);
    }
    const double w0 = std::max(0.5, std::min(0.5 * n, fwhm / 2.3548200450309493));

    // Levenberg-Marquardt with Marquardt's scaling of the diagonal: a step
    // is taken only when it lowers the residual, so the fit never leaves a
    // good start.
    const double dof = double(used - N);
    Parameters p{{a0 > 0.0 ? a0 : 1.0, c0, w0, b0, slope0}};
    Linearised<N> current, trial;
    linearise<N>(y, weights, n, p, current);
    Ldlt<N> solver;
    double lambda = 1e-3;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        double step[N];
        // The decrease of the residual the linear model predicts for the
        // step, delta^T J^T r, is the step's squared length in the metric
        // of J^T J (with the damping).
        double predicted = 0.0;
        const bool solved = solver.factor(current.jtj, 1.0 + lambda);
        if (solved) predicted = solver.solve(current.jtr, step);
        if (!solved || !finite<N>(step)) {
            lambda *= 10.0;
            if (lambda > 1e12) break;
            continue;
        }
        Parameters next;
        for (int k = 0; k < N; ++k) next.v[k] = p.v[k] + step[k];
        if (!(next.v[2] > 0.0)) {
            lambda *= 10.0;
            if (lambda > 1e12) break;
            continue;
        }
        if (predicted <= kLastStep * kLastStep * current.rss / dof) {
            p = next;
            // The residual at the step's end as the linear model has it:
            // the covariance is scaled by it.
            current.rss = std::max(0.0, current.rss - predicted);
            fit.converged = true;
            break;
        }
        linearise<N>(y, weights, n, next, trial);
        if (trial.rss <= current.rss) {
            const double gain = current.rss - trial.rss;
            p = next;
            current = trial;
            lambda = std::max(lambda / 10.0, 1e-9);
            // Near the minimum each step squares the distance to it: after a
            // step of the centre under 1e-4 pixels what is left is far below
            // the digits recorded (1e-5 pixels is 2e-3 pm).
            if (gain <= 1e-12 * current.rss ||
                (std::fabs(step[1]) < 1e-4 && std::fabs(step[2]) < 1e-3)) {
                fit.converged = true;
                break;
            }
        } else {
            lambda *= 10.0;
            // No step, however short, lowers the residual: a minimum to
            // rounding.
            if (lambda > 1e12) {
                fit.converged = true;
                break;
            }
        }
    }
    if (!finite<N>(p.v)) return GaussianFit();

    fit.amplitude = p.v[0];
    fit.centre = p.v[1];
    fit.width = p.v[2];
    fit.background = p.v[3] + p.v[4] * (p.v[1] - 0.5 * (n - 1));
    fit.slope = p.v[4];
    if (!solver.factor(current.jtj, 1.0)) {
        fit.converged = false;
        return fit;
    }
    // The detector's noise where it is known: the residuals also hold
    // whatever the Gaussian misses of the line's true shape, which is no
    // uncertainty of the centre's estimate.
    const double variance = std::isnan(noise) ? current.rss / dof : noise * noise;
    fit.centreError = std::sqrt(variance * solver.inverseDiagonal(1));
    fit.residualNoise = std::sqrt(current.rss / dof);
    if (!std::isfinite(fit.centreError)) fit.converged = false;
    return fit;
}

}  // namespace

GaussianFit fitGaussianWithBackground(const double* y, int n, int top, const double* weights,
                                      double noise, double slope) {
    if (std::isnan(slope) || n > GAUSSIAN_FIT_MAX_POINTS)
        return fitLine<5>(y, n, top, weights, noise);
    // The known slope taken off, a constant background is left to fit.
    double level[GAUSSIAN_FIT_MAX_POINTS];
    const double middle = 0.5 * double(n - 1);
    for (int j = 0; j < n; ++j) level[j] = y[j] - slope * (double(j) - middle);
    GaussianFit fit = fitLine<4>(level, n, top, weights, noise);
    fit.slope = slope;
    fit.background += slope * (fit.centre - middle);
    return fit;
}

BandFitter::BandFitter(const QVector<SensorBand>& bands, double threshold)
    : bandList(bands), least(threshold) {}

void BandFitter::locateBands(const double* x, int n) {
    ranges.resize(size_t(bandList.size()));
    // A spectrum's wavelengths are mostly those of the spectrum before: the
    // previous ends are checked first, the search runs only when they moved.
    auto firstNotBelow = [&](double value, int guess) {
        if (guess >= 0 && guess <= n && (guess == n || !(x[guess] < value)) &&
            (guess == 0 || x[guess - 1] < value))
            return guess;
        return int(std::lower_bound(x, x + n, value) - x);
    };
    auto firstAbove = [&](double value, int guess) {
        if (guess >= 0 && guess <= n && (guess == n || x[guess] > value) &&
            (guess == 0 || !(x[guess - 1] > value)))
            return guess;
        return int(std::upper_bound(x, x + n, value) - x);
    };
    for (int b = 0; b < bandList.size(); ++b) {
        BandRange& range = ranges[size_t(b)];
        range.first = firstNotBelow(bandList[b].lowNm, range.first);
        range.end = firstAbove(bandList[b].highNm, range.end);
    }
}

double BandFitter::estimateNoise(const double* y, int n) {
    if (n <= 2) return 0.0;
    inBand.assign(size_t(n), 0);
    for (const BandRange& range : ranges)
        for (int j = range.first; j < range.end; ++j) inBand[size_t(j)] = 1;
    // Differences of pixels two apart: the even/odd offset cancels, and so
    // does nearly all of a slow residue of the baseline or a ripple of the
    // source, which a spread of the values themselves would count as noise.
    spare.resize(size_t(n));
    int count = 0;
    for (int j = 0; j + 2 < n; ++j) {
        spare[size_t(count)] = y[j + 2] - y[j];
        count += (inBand[size_t(j)] | inBand[size_t(j + 2)]) == 0;
    }
    // Bands covering (nearly) the whole window leave too few points for a
    // median: the whole spectrum serves, its gratings a minority of it.
    if (count < kMinNoisePoints) {
        for (int j = 0; j + 2 < n; ++j) spare[size_t(j)] = y[j + 2] - y[j];
        count = n - 2;
    }
    work.resize(size_t(count));
    bins.resize(size_t(count));
    const double first = differenceDeviation(count);
    // The flanks of gratings outside the bands: where a difference stands
    // far out, its pixels and those around them are a line's, not noise.
    // Left in, they widen the median's quantile by their share.
    const double far = kFlankLimit * first / kSqrtHalf;
    if (!(far > 0.0)) return first;
    flank.assign(size_t(n), 0);
    bool anyFlank = false;
    for (int j = 0; j + 2 < n; ++j) {
        if (!(std::fabs(y[j + 2] - y[j]) > far)) continue;
        anyFlank = true;
        for (int k = std::max(0, j - kFlankReach); k <= std::min(n - 1, j + 2 + kFlankReach); ++k)
            flank[size_t(k)] = 1;
    }
    if (!anyFlank) return first;
    int kept = 0;
    for (int j = 0; j + 2 < n; ++j) {
        spare[size_t(kept)] = y[j + 2] - y[j];
        kept += (inBand[size_t(j)] | inBand[size_t(j + 2)] | flank[size_t(j)] |
                 flank[size_t(j + 2)]) == 0;
    }
    if (kept < kMinNoisePoints) return first;
    return differenceDeviation(kept);
}

double BandFitter::differenceDeviation(int count) {
    double* values = spare.data();
    double extremes[2];
    const double centre =
        kthSmallest(values, count, count / 2, work.data(), bins.data(), extremes, false);
    for (int j = 0; j < count; ++j) values[j] = std::fabs(values[j] - centre);
    // The deviations' extremes follow from the values': the centre is one of
    // the values (its deviation is 0), and a deviation grows with the
    // distance on either side.
    const bool known = !std::isnan(extremes[0]);
    if (known) {
        extremes[1] = std::max(std::fabs(extremes[1] - centre), std::fabs(extremes[0] - centre));
        extremes[0] = 0.0;
    }
    // A difference of two independent pixels has twice a pixel's variance.
    return kMadToSigma * kSqrtHalf *
           kthSmallest(values, count, count / 2, work.data(), bins.data(), extremes, known);
}

void BandFitter::markSaturated(const Data& raw) {
    saturatedNm.clear();
    const int n = raw.y.size();
    for (int i = 0; i < n; ++i)
        if (raw.y[i] >= DEVICE_FULL_SCALE) saturatedNm.push_back(raw.x[i]);
}

void BandFitter::measure(const Data& prepared, int points, QVector<BandReading>& readings) {
    readings.resize(bandList.size());
    const int n = prepared.x.size();
    const double* x = prepared.x.constData();
    const double* y = prepared.y.constData();
    for (BandReading& reading : readings) reading = BandReading();
    if (n == 0) return;
    locateBands(x, n);
    const double noise = estimateNoise(y, n);
    lastNoise = noise;
    // The pixels at full scale, by wavelength: the crop keeps a run of the
    // raw pixels, so both lists ascend together.
    const bool anyClipped = !saturatedNm.empty();
    if (anyClipped) {
        clipped.assign(size_t(n), 0.0);
        size_t k = 0;
        for (int j = 0; j < n && k < saturatedNm.size(); ++j) {
            while (k < saturatedNm.size() && saturatedNm[k] < x[j]) ++k;
            if (k < saturatedNm.size() && saturatedNm[k] == x[j]) clipped[size_t(j)] = 1.0;
        }
        saturatedNm.clear();
    }
    const double smallest = least * noise;  // amplitude of a candidate
    const double prefilter = kPrefilterFraction * smallest;
    const int half = std::max(3, std::min((points - 1) / 2, GAUSSIAN_FIT_MAX_POINTS / 2 - 1));

    auto isMaximum = [&](int j) {
        return int(j == 0 || y[j] > y[j - 1]) & int(j == n - 1 || y[j] >= y[j + 1]);
    };

    struct Candidate {
        double index;  // fitted centre, pixel index
        double width;
        double nm;
        double uncertaintyNm;
        double amplitude;
        bool saturated;
    };
    std::array<Candidate, kMaxCandidates> candidates;
    std::array<double, GAUSSIAN_FIT_MAX_POINTS> window;

    for (int b = 0; b < bandList.size(); ++b) {
        const SensorBand& band = bandList[b];
        const int first = ranges[size_t(b)].first;
        const int last = ranges[size_t(b)].end - 1;
        // The band's local maxima, gathered without a branch on the data:
        // about a third of the points of noise are maxima, in no pattern a
        // processor could predict.
        maxima.resize(size_t(std::max(0, last - first + 1)));
        int count = 0;
        for (int i = first; i <= last; ++i) {
            maxima[size_t(count)] = i;
            count += isMaximum(i);
        }
        int found = 0;
        for (int m = 0; m < count; ++m) {
            const int i = maxima[size_t(m)];
            int start = std::max(0, i - half);
            int end = std::min(n - 1, i + half);
            // The median of the window lies the prefilter below the top when
            // more than half of the window's points do: most maxima of the
            // noise fail this count and need no median.
            const int length = end - start + 1;
            int low = 0;
            for (int j = start; j <= end; ++j) low += y[i] - y[j] >= prefilter;
            if (low <= length / 2) continue;
            const double level = windowMedian(y + start, length, window.data());

            // The points of this peak end at the lowest point before another
            // peak that reaches the threshold: its flank would pull the fit.
            // Only a line that could be read itself cuts the window: a
            // maximum of the noise on the flank of a weak grating does not.
            auto significant = [&](int j) { return isMaximum(j) & int(y[j] - level >= smallest); };
            // The lowest point itself carries both flanks and belongs to
            // neither.
            for (int j = i + 1; j < n && j <= i + 2 * half; ++j) {
                if (!significant(j)) continue;
                const int valley = int(std::min_element(y + i + 1, y + j) - y);
                end = std::min(end, valley - 1);
                break;
            }
            for (int j = i - 1; j >= 0 && j >= i - 2 * half; --j) {
                if (!significant(j)) continue;
                const int valley = int(std::min_element(y + j + 1, y + i) - y);
                start = std::max(start, valley + 1);
                break;
            }
            const int points = end - start + 1;
            if (points < kMinPoints) continue;

            bool saturated = false;
            double weights[GAUSSIAN_FIT_MAX_POINTS];
            if (anyClipped) {
                for (int j = start; j <= end; ++j) {
                    weights[j - start] = 1.0 - clipped[size_t(j)];
                    saturated = saturated || clipped[size_t(j)] != 0.0;
                }
            }
            // The background's slope from the wings beyond the window, each
            // wing's level a low order statistic of its points (a maximum of
            // the noise or a neighbour's foot does not move it): fitted
            // inside a window of a few widths, a slope would take most of
            // the information on the centre with it. A wing that holds a
            // line that could be read, or is cut by the spectrum's end,
            // tells no background: the slope is then taken as flat.
            double slope = 0.0;
            {
                const int l0 = std::max(0, start - kWingPoints), l1 = start;  // [l0, l1)
                const int r0 = end + 1, r1 = std::min(n, end + 1 + kWingPoints);
                bool clean = l1 - l0 == kWingPoints && r1 - r0 == kWingPoints;
                for (int j = l0; clean && j < l1; ++j) clean = !significant(j);
                for (int j = r0; clean && j < r1; ++j) clean = !significant(j);
                if (clean) {
                    const double left = smallKth(y + l0, kWingPoints, kWingRank);
                    const double right = smallKth(y + r0, kWingPoints, kWingRank);
                    slope = (right - left) / double(r0 - l0);
                }
            }
            const GaussianFit fit = fitGaussianWithBackground(
                y + start, points, i - start, saturated ? weights : nullptr, noise, slope);
            // The amplitude as the pixels sample it: at the pixel nearest the
            // centre. For a grating several pixels wide that is the amplitude
            // within some 10 %; a single high pixel of noise fits as a narrow
            // Gaussian centred off the pixel whose amplitude may be several
            // times what any pixel shows.
            const double off = fit.centre - std::floor(fit.centre + 0.5);
            const double sampled =
                fit.amplitude *
                peak_kernel::exponential(-(off * off) / (2.0 * fit.width * fit.width));
            if (!fit.converged || !(sampled >= smallest) || !(fit.width >= kMinWidth) ||
                !(fit.width <= 0.25 * (points - 1)) ||
                !(fit.centre - kMinReach * fit.width >= 0.0 &&
                  fit.centre + kMinReach * fit.width <= points - 1) ||
                !std::isfinite(fit.centreError))
                continue;

            // The pixel wavelengths over the window as a quadratic in the
            // pixel offset t from the top, by least squares, relative to the
            // top's wavelength; the normal equations solved by their LDL^T
            // factors.
            double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, m0 = 0, m1 = 0, m2 = 0;
            for (int j = start; j <= end; ++j) {
                const double t = double(j - i), t2 = t * t, dx = x[j] - x[i];
                s0 += 1.0;
                s1 += t;
                s2 += t2;
                s3 += t2 * t;
                s4 += t2 * t2;
                m0 += dx;
                m1 += t * dx;
                m2 += t2 * dx;
            }
            const double l10 = s1 / s0, l20 = s2 / s0;
            const double d1 = s2 - l10 * s1;
            const double l21 = (s3 - l20 * s1) / d1;
            const double d2 = s4 - l20 * s2 - l21 * l21 * d1;
            const double z1 = m1 - l10 * m0;
            const double q2 = (m2 - l20 * m0 - l21 * z1) / d2;
            const double q1 = z1 / d1 - l21 * q2;
            const double q0 = m0 / s0 - l10 * q1 - l20 * q2;
            const double t = double(start - i) + fit.centre;
            const double nm = x[i] + (q0 + (q1 + q2 * t) * t);
            const double dispersion = q1 + 2.0 * q2 * t;
            if (!(nm >= band.lowNm && nm <= band.highNm)) continue;
            const Candidate candidate{double(start) + fit.centre,
                                      fit.width,
                                      nm,
                                      fit.centreError * std::fabs(dispersion),
                                      fit.amplitude,
                                      saturated};

            // Two maxima on one grating (a noisy top) fit the same peak: one
            // candidate, the taller fit.
            bool merged = false;
            for (int k = 0; k < found && !merged; ++k) {
                Candidate& other = candidates[size_t(k)];
                if (std::fabs(other.index - candidate.index) <
                    std::max(other.width, candidate.width)) {
                    if (candidate.amplitude > other.amplitude) other = candidate;
                    merged = true;
                }
            }
            if (!merged && found < kMaxCandidates) candidates[size_t(found++)] = candidate;
        }

        BandReading& reading = readings[b];
        reading.candidates = found;
        const double centre = 0.5 * (band.lowNm + band.highNm);
        for (int k = 0; k < found; ++k) {
            const Candidate& c = candidates[size_t(k)];
            const double distance = std::fabs(c.nm - centre);
            const double best = std::fabs(reading.centreNm - centre);
            if (k == 0 || distance < best || (distance == best && c.nm < reading.centreNm)) {
                reading.centreNm = c.nm;
                reading.uncertaintyNm = c.uncertaintyNm;
                reading.height = c.amplitude;
                reading.saturated = c.saturated;
            }
        }
    }
}
