/*
 * Simulates the spectra an FBG spectrometer records. reflectivity() chains per-section
 * coupled-mode transfer matrices, and addLine() samples that reflectivity on a fine grid around
 * the Bragg wavelength, smears it with the Gaussian slit, scales its top to 1 and stores a running
 * integral. means() integrates each shifted profile over every pixel's edges through that
 * integral, weights it by the source and adds background and offsets. sample() then draws Gaussian
 * noise around those means from the seeded engine, so the same seed and calls repeat the spectra.
 * truth() and shiftBound() read the same profiles for the noiseless peak, centroid and Cramér-Rao
 * bound.
 */
#include "fbgsim.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>

#include "data.h"
#include "imon.h"

namespace fbgsim {

namespace {

using Complex = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;
constexpr double kFwhmToSigma = 1.0 / 2.3548200450309493;
// The fine grid of a line's profile: steps and half-extent beyond the
// grating's own band.
constexpr double kGridStepNm = 0.002;
constexpr double kGridMarginNm = 3.0;

// The local coupling (1/nm) and Bragg wavelength of section k of m.
void sectionAt(const GratingDesign& d, int k, int m, double& kappa, double& braggNm) {
    // Millimetres times 1e6 give nanometres, so kappa is per nm like the wavelengths.
    const double lengthNm = d.lengthMm * 1e6;
    // Section centres. For m = 4, k = 0 gives -0.375 and k = 3 gives 0.375.
    const double z = (k + 0.5) / m - 0.5;  // -0.5 .. 0.5 of the length
    kappa = d.kappaL / lengthNm;
    braggNm = d.braggNm;
    if (d.profile == Profile::GaussianApodized) {
        // FWHM half the length: the coupling is 1/16 of its top at the ends.
        kappa *= std::exp(-4.0 * std::log(2.0) * (z / 0.5) * (z / 0.5));
    } else if (d.profile == Profile::Chirped) {
        // At the ends z is -0.5 and 0.5, so chirpNm is the whole change of the Bragg wavelength
        // over the grating.
        braggNm += d.chirpNm * z;
    }
}

}  // namespace

double reflectivity(const GratingDesign& d, double lambdaNm) {
    // A uniform grating has constant coupling, so one section is already exact for it.
    const int m = d.sections > 0 ? d.sections : (d.profile == Profile::Uniform ? 1 : 200);
    const double dz = d.lengthMm * 1e6 / m;
    // The transfer matrix of the forward and backward amplitudes from the
    // grating's far end to its near end, section by section (Erdogan's form).
    Complex f11 = 1.0, f12 = 0.0, f21 = 0.0, f22 = 1.0;
    // Left-multiplies the running product (F = A F), so each later section's matrix goes to the
    // left of those before it.
    auto apply = [&](Complex a11, Complex a12, Complex a21, Complex a22) {
        const Complex n11 = a11 * f11 + a12 * f21, n12 = a11 * f12 + a12 * f22;
        const Complex n21 = a21 * f11 + a22 * f21, n22 = a21 * f12 + a22 * f22;
        f11 = n11;
        f12 = n12;
        f21 = n21;
        f22 = n22;
    };
    for (int k = 0; k < m; ++k) {
        // The phase step goes in before section m/2; with 200 sections it sits between sections 99
        // and 100.
        if (d.profile == Profile::PhaseShifted && k == m / 2) {
            const Complex half = std::polar(1.0, kPi / 2.0);
            apply(std::conj(half), 0.0, 0.0, half);
        }
        double kappa, bragg;
        sectionAt(d, k, m, kappa, bragg);
        // Detuning from the local Bragg wavelength; it is zero when lambdaNm equals bragg.
        const double sigma = 2.0 * kPi * d.effectiveIndex * (1.0 / lambdaNm - 1.0 / bragg);
        // The complex root covers both cases: gamma is real inside the stop band (kappa > |sigma|)
        // and imaginary outside it, where cosh and sinh turn into cos and sin.
        const Complex gamma = std::sqrt(Complex(kappa * kappa - sigma * sigma, 0.0));
        const Complex gz = gamma * dz;
        const Complex ch = std::cosh(gz);
        // sinh(gamma dz) / gamma, dz in the limit gamma -> 0.
        const Complex shOverGamma = std::abs(gz) < 1e-9 ? Complex(dz) : std::sinh(gz) / gamma;
        const Complex i(0.0, 1.0);
        apply(ch - i * sigma * shOverGamma, -i * kappa * shOverGamma, i * kappa * shOverGamma,
              ch + i * sigma * shOverGamma);
    }
    // The ratio follows from setting the backward amplitude at the far end to zero; std::norm
    // gives |r|^2.
    return std::norm(f21 / f11);
}

double uniformPeakReflectivity(double kappaL) {
    const double t = std::tanh(kappaL);
    return t * t;
}

// Example: 1550 nm, index 1.447, 4 mm (4e6 nm) and kappaL 1 give 2402500 / 1.818e7 * 3.297, about
// 0.436 nm.
double uniformBandwidthNm(const GratingDesign& d) {
    const double lengthNm = d.lengthMm * 1e6;
    return d.braggNm * d.braggNm / (kPi * d.effectiveIndex * lengthNm) *
           std::sqrt(d.kappaL * d.kappaL + kPi * kPi);
}

Simulator::Simulator(const Instrument& instrument, std::uint64_t seed)
    : setup(instrument), random(seed) {
    pixelNm.resize(IMON_N_WAVELENGHTS);
    // The edge construction and nearestPixel's lower_bound both need these wavelengths in
    // ascending order.
    for (int i = 0; i < IMON_N_WAVELENGHTS; ++i) pixelNm[size_t(i)] = IMON_WAVELENGTHS[i] / 1000.0;
    // Each pixel collects the light between the middles to its neighbours.
    const int n = IMON_N_WAVELENGHTS;
    edgeNm.resize(size_t(n + 1));
    for (int i = 1; i < n; ++i)
        edgeNm[size_t(i)] = 0.5 * (pixelNm[size_t(i - 1)] + pixelNm[size_t(i)]);
    // The outer edges mirror the neighbouring half-width. For pixels at 1550.0 and 1550.2, the
    // inner edge is 1550.1 and the first edge is 1549.9.
    edgeNm[0] = pixelNm[0] - (edgeNm[1] - pixelNm[0]);
    edgeNm[size_t(n)] = pixelNm[size_t(n - 1)] + (pixelNm[size_t(n - 1)] - edgeNm[size_t(n - 1)]);
}

int Simulator::addLine(const GratingDesign& design, double peakCounts) {
    LineProfile p;
    p.braggNm = design.braggNm;
    p.peakCounts = peakCounts;
    p.gridStepNm = kGridStepNm;
    // With the default instrument and design: 0.5 * 0.436 + 3 + 1.2 = 4.418 nm, so half = 2209 and
    // the grid has 4419 points. The uniform bandwidth is used here as a width estimate for every
    // profile.
    const double reach = 0.5 * (uniformBandwidthNm(design) + std::fabs(design.chirpNm)) +
                         kGridMarginNm + 4.0 * setup.slitFwhmNm;
    const int half = int(std::ceil(reach / kGridStepNm));
    p.gridStartNm = -half * kGridStepNm;
    const int count = 2 * half + 1;
    std::vector<double> raw(static_cast<size_t>(count));
    for (int j = 0; j < count; ++j)
        raw[size_t(j)] = reflectivity(design, design.braggNm + p.gridStartNm + j * kGridStepNm);
    // The slit: a Gaussian of unit area on the same grid.
    const double sigma = setup.slitFwhmNm * kFwhmToSigma;
    // The kernel reaches 5 sigma. A 0.30 nm slit gives sigma of about 0.127 nm, so 319 steps
    // either side.
    const int kernelHalf = int(std::ceil(5.0 * sigma / kGridStepNm));
    std::vector<double> kernel(size_t(2 * kernelHalf + 1));
    double total = 0.0;
    for (int k = -kernelHalf; k <= kernelHalf; ++k) {
        const double u = k * kGridStepNm / sigma;
        total += kernel[size_t(k + kernelHalf)] = std::exp(-0.5 * u * u);
    }
    // A unit sum keeps the convolution from changing the profile's level. Grid points outside the
    // range count as zero reflectivity, which is why the margin is added.
    for (double& v : kernel) v /= total;
    p.values.assign(size_t(count), 0.0);
    double top = 0.0;
    for (int j = 0; j < count; ++j) {
        double s = 0.0;
        for (int k = -kernelHalf; k <= kernelHalf; ++k) {
            const int at = j - k;
            if (at >= 0 && at < count) s += kernel[size_t(k + kernelHalf)] * raw[size_t(at)];
        }
        p.values[size_t(j)] = s;
        top = std::max(top, s);
    }
    p.cumulative.assign(size_t(count), 0.0);
    for (int j = 0; j < count; ++j) {
        // After this the top is 1, so peakCounts alone sets the height. cumulative is the
        // trapezoid integral in nm and starts at 0.
        p.values[size_t(j)] /= top;
        if (j > 0)
            p.cumulative[size_t(j)] =
                p.cumulative[size_t(j - 1)] +
                0.5 * (p.values[size_t(j - 1)] + p.values[size_t(j)]) * kGridStepNm;
    }
    profiles.push_back(std::move(p));
    return int(profiles.size()) - 1;
}

void Simulator::setShift(int line, double nm) {
    profiles[size_t(line)].shiftNm = nm;
}

void Simulator::setPeakCounts(int line, double counts) {
    profiles[size_t(line)].peakCounts = counts;
}

// Every factor is 1 at the reference wavelength (u = 0), so source(sourceReferenceNm) is 1.
double Simulator::source(double lambdaNm) const {
    const double u = lambdaNm - setup.sourceReferenceNm;
    const double hump = std::exp(-0.5 * std::pow(u / (setup.humpFwhmNm * kFwhmToSigma), 2));
    return hump * (1.0 + setup.sourceSlopePerNm * u) *
           (1.0 + setup.rippleFraction * std::sin(2.0 * kPi * u / setup.ripplePeriodNm));
}

double Simulator::cumulativeAt(const LineProfile& p, double relativeNm) const {
    const double at = (relativeNm - p.gridStartNm) / p.gridStepNm;
    const int last = int(p.cumulative.size()) - 1;
    if (at <= 0.0) return 0.0;
    if (at >= last) return p.cumulative[size_t(last)];
    const int j = int(at);
    const double f = at - j;
    // The integral of the linear interpolation of the values.
    const double v0 = p.values[size_t(j)], v1 = p.values[size_t(j + 1)];
    // Exact integral of the linear interpolation. Example: v0 0.2, v1 0.4, f 0.5 give 0.125 steps,
    // the mean 0.25 over half a step.
    return p.cumulative[size_t(j)] + p.gridStepNm * (v0 * f + 0.5 * (v1 - v0) * f * f);
}

double Simulator::lineMean(const LineProfile& p, int pixel) const {
    const double origin = p.braggNm + p.shiftNm;
    const double lo = edgeNm[size_t(pixel)] - origin, hi = edgeNm[size_t(pixel + 1)] - origin;
    // The grid is symmetric, so -gridStartNm is its upper end. A pixel wholly outside the grid
    // sees none of the line.
    if (hi < p.gridStartNm || lo > -p.gridStartNm) return 0.0;
    return (cumulativeAt(p, hi) - cumulativeAt(p, lo)) / (hi - lo);
}

double Simulator::pixelOffset(int pixel) const {
    return setup.offset + ((pixel & 1) ? setup.oddOffset : 0.0);
}

void Simulator::means(std::vector<double>& out) const {
    const int n = int(pixelNm.size());
    out.resize(size_t(n));
    const double reference = source(setup.sourceReferenceNm);
    for (int i = 0; i < n; ++i) {
        const double s = source(pixelNm[size_t(i)]);
        double light = setup.backgroundCounts * s / reference;
        for (const LineProfile& p : profiles)
            light += p.peakCounts * s / source(p.braggNm) * lineMean(p, i);
        out[size_t(i)] = pixelOffset(i) + light;
    }
}

// Read noise plus shot noise: counts above the offset divided by electrons per count. Example:
// 10000 counts at gain 10 give 1000 + 36 counts^2.
double Simulator::variance(int pixel, double mean) const {
    return setup.readNoise * setup.readNoise +
           std::max(0.0, mean - pixelOffset(pixel)) / setup.gain;
}

void Simulator::sample(Data& out) {
    std::vector<double> mu;
    means(mu);
    const int n = int(mu.size());
    out.checkSize(n);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int i = 0; i < n; ++i) {
        out.x[i] = pixelNm[size_t(i)];
        const double counts =
            std::round(mu[size_t(i)] + std::sqrt(variance(i, mu[size_t(i)])) * normal(random));
        // Rounds to whole counts, then clips to [0, fullScale] as the converter does. The engine's
        // state carries over between calls.
        out.y[i] = std::min(setup.fullScale, std::max(0.0, counts));
    }
}

// Works on the fine grid including the source, without pixel integration, so the result does not
// depend on where the pixels fall.
LineTruth Simulator::truth(int line) const {
    const LineProfile& p = profiles[size_t(line)];
    const double origin = p.braggNm + p.shiftNm;
    const int count = int(p.values.size());
    std::vector<double> light(static_cast<size_t>(count));
    int top = 0;
    for (int j = 0; j < count; ++j) {
        const double nm = origin + p.gridStartNm + j * p.gridStepNm;
        light[size_t(j)] = p.values[size_t(j)] * source(nm);
        if (light[size_t(j)] > light[size_t(top)]) top = j;
    }
    LineTruth t;
    double offset = 0.0;
    // A three-point parabola through the top. Example: a 0.8, b 1, c 0.9 give curvature -0.3 and
    // offset 0.167, toward c. At a grid end, or with no downward curvature, the grid point itself
    // is used.
    if (top > 0 && top < count - 1) {
        const double a = light[size_t(top - 1)], b = light[size_t(top)], c = light[size_t(top + 1)];
        const double curvature = a - 2.0 * b + c;
        if (curvature < 0.0) offset = 0.5 * (a - c) / curvature;
    }
    t.peakNm = origin + p.gridStartNm + (top + offset) * p.gridStepNm;
    // Only points at or above half the maximum count, each weighted by its excess over half.
    const double half = 0.5 * light[size_t(top)];
    double sum = 0.0, moment = 0.0;
    for (int j = 0; j < count; ++j) {
        if (light[size_t(j)] < half) continue;
        const double nm = origin + p.gridStartNm + j * p.gridStepNm;
        sum += light[size_t(j)] - half;
        moment += (light[size_t(j)] - half) * nm;
    }
    t.centroidNm = moment / sum;
    return t;
}

int Simulator::nearestPixel(double nm) const {
    const auto at = std::lower_bound(pixelNm.begin(), pixelNm.end(), nm);
    int i = int(at - pixelNm.begin());
    if (i >= int(pixelNm.size())) return int(pixelNm.size()) - 1;
    // The previous pixel wins only when strictly nearer, so ties go to the higher pixel. Below the
    // first pixel the result is 0, and beyond the last it is the last pixel.
    if (i > 0 && nm - pixelNm[size_t(i - 1)] < pixelNm[size_t(i)] - nm) --i;
    return i;
}

// A line is involved when its window overlaps this line's window. The line itself always
// qualifies, since its centre is own.
double Simulator::shiftBound(int line, int halfWindow) const {
    const int n = int(pixelNm.size());
    auto centre = [&](int k) {
        return nearestPixel(profiles[size_t(k)].braggNm + profiles[size_t(k)].shiftNm);
    };
    const int own = centre(line);
    // The lines that reach into the window, and the window grown over them.
    std::vector<int> involved;
    int first = own - halfWindow, last = own + halfWindow;
    for (int k = 0; k < lines(); ++k) {
        const int c = centre(k);
        if (c + halfWindow >= own - halfWindow && c - halfWindow <= own + halfWindow) {
            involved.push_back(k);
            first = std::min(first, c - halfWindow);
            last = std::max(last, c + halfWindow);
        }
    }
    first = std::max(0, first);
    last = std::min(n - 1, last);
    // Per involved line, column 2q is its shift and 2q+1 its height; the last two columns are a
    // background level and slope.
    const int parameters = 2 * int(involved.size()) + 2;
    std::vector<double> mu;
    means(mu);
    // The copy lets the shifts be varied while this object stays const. Derivatives are central
    // differences with h, each one recomputing all pixel means.
    Simulator shifted(*this);
    std::vector<double> plus, minus;
    const double h = 1e-4;  // nm
    Eigen::MatrixXd jacobian(last - first + 1, parameters);
    for (size_t q = 0; q < involved.size(); ++q) {
        const int k = involved[q];
        const double s = profiles[size_t(k)].shiftNm;
        shifted.setShift(k, s + h);
        shifted.means(plus);
        shifted.setShift(k, s - h);
        shifted.means(minus);
        shifted.setShift(k, s);
        const LineProfile& p = profiles[size_t(k)];
        for (int i = first; i <= last; ++i) {
            jacobian(i - first, int(2 * q)) = (plus[size_t(i)] - minus[size_t(i)]) / (2.0 * h);
            // The means are linear in peakCounts, so the height derivative is exact: the source
            // ratio times lineMean.
            jacobian(i - first, int(2 * q + 1)) =
                source(pixelNm[size_t(i)]) / source(p.braggNm) * lineMean(p, i);
        }
    }
    for (int i = first; i <= last; ++i) {
        jacobian(i - first, parameters - 2) = 1.0;
        // The slope is taken in pixels from the line's own centre.
        jacobian(i - first, parameters - 1) = double(i - own);
    }
    // Fisher information for Gaussian noise, sum of J^T J / variance. The variance's own
    // dependence on the parameters is left out.
    Eigen::MatrixXd fisher = Eigen::MatrixXd::Zero(parameters, parameters);
    for (int i = first; i <= last; ++i) {
        if (mu[size_t(i)] >= setup.fullScale) continue;  // a clipped pixel tells nothing
        const Eigen::VectorXd row = jacobian.row(i - first).transpose();
        fisher += row * row.transpose() / variance(i, mu[size_t(i)]);
    }
    int index = 0;
    while (involved[size_t(index)] != line) ++index;
    // The bound is the square root of the inverse Fisher matrix's diagonal entry at this line's
    // shift column.
    return std::sqrt(fisher.inverse()(2 * index, 2 * index));
}

}  // namespace fbgsim
