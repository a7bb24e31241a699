#include "peakkernel.h"

#include <Eigen/Dense>
#include <cstdint>
#include <cstring>

namespace peak_kernel {

double exponential(double x) {
    // exp(x) = 2^k exp(r) with r = x - k ln 2, |r| <= ln(2) / 2, exp(r) from its
    // Taylor series to degree 13 (truncation below 1e-17 relative, evaluated by
    // Estrin's scheme), and 2^k applied in two halves so that results in the
    // subnormal range are rounded once. A NaN fails both clamps and stays NaN.
    if (x < -746.0) x = -746.0;
    if (x > 710.0) x = 710.0;
    // Adding 1.5 * 2^52 rounds to an integer held in the low mantissa bits.
    const double shifter = 6755399441055744.0;
    const double t = x * 1.4426950408889634 + shifter;
    const double k = t - shifter;
    const double r = (x - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
    const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const double p01 = r + 1.0;
    const double p23 = r * (1.0 / 6.0) + 0.5;
    const double p45 = r * (1.0 / 120.0) + (1.0 / 24.0);
    const double p67 = r * (1.0 / 5040.0) + (1.0 / 720.0);
    const double p89 = r * (1.0 / 362880.0) + (1.0 / 40320.0);
    const double p1011 = r * (1.0 / 39916800.0) + (1.0 / 3628800.0);
    const double p1213 = r * (1.0 / 6227020800.0) + (1.0 / 479001600.0);
    const double p03 = p23 * r2 + p01;
    const double p47 = p67 * r2 + p45;
    const double p811 = p1011 * r2 + p89;
    const double p07 = p47 * r4 + p03;
    const double p813 = p1213 * r4 + p811;
    const double p = p813 * r8 + p07;
    // k lies in [-1076, 1024]; shifted by 1100 it is positive and halves with a
    // logical shift. Unsigned arithmetic: a NaN gives garbage scales, which the
    // NaN in p overrides.
    std::uint64_t ki, shifterBits;
    std::memcpy(&ki, &t, sizeof ki);
    std::memcpy(&shifterBits, &shifter, sizeof shifterBits);
    const std::uint64_t biased = ki - shifterBits + 1100;  // k + 1100
    const std::uint64_t half = (biased >> 1) + (1023 - 550);
    const std::uint64_t rest = biased + (1023 - 1100) - (biased >> 1) + 550;
    const std::uint64_t e1 = half << 52, e2 = rest << 52;
    double s1, s2;
    std::memcpy(&s1, &e1, sizeof s1);
    std::memcpy(&s2, &e2, sizeof s2);
    return p * s1 * s2;
}

namespace {

constexpr int kIterations = 30;

// The normal equations of the model at one set of parameters: J^T J (upper
// triangle), J^T r and the mean squared residual.
struct Normal {
    double j00, j01, j02, j11, j12, j22, r0, r1, r2, error;
};

// Sums in index order.
Normal linearise(const double* x, const double* y, int n, double a, double c, double d) {
    const double invD2 = 1.0 / (d * d);
    const double invD3 = invD2 / d;
    const double halfInvD2 = 0.5 * invD2;
    Normal s{};
    double squares = 0.0;
    for (int j = 0; j < n; ++j) {
        const double u = x[j] - c;
        const double u2 = u * u;
        const double e = exponential(-(u2 * halfInvD2));
        const double dc = a * u * invD2 * e;
        const double dd = a * u2 * invD3 * e;
        const double r = y[j] - a * e;
        s.j00 += e * e;
        s.j01 += e * dc;
        s.j02 += e * dd;
        s.j11 += dc * dc;
        s.j12 += dc * dd;
        s.j22 += dd * dd;
        s.r0 += e * r;
        s.r1 += dc * r;
        s.r2 += dd * r;
        squares += r * r;
    }
    s.error = squares / n;
    return s;
}

bool finite(double v) {
    return v - v == 0.0;
}

// (J^T J + lambda I) delta = J^T r. The system is symmetric and, with lambda > 0,
// positive definite in exact arithmetic, so LDL^T solves it; when a pivot is
// not clearly positive or the step is not finite, a column-pivoting QR of the
// 3 by 3 system decides instead.
void solveStep(const Normal& n, double lambda, double delta[3]) {
    constexpr double kTiny = 1e-10;  // relative pivot size below which the QR decides
    const double a00 = n.j00 + lambda, a11 = n.j11 + lambda, a22 = n.j22 + lambda;
    const double i0 = 1.0 / a00;
    const double l10 = n.j01 * i0, l20 = n.j02 * i0;
    const double d1 = a11 - l10 * n.j01;
    const double i1 = 1.0 / d1;
    const double l21 = (n.j12 - l20 * n.j01) * i1;
    const double d2 = a22 - l20 * n.j02 - l21 * l21 * d1;
    const double z0 = n.r0;
    const double z1 = n.r1 - l10 * z0;
    const double z2 = n.r2 - l20 * z0 - l21 * z1;
    const double x2 = z2 / d2;
    const double x1 = z1 * i1 - l21 * x2;
    const double x0 = z0 * i0 - l10 * x1 - l20 * x2;
    if (a00 > 0.0 && finite(a00) && d1 > kTiny * a11 && d2 > kTiny * a22 && finite(x0) &&
        finite(x1) && finite(x2)) {
        delta[0] = x0;
        delta[1] = x1;
        delta[2] = x2;
        return;
    }
    Eigen::Matrix3d m;
    m << a00, n.j01, n.j02, n.j01, a11, n.j12, n.j02, n.j12, a22;
    const Eigen::Vector3d step = m.colPivHouseholderQr().solve(Eigen::Vector3d(n.r0, n.r1, n.r2));
    delta[0] = step[0];
    delta[1] = step[1];
    delta[2] = step[2];
}

}  // namespace

double fit(const double* x, const double* y, int start, int end) {
    const int n = end - start + 1;
    const double* px = x + start;
    const double* py = y + start;
    const int mid = (n - 1) / 2;
    double a = py[mid], c = px[mid], d = 0.005, lambda = 1.0;

    // A rejected step returns to the same parameters, and an accepted one moves
    // to the point whose residuals were just evaluated, so each iteration
    // evaluates the model once.
    Normal current = linearise(px, py, n, a, c, d);
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        double delta[3];
        solveStep(current, lambda, delta);
        const double ta = a + delta[0], tc = c + delta[1], td = d + delta[2];
        const Normal trial = linearise(px, py, n, ta, tc, td);
        // Not accepted when either error is NaN.
        if (trial.error <= current.error) {
            const double change = trial.error - current.error;
            a = ta;
            c = tc;
            d = td;
            current = trial;
            if (change < 1e-9 && change > -1e-9) break;
            lambda *= 10.0;
        } else {
            lambda /= 10.0;
        }
    }
    return c;
}

}  // namespace peak_kernel
