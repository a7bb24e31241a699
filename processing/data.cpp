#include "data.h"

#include <utility>

Data::Data(int n) : x(n > 0 ? n : 0, 0.0), y(n > 0 ? n : 0, 0.0) {}

void Data::checkSize(int n) {
    // A negative length would make QVector::resize destroy elements before
    // begin(); an empty record is the nearest meaningful size.
    if (n < 0) n = 0;
    if (x.size() != n) {
        x.resize(n);
        y.resize(n);
    }
}

void Data::setRange(double lo, double hi) {
    // Sized for every point and cut to the kept ones afterwards: the capacity
    // stays, so refilling the record to its full length needs no new memory.
    const int n = x.size();
    QVector<double> keptX(n);
    QVector<double> keptY(n);
    const double* xs = x.constData();
    const double* ys = y.constData();
    double* kx = keptX.data();
    double* ky = keptY.data();
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (lo <= xs[i] && xs[i] <= hi) {
            kx[kept] = xs[i];
            ky[kept] = ys[i];
            ++kept;
        }
    }
    if (kept == 0 && n > 0) {
        kx[0] = xs[0];
        ky[0] = ys[0];
        kept = 1;
    }
    keptX.resize(kept);
    keptY.resize(kept);
    std::swap(x, keptX);
    std::swap(y, keptY);
}

void Data::calcBounds() {
    xBounds = xScale = calcBounds(x);
    yBounds = yScale = calcBounds(y);
}

ScaleInfo Data::calcBounds(const QVector<double>& v) const {
    // The upper bound starts at a small positive number so that a vector with no
    // value above it still scales without dividing by zero.
    double lower = 1e9;
    double upper = 1e-9;
    for (double e : v) {
        if (e < lower) lower = e;
        if (e > upper) upper = e;
    }
    return ScaleInfo(lower, upper);
}

void Data::scale(QVector<double>& v, const ScaleInfo& from, const ScaleInfo& to) const {
    for (double& e : v) e = from.scale(e, to);
}

void Data::scaleX(const ScaleInfo& to) {
    scale(x, xBounds, to);
    xScale = to;
}

void Data::scaleY(const ScaleInfo& to) {
    scale(y, yBounds, to);
    yScale = to;
}

double Data::meanValue() const {
    double sum = 0.0;
    for (double e : y) sum += e;
    return sum / y.size();
}
