#pragma once

#include <QString>

#include "defaults.h"

struct SensorOptions;
class QSettings;

// The one table of the numeric settings: key, limits, decimals, default and
// command-line flag. The window's fields take their ranges from it, and every
// reader of the settings store and every flag parser checks against it, so a
// value can never be something the window could not show.

// The limits and decimals of a field: what a value can be after the window
// has shown it.
struct FieldLimits {
    double minimum;
    double maximum;
    int decimals;  // -1: an integer field
};

struct NumberSetting {
    const char* key;  // settings key; "group/key" for a key inside a group
    FieldLimits limits;
    double defaultValue;
    const char* flag;  // the headless programs' flag, or nullptr
};

namespace SettingsTable {
constexpr NumberSetting EXPOSURE_TIME{
    "exposureTime", {1.0, 1000.0, 2}, ::EXPOSURE_TIME_MS, "--exposure"};
constexpr NumberSetting EXPOSURE_WAIT{
    "exposureWait", {0.0, 100000.0, 2}, ::EXPOSURE_WAIT_MS, "--sleep"};
constexpr NumberSetting BASELINE_ORDER{"baselineOrder", {0, 10, -1}, ::BASELINE_ORDER, "--order"};
constexpr NumberSetting BASELINE_ITERATIONS{
    "baselineIterations", {0, 1000, -1}, ::BASELINE_ITERS, "--iterations"};
constexpr NumberSetting PEAK_RISING{"peakRising", {0.0, 10.0, 2}, ::PEAK_RISING, "--rising"};
constexpr NumberSetting PEAK_FALLING{"peakFalling", {0.0, 10.0, 2}, ::PEAK_FALLING, "--falling"};
constexpr NumberSetting PEAK_POINTS{"peakPoints", {1, 51, -1}, ::PEAK_POINTS, "--points"};
constexpr NumberSetting RANGE_MIN{"rangeMin", {1509.0, 1596.0, 1}, ::RANGE_MIN, "--range"};
constexpr NumberSetting RANGE_MAX{"rangeMax", {1509.0, 1597.0, 1}, ::RANGE_MAX, "--range"};
constexpr NumberSetting SENSOR_THRESHOLD{
    "sensorThreshold", {1.0, 100.0, 1}, ::SENSOR_THRESHOLD, "--sensor-threshold"};
constexpr NumberSetting SENSOR_AVERAGE{
    "sensorAverage", {1, 1000000, -1}, ::SENSOR_AVERAGE, "--sensor-average"};
constexpr NumberSetting MQTT_QOS{"mqtt/qos", {0, 1, -1}, 1, "--mqtt-qos"};
constexpr NumberSetting MQTT_BACKLOG_SECONDS{
    "mqtt/backlogSeconds", {0, 24 * 3600, -1}, 600, nullptr};
// Recording: the period of the file sets in seconds (0: one set, never cut),
// how many sets of a name to keep (0: all), and the free space below which
// the raw spectra stop, in MiB (0: the smaller of 2 GiB and 5 % of the file
// system; -1: no guard, only for the headless programs' flag and store).
constexpr NumberSetting ROTATE_SECONDS{
    "recordingRotateSeconds", {0, 366 * 86400, -1}, 0, "--rotate"};
constexpr NumberSetting KEEP_SETS{"recordingKeepSets", {0, 1000000, -1}, 0, "--keep"};
constexpr NumberSetting MIN_FREE_MIB{"recordingMinFreeMiB", {-1, 1 << 30, -1}, 0, "--min-free"};
// How long a clean stop waits for the broker to take the steps still queued.
constexpr NumberSetting MQTT_DRAIN_SECONDS{"mqtt/drainSeconds", {0, 3600, -1}, 10, "--mqtt-drain"};
// The trend view's time window; the view takes only its own choices.
constexpr NumberSetting TREND_WINDOW_SECONDS{
    "trend/windowSeconds", {10, 24 * 3600, -1}, 600, nullptr};
// How long a sensor with alarm limits may go without a value before its
// "missing" alarm is raised.
constexpr NumberSetting ALARM_MISSING_SECONDS{
    "alarmMissingSeconds", {0.1, 3600.0, 1}, 5.0, "--alarm-missing"};

// Every entry above, in the order in which the settings store holds them.
constexpr const NumberSetting* ALL[] = {
    &EXPOSURE_TIME, &EXPOSURE_WAIT, &BASELINE_ORDER,       &BASELINE_ITERATIONS,
    &PEAK_RISING,   &PEAK_FALLING,  &PEAK_POINTS,          &RANGE_MIN,
    &RANGE_MAX,     &SENSOR_THRESHOLD, &SENSOR_AVERAGE,     &MQTT_QOS,
    &MQTT_BACKLOG_SECONDS, &MQTT_DRAIN_SECONDS,
    &TREND_WINDOW_SECONDS,
    &ALARM_MISSING_SECONDS,
    &ROTATE_SECONDS, &KEEP_SETS,    &MIN_FREE_MIB,
};
}  // namespace SettingsTable

// `value` as the field shows it: rounded to the field's decimals (through the
// text form, as QDoubleSpinBox does) or to a whole number, then clamped.
// `value` must be finite.
double fitToField(double value, const FieldLimits& limits);

// The stored value of `setting`, read with the reader's rules:
// - absent: the default;
// - a finite number (for an integer field: a whole number): brought into the
//   field by fitToField();
// - anything else (a text that is no number, nan, inf, a fraction for an
//   integer field, a list, a stored object): the default, and one warning
//   through qWarning() naming the file, the key and the value.
// Keys are full paths ("mqtt/qos"): read them with no group open.
double readNumberSetting(QSettings& store, const NumberSetting& setting);
int readIntegerSetting(QSettings& store, const NumberSetting& setting);
// "true"/"false" (or 1/0, any case); anything else gives `defaultValue` and a
// warning.
bool readBoolSetting(QSettings& store, const char* key, bool defaultValue);
// A text; a value that QSettings split into a list at its commas is joined
// again with ",". Anything that is not text gives `defaultValue` and a warning.
QString readTextSetting(QSettings& store, const char* key, const QString& defaultValue);

// The text of a number for the command line: a finite number inside the
// field's limits (a whole number for an integer field). Returns an empty
// string and sets `value`, or a one-line reason naming `flag`.
QString parseNumberFlag(const char* flag, const QString& text, const FieldLimits& limits,
                        double& value);

// Settings keys of the sensors' options (SensorOptions), at the top level.
namespace SensorOptionKeys {
constexpr const char* THRESHOLD = SettingsTable::SENSOR_THRESHOLD.key;
constexpr const char* AVERAGE = SettingsTable::SENSOR_AVERAGE.key;
constexpr const char* UNCERTAINTIES = "sensorUncertainties";
}  // namespace SensorOptionKeys

// The sensors' options from the store, read like the keys above.
SensorOptions loadSensorOptions(QSettings& settings);
void saveSensorOptions(QSettings& settings, const SensorOptions& options);
