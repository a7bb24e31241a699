/*
 * Implements scale() and bounds() by instantiating one template per vector type (simd::Sse,
 * simd::Avx, simd::Avx512) inside functions compiled for that instruction set, with simd::pick
 * choosing the variant each time a public function is called. Each template runs its operations
 * over whole groups of lanes, then finishes the remaining elements with a plain loop. Both loops
 * apply the same per-element operations in the same order as the element-wise definitions.
 */
#include "scalekernel.h"

#include "simd.h"

namespace scale_kernel {
namespace {

using simd::lanes;
using simd::load;
using simd::splat;
using simd::store;

template <typename V>
BRYTH_SIMD_INLINE void scaleV(double* v, int n, double min, double width, double toMin,
                              double toWidth) {
    constexpr int L = lanes<V>();
    int i = 0;
    // The vector body and the tail loop evaluate the same expression in the same order, so an
    // element gets the same bits whichever loop handles it.
    for (; i + L <= n; i += L) store(v + i, toWidth * ((load<V>(v + i) - min) / width) + toMin);
    for (; i < n; ++i) v[i] = toWidth * ((v[i] - min) / width) + toMin;
}

void scalarBounds(const double* v, int n, double& lower, double& upper) {
    for (int i = 0; i < n; ++i) {
        if (v[i] < lower) lower = v[i];
        if (v[i] > upper) upper = v[i];
    }
}

template <typename V>
BRYTH_SIMD_INLINE void boundsV(const double* v, int n, double& lower, double& upper) {
    constexpr int L = lanes<V>();
    // With fewer values than lanes no full vector can be loaded, so the plain loop does all the
    // work.
    if (n < L) return scalarBounds(v, n, lower, upper);
    V lo = splat<V>(lower), hi = splat<V>(upper);
    int i = 0;
    for (; i + L <= n; i += L) {
        const V e = load<V>(v + i);
        // A comparison with NaN is false, so a NaN value leaves the lane's bound as it was, just
        // as it would in scalarBounds.
        lo = e < lo ? e : lo;
        hi = e > hi ? e : hi;
    }
    double l = lower, h = upper;
    // The per-lane extremes are folded into scalars that start from the caller's bounds. The
    // remainder is then scanned after them.
    for (int k = 0; k < L; ++k) {
        if (lo[k] < l) l = lo[k];
        if (hi[k] > h) h = hi[k];
    }
    scalarBounds(v + i, n - i, l, h);
    // Lanes cannot tell which of two equal zeros came first; the plain loop can.
    if (l == 0.0 || h == 0.0) {
        l = lower;
        h = upper;
        // The rescan from the caller's starting values keeps the first of equal zeros. For
        // example, with -0 then 0 and starting bounds 1e9 and -1e9, both bounds end as -0.
        scalarBounds(v, n, l, h);
    }
    lower = l;
    upper = h;
}

void scaleGeneric(double* v, int n, double min, double width, double toMin, double toWidth) {
    scaleV<simd::Sse>(v, n, min, width, toMin, toWidth);
}
__attribute__((target("avx2,fma"))) void scaleAvx2(double* v, int n, double min, double width,
                                                   double toMin, double toWidth) {
    scaleV<simd::Avx>(v, n, min, width, toMin, toWidth);
}
__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void scaleAvx512(
    double* v, int n, double min, double width, double toMin, double toWidth) {
    scaleV<simd::Avx512>(v, n, min, width, toMin, toWidth);
}

void boundsGeneric(const double* v, int n, double& lower, double& upper) {
    boundsV<simd::Sse>(v, n, lower, upper);
}
__attribute__((target("avx2,fma"))) void boundsAvx2(const double* v, int n, double& lower,
                                                    double& upper) {
    boundsV<simd::Avx>(v, n, lower, upper);
}
__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void boundsAvx512(const double* v,
                                                                                int n,
                                                                                double& lower,
                                                                                double& upper) {
    boundsV<simd::Avx512>(v, n, lower, upper);
}

}  // namespace

void scale(double* v, int n, double min, double width, double toMin, double toWidth) {
    // Whichever variant simd::pick returns, the arguments are passed through unchanged.
    simd::pick(scaleGeneric, scaleAvx2, scaleAvx512)(v, n, min, width, toMin, toWidth);
}

void bounds(const double* v, int n, double& lower, double& upper) {
    simd::pick(boundsGeneric, boundsAvx2, boundsAvx512)(v, n, lower, upper);
}

}  // namespace scale_kernel
