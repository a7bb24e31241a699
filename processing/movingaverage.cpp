#include "movingaverage.h"

MovingAverage::MovingAverage(unsigned maxCount) : maxCount(maxCount) {}

const QVector<double>& MovingAverage::update(const QVector<double>& values) {
    if (values.size() != sum.size()) {
        average = values;
        sum = average;
        count = 1;
        return average;
    }
    ++count;
    const double n = count;
    double* s = sum.data();
    double* a = average.data();
    const double* v = values.constData();
    for (unsigned i = 0; i < unsigned(sum.size()); ++i) {
        s[i] += v[i];
        a[i] = s[i] / n;
    }
    if (count >= maxCount) limit();
    return average;
}

void MovingAverage::limit() {
    // The mean stays as it is; the sum is rescaled to stand for a third of the
    // vectors, so that newer vectors weigh more from now on.
    const std::uint32_t oldCount = count;
    count = oldCount / 3;
    const double ratio = double(oldCount) / double(count);
    for (double& s : sum) s /= ratio;
}

void MovingAverage::reset() {
    average.clear();
    sum.clear();
    count = 0;
}
