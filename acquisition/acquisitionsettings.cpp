#include "acquisitionsettings.h"

#include <QSettings>
#include <QVariant>
#include <algorithm>

namespace {

// What QDoubleSpinBox::setValue does to a value: rounds it to the field's
// decimals through its text form, then clamps it.
double fitDouble(double value, const FieldLimits& limits) {
    const double rounded = QString::number(value, 'f', limits.decimals).toDouble();
    return std::min(std::max(rounded, limits.minimum), limits.maximum);
}

int fitInt(int value, const FieldLimits& limits) {
    return std::min(std::max(value, static_cast<int>(limits.minimum)),
                    static_cast<int>(limits.maximum));
}

}  // namespace

AcquisitionSettings clampAcquisitionSettings(const AcquisitionSettings& settings) {
    namespace L = AcquisitionLimits;
    AcquisitionSettings result = settings;
    result.exposureMs = fitDouble(settings.exposureMs, L::EXPOSURE);
    result.sleepMs = fitDouble(settings.sleepMs, L::EXPOSURE_WAIT);
    ChainSettings& chain = result.chain;
    chain.baselineOrder = fitInt(settings.chain.baselineOrder, L::BASELINE_ORDER);
    chain.baselineIterations = fitInt(settings.chain.baselineIterations, L::BASELINE_ITERATIONS);
    chain.rising = fitDouble(settings.chain.rising, L::PEAK_RISING);
    chain.falling = fitDouble(settings.chain.falling, L::PEAK_FALLING);
    chain.points = fitInt(settings.chain.points, L::PEAK_POINTS);
    chain.rangeMin = fitDouble(settings.chain.rangeMin, L::RANGE_MIN);
    chain.rangeMax = fitDouble(settings.chain.rangeMax, L::RANGE_MAX);
    // The panel's range check: the minimum stays, the maximum moves up.
    if (chain.rangeMax - chain.rangeMin < MIN_RANGE_WIDTH)
        chain.rangeMax = fitDouble(chain.rangeMin + MIN_RANGE_WIDTH, L::RANGE_MAX);
    return result;
}

AcquisitionSettings loadAcquisitionSettings(QSettings& settings) {
    namespace K = AcquisitionKeys;
    AcquisitionSettings values;
    ChainSettings& chain = values.chain;
    values.deviceName =
        settings.value(K::DEVICE_NAME, QString::fromLatin1(DEFAULT_DEVICE_NAME)).toString();
    values.exposureMs = settings.value(K::EXPOSURE_TIME, EXPOSURE_TIME_MS).toDouble();
    values.sleepMs = settings.value(K::EXPOSURE_WAIT, EXPOSURE_WAIT_MS).toDouble();
    chain.baselineOrder = settings.value(K::BASELINE_ORDER, BASELINE_ORDER).toInt();
    chain.baselineIterations = settings.value(K::BASELINE_ITERATIONS, BASELINE_ITERS).toInt();
    chain.rising = settings.value(K::PEAK_RISING, PEAK_RISING).toDouble();
    chain.falling = settings.value(K::PEAK_FALLING, PEAK_FALLING).toDouble();
    chain.points = settings.value(K::PEAK_POINTS, PEAK_POINTS).toInt();
    chain.fbgSelection =
        settings.value(K::SELECTED_FBGS, QString::fromLatin1(DEFAULT_SELECTED_FBGS)).toString();
    chain.rangeMin = settings.value(K::RANGE_MIN, RANGE_MIN).toDouble();
    chain.rangeMax = settings.value(K::RANGE_MAX, RANGE_MAX).toDouble();
    return clampAcquisitionSettings(values);
}

void saveAcquisitionSettings(QSettings& settings, const AcquisitionSettings& values) {
    namespace K = AcquisitionKeys;
    const ChainSettings& chain = values.chain;
    settings.setValue(K::DEVICE_NAME, values.deviceName);
    settings.setValue(K::EXPOSURE_TIME, values.exposureMs);
    settings.setValue(K::EXPOSURE_WAIT, values.sleepMs);
    settings.setValue(K::BASELINE_ORDER, chain.baselineOrder);
    settings.setValue(K::BASELINE_ITERATIONS, chain.baselineIterations);
    settings.setValue(K::PEAK_RISING, chain.rising);
    settings.setValue(K::PEAK_FALLING, chain.falling);
    settings.setValue(K::PEAK_POINTS, chain.points);
    settings.setValue(K::SELECTED_FBGS, chain.fbgSelection);
    settings.setValue(K::RANGE_MIN, chain.rangeMin);
    settings.setValue(K::RANGE_MAX, chain.rangeMax);
}
