#include "peakkernel.h"

#include <algorithm>
#include <vector>

#include "simd.h"

namespace peak_kernel {
namespace {

using simd::lanes;
using simd::load;
using simd::splat;
using simd::store;

constexpr int kMaxLanes = 8;
constexpr int kIterations = 30;

// The lane masks that comparisons of V give.
template <typename V>
struct Masks {
    typedef std::int64_t type __attribute__((vector_size(sizeof(V))));
};
template <typename V>
using MaskOf = typename Masks<V>::type;

// The normal equations of the model at the lanes' parameters: J^T J (upper
// triangle), J^T r and the mean squared residual.
template <typename V>
struct Normal {
    V j00, j01, j02, j11, j12, j22, r0, r1, r2, error;
};

// The window points, lane by lane: point j of lane l at [j * L + l]; inside is
// 1 for the window's points and 0 past its end.
struct Points {
    const double* x;
    const double* y;
    const double* inside;
    int length;  // of the longest window
};

template <typename V>
BRYTH_SIMD_INLINE Normal<V> linearise(const Points& pts, V count, V a, V c, V d) {
    constexpr int L = lanes<V>();
    const V invD2 = 1.0 / (d * d);
    const V invD3 = invD2 / d;
    const V halfInvD2 = 0.5 * invD2;
    const V zero{};
    Normal<V> n{};
    V squares{};
    for (int j = 0; j < pts.length; ++j) {
        const V x = load<V>(pts.x + j * L), y = load<V>(pts.y + j * L);
        const MaskOf<V> inside = load<V>(pts.inside + j * L) != zero;
        const V u = x - c;
        const V u2 = u * u;
        // Points past a window's end contribute nothing, whatever the parameters.
        const V e = inside ? simd::exp(-(u2 * halfInvD2)) : zero;
        const V dc = inside ? a * u * invD2 * e : zero;
        const V dd = inside ? a * u2 * invD3 * e : zero;
        const V r = inside ? y - a * e : zero;
        n.j00 += e * e;
        n.j01 += e * dc;
        n.j02 += e * dd;
        n.j11 += dc * dc;
        n.j12 += dc * dd;
        n.j22 += dd * dd;
        n.r0 += e * r;
        n.r1 += dc * r;
        n.r2 += dd * r;
        squares += r * r;
    }
    n.error = squares / count;
    return n;
}

template <typename V>
BRYTH_SIMD_INLINE MaskOf<V> finite(V v) {
    return v - v == V{};
}

// (J^T J + lambda I) delta = J^T r by LDL^T in every lane; lanes where a pivot
// is not clearly positive or the step is not finite go to the fallback.
template <typename V>
BRYTH_SIMD_INLINE void solveSteps(const Normal<V>& n, V lambda, MaskOf<V> active,
                                  StepFallback fallback, V& x0, V& x1, V& x2) {
    constexpr int L = lanes<V>();
    constexpr double kTiny = 1e-10;  // relative pivot size below which the fallback decides
    const V a00 = n.j00 + lambda, a11 = n.j11 + lambda, a22 = n.j22 + lambda;
    const V i0 = 1.0 / a00;
    const V l10 = n.j01 * i0, l20 = n.j02 * i0;
    const V d1 = a11 - l10 * n.j01;
    const V i1 = 1.0 / d1;
    const V l21 = (n.j12 - l20 * n.j01) * i1;
    const V d2 = a22 - l20 * n.j02 - l21 * l21 * d1;
    const V z0 = n.r0;
    const V z1 = n.r1 - l10 * z0;
    const V z2 = n.r2 - l20 * z0 - l21 * z1;
    x2 = z2 / d2;
    x1 = z1 * i1 - l21 * x2;
    x0 = z0 * i0 - l10 * x1 - l20 * x2;
    const MaskOf<V> good = (a00 > V{}) & finite(a00) & (d1 > kTiny * a11) & (d2 > kTiny * a22) &
                           finite(x0) & finite(x1) & finite(x2);
    for (int l = 0; l < L; ++l) {
        if (!active[l] || good[l]) continue;
        const double jtj[6] = {n.j00[l], n.j01[l], n.j02[l], n.j11[l], n.j12[l], n.j22[l]};
        const double jtr[3] = {n.r0[l], n.r1[l], n.r2[l]};
        double delta[3];
        fallback(jtj, jtr, lambda[l], delta);
        x0[l] = delta[0];
        x1[l] = delta[1];
        x2[l] = delta[2];
    }
}

template <typename V>
BRYTH_SIMD_INLINE void select(MaskOf<V> m, Normal<V>& to, const Normal<V>& from) {
    to.j00 = m ? from.j00 : to.j00;
    to.j01 = m ? from.j01 : to.j01;
    to.j02 = m ? from.j02 : to.j02;
    to.j11 = m ? from.j11 : to.j11;
    to.j12 = m ? from.j12 : to.j12;
    to.j22 = m ? from.j22 : to.j22;
    to.r0 = m ? from.r0 : to.r0;
    to.r1 = m ? from.r1 : to.r1;
    to.r2 = m ? from.r2 : to.r2;
    to.error = m ? from.error : to.error;
}

template <typename V>
BRYTH_SIMD_INLINE bool any(MaskOf<V> m) {
    for (int l = 0; l < lanes<V>(); ++l) {
        if (m[l]) return true;
    }
    return false;
}

// One group of at most L windows; scratch holds 3 * L * (longest window) doubles.
template <typename V>
BRYTH_SIMD_INLINE void fitGroup(const double* x, const double* y, const Window* windows, int count,
                                StepFallback fallback, double* scratch, double* centres) {
    constexpr int L = lanes<V>();
    int length = 0;
    for (int l = 0; l < count; ++l)
        length = std::max(length, windows[l].end - windows[l].start + 1);
    double* px = scratch;
    double* py = px + L * length;
    double* pin = py + L * length;
    V a{}, c{}, d = splat<V>(0.005), lambda = splat<V>(1.0), points = splat<V>(1.0);
    MaskOf<V> active{};
    for (int l = 0; l < L; ++l) {
        const bool real = l < count;
        const int start = real ? windows[l].start : 0;
        const int n = real ? windows[l].end - start + 1 : 0;
        const int mid = start + (n - 1) / 2;
        for (int j = 0; j < length; ++j) {
            px[j * L + l] = j < n ? x[start + j] : 0.0;
            py[j * L + l] = j < n ? y[start + j] : 0.0;
            pin[j * L + l] = j < n ? 1.0 : 0.0;
        }
        a[l] = real ? y[mid] : 0.0;
        c[l] = real ? x[mid] : 0.0;
        points[l] = real ? n : 1.0;
        active[l] = real ? -1 : 0;
    }
    const Points pts{px, py, pin, length};

    // A rejected step returns a lane to the same parameters, and an accepted one
    // moves it to the point whose residuals were just evaluated, so each
    // iteration evaluates the model once.
    Normal<V> current = linearise(pts, points, a, c, d);
    for (int iteration = 0; iteration < kIterations && any<V>(active); ++iteration) {
        V da, dc, dd;
        solveSteps(current, lambda, active, fallback, da, dc, dd);
        const V ta = a + da, tc = c + dc, td = d + dd;
        const Normal<V> trial = linearise(pts, points, ta, tc, td);
        const V change = trial.error - current.error;
        // Not accepted when either error is NaN.
        const MaskOf<V> accepted = active & (trial.error <= current.error);
        const MaskOf<V> stopped = accepted & ((change < 1e-9) & (change > -1e-9));
        a = accepted ? ta : a;
        c = accepted ? tc : c;
        d = accepted ? td : d;
        select<V>(accepted, current, trial);
        lambda = accepted ? lambda * 10.0 : (active ? lambda / 10.0 : lambda);
        active = active & ~stopped;
    }
    for (int l = 0; l < count; ++l) centres[l] = c[l];
}

template <typename V>
BRYTH_SIMD_INLINE void fitAll(const double* x, const double* y, const Window* windows, int count,
                              StepFallback fallback, double* scratch, double* centres) {
    constexpr int L = lanes<V>();
    for (int first = 0; first < count; first += L) {
        fitGroup<V>(x, y, windows + first, std::min(L, count - first), fallback, scratch,
                    centres + first);
    }
}

template <typename V>
BRYTH_SIMD_INLINE void exponentialsV(const double* in, double* out, int n) {
    constexpr int L = lanes<V>();
    for (int i = 0; i < n; i += L) {
        double buffer[L] = {};
        for (int l = 0; l < L && i + l < n; ++l) buffer[l] = in[i + l];
        store(buffer, simd::exp(load<V>(buffer)));
        for (int l = 0; l < L && i + l < n; ++l) out[i + l] = buffer[l];
    }
}

typedef void (*FitKernel)(const double*, const double*, const Window*, int, StepFallback, double*,
                          double*);

void fitGeneric(const double* x, const double* y, const Window* w, int count, StepFallback f,
                double* scratch, double* centres) {
    fitAll<simd::Sse>(x, y, w, count, f, scratch, centres);
}
__attribute__((target("avx2,fma"))) void fitAvx2(const double* x, const double* y, const Window* w,
                                                 int count, StepFallback f, double* scratch,
                                                 double* centres) {
    fitAll<simd::Avx>(x, y, w, count, f, scratch, centres);
}
__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void fitAvx512(
    const double* x, const double* y, const Window* w, int count, StepFallback f, double* scratch,
    double* centres) {
    fitAll<simd::Avx512>(x, y, w, count, f, scratch, centres);
}

void exponentialsGeneric(const double* in, double* out, int n) {
    exponentialsV<simd::Sse>(in, out, n);
}
__attribute__((target("avx2,fma"))) void exponentialsAvx2(const double* in, double* out, int n) {
    exponentialsV<simd::Avx>(in, out, n);
}
__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void exponentialsAvx512(
    const double* in, double* out, int n) {
    exponentialsV<simd::Avx512>(in, out, n);
}

}  // namespace

void fitWindows(const double* x, const double* y, const Window* windows, int count,
                StepFallback fallback, double* centres) {
    // The lane-ordered copy of the windows' points, kept between calls so that
    // a spectrum costs no allocation once the longest window has been seen.
    thread_local std::vector<double> scratch;
    int length = 0;
    for (int k = 0; k < count; ++k)
        length = std::max(length, windows[k].end - windows[k].start + 1);
    const size_t needed = size_t(3) * kMaxLanes * length;
    if (scratch.size() < needed) scratch.resize(needed);
    simd::pick<FitKernel>(fitGeneric, fitAvx2, fitAvx512)(x, y, windows, count, fallback,
                                                          scratch.data(), centres);
}

void exponentials(const double* in, double* out, int n) {
    simd::pick(exponentialsGeneric, exponentialsAvx2, exponentialsAvx512)(in, out, n);
}

}  // namespace peak_kernel
