#include "peakkernel.h"

#include "simd.h"

namespace peak_kernel {
namespace {

using simd::lanes;
using simd::load;
using simd::splat;
using simd::sum;

template <typename V>
BRYTH_SIMD_INLINE Normal lineariseV(const double* x, const double* y, int n, double a, double c,
                                    double d) {
    typedef std::int64_t Mask __attribute__((vector_size(sizeof(V))));
    constexpr int L = lanes<V>();
    const double invD2 = 1.0 / (d * d);
    const double invD3 = invD2 / d;
    const double halfInvD2 = 0.5 * invD2;
    V j00{}, j01{}, j02{}, j11{}, j12{}, j22{}, r0{}, r1{}, r2{}, squares{};
    V index;
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) index[l] = l;

    for (int i = 0; i < n; i += L) {
        V xv, yv;
        const bool partial = i + L > n;
        if (!partial) {
            xv = load<V>(x + i);
            yv = load<V>(y + i);
        } else {
            double bx[L], by[L];
            for (int l = 0; l < L; ++l) {
                bx[l] = i + l < n ? x[i + l] : c;
                by[l] = i + l < n ? y[i + l] : 0.0;
            }
            xv = load<V>(bx);
            yv = load<V>(by);
        }
        const V u = xv - c;
        const V u2 = u * u;
        V e = simd::exp(-(u2 * halfInvD2));
        V dc = a * u * invD2 * e;
        V dd = a * u2 * invD3 * e;
        V r = yv - a * e;
        if (partial) {
            // Points past the window contribute nothing, whatever the parameters.
            const Mask inside = index < splat<V>(n - i);
            const V zero{};
            e = inside ? e : zero;
            dc = inside ? dc : zero;
            dd = inside ? dd : zero;
            r = inside ? r : zero;
        }
        j00 += e * e;
        j01 += e * dc;
        j02 += e * dd;
        j11 += dc * dc;
        j12 += dc * dd;
        j22 += dd * dd;
        r0 += e * r;
        r1 += dc * r;
        r2 += dd * r;
        squares += r * r;
    }
    return Normal{sum(j00), sum(j01), sum(j02), sum(j11), sum(j12),
                  sum(j22), sum(r0),  sum(r1),  sum(r2),  sum(squares)};
}

template <typename V>
BRYTH_SIMD_INLINE void exponentialsV(const double* in, double* out, int n) {
    constexpr int L = lanes<V>();
    for (int i = 0; i < n; i += L) {
        double buffer[L] = {};
        for (int l = 0; l < L && i + l < n; ++l) buffer[l] = in[i + l];
        simd::store(buffer, simd::exp(load<V>(buffer)));
        for (int l = 0; l < L && i + l < n; ++l) out[i + l] = buffer[l];
    }
}

Normal lineariseGeneric(const double* x, const double* y, int n, double a, double c, double d) {
    return lineariseV<simd::Sse>(x, y, n, a, c, d);
}
__attribute__((target("avx2,fma"))) Normal lineariseAvx2(const double* x, const double* y, int n,
                                                         double a, double c, double d) {
    return lineariseV<simd::Avx>(x, y, n, a, c, d);
}
__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) Normal lineariseAvx512(
    const double* x, const double* y, int n, double a, double c, double d) {
    return lineariseV<simd::Avx512>(x, y, n, a, c, d);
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

Normal linearise(const double* x, const double* y, int n, double a, double c, double d) {
    return simd::pick(lineariseGeneric, lineariseAvx2, lineariseAvx512)(x, y, n, a, c, d);
}

void exponentials(const double* in, double* out, int n) {
    simd::pick(exponentialsGeneric, exponentialsAvx2, exponentialsAvx512)(in, out, n);
}

}  // namespace peak_kernel
