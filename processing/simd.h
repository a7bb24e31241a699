#pragma once

// Internal to the processing library: GCC generic vectors of the native width
// of each instruction set, the helpers the kernels share, and the choice of
// instruction set, made once from what the processor supports.
//
// Kernels instantiate their templates with Sse (the x86-64 baseline), Avx (with
// AVX2 and FMA) or Avx512, each inside a function compiled for that
// instruction set, and call the one that matches active(). Every helper that
// takes or returns a vector is always inlined, so no call ever passes a vector
// and the calling-convention difference GCC warns about cannot arise.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstdint>
#include <cstring>

namespace simd {

enum class Isa { Generic, Avx2, Avx512 };

// The instruction set in use, and a way for tests to pick one (refused,
// returning false, when the processor lacks it).
Isa active();
bool select(Isa isa);
bool supported(Isa isa);

// The variant of a kernel for the active instruction set.
template <typename Fn>
Fn pick(Fn generic, Fn avx2, Fn avx512) {
    switch (active()) {
        case Isa::Avx512:
            return avx512;
        case Isa::Avx2:
            return avx2;
        case Isa::Generic:
            break;
    }
    return generic;
}

typedef double Sse __attribute__((vector_size(16)));
typedef double Avx __attribute__((vector_size(32)));
typedef double Avx512 __attribute__((vector_size(64)));

#define BRYTH_SIMD_INLINE inline __attribute__((always_inline))

template <typename V>
constexpr int lanes() {
    return sizeof(V) / sizeof(double);
}

template <typename V>
BRYTH_SIMD_INLINE V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename V>
BRYTH_SIMD_INLINE void store(double* p, V v) {
    std::memcpy(p, &v, sizeof v);
}
template <typename V>
BRYTH_SIMD_INLINE V splat(double x) {
    return V{} + x;
}
// Sum of the lanes, added pairwise.
template <typename V>
BRYTH_SIMD_INLINE double sum(V v) {
    constexpr int L = lanes<V>();
    if constexpr (L == 2) {
        return v[0] + v[1];
    } else if constexpr (L == 4) {
        return (v[0] + v[1]) + (v[2] + v[3]);
    } else {
        return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
    }
}

// exp(x) for each lane, within two units in the last place of std::exp (most
// lanes within one); NaN stays NaN, results below the smallest subnormal are 0
// and above the largest double infinity. exp(x) = 2^k exp(r) with
// r = x - k ln 2, |r| <= ln(2) / 2, exp(r) from its Taylor series to degree 13
// (truncation below 1e-17 relative, evaluated by Estrin's scheme), and 2^k applied in two halves so
// that results in the subnormal range are rounded once.
template <typename V>
BRYTH_SIMD_INLINE V exp(V x) {
    typedef std::uint64_t U __attribute__((vector_size(sizeof(V))));
    const V lowest = splat<V>(-746.0), highest = splat<V>(710.0);
    x = x < lowest ? lowest : x;
    x = x > highest ? highest : x;
    // Adding 1.5 * 2^52 rounds to an integer held in the low mantissa bits.
    const V shifter = splat<V>(6755399441055744.0);
    const V t = x * 1.4426950408889634 + shifter;
    const V k = t - shifter;
    const V r = (x - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
    // Estrin's scheme keeps the chain of dependent operations short.
    const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const V p01 = r + 1.0;
    const V p23 = r * (1.0 / 6.0) + 0.5;
    const V p45 = r * (1.0 / 120.0) + (1.0 / 24.0);
    const V p67 = r * (1.0 / 5040.0) + (1.0 / 720.0);
    const V p89 = r * (1.0 / 362880.0) + (1.0 / 40320.0);
    const V p1011 = r * (1.0 / 39916800.0) + (1.0 / 3628800.0);
    const V p1213 = r * (1.0 / 6227020800.0) + (1.0 / 479001600.0);
    const V p03 = p23 * r2 + p01;
    const V p47 = p67 * r2 + p45;
    const V p811 = p1011 * r2 + p89;
    const V p07 = p47 * r4 + p03;
    const V p813 = p1213 * r4 + p811;
    const V p = p813 * r8 + p07;
    // k lies in [-1076, 1024]; shifted by 1100 it is positive and halves with
    // a logical shift. Unsigned arithmetic: a NaN lane gives garbage scales,
    // which the NaN in p overrides.
    U ki, shifterBits;
    std::memcpy(&ki, &t, sizeof ki);
    std::memcpy(&shifterBits, &shifter, sizeof shifterBits);
    const U biased = ki - shifterBits + 1100;  // k + 1100
    const U half = (biased >> 1) + (1023 - 550);
    const U rest = biased + (1023 - 1100) - (biased >> 1) + 550;
    const U e1 = half << 52, e2 = rest << 52;
    V s1, s2;
    std::memcpy(&s1, &e1, sizeof s1);
    std::memcpy(&s2, &e2, sizeof s2);
    return p * s1 * s2;
}

}  // namespace simd
