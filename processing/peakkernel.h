#pragma once

// The damped Gauss-Newton fit of the Gaussian model a * exp(-(c - x)^2 / (2 d^2))
// to several windows of a record at once: each vector lane follows one window
// through its own steps, acceptances and stop, so that the fits of all the
// peaks of a spectrum share each pass of arithmetic. Vectorised for the
// instruction set of simd::active().
namespace peak_kernel {

// The sample indices start..end (inclusive) of one fit.
struct Window {
    int start;
    int end;
};

// Solves (J^T J + lambda I) delta = J^T r when the factorisation in the lanes
// finds the system (nearly) singular or not finite; jtj holds the upper
// triangle (00, 01, 02, 11, 12, 22) of J^T J.
typedef void (*StepFallback)(const double* jtj, const double* jtr, double lambda, double* delta);

// Fits the model to the points of each window of (x, y), starting from the
// amplitude and position of the window's middle point and width 0.005, and
// writes the fitted centres, one per window.
void fitWindows(const double* x, const double* y, const Window* windows, int count,
                StepFallback fallback, double* centres);

// exp of n values with the vector exponential of the active instruction set.
void exponentials(const double* in, double* out, int n);

}  // namespace peak_kernel
