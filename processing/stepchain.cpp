/*
 * Runs one step's spectrum processing on a single Data object. prepareSpectrum shows the raw
 * spectrum to the band fitter, then removes the baseline and crops to the window. findStepPeaks
 * measures the bands, normalises both axes to [0, 1], detects peaks and copies the chosen ones
 * through selectFbgs. runChain calls the two stages in that order.
 */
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
        // Any bad part discards the whole list and selects every peak. Bad means not a number,
        // below 1, or above count. With 5 peaks, "2,9" gives 0..4, while "3,1" gives 2,0.
        if (!ok || number < 1 || number > count) {
            selected.clear();
            for (int i = 0; i < count; ++i) selected.append(i);
            return selected;
        }
        selected.append(number - 1);
    }
    return selected;
}

void prepareSpectrum(Data& data, const ChainSettings& settings, BandFitter* bands) {
    if (bands && !bands->isEmpty()) bands->markSaturated(data);
    if (settings.baselineIterations > 0)
        data.removeBaseline(settings.baselineOrder, settings.baselineIterations);
    data.setRange(settings.rangeMin, settings.rangeMax);
}

void findStepPeaks(Data& data, const ChainSettings& settings, StepResult& result,
                   BandFitter* bands) {
    // The bands are measured before the scaling below, so they see the prepared spectrum and not
    // its [0, 1] copy.
    if (bands && !bands->isEmpty())
        bands->measure(data, settings.points, result.bands);
    else
        result.bands.resize(0);
    const ScaleInfo unit(0.0, 1.0);
    data.calcBounds();
    data.scaleX(unit);
    data.scaleY(unit);
    result.peaks = data.detectPeaks(settings.rising, settings.falling, settings.points);

    // Every index is below peaks.size(), so the lookup stays in range. With no peaks, any
    // selection yields an empty list.
    const QVector<int> selection = selectFbgs(settings.fbgSelection, result.peaks.size());
    result.selected.resize(0);
    result.selected.reserve(selection.size());
    for (int index : selection) result.selected.append(result.peaks[index]);
}

void runChain(Data& data, const ChainSettings& settings, StepResult& result, BandFitter* bands) {
    prepareSpectrum(data, settings, bands);
    findStepPeaks(data, settings, result, bands);
}
