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

double Data::fitGaussian(int s, int e) const {
    return peak_kernel::fit(x.constData(), y.constData(), s, e);
}

QVector<double> Data::detectPeaks(double rising, double falling, int points) const {
    const double mean = meanValue();
    const double upper = rising * mean;
    const double lower = falling * mean;
    // A negative point count would give a window that ends before it starts.
    const int half = points > 0 ? (points - 1) / 2 : 0;
    const int last = x.size() - 1;

    // The detector does not depend on the fits: its windows are collected and
    // fitted a batch at a time, so that the fits share their arithmetic.
    constexpr int kBatch = 32;
    peak_kernel::Window windows[kBatch];
    double centres[kBatch];
    int pending = 0;
    QVector<double> peaks;
    peaks.reserve(16);
    auto fitPending = [&] {
        peak_kernel::fitWindows(x.constData(), y.constData(), windows, pending, centres);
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
