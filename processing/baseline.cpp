#include "baseline.h"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "baselinekernel.h"
#include "data.h"

Eigen::MatrixXd make_vandermonde(int rows, int cols, double s) {
    Eigen::MatrixXd v(rows > 0 ? rows : 0, cols > 0 ? cols : 0);
    const double step = s / rows;
    for (Eigen::Index i = 0; i < v.rows(); ++i) {
        const double t = double(i + 1) * step;
        double p = 1.0;
        for (Eigen::Index j = 0; j < v.cols(); ++j) {
            v(i, j) = p;
            p *= t;
        }
    }
    return v;
}

namespace {

using baseline_kernel::kBlock;

// The design matrix of a fit with abscissa scale s factors as
// V(s) = V(1) * diag(s^0, ..., s^order). With V(1) = Q R (thin Q, n by m) the
// least-squares coefficients are c = diag(s^-j) R^-1 Q^T Y and the fitted
// baseline is V(s) c = Q Q^T Y, so one factorisation per (n, m) serves every
// spectrum whatever its scale; the scale only enters the convergence test,
// which compares coefficients of V(s).
struct Basis {
    int n = -1;
    int m = -1;
    int blocks = 0;
    std::vector<double> panel;  // Q in the kernel's block layout, zero rows as padding
    std::vector<double> rInv;   // R^-1, m by m, row-major, upper triangular
    // Working vectors of one call, padded to whole blocks, kept between calls
    // so that a spectrum costs no allocation.
    std::vector<double> clipped;
    std::vector<double> baseline;
    std::vector<double> w, wNext, c, cPrev, scalePowers;
};

// A few recent shapes per thread; the acquisition loop uses one.
constexpr int kCacheSize = 4;

void factorise(Basis& b, int n, int m) {
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(make_vandermonde(n, m, 1.0));
    const Eigen::MatrixXd q = qr.householderQ() * Eigen::MatrixXd::Identity(n, m);
    const Eigen::MatrixXd r = qr.matrixQR().topRows(m).triangularView<Eigen::Upper>();
    const Eigen::MatrixXd rInv =
        r.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(m, m));

    b.blocks = (n + kBlock - 1) / kBlock;
    const int padded = b.blocks * kBlock;
    b.panel.assign(size_t(padded) * m, 0.0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < m; ++j) {
            b.panel[size_t(i / kBlock) * kBlock * m + j * kBlock + i % kBlock] = q(i, j);
        }
    }
    b.rInv.assign(size_t(m) * m, 0.0);
    for (int j = 0; j < m; ++j) {
        for (int k = j; k < m; ++k) b.rInv[size_t(j) * m + k] = rInv(j, k);
    }
    b.clipped.assign(padded, 0.0);
    b.baseline.assign(padded, 0.0);
    for (auto* v : {&b.w, &b.wNext, &b.c, &b.cPrev, &b.scalePowers}) v->assign(m, 0.0);
    b.n = n;
    b.m = m;
}

Basis& basisFor(int n, int m) {
    thread_local std::array<Basis, kCacheSize> cache;
    thread_local int next = 0;
    for (Basis& b : cache) {
        if (b.n == n && b.m == m) return b;
    }
    Basis& b = cache[next];
    next = (next + 1) % kCacheSize;
    factorise(b, n, m);
    return b;
}

// The abscissa scale that puts s^order at the largest intensity. It only
// conditions the coefficients; when the largest intensity is 0 or below (or
// its root is unusable) the fit runs on the unscaled abscissa instead.
void fillScalePowers(std::vector<double>& powers, double largest, int order) {
    double s = order > 0 ? std::pow(largest, 1.0 / order) : 1.0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        double p = 1.0;
        bool usable = true;
        for (double& power : powers) {
            power = p;
            usable = usable && std::isfinite(p) && p > 0.0;
            p *= s;
        }
        if (usable) return;
        s = 1.0;
    }
}

// c = diag(s^-j) R^-1 w; returns |c - cPrev| / |cPrev| and leaves c in cPrev.
double updateCoefficients(Basis& b) {
    const int m = b.m;
    double change = 0.0, previous = 0.0;
    for (int j = 0; j < m; ++j) {
        double u = 0.0;
        for (int k = j; k < m; ++k) u += b.rInv[size_t(j) * m + k] * b.w[k];
        b.c[j] = u / b.scalePowers[j];
    }
    for (int j = 0; j < m; ++j) {
        change += (b.c[j] - b.cPrev[j]) * (b.c[j] - b.cPrev[j]);
        previous += b.cPrev[j] * b.cPrev[j];
    }
    b.cPrev.swap(b.c);
    return std::sqrt(change) / std::sqrt(previous);
}

}  // namespace

void Data::removeBaseline(int order, int iterations) {
    const int n = y.size();
    if (n == 0) return;
    double* values = y.data();

    // Without a single fit the baseline is the data itself. With at least as
    // many coefficients as points the polynomial passes through every point,
    // so the first fit already reproduces the data and no clipping changes it.
    // A negative order leaves no coefficient: the baseline is zero.
    if (iterations <= 0 || order >= n - 1) {
        for (int i = 0; i < n; ++i) values[i] -= values[i];
        return;
    }
    if (order < 0) return;

    const int m = order + 1;
    Basis& b = basisFor(n, m);
    double largest = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) {
        b.clipped[i] = values[i];
        if (values[i] > largest) largest = values[i];
    }
    fillScalePowers(b.scalePowers, largest, order);
    for (double& c : b.cPrev) c = 1.0;

    // Each pass evaluates the fit, clips the working copy to it and projects the
    // clipped copy for the next fit, in one sweep over the points. The padding
    // points stay at zero: their rows of Q are zero, so is their fit.
    const double* panel = b.panel.data();
    baseline_kernel::project(panel, b.blocks, m, b.clipped.data(), b.w.data());
    for (int iteration = 0; iteration < iterations; ++iteration) {
        const bool converged = updateCoefficients(b) < 0.001;  // NaN never converges
        if (converged) {
            baseline_kernel::evaluate(panel, b.blocks, m, b.w.data(), b.baseline.data());
            break;
        }
        const bool last = iteration + 1 == iterations;
        baseline_kernel::clipAndProject(panel, b.blocks, m, b.w.data(), b.clipped.data(),
                                        b.baseline.data(), last ? nullptr : b.wNext.data());
        b.w.swap(b.wNext);
    }
    for (int i = 0; i < n; ++i) values[i] -= b.baseline[i];
}
