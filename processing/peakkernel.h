#pragma once

// The damped Gauss-Newton fit of the Gaussian model a * exp(-(c - x)^2 / (2 d^2))
// to one window of a record, one window at a time, in plain double arithmetic.
//
// Every operation is an IEEE double operation in an order fixed by this code
// (the library is compiled without contracted multiply-adds) and the
// exponential is this library's own, not the C library's, which picks a
// variant for the processor at run time: the fitted centres are the same bits
// on every x86-64 processor.
namespace peak_kernel {

// exp(x) within two units in the last place of the correctly rounded result
// (most values within one); NaN stays NaN, results below the smallest
// subnormal are 0 and above the largest double infinity.
double exponential(double x);

// Fits the model to the points start..end (inclusive) of (x, y), starting from
// the amplitude and position of the window's middle point and width 0.005,
// and returns the fitted centre in the units of x. Requires start <= end.
double fit(const double* x, const double* y, int start, int end);

}  // namespace peak_kernel
