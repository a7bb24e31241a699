#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <optional>
#include <vector>

#include "bandfit.h"
#include "defaults.h"

// Named sensors: each FBG is identified by the wavelength band it lives in, not
// by its position among the peaks of one spectrum, and its peak is converted to
// the sensor's engineering unit. Plain values, usable without a window.

enum class SensorUnit { Nanometre, Picometre, Microstrain, Kelvin };

// "nm", "pm", "ue", "K".
QString sensorUnitName(SensorUnit unit);
// The unit named `text` (exactly one of the names above); nullopt otherwise.
std::optional<SensorUnit> parseSensorUnit(const QString& text);
// Decimals a value of the unit is shown and recorded with: 4 for nm, else 3.
int sensorUnitDecimals(SensorUnit unit);
// `value` with the unit's decimals and '.' whatever the locale; an empty
// string for a missing (not finite) value.
QString formatSensorValue(double value, SensorUnit unit);

// Settings key under which the table is kept as the text of a table file;
// absent or empty means no sensors.
inline const char* const SENSORS_SETTINGS_KEY = "sensors";

// Defaults of the optional factor: 1 - photo-elastic coefficient of silica
// fibre for strain, and pm per kelvin for temperature.
constexpr double DEFAULT_STRAIN_FACTOR = 0.78;
constexpr double DEFAULT_KELVIN_FACTOR = 10.0;

struct Sensor {
    QString name;  // unique, not empty, no comma
    double lowNm = 0.0;
    double highNm = 0.0;  // lowNm < highNm; the band includes both ends
    SensorUnit unit = SensorUnit::Nanometre;
    // Rest wavelength; empty: the reference, else the first value of the run.
    std::optional<double> lambda0Nm;
    std::optional<double> factor;  // empty: the unit's default
    QString compensator;           // name of another sensor, or empty
    // Alarm limits in the sensor's unit, each optional: a value below
    // alarmLow or above alarmHigh raises an alarm, which clears once the
    // value is back inside by `deadband` (empty: 0). A sensor with any of the
    // three watches for a missing value as well.
    std::optional<double> alarmLow;
    std::optional<double> alarmHigh;
    std::optional<double> deadband;

    // The factor in force: `factor`, or the unit's default.
    double effectiveFactor() const;
    // True when any alarm field is given.
    bool hasAlarm() const { return alarmLow || alarmHigh || deadband; }
    bool operator==(const Sensor& other) const;
};

// A validated set of sensors in table order: names unique, bands not
// overlapping, every compensator an existing other sensor that has no
// compensator itself. Names have no comma, no control character and no space
// at either end. Alarm limits are finite, low below high when both are given,
// and the deadband is not negative. Bands may touch (one's high end equal to the next one's low
// end, as Detect proposes them); a peak exactly on such an end belongs to
// both. Numbers are finite, lambda0 is positive and the factor is not zero.
class SensorTable {
public:
    // The header line of the table file.
    static const char* const HEADER;  // "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator"
    // The header of a table with alarm columns: HEADER and
    // ",alarm_low,alarm_high,deadband".
    static const char* const ALARM_HEADER;

    SensorTable() = default;

    // Checks `sensors`; on success makes them the table and returns an empty
    // string, otherwise returns the reason naming the offending sensor and
    // leaves the table as it was.
    QString assign(const QVector<Sensor>& sensors);

    // Parses the text of a table file (UTF-8 CSV with HEADER or ALARM_HEADER;
    // lines starting with '#' and empty lines ignored; lambda0, factor,
    // compensator and the alarm fields may be empty; surrounding spaces of a field are dropped;
    // a field may be quoted as CSV quotes it, splitCsvLine()). A text of nothing but
    // such lines, the empty text included, is the empty table. On any error
    // returns "line N: reason" and leaves `table` unchanged; on success fills
    // `table` and returns an empty string.
    static QString parse(const QString& text, SensorTable& table);
    // The table as file text: the header, then one line per sensor; parse()
    // of it gives an equal table. The alarm columns are written only when a
    // sensor has an alarm field, so a table without alarms reads as before.
    // A name (or compensator) holding a double quote is quoted (csvField()).
    QString toText() const;

    const QVector<Sensor>& sensors() const { return list; }
    int size() const { return list.size(); }
    bool isEmpty() const { return list.isEmpty(); }
    // True when any sensor has an alarm field.
    bool hasAlarms() const;
    // Index of the sensor named `name`, or -1.
    int indexOf(const QString& name) const;
    bool operator==(const SensorTable& other) const { return list == other.list; }

private:
    QVector<Sensor> list;
};

// How the sensors are measured and recorded, beside their table.
struct SensorOptions {
    // A grating counts when its fitted amplitude reaches this many times the
    // spectrum's noise.
    double threshold = SENSOR_THRESHOLD;
    // Steps per reading of the sensor file and the MQTT messages.
    int averageSteps = SENSOR_AVERAGE;
    // A standard error beside every recorded and published value.
    bool uncertainties = false;
    bool operator==(const SensorOptions& o) const {
        return threshold == o.threshold && averageSteps == o.averageSteps &&
               uncertainties == o.uncertainties;
    }
};

// The bands of the table's sensors, in table order, for a BandFitter.
QVector<SensorBand> sensorBands(const SensorTable& table);

// Assigns each step's readings to the sensors of a table and converts them,
// with their standard errors. One assigner lives for one run of the
// acquisition (or one replay).
class SensorAssigner {
public:
    explicit SensorAssigner(const SensorTable& table = SensorTable());

    const SensorTable& table() const { return sensorTable; }

    // Forgets the first values and the ambiguity counts: a new run begins.
    // The reference stays.
    void restart();

    // One step. `peaks` are the fitted peak wavelengths (nm) of the step, in
    // any order. Each sensor takes the peak inside its band (ends included);
    // of several, the one nearest the band's centre, and the step counts as
    // ambiguous for that sensor. Afterwards wavelengths() and values() hold the
    // step's results, NaN where missing.
    void update(const QVector<double>& peaks);
    // One step from the band readings of the table's sensors (BandFitter on
    // sensorBands(table())), in table order: each sensor takes its band's
    // reading and standard error; two or more candidates count as ambiguous.
    void updateFromBands(const QVector<BandReading>& readings);

    // The assigned peak of each sensor in table order (nm), NaN when missing.
    const QVector<double>& wavelengths() const { return lastWavelengths; }
    // Each sensor's value in its unit, NaN when missing.
    const QVector<double>& values() const { return lastValues; }
    // The standard error of each value, in its unit: the reading's carried
    // through the conversion (the compensator's included; a rest wavelength
    // counts as exact). NaN when missing or not known (update(peaks)).
    const QVector<double>& uncertainties() const { return lastUncertainties; }
    // The fitted amplitude (counts) of each sensor's grating, NaN when
    // missing or not known.
    const QVector<double>& heights() const { return lastHeights; }
    // Per sensor, the number of steps since restart() with two or more peaks
    // in its band.
    const QVector<int>& ambiguousCounts() const { return ambiguous; }

    // Makes each sensor's current wavelength its reference (used as lambda0
    // where the table leaves it empty); a missing wavelength keeps that
    // sensor's previous reference.
    void addReference();
    void clearReference();

private:
    double restWavelength(int index) const;
    // The readings of the first `count` sensors; the others have none.
    void applyReadings(const BandReading* readings, int count);

    SensorTable sensorTable;
    QVector<int> compensatorIndex;  // -1 for none
    QVector<double> lastWavelengths;
    QVector<double> lastValues;
    QVector<double> lastUncertainties;  // of the values
    QVector<double> lastWavelengthErrors;  // nm
    QVector<double> lastHeights;
    std::vector<BandReading> fromPeaks;  // update(peaks)'s readings, reused
    QVector<double> firstWavelengths;      // NaN until the sensor's first value of the run
    QVector<double> referenceWavelengths;  // NaN without a reference
    QVector<int> ambiguous;
};

// Block averages of the sensors' values: one result per `steps` steps. Each
// value is the mean of the readings present in the block, its uncertainty the
// standard error of that mean (the sample standard deviation over the square
// root of the count); a block with a single reading keeps that reading's own
// uncertainty, one without any gives NaN. With 1 step every step is a block
// of itself and passes through unchanged. A block left incomplete when the
// run ends gives nothing.
class SensorAverager {
public:
    explicit SensorAverager(int steps = 1);

    int steps() const { return blockSteps; }
    // Forgets the block in progress.
    void restart();
    // Adds one step (values and uncertainties in table order, NaN where
    // missing). True when the step completes a block; values() and
    // uncertainties() then hold the block's results until the next call.
    bool add(const QVector<double>& values, const QVector<double>& uncertainties);

    const QVector<double>& values() const { return means; }
    const QVector<double>& uncertainties() const { return errors; }

private:
    int blockSteps;
    int taken = 0;
    QVector<double> sums, squares, shifts;
    QVector<int> counts;
    QVector<double> means, errors;
};
