#include <Eigen/Dense>
#include <cmath>

#include "data.h"
#include "peakkernel.h"

// The model and its partial derivatives by a, c and d.
double gaussian(double x, double a, double c, double d) {
    return a * std::exp(-((c - x) * (c - x)) / (2 * d * d));
}

double gaussian_da(double x, double, double c, double d) {
    return std::exp(-((c - x) * (c - x)) / (2 * d * d));
}

double gaussian_dc(double x, double a, double c, double d) {
    return a * (x - c) / (d * d) * std::exp(-((x - c) * (x - c)) / (2 * d * d));
}

double gaussian_dd(double x, double a, double c, double d) {
    return a * ((x - c) * (x - c)) / (d * d * d) * std::exp(-((x - c) * (x - c)) / (2 * d * d));
}

int Data::findMaximum(int s, int e) const {
    int best = s;
    for (int i = s; i <= e; ++i) {
        if (y[i] > y[best]) best = i;
    }
    return best;
}

namespace {

// The step of the fit when the factorisation in the vector lanes finds the
// system (nearly) singular or not finite: a column-pivoting QR of the 3 by 3
// system.
void pivotingQrStep(const double* jtj, const double* jtr, double lambda, double* delta) {
    Eigen::Matrix3d m;
    m << jtj[0] + lambda, jtj[1], jtj[2], jtj[1], jtj[3] + lambda, jtj[4], jtj[2], jtj[4],
        jtj[5] + lambda;
    const Eigen::Vector3d step =
        m.colPivHouseholderQr().solve(Eigen::Vector3d(jtr[0], jtr[1], jtr[2]));
    delta[0] = step[0];
    delta[1] = step[1];
    delta[2] = step[2];
}

}  // namespace

double Data::fitGaussian(int s, int e) const {
    const peak_kernel::Window window{s, e};
    double centre;
    peak_kernel::fitWindows(x.constData(), y.constData(), &window, 1, pivotingQrStep, &centre);
    return centre;
}

QVector<double> Data::detectPeaks(double rising, double falling, int points) const {
    const double mean = meanValue();
    const double upper = rising * mean;
    const double lower = falling * mean;
    // A negative point count would give a window that ends before it starts.
    const int half = points > 0 ? (points - 1) / 2 : 0;
    const int last = x.size() - 1;

    // The detector's windows are collected first and fitted together, a batch
    // at a time, so that the fits share their arithmetic; the detector does not
    // depend on the fits.
    constexpr int kBatch = 32;
    peak_kernel::Window windows[kBatch];
    double centres[kBatch];
    int pending = 0;
    QVector<double> peaks;
    peaks.reserve(16);
    auto fitPending = [&] {
        peak_kernel::fitWindows(x.constData(), y.constData(), windows, pending, pivotingQrStep,
                                centres);
        for (int k = 0; k < pending; ++k) peaks.append(xScale.scale(centres[k], xBounds));
        pending = 0;
    };

    bool inside = false;
    int start = 0;
    int end = 0;
    for (int i = 0; i <= last; ++i) {
        const double above = y[i] - mean;
        const double v = above > 0.0 ? above : 0.0;  // NaN counts as 0
        if (!inside) {
            if (v > upper) {
                inside = true;
                start = end = i;
            }
        } else if (v > upper) {
            end = i;
        } else if (v < lower) {
            inside = false;
            const int top = findMaximum(start, end);
            const int windowStart = top - half > 0 ? top - half : 0;
            const int windowEnd = top + half < last ? top + half : last;
            windows[pending++] = {windowStart, windowEnd};
            if (pending == kBatch) fitPending();
        }
    }
    if (pending > 0) fitPending();
    return peaks;
}
