#pragma once

#include <QString>

#include "defaults.h"
#include "stepchain.h"

class QSettings;

// Settings keys of the acquisition parameters, at the top level of the
// settings store, in the order in which they are written and read.
namespace AcquisitionKeys {
constexpr const char* DEVICE_NAME = "deviceName";
constexpr const char* EXPOSURE_TIME = "exposureTime";
constexpr const char* EXPOSURE_WAIT = "exposureWait";
constexpr const char* BASELINE_ORDER = "baselineOrder";
constexpr const char* BASELINE_ITERATIONS = "baselineIterations";
constexpr const char* PEAK_RISING = "peakRising";
constexpr const char* PEAK_FALLING = "peakFalling";
constexpr const char* PEAK_POINTS = "peakPoints";
constexpr const char* SELECTED_FBGS = "selectedFBGs";
constexpr const char* RANGE_MIN = "rangeMin";
constexpr const char* RANGE_MAX = "rangeMax";
}  // namespace AcquisitionKeys

// The device file of the driver backend when none is stored.
constexpr const char* DEFAULT_DEVICE_NAME = "/dev/imon512e20";
// Any text that is not a list of peak numbers selects every peak.
constexpr const char* DEFAULT_SELECTED_FBGS = "all";
// The smallest width of the wavelength window, nm.
constexpr double MIN_RANGE_WIDTH = 1.0;

// The limits and decimals of the acquisition options panel's fields: what a
// value can be after the window has shown it. Every value read from the
// settings store or from a command line is brought into them, so that every
// program works with exactly what the window would.
struct FieldLimits {
    double minimum;
    double maximum;
    int decimals;  // -1: an integer field
};
namespace AcquisitionLimits {
constexpr FieldLimits EXPOSURE{1.0, 1000.0, 2};
constexpr FieldLimits EXPOSURE_WAIT{0.0, 100000.0, 2};
constexpr FieldLimits RANGE_MIN{1509.0, 1596.0, 1};
constexpr FieldLimits RANGE_MAX{1509.0, 1597.0, 1};
constexpr FieldLimits BASELINE_ORDER{0, 10, -1};
constexpr FieldLimits BASELINE_ITERATIONS{0, 1000, -1};
constexpr FieldLimits PEAK_RISING{0.0, 10.0, 2};
constexpr FieldLimits PEAK_FALLING{0.0, 10.0, 2};
constexpr FieldLimits PEAK_POINTS{1, 51, -1};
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

// Reads the keys above with the panel's defaults for absent keys and the
// panel's conversions (a stored text that is no number reads as 0), clamped as
// the panel would: the values the window would show after loading.
AcquisitionSettings loadAcquisitionSettings(QSettings& settings);
// Writes all keys above.
void saveAcquisitionSettings(QSettings& settings, const AcquisitionSettings& values);
