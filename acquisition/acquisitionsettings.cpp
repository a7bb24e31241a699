/*
 * Brings acquisition parameters into the options panel's field limits, and moves them between a
 * QSettings store, the AcquisitionSettings struct and a map keyed like the store. Loading reads
 * each key through the settings table's readers and then passes the result through
 * clampAcquisitionSettings(), so a loaded struct holds what the window's fields would show. Saving
 * and acquisitionSettingsValues() write the same keys unchecked, so callers should hand them
 * clamped values. The device name and the FBG selection are texts that pass through unchanged.
 */
#include "acquisitionsettings.h"

#include <QSettings>
#include <QVariant>
#include <algorithm>
#include <cmath>

namespace {

// Example: a finite 1234.567 for EXPOSURE (1 to 1000, 2 decimals) becomes 1234.57 and is then
// clamped to 1000.
double fitDouble(double value, const FieldLimits& limits) {
    // A value that is no finite number never reaches the fields: it becomes
    // their minimum, as the window's field would show it.
    return std::isfinite(value) ? fitToField(value, limits) : limits.minimum;
}

// Integers need no finiteness check. fitToField() rounds them (decimals -1) and clamps them, so
// the cast gets a whole number inside the field's limits.
int fitInt(int value, const FieldLimits& limits) {
    return static_cast<int>(fitToField(value, limits));
}

}  // namespace

AcquisitionSettings clampAcquisitionSettings(const AcquisitionSettings& settings) {
    namespace L = AcquisitionLimits;
    // Works on a copy, so deviceName and fbgSelection come back exactly as given.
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
    // Example: rangeMin 1596.0 and rangeMax 1590.0 are less than MIN_RANGE_WIDTH apart, so the
    // maximum becomes 1597.0. RANGE_MIN tops out at 1596 and RANGE_MAX at 1597, so minimum + 1 nm
    // always fits and the width is always reached.
    chain.rangeMax = fitDouble(settings.chain.rangeMax, L::RANGE_MAX);
    // The panel's range check: the minimum stays, the maximum moves up.
    if (chain.rangeMax - chain.rangeMin < MIN_RANGE_WIDTH)
        chain.rangeMax = fitDouble(chain.rangeMin + MIN_RANGE_WIDTH, L::RANGE_MAX);
    return result;
}

// The readers have already rounded and clamped each number on its own. The final clamp is still
// needed for the width check between rangeMin and rangeMax, which no single reader can make.
AcquisitionSettings loadAcquisitionSettings(QSettings& settings) {
    namespace K = AcquisitionKeys;
    namespace T = SettingsTable;
    AcquisitionSettings values;
    ChainSettings& chain = values.chain;
    values.deviceName =
        readTextSetting(settings, K::DEVICE_NAME, QString::fromLatin1(DEFAULT_DEVICE_NAME));
    values.exposureMs = readNumberSetting(settings, T::EXPOSURE_TIME);
    values.sleepMs = readNumberSetting(settings, T::EXPOSURE_WAIT);
    chain.baselineOrder = readIntegerSetting(settings, T::BASELINE_ORDER);
    chain.baselineIterations = readIntegerSetting(settings, T::BASELINE_ITERATIONS);
    chain.rising = readNumberSetting(settings, T::PEAK_RISING);
    chain.falling = readNumberSetting(settings, T::PEAK_FALLING);
    chain.points = readIntegerSetting(settings, T::PEAK_POINTS);
    chain.fbgSelection =
        readTextSetting(settings, K::SELECTED_FBGS, QString::fromLatin1(DEFAULT_SELECTED_FBGS));
    chain.rangeMin = readNumberSetting(settings, T::RANGE_MIN);
    chain.rangeMax = readNumberSetting(settings, T::RANGE_MAX);
    return clampAcquisitionSettings(values);
}

// Stores the values as they are. A value outside its field is written unchanged and is only
// brought back in at the next load.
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

// Keeps the key list identical to saveAcquisitionSettings(). Adding a key to only one of the two
// makes the run metadata and the store disagree.
QVariantMap acquisitionSettingsValues(const AcquisitionSettings& values) {
    namespace K = AcquisitionKeys;
    const ChainSettings& chain = values.chain;
    QVariantMap map;
    map.insert(K::DEVICE_NAME, values.deviceName);
    map.insert(K::EXPOSURE_TIME, values.exposureMs);
    map.insert(K::EXPOSURE_WAIT, values.sleepMs);
    map.insert(K::BASELINE_ORDER, chain.baselineOrder);
    map.insert(K::BASELINE_ITERATIONS, chain.baselineIterations);
    map.insert(K::PEAK_RISING, chain.rising);
    map.insert(K::PEAK_FALLING, chain.falling);
    map.insert(K::PEAK_POINTS, chain.points);
    map.insert(K::SELECTED_FBGS, chain.fbgSelection);
    map.insert(K::RANGE_MIN, chain.rangeMin);
    map.insert(K::RANGE_MAX, chain.rangeMax);
    return map;
}
