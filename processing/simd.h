#pragma once

// Internal to the processing library: the GCC generic vector the baseline
// kernel works in, and the helpers it uses.
//
// The vector has one fixed width on every processor. GCC defines each lane of
// a generic-vector operation as the scalar IEEE operation on that lane, so the
// compiler may implement it with whatever instructions the target offers
// without changing a bit; with multiply-adds left uncontracted (the library is
// compiled with -ffp-contract=off) the results depend on this code alone, not
// on the processor or the instruction set the build targets. Every helper that
// takes or returns a vector is always inlined, so no call ever passes a vector
// and the calling-convention difference GCC warns about cannot arise.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstring>

namespace simd {

typedef double Vec __attribute__((vector_size(32)));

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
// Sum of the lanes, added pairwise.
template <typename V>
BRYTH_SIMD_INLINE double sum(V v) {
    constexpr int L = lanes<V>();
    static_assert(L == 2 || L == 4 || L == 8, "a width the pairwise sum knows");
    if constexpr (L == 2) {
        return v[0] + v[1];
    } else if constexpr (L == 4) {
        return (v[0] + v[1]) + (v[2] + v[3]);
    } else {
        return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
    }
}

}  // namespace simd
