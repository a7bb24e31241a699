#pragma once

// The per-iteration arithmetic of the baseline fit on an orthonormal basis Q of
// n points by m columns, stored as a panel: the points in blocks of kBlock, each
// block holding its m columns one after another (kBlock values each), so that
// a block is read from one place. Points beyond n are rows of zeros; the
// vectors y and b are padded to whole blocks as well.
//
// Each operation has a plain version and versions for wider vector units; the
// one for simd::active() runs. They give the same results up to the order of
// summation.
namespace baseline_kernel {

constexpr int kBlock = 8;

// next = Q^T y.
void project(const double* panel, int blocks, int m, const double* y, double* next);
// b = Q w; then, for each point where b < y, y = b (a NaN in b leaves y alone);
// then, unless next is null, next = Q^T y of the clipped y.
void clipAndProject(const double* panel, int blocks, int m, const double* w, double* y, double* b,
                    double* next);
// b = Q w.
void evaluate(const double* panel, int blocks, int m, const double* w, double* b);

}  // namespace baseline_kernel
