#pragma once

#include <QVector>

#include "scaleinfo.h"

// One spectrum: wavelengths x (nm, ascending) and intensities y (counts) of
// equal length, plus the bounds and current scale of each axis. The signal
// monitor transforms one record in place per acquisition: acquire, baseline,
// crop, bounds, normalise, detect peaks. No operation throws; IEEE results
// (NaN, infinities) pass through.
class Data {
public:
    QVector<double> x;
    QVector<double> y;
    ScaleInfo xBounds;
    ScaleInfo xScale;
    ScaleInfo yBounds;
    ScaleInfo yScale;

    explicit Data(int n = 0);

    // Resizes both vectors to n (kept elements unchanged, new ones 0.0) when the
    // length of x differs from n. A negative n counts as 0.
    void checkSize(int n);

    // Keeps the points with lo <= x[i] <= hi; never empties a non-empty record
    // (the first point stays when nothing is inside). Intervals unchanged.
    void setRange(double lo, double hi);

    // Sets xBounds = xScale = bounds of x, then yBounds = yScale = bounds of y.
    void calcBounds();
    // Bounds of v: lower starts at 1e9, upper at 1e-9; NaN replaces neither.
    ScaleInfo calcBounds(const QVector<double>& v) const;

    void scale(QVector<double>& v, const ScaleInfo& from, const ScaleInfo& to) const;
    void scaleX(const ScaleInfo& to);
    void scaleY(const ScaleInfo& to);

    // Mean of y, summed in index order; NaN for an empty record.
    double meanValue() const;

    // Subtracts an iteratively clipped least-squares polynomial baseline in the
    // point index from y. x and the intervals are untouched; the length of y
    // never changes. Degenerate input: a largest intensity of 0 or below is
    // fitted on the unscaled abscissa (s = 1) like any other spectrum; an order
    // of n - 1 or more fits every point, leaving y[i] - y[i]; a negative order
    // has no coefficient and subtracts nothing. Otherwise a NaN or infinite
    // intensity makes the whole result NaN or infinite.
    void removeBaseline(int order, int iterations);

    // Peak centres in nanometres (units of xBounds), in order along the axis.
    // Works on a record normalised to [0, 1] on both axes. A negative point
    // count fits one-point windows, as 0 does.
    QVector<double> detectPeaks(double rising, double falling, int points) const;
    // Index in [s, e] of the largest y; the first on ties. Requires
    // 0 <= s <= e < size.
    int findMaximum(int s, int e) const;
    // Centre (units of x) of a Gaussian fitted to the points s..e inclusive.
    // Requires 0 <= s <= e < size.
    double fitGaussian(int s, int e) const;
};

// The Gaussian model a * exp(-(c - x)^2 / (2 d^2)) and its partial derivatives.
double gaussian(double x, double a, double c, double d);
double gaussian_da(double x, double a, double c, double d);
double gaussian_dc(double x, double a, double c, double d);
double gaussian_dd(double x, double a, double c, double d);
