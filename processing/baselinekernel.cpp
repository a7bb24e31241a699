#include "baselinekernel.h"

#include <cstring>

#include "simd.h"

namespace baseline_kernel {
namespace {

using simd::Avx;
using simd::Avx512;
using simd::load;
using simd::Sse;
using simd::store;
using simd::sum;

// Kind of sweep over the points.
enum Kind { Project, ClipAndProject, ClipOnly, Evaluate };

// One sweep with m = M known at compile time, which keeps the accumulators in
// registers. L doubles per vector, S vectors per block.
template <typename V, int M, Kind K>
BRYTH_SIMD_INLINE void sweep(const double* __restrict panel, int blocks, const double* w,
                             double* __restrict y, double* __restrict b, double* next) {
    constexpr int L = sizeof(V) / sizeof(double);
    constexpr int S = kBlock / L;
    constexpr bool fit = K != Project;
    constexpr bool clip = K == ClipAndProject || K == ClipOnly;
    constexpr bool project = K == Project || K == ClipAndProject;
    double wl[M];
    if (fit) std::memcpy(wl, w, sizeof wl);
    V acc[M];
#pragma GCC unroll 16
    for (int j = 0; j < M; ++j) acc[j] = V{};

    for (int blk = 0; blk < blocks; ++blk, panel += kBlock * M, y += kBlock, b += kBlock) {
#pragma GCC unroll 8
        for (int s = 0; s < S; ++s) {
            // Each vector of the panel is loaded once, for the fit and the projection.
            V qv[M];
#pragma GCC unroll 16
            for (int j = 0; j < M; ++j) qv[j] = load<V>(panel + j * kBlock + s * L);
            V yl;
            if (fit) {
                // Two partial sums halve the chain of dependent multiply-adds.
                V even = V{}, odd = V{};
#pragma GCC unroll 16
                for (int j = 0; j + 1 < M; j += 2) {
                    even += qv[j] * wl[j];
                    odd += qv[j + 1] * wl[j + 1];
                }
                if (M % 2) even += qv[M - 1] * wl[M - 1];
                const V bl = even + odd;
                store(b + s * L, bl);
                yl = load<V>(y + s * L);
                if (clip) {
                    yl = bl < yl ? bl : yl;
                    store(y + s * L, yl);
                }
            } else {
                yl = load<V>(y + s * L);
            }
            if (project) {
#pragma GCC unroll 16
                for (int j = 0; j < M; ++j) acc[j] += qv[j] * yl;
            }
        }
    }
    if (project) {
#pragma GCC unroll 16
        for (int j = 0; j < M; ++j) next[j] = sum(acc[j]);
    }
}

// Any m, one point at a time.
void sweepAny(Kind kind, const double* panel, int blocks, int m, const double* w, double* y,
              double* b, double* next) {
    const bool project = kind == Project || kind == ClipAndProject;
    if (project) {
        for (int j = 0; j < m; ++j) next[j] = 0.0;
    }
    for (int blk = 0; blk < blocks; ++blk, panel += kBlock * m, y += kBlock, b += kBlock) {
        for (int p = 0; p < kBlock; ++p) {
            if (kind != Project) {
                double bp = 0.0;
                for (int j = 0; j < m; ++j) bp += panel[j * kBlock + p] * w[j];
                b[p] = bp;
                if (kind != Evaluate && bp < y[p]) y[p] = bp;
            }
            if (project) {
                for (int j = 0; j < m; ++j) next[j] += panel[j * kBlock + p] * y[p];
            }
        }
    }
}

constexpr int kMaxFixed = 12;

template <typename V, int M = 1>
BRYTH_SIMD_INLINE void dispatch(Kind kind, const double* panel, int blocks, int m, const double* w,
                                double* y, double* b, double* next) {
    if constexpr (M > kMaxFixed) {
        sweepAny(kind, panel, blocks, m, w, y, b, next);
    } else {
        if (m != M) return dispatch<V, M + 1>(kind, panel, blocks, m, w, y, b, next);
        switch (kind) {
            case Project:
                return sweep<V, M, Project>(panel, blocks, w, y, b, next);
            case ClipAndProject:
                return sweep<V, M, ClipAndProject>(panel, blocks, w, y, b, next);
            case ClipOnly:
                return sweep<V, M, ClipOnly>(panel, blocks, w, y, b, next);
            case Evaluate:
                return sweep<V, M, Evaluate>(panel, blocks, w, y, b, next);
        }
    }
}

typedef void (*Kernel)(Kind, const double*, int, int, const double*, double*, double*, double*);

void runGeneric(Kind kind, const double* panel, int blocks, int m, const double* w, double* y,
                double* b, double* next) {
    dispatch<Sse>(kind, panel, blocks, m, w, y, b, next);
}

__attribute__((target("avx2,fma"))) void runAvx2(Kind kind, const double* panel, int blocks, int m,
                                                 const double* w, double* y, double* b,
                                                 double* next) {
    dispatch<Avx>(kind, panel, blocks, m, w, y, b, next);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void runAvx512(
    Kind kind, const double* panel, int blocks, int m, const double* w, double* y, double* b,
    double* next) {
    dispatch<Avx512>(kind, panel, blocks, m, w, y, b, next);
}

Kernel kernel() {
    return simd::pick<Kernel>(runGeneric, runAvx2, runAvx512);
}

}  // namespace

void project(const double* panel, int blocks, int m, const double* y, double* next) {
    // b is not touched by a projection, nor y by an evaluation; passing the other
    // vector keeps every pointer the sweep advances a real one.
    double* points = const_cast<double*>(y);
    kernel()(Project, panel, blocks, m, nullptr, points, points, next);
}

void clipAndProject(const double* panel, int blocks, int m, const double* w, double* y, double* b,
                    double* next) {
    kernel()(next ? ClipAndProject : ClipOnly, panel, blocks, m, w, y, b, next);
}

void evaluate(const double* panel, int blocks, int m, const double* w, double* b) {
    kernel()(Evaluate, panel, blocks, m, w, b, b, nullptr);
}

}  // namespace baseline_kernel
