#pragma once

#include <QString>
#include <QVariantMap>

#include "defaults.h"
#include "settingstable.h"
#include "stepchain.h"

class QSettings;

// Settings keys of the acquisition parameters, at the top level of the
// settings store, in the order in which they are written and read.
// The numbers among them are entries of SettingsTable.
namespace AcquisitionKeys {
constexpr const char* DEVICE_NAME = "deviceName";
constexpr const char* EXPOSURE_TIME = SettingsTable::EXPOSURE_TIME.key;
constexpr const char* EXPOSURE_WAIT = SettingsTable::EXPOSURE_WAIT.key;
constexpr const char* BASELINE_ORDER = SettingsTable::BASELINE_ORDER.key;
constexpr const char* BASELINE_ITERATIONS = SettingsTable::BASELINE_ITERATIONS.key;
constexpr const char* PEAK_RISING = SettingsTable::PEAK_RISING.key;
constexpr const char* PEAK_FALLING = SettingsTable::PEAK_FALLING.key;
constexpr const char* PEAK_POINTS = SettingsTable::PEAK_POINTS.key;
constexpr const char* SELECTED_FBGS = "selectedFBGs";
constexpr const char* RANGE_MIN = SettingsTable::RANGE_MIN.key;
constexpr const char* RANGE_MAX = SettingsTable::RANGE_MAX.key;
}  // namespace AcquisitionKeys

// The device file of the driver backend when none is stored.
constexpr const char* DEFAULT_DEVICE_NAME = "/dev/imon512e20";
// Any text that is not a list of peak numbers selects every peak.
constexpr const char* DEFAULT_SELECTED_FBGS = "all";
// The smallest width of the wavelength window, nm.
constexpr double MIN_RANGE_WIDTH = 1.0;

// The limits and decimals of the acquisition options panel's fields (from
// SettingsTable): every value read from the settings store or from a command
// line is brought into them, so that every program works with exactly what
// the window would.
namespace AcquisitionLimits {
constexpr FieldLimits EXPOSURE = SettingsTable::EXPOSURE_TIME.limits;
constexpr FieldLimits EXPOSURE_WAIT = SettingsTable::EXPOSURE_WAIT.limits;
constexpr FieldLimits RANGE_MIN = SettingsTable::RANGE_MIN.limits;
constexpr FieldLimits RANGE_MAX = SettingsTable::RANGE_MAX.limits;
constexpr FieldLimits BASELINE_ORDER = SettingsTable::BASELINE_ORDER.limits;
constexpr FieldLimits BASELINE_ITERATIONS = SettingsTable::BASELINE_ITERATIONS.limits;
constexpr FieldLimits PEAK_RISING = SettingsTable::PEAK_RISING.limits;
constexpr FieldLimits PEAK_FALLING = SettingsTable::PEAK_FALLING.limits;
constexpr FieldLimits PEAK_POINTS = SettingsTable::PEAK_POINTS.limits;
}  // namespace AcquisitionLimits

// Every parameter of an acquisition run, as plain values.
struct AcquisitionSettings {
    QString deviceName = QString::fromLatin1(DEFAULT_DEVICE_NAME);
    double exposureMs = EXPOSURE_TIME_MS;
    double sleepMs = EXPOSURE_WAIT_MS;  // pause after each cycle
    ChainSettings chain;

    // The exposure cycle handed to the device: exposure + CYCLE_WAIT_MS.
    double cycleMs() const { return exposureMs + CYCLE_WAIT_MS; }
    // The period of the acquisition steps: cycle + sleep.
    double totalMs() const { return cycleMs() + sleepMs; }
};

// `settings` brought into the panel's field limits the way the panel brings a
// value it is given: each number rounded to its field's decimals and clamped,
// then the maximum of the window raised to at least the minimum + 1 nm.
AcquisitionSettings clampAcquisitionSettings(const AcquisitionSettings& settings);

// Reads the keys above through the settings table's readers: the defaults
// for absent keys, numbers rounded and clamped as the panel's fields do, and
// the default with a warning for a value that is no finite number of its
// kind. Then the range check as in clampAcquisitionSettings(): the values the
// window shows after loading.
AcquisitionSettings loadAcquisitionSettings(QSettings& settings);
// Writes all keys above.
void saveAcquisitionSettings(QSettings& settings, const AcquisitionSettings& values);

// The values of all keys above by key, as saveAcquisitionSettings() stores
// them: what the run metadata records.
QVariantMap acquisitionSettingsValues(const AcquisitionSettings& values);
