#pragma once

#include <QVector>

#include "sensors.h"

// Widest reach of a proposed band on either side of its peak, nm.
constexpr double PROPOSED_HALF_BAND_NM = 1.5;

// A first sensor table for the peaks of one spectrum, for the user to rename
// and adjust: one sensor per distinct peak in wavelength order, named S1,
// S2, ..., unit nm, no rest wavelength, factor or compensator. Each band
// reaches from its peak half-way to the neighbouring peaks and no further
// than PROPOSED_HALF_BAND_NM. Ends are on a 0.001 nm grid: an end half-way
// to a neighbour is the grid point nearest to the middle, shared by the two
// bands (they touch); an end at the full reach is rounded towards the peak.
// NaN and infinite peaks are ignored, and so are repeats of a peak.
QVector<Sensor> proposeSensors(QVector<double> peaks);
