/*
 * Sweeps over the mirrored point pairs of the baseline fit, reading Q from the panel that the
 * basis lays out. A sweep can do up to three things: project the points onto the basis (the next w
 * = Q^T y), evaluate the fit from coefficients w at both points of every pair, and clip the
 * working points down to that fit. removeBaseline calls project once, then clipAndProject on each
 * pass (without next on the last pass), and evaluate once the coefficients have converged. The
 * column count selects a specialised sweep for 1 to 12 columns and a scalar loop above that, and
 * the processor's build selects one of three compilations of the same code.
 */
#include "baselinekernel.h"

#include <cstring>

#include "simd.h"

namespace baseline_kernel {
namespace {

using simd::load;
using simd::store;
using simd::sum;

// Kind of sweep over the pairs.
enum Kind { Project, ClipAndProject, ClipOnly, Evaluate };

// One sweep with m = M known at compile time, which keeps the accumulators in
// registers. L doubles per vector, S vectors per block.
template <typename V, int M, Kind K>
BRYTH_SIMD_INLINE void sweep(const double* __restrict panel, int blocks, const double* w,
                             double* __restrict lo, double* __restrict hi, double* __restrict bLo,
                             double* __restrict bHi, double* next) {
    constexpr int L = simd::lanes<V>();
    constexpr int S = kBlock / L;
    // The even columns come first, as factorise lays them out (j < me even), so the first ME
    // entries of w and acc belong to even polynomials.
    constexpr int ME = (M + 1) / 2;  // even columns, then the odd ones
    constexpr bool fit = K != Project;
    constexpr bool clip = K == ClipAndProject || K == ClipOnly;
    constexpr bool project = K == Project || K == ClipAndProject;
    double wl[M];
    // Only a sweep that fits reads w; project passes a null w, so the copy must stay behind this
    // test.
    if (fit) std::memcpy(wl, w, sizeof wl);
    V acc[M];
#pragma GCC unroll 16
    for (int j = 0; j < M; ++j) acc[j] = V{};

    for (int blk = 0; blk < blocks; ++blk, panel += kBlock * M) {
        const int at = blk * kBlock;
#pragma GCC unroll 8
        for (int s = 0; s < S; ++s) {
            const int i = at + s * L;
            // Each vector of the panel is loaded once, for the fit and the projection.
            V qv[M];
#pragma GCC unroll 16
            // Within a block, column j holds kBlock pair values starting at j * kBlock, and vector
            // s starts at lane offset s * L.
            for (int j = 0; j < M; ++j) qv[j] = load<V>(panel + j * kBlock + s * L);
            V yLo, yHi;
            if (fit) {
                V even = V{}, odd = V{};
#pragma GCC unroll 16
                for (int j = 0; j < M; ++j) {
                    if (j < ME) {
                        even += qv[j] * wl[j];
                    } else {
                        odd += qv[j] * wl[j];
                    }
                }
                // Odd columns change sign at the mirrored point, so the fit there is the even part
                // minus the odd part: with even 5 and odd 2, the low point's fit is 7 and its
                // mirror's is 3.
                const V fitLo = even + odd, fitHi = even - odd;
                store(bLo + i, fitLo);
                store(bHi + i, fitHi);
                // Evaluate stops here: it stores the fit and neither clips nor projects.
                if (!clip) continue;
                yLo = load<V>(lo + i);
                yHi = load<V>(hi + i);
                {
                    // A point keeps the smaller of itself and the fit. A NaN point fails the
                    // comparison and stays NaN, as in sweepAny's test.
                    yLo = fitLo < yLo ? fitLo : yLo;
                    yHi = fitHi < yHi ? fitHi : yHi;
                    store(lo + i, yLo);
                    store(hi + i, yHi);
                }
            } else {
                yLo = load<V>(lo + i);
                yHi = load<V>(hi + i);
            }
            if (project) {
                // Q(p,j) y_p + Q(n-1-p,j) y_(n-1-p) is v (lo + hi) for an even column and v (lo -
                // hi) for an odd one: with lo 4 and hi 1, an even column gains 5v and an odd
                // column gains 3v. Padding pairs have zero rows and add nothing.
                const V pairSum = yLo + yHi, pairDifference = yLo - yHi;
#pragma GCC unroll 16
                for (int j = 0; j < M; ++j) acc[j] += qv[j] * (j < ME ? pairSum : pairDifference);
            }
        }
    }
    if (project) {
#pragma GCC unroll 16
        // The lanes of each accumulator are added together only once, after the last block.
        for (int j = 0; j < M; ++j) next[j] = sum(acc[j]);
    }
}

// Any m, one pair at a time.
void sweepAny(Kind kind, const double* panel, int blocks, int m, const double* w, double* lo,
              double* hi, double* bLo, double* bHi, double* next) {
    const int me = (m + 1) / 2;
    const bool project = kind == Project || kind == ClipAndProject;
    if (project) {
        for (int j = 0; j < m; ++j) next[j] = 0.0;
    }
    for (int blk = 0; blk < blocks; ++blk, panel += kBlock * m) {
        for (int p = 0; p < kBlock; ++p) {
            const int i = blk * kBlock + p;
            if (kind != Project) {
                double even = 0.0, odd = 0.0;
                // The same even and odd sums as the vector sweep, one pair at a time, from the
                // same panel layout.
                for (int j = 0; j < m; ++j) (j < me ? even : odd) += panel[j * kBlock + p] * w[j];
                bLo[i] = even + odd;
                bHi[i] = even - odd;
                // ClipAndProject and ClipOnly clip, while Evaluate only stores the fit.
                if (kind != Evaluate) {
                    if (bLo[i] < lo[i]) lo[i] = bLo[i];
                    if (bHi[i] < hi[i]) hi[i] = bHi[i];
                }
            }
            if (project) {
                for (int j = 0; j < m; ++j) {
                    next[j] += panel[j * kBlock + p] * (j < me ? lo[i] + hi[i] : lo[i] - hi[i]);
                }
            }
        }
    }
}

// The same limit as the coefficient multiply's fixed sizes in baseline.cpp.
constexpr int kMaxFixed = 12;

template <typename V, int M = 1>
BRYTH_SIMD_INLINE void dispatch(Kind kind, const double* panel, int blocks, int m, const double* w,
                                double* lo, double* hi, double* bLo, double* bHi, double* next) {
    if constexpr (M > kMaxFixed) {
        sweepAny(kind, panel, blocks, m, w, lo, hi, bLo, bHi, next);
    } else {
        // Each step compares m with the next M at run time until they match; m above kMaxFixed
        // falls through to sweepAny.
        if (m != M) return dispatch<V, M + 1>(kind, panel, blocks, m, w, lo, hi, bLo, bHi, next);
        switch (kind) {
            case Project:
                return sweep<V, M, Project>(panel, blocks, w, lo, hi, bLo, bHi, next);
            case ClipAndProject:
                return sweep<V, M, ClipAndProject>(panel, blocks, w, lo, hi, bLo, bHi, next);
            case ClipOnly:
                return sweep<V, M, ClipOnly>(panel, blocks, w, lo, hi, bLo, bHi, next);
            case Evaluate:
                return sweep<V, M, Evaluate>(panel, blocks, w, lo, hi, bLo, bHi, next);
        }
    }
}

// The same code, for the same fixed vector width, compiled for each build of
// simd.h: GCC defines every lane of a generic-vector operation as the scalar
// operation, and no multiply-add is contracted, so all give the same bits.
void runBaseline(Kind kind, const double* panel, int blocks, int m, const double* w, double* lo,
                 double* hi, double* bLo, double* bHi, double* next) {
    dispatch<simd::Vec>(kind, panel, blocks, m, w, lo, hi, bLo, bHi, next);
}
BRYTH_TARGET_AVX2 void runAvx2(Kind kind, const double* panel, int blocks, int m, const double* w,
                               double* lo, double* hi, double* bLo, double* bHi, double* next) {
    dispatch<simd::Vec>(kind, panel, blocks, m, w, lo, hi, bLo, bHi, next);
}
BRYTH_TARGET_AVX512 void runAvx512(Kind kind, const double* panel, int blocks, int m,
                                   const double* w, double* lo, double* hi, double* bLo,
                                   double* bHi, double* next) {
    dispatch<simd::Vec>(kind, panel, blocks, m, w, lo, hi, bLo, bHi, next);
}

void run(Kind kind, const double* panel, int blocks, int m, const double* w, double* lo, double* hi,
         double* bLo, double* bHi, double* next) {
    // simd::active() selects the widest build available; Baseline, like any case not listed, uses
    // the portable build.
    switch (simd::active()) {
        case simd::Build::Avx512:
            return runAvx512(kind, panel, blocks, m, w, lo, hi, bLo, bHi, next);
        case simd::Build::Avx2:
            return runAvx2(kind, panel, blocks, m, w, lo, hi, bLo, bHi, next);
        case simd::Build::Baseline:
            break;
    }
    runBaseline(kind, panel, blocks, m, w, lo, hi, bLo, bHi, next);
}

}  // namespace

void project(const double* panel, int blocks, int m, const double* lo, const double* hi,
             double* next) {
    // A projection writes no fit and clips nothing; the point vectors stand in
    // for the fit vectors so that every pointer the sweep advances is a real one.
    double* l = const_cast<double*>(lo);
    double* h = const_cast<double*>(hi);
    // Project never reads w, so a null w is passed.
    run(Project, panel, blocks, m, nullptr, l, h, l, h, next);
}

void clipAndProject(const double* panel, int blocks, int m, const double* w, double* lo, double* hi,
                    double* bLo, double* bHi, double* next) {
    // A null next marks removeBaseline's last pass: the points are clipped and no further
    // projection is made.
    run(next ? ClipAndProject : ClipOnly, panel, blocks, m, w, lo, hi, bLo, bHi, next);
}

void evaluate(const double* panel, int blocks, int m, const double* w, double* bLo, double* bHi) {
    // Evaluate reads no points, so the fit vectors fill the point arguments; next is null because
    // nothing is projected.
    run(Evaluate, panel, blocks, m, w, bLo, bHi, bLo, bHi, nullptr);
}

}  // namespace baseline_kernel
