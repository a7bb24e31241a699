#include "peakkernel.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "simd.h"

namespace peak_kernel {
namespace {

// A double, or each lane of a simd::Vec: the scalar fit and the lanes of the
// vector fit run this same code.
template <typename T>
struct Lanes;
template <>
struct Lanes<double> {
    typedef std::uint64_t Bits;
    typedef bool Mask;
    static double splat(double v) { return v; }
};
template <>
struct Lanes<simd::Vec> {
    typedef std::uint64_t Bits __attribute__((vector_size(sizeof(simd::Vec))));
    typedef simd::Mask Mask;
    static BRYTH_SIMD_INLINE simd::Vec splat(double v) { return simd::Vec{v, v, v, v}; }
};

// exp(x) = 2^k exp(r) with r = x - k ln 2, |r| <= ln(2) / 2, exp(r) from its
// Taylor series to degree 13 (truncation below 1e-17 relative, evaluated by
// Estrin's scheme), and 2^k applied in two halves so that results in the
// subnormal range are rounded once. A NaN fails both clamps and stays NaN.
template <typename T>
BRYTH_SIMD_INLINE T exponentialOf(T x) {
    typedef typename Lanes<T>::Bits Bits;
    const T lowest = Lanes<T>::splat(-746.0), highest = Lanes<T>::splat(710.0);
    x = x < lowest ? lowest : x;
    x = x > highest ? highest : x;
    // Adding 1.5 * 2^52 rounds to an integer held in the low mantissa bits.
    const T shifter = Lanes<T>::splat(6755399441055744.0);
    const T t = x * 1.4426950408889634 + shifter;
    const T k = t - shifter;
    const T r = (x - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
    const T r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const T p01 = r + 1.0;
    const T p23 = r * (1.0 / 6.0) + 0.5;
    const T p45 = r * (1.0 / 120.0) + (1.0 / 24.0);
    const T p67 = r * (1.0 / 5040.0) + (1.0 / 720.0);
    const T p89 = r * (1.0 / 362880.0) + (1.0 / 40320.0);
    const T p1011 = r * (1.0 / 39916800.0) + (1.0 / 3628800.0);
    const T p1213 = r * (1.0 / 6227020800.0) + (1.0 / 479001600.0);
    const T p03 = p23 * r2 + p01;
    const T p47 = p67 * r2 + p45;
    const T p811 = p1011 * r2 + p89;
    const T p07 = p47 * r4 + p03;
    const T p813 = p1213 * r4 + p811;
    const T p = p813 * r8 + p07;
    // k lies in [-1076, 1024]; shifted by 1100 it is positive and halves with a
    // logical shift. Unsigned arithmetic: a NaN gives garbage scales, which the
    // NaN in p overrides.
    Bits ki, shifterBits;
    std::memcpy(&ki, &t, sizeof ki);
    std::memcpy(&shifterBits, &shifter, sizeof shifterBits);
    const Bits biased = ki - shifterBits + 1100;  // k + 1100
    const Bits half = (biased >> 1) + (1023 - 550);
    const Bits rest = biased + (1023 - 1100) - (biased >> 1) + 550;
    const Bits e1 = half << 52, e2 = rest << 52;
    T s1, s2;
    std::memcpy(&s1, &e1, sizeof s1);
    std::memcpy(&s2, &e2, sizeof s2);
    return p * s1 * s2;
}

constexpr int kIterations = 30;

// The normal equations of the model at one set of parameters: J^T J (upper
// triangle), J^T r and the mean squared residual.
template <typename T>
struct Normal {
    T j00, j01, j02, j11, j12, j22, r0, r1, r2, error;
};

// The contribution of one point, added to the sums in index order.
template <typename T>
BRYTH_SIMD_INLINE void accumulate(Normal<T>& s, T& squares, T e, T dc, T dd, T r) {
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

Normal<double> linearise(const double* x, const double* y, int n, double a, double c, double d) {
    const double invD2 = 1.0 / (d * d);
    const double invD3 = invD2 / d;
    const double halfInvD2 = 0.5 * invD2;
    Normal<double> s{};
    double squares = 0.0;
    for (int j = 0; j < n; ++j) {
        const double u = x[j] - c;
        const double u2 = u * u;
        const double e = exponentialOf(-(u2 * halfInvD2));
        const double dc = a * u * invD2 * e;
        const double dd = a * u2 * invD3 * e;
        const double r = y[j] - a * e;
        accumulate(s, squares, e, dc, dd, r);
    }
    s.error = squares / n;
    return s;
}

template <typename T>
BRYTH_SIMD_INLINE typename Lanes<T>::Mask finite(T v) {
    return v - v == T{};
}

// (J^T J + lambda I) delta = J^T r. The system is symmetric and, with lambda > 0,
// positive definite in exact arithmetic, so LDL^T solves it; where a pivot is
// not clearly positive or the step is not finite (`good` false), pivotingStep
// decides instead.
template <typename T>
BRYTH_SIMD_INLINE typename Lanes<T>::Mask ldlStep(const Normal<T>& n, T lambda, T delta[3]) {
    constexpr double kTiny = 1e-10;  // relative pivot size below which the QR decides
    const T a00 = n.j00 + lambda, a11 = n.j11 + lambda, a22 = n.j22 + lambda;
    const T i0 = 1.0 / a00;
    const T l10 = n.j01 * i0, l20 = n.j02 * i0;
    const T d1 = a11 - l10 * n.j01;
    const T i1 = 1.0 / d1;
    const T l21 = (n.j12 - l20 * n.j01) * i1;
    const T d2 = a22 - l20 * n.j02 - l21 * l21 * d1;
    const T z0 = n.r0;
    const T z1 = n.r1 - l10 * z0;
    const T z2 = n.r2 - l20 * z0 - l21 * z1;
    delta[2] = z2 / d2;
    delta[1] = z1 * i1 - l21 * delta[2];
    delta[0] = z0 * i0 - l10 * delta[1] - l20 * delta[2];
    return (a00 > T{}) & finite(a00) & (d1 > kTiny * a11) & (d2 > kTiny * a22) & finite(delta[0]) &
           finite(delta[1]) & finite(delta[2]);
}

// A column-pivoting QR of the 3 by 3 system. Compiled once, for the baseline,
// whichever build calls it.
__attribute__((noinline)) void pivotingStep(const Normal<double>& n, double lambda,
                                            double delta[3]) {
    Eigen::Matrix3d m;
    m << n.j00 + lambda, n.j01, n.j02, n.j01, n.j11 + lambda, n.j12, n.j02, n.j12, n.j22 + lambda;
    const Eigen::Vector3d step = m.colPivHouseholderQr().solve(Eigen::Vector3d(n.r0, n.r1, n.r2));
    delta[0] = step[0];
    delta[1] = step[1];
    delta[2] = step[2];
}

// The window points, lane by lane: point j of lane l at [j * L + l]; inside is
// all ones for the window's points and 0 past its end.
struct Points {
    const double* x;
    const double* y;
    const simd::Mask* inside;
    int length;  // of the longest window
};

using simd::Mask;
using simd::Vec;
constexpr int L = simd::lanes<Vec>();

BRYTH_SIMD_INLINE Normal<Vec> lineariseLanes(const Points& pts, Vec count, Vec a, Vec c, Vec d) {
    const Vec invD2 = 1.0 / (d * d);
    const Vec invD3 = invD2 / d;
    const Vec halfInvD2 = 0.5 * invD2;
    const Vec zero{};
    Normal<Vec> s{};
    Vec squares{};
    for (int j = 0; j < pts.length; ++j) {
        const Vec x = simd::load<Vec>(pts.x + j * L), y = simd::load<Vec>(pts.y + j * L);
        const Mask inside = pts.inside[j];
        const Vec u = x - c;
        const Vec u2 = u * u;
        // Points past a window's end add +0 to each sum, which leaves it as it
        // is: none of the sums, starting at +0, can be -0.
        const Vec e = inside ? exponentialOf(-(u2 * halfInvD2)) : zero;
        const Vec dc = inside ? a * u * invD2 * e : zero;
        const Vec dd = inside ? a * u2 * invD3 * e : zero;
        const Vec r = inside ? y - a * e : zero;
        accumulate(s, squares, e, dc, dd, r);
    }
    s.error = squares / count;
    return s;
}

BRYTH_SIMD_INLINE bool any(Mask m) {
    return (m[0] | m[1] | m[2] | m[3]) != 0;
}

// One group of at most L windows; scratch holds 2 * L * (longest window)
// doubles and L * (longest window) masks.
BRYTH_SIMD_INLINE void fitGroup(const double* x, const double* y, const Window* windows, int count,
                                double* scratch, Mask* inside, double* centres) {
    int length = 0;
    for (int l = 0; l < count; ++l)
        length = std::max(length, windows[l].end - windows[l].start + 1);
    double* px = scratch;
    double* py = px + L * length;
    Vec a{}, c{}, d = Lanes<Vec>::splat(0.005), lambda = Lanes<Vec>::splat(1.0),
                  points = Lanes<Vec>::splat(1.0);
    Mask active{};
    for (int j = 0; j < length; ++j) inside[j] = Mask{};
    for (int l = 0; l < L; ++l) {
        const bool real = l < count;
        const int start = real ? windows[l].start : 0;
        const int n = real ? windows[l].end - start + 1 : 0;
        const int mid = start + (n - 1) / 2;
        for (int j = 0; j < length; ++j) {
            px[j * L + l] = j < n ? x[start + j] : 0.0;
            py[j * L + l] = j < n ? y[start + j] : 0.0;
            inside[j][l] = j < n ? -1 : 0;
        }
        a[l] = real ? y[mid] : 0.0;
        c[l] = real ? x[mid] : 0.0;
        points[l] = real ? n : 1.0;
        active[l] = real ? -1 : 0;
    }
    const Points pts{px, py, inside, length};

    // As in fit: a rejected step returns a lane to the same parameters, an
    // accepted one moves it to the point whose residuals were just evaluated.
    // A lane that stopped keeps its parameters while the others go on.
    Normal<Vec> current = lineariseLanes(pts, points, a, c, d);
    for (int iteration = 0; iteration < kIterations && any(active); ++iteration) {
        Vec delta[3];
        const Mask good = ldlStep(current, lambda, delta);
        if (any(active & ~good)) {
            for (int l = 0; l < L; ++l) {
                if (!active[l] || good[l]) continue;
                const Normal<double> one{current.j00[l],  current.j01[l], current.j02[l],
                                         current.j11[l],  current.j12[l], current.j22[l],
                                         current.r0[l],   current.r1[l],  current.r2[l],
                                         current.error[l]};
                double step[3];
                pivotingStep(one, lambda[l], step);
                for (int k = 0; k < 3; ++k) delta[k][l] = step[k];
            }
        }
        const Vec ta = a + delta[0], tc = c + delta[1], td = d + delta[2];
        const Normal<Vec> trial = lineariseLanes(pts, points, ta, tc, td);
        const Vec change = trial.error - current.error;
        // Not accepted when either error is NaN.
        const Mask accepted = active & (trial.error <= current.error);
        const Mask stopped = accepted & (change < 1e-9) & (change > -1e-9);
        a = accepted ? ta : a;
        c = accepted ? tc : c;
        d = accepted ? td : d;
        current.j00 = accepted ? trial.j00 : current.j00;
        current.j01 = accepted ? trial.j01 : current.j01;
        current.j02 = accepted ? trial.j02 : current.j02;
        current.j11 = accepted ? trial.j11 : current.j11;
        current.j12 = accepted ? trial.j12 : current.j12;
        current.j22 = accepted ? trial.j22 : current.j22;
        current.r0 = accepted ? trial.r0 : current.r0;
        current.r1 = accepted ? trial.r1 : current.r1;
        current.r2 = accepted ? trial.r2 : current.r2;
        current.error = accepted ? trial.error : current.error;
        lambda = accepted ? lambda * 10.0 : (active ? lambda / 10.0 : lambda);
        active = active & ~stopped;
    }
    for (int l = 0; l < count; ++l) centres[l] = c[l];
}

BRYTH_SIMD_INLINE void fitAll(const double* x, const double* y, const Window* windows, int count,
                              double* scratch, Mask* inside, double* centres) {
    for (int first = 0; first < count; first += L) {
        fitGroup(x, y, windows + first, std::min(L, count - first), scratch, inside,
                 centres + first);
    }
}

// The same code compiled for each build of simd.h; every lane operation is
// the scalar IEEE operation, so all give the same bits.
void fitBaseline(const double* x, const double* y, const Window* w, int count, double* scratch,
                 Mask* inside, double* centres) {
    fitAll(x, y, w, count, scratch, inside, centres);
}
BRYTH_TARGET_AVX2 void fitAvx2(const double* x, const double* y, const Window* w, int count,
                               double* scratch, Mask* inside, double* centres) {
    fitAll(x, y, w, count, scratch, inside, centres);
}
BRYTH_TARGET_AVX512 void fitAvx512(const double* x, const double* y, const Window* w, int count,
                                   double* scratch, Mask* inside, double* centres) {
    fitAll(x, y, w, count, scratch, inside, centres);
}

}  // namespace

double exponential(double x) {
    return exponentialOf(x);
}

double fit(const double* x, const double* y, int start, int end) {
    const int n = end - start + 1;
    const double* px = x + start;
    const double* py = y + start;
    const int mid = (n - 1) / 2;
    double a = py[mid], c = px[mid], d = 0.005, lambda = 1.0;

    // A rejected step returns to the same parameters, and an accepted one moves
    // to the point whose residuals were just evaluated, so each iteration
    // evaluates the model once.
    Normal<double> current = linearise(px, py, n, a, c, d);
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        double delta[3];
        if (!ldlStep(current, lambda, delta)) pivotingStep(current, lambda, delta);
        const double ta = a + delta[0], tc = c + delta[1], td = d + delta[2];
        const Normal<double> trial = linearise(px, py, n, ta, tc, td);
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

void fitWindows(const double* x, const double* y, const Window* windows, int count,
                double* centres) {
    // The lane-ordered copy of the windows' points, kept between calls so that
    // a spectrum costs no allocation once the longest window has been seen.
    thread_local std::vector<double> scratch;
    // The AVX2 and AVX-512 builds store the masks with aligned 32-byte moves,
    // but this unit, compiled for the x86-64 baseline, takes the type's
    // alignment to be 16 (the most it knows), and so would std::vector<Mask>
    // and malloc. The masks live in a byte buffer aligned by hand.
    constexpr size_t maskAlignment = 64;
    thread_local std::vector<unsigned char> maskBytes;
    int length = 0;
    for (int k = 0; k < count; ++k)
        length = std::max(length, windows[k].end - windows[k].start + 1);
    if (scratch.size() < size_t(2) * L * length) scratch.resize(size_t(2) * L * length);
    const size_t maskSize = sizeof(Mask) * size_t(std::max(length, 1));
    if (maskBytes.size() < maskSize + maskAlignment) maskBytes.resize(maskSize + maskAlignment);
    void* maskStart = maskBytes.data();
    size_t space = maskBytes.size();
    Mask* const inside = static_cast<Mask*>(std::align(maskAlignment, maskSize, maskStart, space));
    switch (simd::active()) {
        case simd::Build::Avx512:
            return fitAvx512(x, y, windows, count, scratch.data(), inside, centres);
        case simd::Build::Avx2:
            return fitAvx2(x, y, windows, count, scratch.data(), inside, centres);
        case simd::Build::Baseline:
            break;
    }
    fitBaseline(x, y, windows, count, scratch.data(), inside, centres);
}

}  // namespace peak_kernel
