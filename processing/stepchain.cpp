#include "stepchain.h"

#include <QStringList>
#include <algorithm>
#include <cmath>
#include <limits>

#include "scaleinfo.h"

QVector<int> selectFbgs(const QString& selection, int count) {
    QVector<int> selected;
    const QStringList parts = selection.split(',', Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        bool ok = false;
        // The 1-based number is checked before it becomes an index, so that
        // the smallest int cannot overflow.
        const int number = part.toInt(&ok, 10);
        if (!ok || number < 1 || number > count) {
            selected.clear();
            for (int i = 0; i < count; ++i) selected.append(i);
            return selected;
        }
        selected.append(number - 1);
    }
    return selected;
}

void prepareSpectrum(Data& data, const ChainSettings& settings) {
    if (settings.baselineIterations > 0)
        data.removeBaseline(settings.baselineOrder, settings.baselineIterations);
    data.setRange(settings.rangeMin, settings.rangeMax);
}

void findStepPeaks(Data& data, const ChainSettings& settings, StepResult& result) {
    const ScaleInfo unit(0.0, 1.0);
    data.calcBounds();
    data.scaleX(unit);
    data.scaleY(unit);
    result.peaks = data.detectPeaks(settings.rising, settings.falling, settings.points);

    const QVector<int> selection = selectFbgs(settings.fbgSelection, result.peaks.size());
    result.selected.resize(0);
    result.selected.reserve(selection.size());
    for (int index : selection) result.selected.append(result.peaks[index]);
}

void peakHeights(const Data& data, const QVector<double>& wavelengths, QVector<double>& heights) {
    heights.resize(wavelengths.size());
    const int n = data.x.size();
    for (int i = 0; i < wavelengths.size(); ++i) {
        heights[i] = std::numeric_limits<double>::quiet_NaN();
        if (n < 1 || std::isnan(wavelengths[i])) continue;
        // x and y are normalised: back to nm and counts through the bounds.
        const double x = data.xBounds.scale(wavelengths[i], data.xScale);
        const auto after = std::lower_bound(data.x.cbegin(), data.x.cend(), x);
        if (after == data.x.cend()) continue;
        const int k = static_cast<int>(after - data.x.cbegin());
        double y = data.y[k];
        if (*after != x) {
            if (k == 0) continue;
            const double x0 = data.x[k - 1], x1 = data.x[k];
            y = data.y[k - 1] + (data.y[k] - data.y[k - 1]) * ((x - x0) / (x1 - x0));
        }
        heights[i] = data.yScale.scale(y, data.yBounds);
    }
}

void runChain(Data& data, const ChainSettings& settings, StepResult& result) {
    prepareSpectrum(data, settings);
    findStepPeaks(data, settings, result);
}
