#include "sensorproposal.h"

#include <algorithm>
#include <cmath>

namespace {

// On the 0.001 nm grid, rounding towards the peak (the reach is a limit);
// the small allowance keeps values that are on the grid in decimal from
// moving by a step.
double gridUp(double nm) {
    return std::ceil(nm * 1000.0 - 1e-6) / 1000.0;
}
double gridDown(double nm) {
    return std::floor(nm * 1000.0 + 1e-6) / 1000.0;
}

}  // namespace

QVector<Sensor> proposeSensors(QVector<double> peaks) {
    peaks.erase(
        std::remove_if(peaks.begin(), peaks.end(), [](double p) { return !std::isfinite(p); }),
        peaks.end());
    std::sort(peaks.begin(), peaks.end());
    peaks.erase(std::unique(peaks.begin(), peaks.end()), peaks.end());

    QVector<Sensor> sensors;
    sensors.reserve(peaks.size());
    for (int i = 0; i < peaks.size(); ++i) {
        const double peak = peaks[i];
        // Half-way to a neighbour closer than twice the reach, on the grid
        // point nearest to it, which both bands share.
        auto halfWay = [](double a, double b) { return std::round((a + b) / 2 * 1000.0) / 1000.0; };
        Sensor sensor;
        sensor.name = QStringLiteral("S%1").arg(i + 1);
        sensor.lowNm = i > 0 && peak - peaks[i - 1] < 2 * PROPOSED_HALF_BAND_NM
                           ? halfWay(peaks[i - 1], peak)
                           : gridUp(peak - PROPOSED_HALF_BAND_NM);
        sensor.highNm = i + 1 < peaks.size() && peaks[i + 1] - peak < 2 * PROPOSED_HALF_BAND_NM
                            ? halfWay(peak, peaks[i + 1])
                            : gridDown(peak + PROPOSED_HALF_BAND_NM);
        sensor.unit = SensorUnit::Nanometre;
        sensors.append(sensor);
    }
    return sensors;
}
