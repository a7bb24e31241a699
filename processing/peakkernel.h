#pragma once

// The damped Gauss-Newton fit of the Gaussian model a * exp(-(c - x)^2 / (2 d^2))
// to windows of a record, in plain double arithmetic: one window at a time
// (fit), or several side by side (fitWindows), each lane of a vector following
// one window through its own steps, acceptances and stop, doing exactly the
// operations of the one-window fit, so that the two give the same bits.
//
// Every operation is an IEEE double operation in an order fixed by this code
// (the library is compiled without contracted multiply-adds) and the
// exponential is this library's own, not the C library's, which picks a
// variant for the processor at run time: the fitted centres are the same bits
// on every x86-64 processor and in every build of simd.h.
namespace peak_kernel {

// exp(x) within two units in the last place of the correctly rounded result
// (most values within one); NaN stays NaN, results below the smallest
// subnormal are 0 and above the largest double infinity.
double exponential(double x);

// Fits the model to the points start..end (inclusive) of (x, y), starting from
// the amplitude and position of the window's middle point and width 0.005,
// and returns the fitted centre in the units of x. Requires start <= end.
double fit(const double* x, const double* y, int start, int end);

// The sample indices start..end (inclusive, start <= end) of one fit.
struct Window {
    int start;
    int end;
};

// centres[k] = fit(x, y, windows[k].start, windows[k].end) for k < count, bit
// for bit, computed several windows at a time.
void fitWindows(const double* x, const double* y, const Window* windows, int count,
                double* centres);

}  // namespace peak_kernel
