#pragma once

// The linearisation of the Gaussian model over a fit window, vectorised over
// the window's points for the instruction set of simd::active().
namespace peak_kernel {

// J^T J (upper triangle), J^T r and the sum of squared residuals of the model
// a * exp(-(c - x)^2 / (2 d^2)) at the n points (x, y). The Jacobian columns are
// the derivatives by a, c and d.
struct Normal {
    double j00, j01, j02, j11, j12, j22;
    double r0, r1, r2;
    double squares;
};

Normal linearise(const double* x, const double* y, int n, double a, double c, double d);

// exp of n values with the vector exponential of the active instruction set.
void exponentials(const double* in, double* out, int n);

}  // namespace peak_kernel
