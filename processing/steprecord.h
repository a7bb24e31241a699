#pragma once

#include <QDateTime>
#include <QVector>

// Everything downstream of one completed acquisition step needs: the display,
// the files, the queue and the programs without a window.
struct StepRecord {
    // Milliseconds from the start of the run to the reading of the spectrum.
    int timeMs = 0;
    // The moment of the reading, in UTC.
    QDateTime utc;
    // The reference average at that moment; possibly empty, possibly of another
    // length than `selected`.
    QVector<double> reference;
    // Every detected peak (nm), in order along the axis.
    QVector<double> peaks;
    // The selected FBGs' peaks (nm), in selection order: what the peaks file
    // and the queue carry.
    QVector<double> selected;
    // Per sensor of the table in force, in table order: the assigned peak (nm)
    // and the value in the sensor's unit; NaN where missing. Empty without
    // sensors.
    QVector<double> sensorWavelengths;
    QVector<double> sensorValues;
    // Per sensor, parallel to sensorValues: the value's uncertainty (NaN when
    // not measured), and the height of the spectrum at the assigned peak
    // (counts above the baseline, NaN when missing).
    QVector<double> sensorUncertainties;
    QVector<double> sensorHeights;
};
