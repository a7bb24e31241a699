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
// V(s) = V(1) * diag(s^0, ..., s^order), so its least-squares fit of Y is the
// projection Q Q^T Y onto the polynomials of degree <= order in the point
// index, whatever s is, and its coefficients are c = diag(s^-j) C Q^T Y for a
// fixed m by m matrix C. One basis per (n, m) thus serves every spectrum; the
// scale only enters the convergence test, which compares coefficients of V(s).
//
// Q is built from polynomials in the abscissa centred on the middle of the
// points, whose even and odd powers are even and odd about it: the kernel
// then treats the points in mirrored pairs (see baselinekernel.h). With
// V(1) = Q1 R1 its Householder factorisation, C = R1^-1 Q1^T Q.
struct Basis {
    int n = -1;
    int m = -1;
    int pairs = 0;
    int blocks = 0;
    bool middle = false;                 // n odd: point pairs is its own mirror
    std::vector<double> panel;           // Q in the kernel's layout
    std::vector<double> qMiddle;         // Q at the middle point (0 in the odd columns)
    std::vector<double> toCoefficients;  // C, m by m, column-major
    // Working vectors of one call, kept between calls so that a spectrum costs
    // no allocation: the points and the fit in pair order, padded to whole
    // blocks.
    std::vector<double> lo, hi, fitLo, fitHi;
    std::vector<double> w, wNext, c, cPrev, scalePowers;
};

// A few recent shapes per thread; the acquisition loop uses one.
constexpr int kCacheSize = 4;

Eigen::MatrixXd thinQ(const Eigen::MatrixXd& a) {
    return Eigen::HouseholderQR<Eigen::MatrixXd>(a).householderQ() *
           Eigen::MatrixXd::Identity(a.rows(), a.cols());
}

void factorise(Basis& b, int n, int m) {
    const int pairs = n / 2;
    const bool middle = n % 2 != 0;
    const int me = (m + 1) / 2, mo = m / 2;
    // Even and odd powers of the centred abscissa over the first point of each
    // pair (and the middle point), weighted so that the columns of the whole
    // grid come out orthonormal.
    const double root2 = std::sqrt(2.0);
    Eigen::MatrixXd even(pairs + middle, me), odd(pairs, mo);
    for (int p = 0; p < pairs; ++p) {
        const double tau = double(2 * p + 1 - n) / (2.0 * n);
        double power = 1.0;
        for (int k = 0; k < m; ++k) {
            if (k % 2 == 0) {
                even(p, k / 2) = root2 * power;
            } else {
                odd(p, k / 2) = root2 * power;
            }
            power *= tau;
        }
    }
    if (middle) {
        for (int k = 0; k < me; ++k) even(pairs, k) = k == 0 ? 1.0 : 0.0;
    }
    const Eigen::MatrixXd qEven = thinQ(even);
    const Eigen::MatrixXd qOdd = mo > 0 ? thinQ(odd) : Eigen::MatrixXd(pairs, 0);

    // The whole basis, for the map to coefficients, and the kernel's panel.
    b.blocks = (pairs + kBlock - 1) / kBlock;
    b.panel.assign(size_t(b.blocks) * kBlock * m, 0.0);
    Eigen::MatrixXd q = Eigen::MatrixXd::Zero(n, m);
    for (int p = 0; p < pairs; ++p) {
        for (int j = 0; j < m; ++j) {
            const double v = (j < me ? qEven(p, j) : qOdd(p, j - me)) / root2;
            b.panel[size_t(p / kBlock) * kBlock * m + j * kBlock + p % kBlock] = v;
            q(p, j) = v;
            q(n - 1 - p, j) = j < me ? v : -v;
        }
    }
    b.qMiddle.assign(m, 0.0);
    if (middle) {
        for (int j = 0; j < me; ++j) q(pairs, j) = b.qMiddle[j] = qEven(pairs, j);
    }

    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(make_vandermonde(n, m, 1.0));
    const Eigen::MatrixXd q1 = qr.householderQ() * Eigen::MatrixXd::Identity(n, m);
    const Eigen::MatrixXd c =
        qr.matrixQR().topLeftCorner(m, m).triangularView<Eigen::Upper>().solve(q1.transpose() * q);
    b.toCoefficients.resize(size_t(m) * m);
    for (int j = 0; j < m; ++j) {
        for (int k = 0; k < m; ++k) b.toCoefficients[size_t(k) * m + j] = c(j, k);
    }

    const size_t padded = size_t(b.blocks) * kBlock;
    for (auto* v : {&b.lo, &b.hi, &b.fitLo, &b.fitHi}) v->assign(padded, 0.0);
    for (auto* v : {&b.w, &b.wNext, &b.c, &b.cPrev, &b.scalePowers}) v->assign(m, 0.0);
    b.pairs = pairs;
    b.middle = middle;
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

// c = diag(s^-j) C w; returns |c - cPrev| / |cPrev| and leaves c in cPrev.
// u = C w, each row summed in column order. The rows advance together, so
// that the m sums are independent chains rather than one after another; with
// M known at compile time they stay in registers.
template <int M>
void multiplyFixed(const double* __restrict column, const double* __restrict w,
                   double* __restrict u) {
    double sums[M] = {};
    for (int k = 0; k < M; ++k, column += M) {
#pragma GCC unroll 16
        for (int j = 0; j < M; ++j) sums[j] += column[j] * w[k];
    }
    for (int j = 0; j < M; ++j) u[j] = sums[j];
}

void multiplyAny(const double* __restrict column, const double* __restrict w, double* __restrict u,
                 int m) {
    for (int j = 0; j < m; ++j) u[j] = 0.0;
    for (int k = 0; k < m; ++k, column += m) {
        for (int j = 0; j < m; ++j) u[j] += column[j] * w[k];
    }
}

template <int M = 1>
void multiply(const double* column, const double* w, double* u, int m) {
    if constexpr (M > 12) {
        multiplyAny(column, w, u, m);
    } else {
        if (m != M) return multiply<M + 1>(column, w, u, m);
        multiplyFixed<M>(column, w, u);
    }
}

double updateCoefficients(Basis& b) {
    const int m = b.m;
    double change = 0.0, previous = 0.0;
    multiply(b.toCoefficients.data(), b.w.data(), b.c.data(), m);
    for (int j = 0; j < m; ++j) b.c[j] /= b.scalePowers[j];
    for (int j = 0; j < m; ++j) {
        change += (b.c[j] - b.cPrev[j]) * (b.c[j] - b.cPrev[j]);
        previous += b.cPrev[j] * b.cPrev[j];
    }
    b.cPrev.swap(b.c);
    return std::sqrt(change) / std::sqrt(previous);
}

// The middle point of an odd count, which the kernel leaves out: its part of
// the projection, and its fit and clipping.
void projectMiddle(const Basis& b, double y, double* w) {
    for (int j = 0; j < b.m; ++j) w[j] += b.qMiddle[j] * y;
}
double fitMiddle(const Basis& b, const double* w) {
    double fit = 0.0;
    for (int j = 0; j < b.m; ++j) fit += b.qMiddle[j] * w[j];
    return fit;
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
    const int pairs = b.pairs;
    // The largest intensity, NaNs left out, in four running maxima so that the
    // comparisons do not wait for each other. Which of +0 and -0 comes out when
    // both are the largest does not matter: neither scales the abscissa.
    double largest = -std::numeric_limits<double>::infinity();
    {
        double most[4] = {largest, largest, largest, largest};
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            for (int l = 0; l < 4; ++l) {
                if (values[i + l] > most[l]) most[l] = values[i + l];
            }
        }
        for (; i < n; ++i) {
            if (values[i] > most[0]) most[0] = values[i];
        }
        for (double v : most) {
            if (v > largest) largest = v;
        }
    }
    for (int p = 0; p < pairs; ++p) {
        b.lo[p] = values[p];
        b.hi[p] = values[n - 1 - p];
    }
    double middle = b.middle ? values[pairs] : 0.0;
    double middleFit = 0.0;
    fillScalePowers(b.scalePowers, largest, order);
    for (double& c : b.cPrev) c = 1.0;

    // Each pass evaluates the fit, clips the working copy to it and projects the
    // clipped copy for the next fit, in one sweep over the pairs. The padding
    // pairs stay at zero: their rows of Q are zero, so is their fit.
    const double* panel = b.panel.data();
    baseline_kernel::project(panel, b.blocks, m, b.lo.data(), b.hi.data(), b.w.data());
    if (b.middle) projectMiddle(b, middle, b.w.data());
    for (int iteration = 0; iteration < iterations; ++iteration) {
        const bool converged = updateCoefficients(b) < 0.001;  // NaN never converges
        if (b.middle) middleFit = fitMiddle(b, b.w.data());
        if (converged) {
            baseline_kernel::evaluate(panel, b.blocks, m, b.w.data(), b.fitLo.data(),
                                      b.fitHi.data());
            break;
        }
        const bool last = iteration + 1 == iterations;
        baseline_kernel::clipAndProject(panel, b.blocks, m, b.w.data(), b.lo.data(), b.hi.data(),
                                        b.fitLo.data(), b.fitHi.data(),
                                        last ? nullptr : b.wNext.data());
        if (b.middle) {
            if (middleFit < middle) middle = middleFit;
            if (!last) projectMiddle(b, middle, b.wNext.data());
        }
        b.w.swap(b.wNext);
    }
    for (int p = 0; p < pairs; ++p) {
        values[p] -= b.fitLo[p];
        values[n - 1 - p] -= b.fitHi[p];
    }
    if (b.middle) values[pairs] -= middleFit;
}
