#pragma once

#include <QVector>

#include "data.h"

// Straightforward versions of the baseline removal and the Gaussian fit: a fresh
// Householder QR of the scaled design matrix per call and a dynamic Jacobian,
// each step written out as the algorithm states it. The library's versions
// reuse factorisations and fixed-size storage; tests hold them to these results.
namespace direct {

void removeBaseline(QVector<double>& y, int order, int iterations);
double fitGaussian(const Data& data, int s, int e);
QVector<double> detectPeaks(const Data& data, double rising, double falling, int points);

}  // namespace direct
