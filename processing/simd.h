#pragma once

// Internal to the processing library: the GCC generic vector the kernels work
// in, the helpers they use, and the choice of the build of the kernels that
// runs.
//
// The vector has one fixed width on every processor. GCC defines each lane of
// a generic-vector operation as the scalar IEEE operation on that lane, so the
// compiler may implement it with whatever instructions the target offers
// without changing a bit; with multiply-adds left uncontracted (the library is
// compiled with -ffp-contract=off) the results depend on this code alone, not
// on the processor or the instruction set the build targets. Every helper that
// takes or returns a vector is always inlined, so no call ever passes a vector
// and the calling-convention difference GCC warns about cannot arise.
//
// Each kernel is compiled from the same code several times: for the x86-64
// baseline, for AVX2 and for AVX-512 (VL, which doubles the vector registers
// and so spares the spills of the four-lane code). All use the same vector
// width and no fused multiply-add, so all give the same bits; the builds only
// differ in speed. The one that runs is chosen once, from the processor.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstdint>
#include <cstring>

namespace simd {

typedef double Vec __attribute__((vector_size(32)));
typedef std::int64_t Mask __attribute__((vector_size(32)));

enum class Build { Baseline, Avx2, Avx512 };

inline bool supported(Build build) {
    __builtin_cpu_init();
    switch (build) {
        case Build::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
        case Build::Avx2:
            return __builtin_cpu_supports("avx2");
        case Build::Baseline:
            break;
    }
    return true;
}

inline Build& chosen() {
    static Build build = supported(Build::Avx512) ? Build::Avx512
                         : supported(Build::Avx2) ? Build::Avx2
                                                  : Build::Baseline;
    return build;
}

// The build of every kernel that runs.
inline Build active() {
    return chosen();
}

// Runs `build` of every kernel from now on; false (and no change) when the
// processor lacks it. For tests and benchmarks: otherwise the fastest build
// the processor supports runs.
inline bool use(Build build) {
    if (!supported(build)) return false;
    chosen() = build;
    return true;
}

#define BRYTH_TARGET_AVX2 __attribute__((target("avx2")))
#define BRYTH_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))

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
