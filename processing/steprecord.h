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
    // The standard error of each value in its unit, and the fitted amplitude
    // (counts) of each sensor's grating; NaN where missing or not measured.
    QVector<double> sensorUncertainties;
    QVector<double> sensorHeights;
    // On the step that completes a block of the sensors' averaging, each
    // sensor's block mean and its standard error (what the sensor file and
    // the MQTT messages carry); empty on every other step and without
    // sensors. With blocks of one step these equal the step's values and
    // uncertainties.
    QVector<double> sensorAverageValues;
    QVector<double> sensorAverageUncertainties;
};
