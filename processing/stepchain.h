#pragma once

#include <QString>
#include <QVector>

#include "bandfit.h"
#include "data.h"
#include "defaults.h"

// The processing parameters of one step, as plain values. The window fills
// them from its option panels; the command-line programs from the settings
// store and their flags.
struct ChainSettings {
    int baselineOrder = BASELINE_ORDER;
    int baselineIterations = BASELINE_ITERS;  // 0 or less: no baseline removal
    double rangeMin = RANGE_MIN;              // nm
    double rangeMax = RANGE_MAX;              // nm
    double rising = PEAK_RISING;
    double falling = PEAK_FALLING;
    int points = PEAK_POINTS;
    // Comma-separated 1-based peak numbers; any other text selects every peak.
    QString fbgSelection = QStringLiteral("all");
};

// 0-based indices, all in [0, count), of the peaks that `selection` keeps: the
// listed numbers in their order (none for an empty list) when every part is a
// number from 1 to count, else every peak in order.
QVector<int> selectFbgs(const QString& selection, int count);

// What one step's chain found.
struct StepResult {
    QVector<double> peaks;     // every detected peak, nm, in order along the axis
    QVector<double> selected;  // the selected FBGs' peaks, in selection order
    // One per band of the fitter given to the chain, in its order; empty
    // without one.
    QVector<BandReading> bands;
};

// The chain of one step, in two stages so that a caller can show the prepared
// spectrum in between. `data` holds the raw spectrum and is transformed in
// place; the same input and settings give the same bits on every machine.
//
// Stage 1: baseline removal (when iterations > 0) and the crop to the window.
// A non-empty `bands` is shown the raw spectrum first, so that its next
// measurement leaves the pixels at full scale out; pass the fitter that
// stage 2 gets.
void prepareSpectrum(Data& data, const ChainSettings& settings, BandFitter* bands = nullptr);
// Stage 2: the sensors' bands measured on the prepared spectrum (with a
// non-empty `bands`), then bounds, normalisation to [0, 1] on both axes, peak
// detection and the FBG selection. `result` is overwritten; its storage is
// reused. The band readings do not depend on the global peak thresholds.
void findStepPeaks(Data& data, const ChainSettings& settings, StepResult& result,
                   BandFitter* bands = nullptr);
// Both stages. Sensors take the band readings afterwards
// (SensorAssigner::updateFromBands(result.bands)): their first-value rule makes them
// depend on the order of the steps, while this chain does not.
void runChain(Data& data, const ChainSettings& settings, StepResult& result,
              BandFitter* bands = nullptr);
