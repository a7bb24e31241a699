#pragma once

#include <QString>
#include <QVector>

#include "sensors.h"

// The peak line with sensors: per sensor of `table`, in table order,
// "name value unit" with the value of `values` at the sensor's index (missing
// as "-", also where `values` is too short), the sensors separated by two
// spaces. For example "S1 1529.8713 nm  strain 12.821 ue  T - K".
QString sensorPeakLine(const SensorTable& table, const QVector<double>& values);

// The sensors that had two or more peaks in their band in some steps of the
// run, as "Ambiguous steps this run: name count, ..." in table order; empty
// when there were none. `counts` holds one count per sensor of `table`.
QString sensorAmbiguityText(const SensorTable& table, const QVector<int>& counts);
