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

// The normal equations of one linearisation of the model over a window, and
// its mean squared residual. The Jacobian rows are those of gaussian_da,
// gaussian_dc and gaussian_dd, evaluated with the divisions by powers of d
// taken out of the loop and a vector exponential, which changes them only in
// the last bits.
struct Linearisation : peak_kernel::Normal {
    double error;
};

Linearisation linearise(const double* x, const double* y, int n, double a, double c, double d) {
    Linearisation l;
    static_cast<peak_kernel::Normal&>(l) = peak_kernel::linearise(x, y, n, a, c, d);
    l.error = l.squares / n;
    return l;
}

// Solves (J^T J + lambda I) delta = J^T r. The matrix is symmetric and, with
// lambda > 0, positive definite, so an LDL^T factorisation gives the
// least-squares step of a column-pivoting QR at a fraction of its cost. When a
// pivot shows the system to be (nearly) singular, not positive definite or not
// finite, the pivoting QR decides after all.
Eigen::Vector3d solveStep(const Linearisation& l, double lambda) {
    constexpr double kTiny = 1e-10;  // relative pivot size below which QR decides
    const double a00 = l.j00 + lambda, a11 = l.j11 + lambda, a22 = l.j22 + lambda;
    const double d0 = a00;
    if (d0 > 0.0 && d0 < HUGE_VAL) {
        const double i0 = 1.0 / d0;
        const double l10 = l.j01 * i0, l20 = l.j02 * i0;
        const double d1 = a11 - l10 * l.j01;
        if (d1 > kTiny * a11) {
            const double i1 = 1.0 / d1;
            const double l21 = (l.j12 - l20 * l.j01) * i1;
            const double d2 = a22 - l20 * l.j02 - l21 * l21 * d1;
            if (d2 > kTiny * a22) {
                const double z0 = l.r0;
                const double z1 = l.r1 - l10 * z0;
                const double z2 = l.r2 - l20 * z0 - l21 * z1;
                const double x2 = z2 / d2;
                const double x1 = z1 * i1 - l21 * x2;
                const double x0 = z0 * i0 - l10 * x1 - l20 * x2;
                if (std::isfinite(x0) && std::isfinite(x1) && std::isfinite(x2)) {
                    return Eigen::Vector3d(x0, x1, x2);
                }
            }
        }
    }
    Eigen::Matrix3d m;
    m << a00, l.j01, l.j02, l.j01, a11, l.j12, l.j02, l.j12, a22;
    return m.colPivHouseholderQr().solve(Eigen::Vector3d(l.r0, l.r1, l.r2));
}

}  // namespace

double Data::fitGaussian(int s, int e) const {
    const int n = e - s + 1;
    const int mid = s + (e - s) / 2;
    const double* xs = x.constData() + s;
    const double* ys = y.constData() + s;

    double a = y[mid], c = x[mid], d = 0.005;
    double lambda = 1.0;
    // The linearisation at (a, c, d). A rejected step returns to the same
    // parameters, and an accepted one moves to the point whose residuals were
    // just evaluated, so each iteration evaluates the model once.
    Linearisation current = linearise(xs, ys, n, a, c, d);
    for (int iteration = 0; iteration < 30; ++iteration) {
        const double errOld = current.error;
        const Eigen::Vector3d delta = solveStep(current, lambda);
        const double ta = a + delta[0], tc = c + delta[1], td = d + delta[2];
        const Linearisation trial = linearise(xs, ys, n, ta, tc, td);
        const double errNew = trial.error;
        if (errNew <= errOld) {
            a = ta;
            c = tc;
            d = td;
            current = trial;
            if (std::abs(errNew - errOld) < 1e-9) break;
            lambda *= 10;
        } else {
            lambda /= 10;
        }
    }
    return c;
}

QVector<double> Data::detectPeaks(double rising, double falling, int points) const {
    const double mean = meanValue();
    const double upper = rising * mean;
    const double lower = falling * mean;
    // A negative point count would give a window that ends before it starts.
    const int half = points > 0 ? (points - 1) / 2 : 0;
    const int last = x.size() - 1;

    QVector<double> peaks;
    peaks.reserve(16);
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
            const double centre = fitGaussian(windowStart, windowEnd);
            peaks.append(xScale.scale(centre, xBounds));
        }
    }
    return peaks;
}
