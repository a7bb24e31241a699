/*
 * Reference versions of the baseline removal, the Gaussian fit and the threshold peak detection,
 * each written out with Eigen's dense solvers. removeBaseline fits a polynomial on a scaled
 * abscissa and repeatedly clips the data down to the fit. detectPeaks opens a run when an
 * intensity rises above a rising threshold and closes it below a falling threshold, then hands a
 * window around the run's maximum to fitGaussian and maps the fitted centre through the record's x
 * scale.
 */
#include "direct.h"

#include <Eigen/Dense>
#include <cmath>

#include "baseline.h"

namespace direct {

void removeBaseline(QVector<double>& y, int order, int iterations) {
    const int n = y.size();
    const int m = order + 1;
    Eigen::VectorXd Y = Eigen::Map<const Eigen::VectorXd>(y.constData(), n);
    // The scale puts the last abscissa value at s, so the highest power there is s^order = the
    // largest intensity; for example, a maximum of 10000 at order 4 gives s = 10. At order 0 the
    // exponent is infinite, but only the column of ones is used.
    const double s = std::pow(Y.maxCoeff(), 1.0 / order);
    const Eigen::MatrixXd V = make_vandermonde(n, m, s);
    // Starting the previous coefficients at ones keeps the first ratio's denominator, sqrt(m),
    // nonzero.
    Eigen::VectorXd cPrev = Eigen::VectorXd::Ones(m);
    Eigen::VectorXd B = Y;
    // V never changes between iterations, only Y does, so a single factorisation serves every
    // solve.
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr = V.householderQr();
    for (int k = 0; k < iterations; ++k) {
        const Eigen::VectorXd c = qr.solve(Y);
        const double ratio = (c - cPrev).norm() / cPrev.norm();
        // Converged when the coefficients move by less than 0.1% of their previous norm; B is
        // still updated first, so the latest fit is the baseline that gets subtracted.
        const bool converged = ratio < 0.001;
        cPrev = c;
        B = V * c;
        if (converged) break;
        for (int i = 0; i < n; ++i) {
            // Points above the fit are lowered onto it, so peaks stop pulling the next fit upward
            // and the baseline sinks toward the underside of the spectrum.
            if (B[i] < Y[i]) Y[i] = B[i];
        }
    }
    // With zero or negative iterations the loop never runs and B is still Y, so every intensity
    // becomes 0.
    for (int i = 0; i < n; ++i) y[i] = y[i] - B[i];
}

double fitGaussian(const Data& data, int s, int e) {
    const int n = e - s + 1;
    const int mid = s + (e - s) / 2;
    // Starts at the window's middle sample: amplitude y[mid], centre x[mid], and a fixed initial
    // width.
    Eigen::Vector3d p(data.y[mid], data.x[mid], 0.005);
    double lambda = 1.0;
    Eigen::MatrixXd J(n, 3);
    Eigen::VectorXd r(n);
    for (int k = 0; k < 30; ++k) {
        for (int j = s; j <= e; ++j) {
            const double x = data.x[j];
            J(j - s, 0) = gaussian_da(x, p[0], p[1], p[2]);
            J(j - s, 1) = gaussian_dc(x, p[0], p[1], p[2]);
            J(j - s, 2) = gaussian_dd(x, p[0], p[1], p[2]);
            r[j - s] = data.y[j] - gaussian(x, p[0], p[1], p[2]);
        }
        const double errOld = r.squaredNorm() / n;
        const Eigen::Vector3d pOld = p;
        // Damped normal equations: J^T J plus lambda times the identity, solved for the step that
        // is added to p.
        const Eigen::Matrix3d lhs = J.transpose() * J + lambda * Eigen::Matrix3d::Identity();
        const Eigen::Vector3d rhs = J.transpose() * r;
        p = p + lhs.colPivHouseholderQr().solve(rhs);
        double squares = 0.0;
        for (int j = s; j <= e; ++j) {
            const double d = data.y[j] - gaussian(data.x[j], p[0], p[1], p[2]);
            squares += d * d;
        }
        const double errNew = squares / n;
        // An accepted step multiplies lambda by 10 and stops once the mean squared error changes
        // by less than 1e-9; a rejected step restores pOld and divides lambda by 10.
        if (errNew <= errOld) {
            if (std::abs(errNew - errOld) < 1e-9) break;
            lambda *= 10;
        } else {
            p = pOld;
            lambda /= 10;
        }
    }
    // Only the fitted centre is returned; the amplitude and width are discarded.
    return p[1];
}

QVector<double> detectPeaks(const Data& data, double rising, double falling, int points) {
    const double mean = data.meanValue();
    // Both thresholds scale with the mean. With a mean of 1000 and rising 2, a run opens only
    // where y exceeds 3000.
    const double R = rising * mean;
    const double F = falling * mean;
    // Half window: points 9 gives h 4, so the fit sees up to 9 samples centred on the maximum.
    const int h = (points - 1) / 2;
    const int last = data.x.size() - 1;
    QVector<double> result;
    bool inside = false;
    int start = 0, end = 0;
    for (int i = 0; i <= last; ++i) {
        const double diff = data.y[i] - mean;
        // NaN counts as 0, and values below the mean are clipped to 0.
        const double v = std::isnan(diff) ? 0.0 : std::max(0.0, diff);
        if (!inside) {
            if (v > R) {
                inside = true;
                start = end = i;
            }
        } else if (v > R) {
            end = i;
        } else if (v < F) {
            inside = false;
            const int m = data.findMaximum(start, end);
            // The window is clipped at both ends of the record, so peaks near an edge are fitted
            // on fewer points.
            const double c = fitGaussian(data, std::max(m - h, 0), std::min(m + h, last));
            result.append(data.xScale.scale(c, data.xBounds));
        }
    }
    return result;
}

}  // namespace direct
