#pragma once

// The record's linear scaling and bounds over whole vectors, vectorised for the
// instruction set of simd::active() and bit for bit equal to the element-wise
// definitions (this file is compiled without contraction into fused
// multiply-adds).
namespace scale_kernel {

// v[i] = toWidth * ((v[i] - min) / width) + toMin, in that order.
void scale(double* v, int n, double min, double width, double toMin, double toWidth);

// Lowest and highest of the n values, starting from lower and upper; a NaN
// replaces neither. Between values that compare equal (0 and -0) the first in
// index order is kept.
void bounds(const double* v, int n, double& lower, double& upper);

}  // namespace scale_kernel
