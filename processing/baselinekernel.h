#pragma once

// The per-iteration arithmetic of the baseline fit, on an orthonormal basis of
// the polynomials of the fit whose columns are even or odd about the middle of
// the points. Point p of the first half and its mirror n - 1 - p form pair p;
// an even column has the same value at both, an odd one opposite values, so a
// pair costs one multiply-add per column where two points would cost two.
//
// Layout: the pairs in blocks of kBlock; each block holds its m columns one
// after another (the me = (m + 1) / 2 even columns first, then the odd ones),
// kBlock values each, the value at the first point of each pair. Pairs past
// the last are rows of zeros, and the vectors lo (first points, in order) and
// hi (mirrors, in the order of their pairs) are padded to whole blocks too. A
// middle point of an odd count is not part of the panel; the caller adds it.
//
// Each operation sums in an order fixed by this code and the vector width of
// simd.h, so its results are the same bits on every processor and in every
// build of simd.h (simd::use chooses the build).
namespace baseline_kernel {

constexpr int kBlock = 8;

// next = Q^T y over the pairs.
void project(const double* panel, int blocks, int m, const double* lo, const double* hi,
             double* next);
// b = Q w at both points of every pair; then, for each point where b < y,
// y = b (a NaN in b leaves y alone); then, unless next is null, next = Q^T y of
// the clipped y over the pairs.
void clipAndProject(const double* panel, int blocks, int m, const double* w, double* lo, double* hi,
                    double* bLo, double* bHi, double* next);
// b = Q w at both points of every pair.
void evaluate(const double* panel, int blocks, int m, const double* w, double* bLo, double* bHi);

}  // namespace baseline_kernel
