/*
 * Turns stored QSettings values into numbers, booleans and texts checked against the settings
 * table, parses numeric command-line flags against the same limits, and loads and saves the sensor
 * options. Each number goes through storedNumber(), which accepts only a finite value that is
 * wholly a number; the store readers then round and clamp it with fitToField(), while
 * parseNumberFlag() refuses an out-of-range value instead. An unusable stored value gives the
 * default and one qWarning(). The warning names the file through settingsFileName(), so a value
 * read from openSettings()' private copy is still reported under the user's file.
 */
#include "settingstable.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <optional>

#include "sensors.h"
#include "settingsstore.h"

namespace {

// What a warning shows of a stored value: enough to find it in the file.
QString shown(const QVariant& value) {
    // Texts are cut to 40 characters plus "..." and quoted. Other types show only their type name,
    // never their content.
    const int type = value.userType();
    if (type == QMetaType::QString || type == QMetaType::QByteArray) {
        QString text = value.toString();
        if (text.size() > 40) text = text.left(40) + QStringLiteral("...");
        return QLatin1Char('\'') + text + QLatin1Char('\'');
    }
    if (type == QMetaType::QStringList)
        return QStringLiteral("a list '%1'").arg(value.toStringList().join(QLatin1Char(',')));
    return QStringLiteral("a stored %1").arg(QString::fromLatin1(value.typeName()));
}

void warnUnusable(QSettings& store, const char* key, const QVariant& value, const QString& what,
                  const QString& fallback) {
    qWarning("%s: %s: %s is not %s; using %s", qPrintable(settingsFileName(store)), key,
             qPrintable(shown(value)), qPrintable(what), qPrintable(fallback));
}

// The stored value as a number: only a text that is wholly a number counts.
// QSettings keeps the INI file's values as texts; a value written by this
// program through QVariant(double) reads back as text as well.
std::optional<double> storedNumber(const QVariant& value, bool integral) {
    // QString and QByteArray take the text path below, and the listed numeric types are taken
    // directly. Any other type, such as Bool or a list, is refused.
    const int type = value.userType();
    if (type != QMetaType::QString && type != QMetaType::QByteArray) {
        // Numbers QSettings hands over as numbers (a native store, a test's
        // in-memory values).
        if (type != QMetaType::Double && type != QMetaType::Int && type != QMetaType::LongLong &&
            type != QMetaType::UInt && type != QMetaType::ULongLong && type != QMetaType::Float)
            return std::nullopt;
        const double number = value.toDouble();
        // For an integral field 3.0 passes and 2.5 is refused.
        if (!std::isfinite(number) || (integral && number != std::floor(number)))
            return std::nullopt;
        return number;
    }
    const QString text = value.toString().trimmed();
    bool ok = false;
    // Integer fields try toLongLong() first, so "12" reads exactly as 12. "12.0" fails there but
    // passes the double path as a whole number, and "12.5" is refused.
    if (integral) {
        const qlonglong whole = text.toLongLong(&ok);
        if (ok) return static_cast<double>(whole);
    }
    // Whatever non-finite value the text may yield is refused by the isfinite check.
    const double number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number) || (integral && number != std::floor(number)))
        return std::nullopt;
    return number;
}

double readNumber(QSettings& store, const NumberSetting& setting, bool integral) {
    // An absent key returns the default with no warning, and the default does not go through
    // fitToField().
    if (!store.contains(QLatin1String(setting.key))) return setting.defaultValue;
    const QVariant value = store.value(QLatin1String(setting.key));
    const std::optional<double> number = storedNumber(value, integral);
    if (!number) {
        warnUnusable(store, setting.key, value,
                     integral ? QStringLiteral("a whole number") : QStringLiteral("a number"),
                     QStringLiteral("the default %1").arg(setting.defaultValue));
        return setting.defaultValue;
    }
    return fitToField(*number, setting.limits);
}

}  // namespace

double fitToField(double value, const FieldLimits& limits) {
    // Example: 1512.34 with 1 decimal becomes the text "1512.3" and then 1512.3. In an integer
    // field std::round turns 2.5 into 3, and the result is then clamped, so 1600.0 for RANGE_MIN
    // gives 1596.0.
    const double rounded = limits.decimals < 0
                               ? std::round(value)
                               : QString::number(value, 'f', limits.decimals).toDouble();
    return std::min(std::max(rounded, limits.minimum), limits.maximum);
}

double readNumberSetting(QSettings& store, const NumberSetting& setting) {
    // Whether a fraction is allowed follows from the field: a decimals -1 field refuses 2.5
    // instead of rounding it.
    return readNumber(store, setting, setting.limits.decimals < 0);
}

int readIntegerSetting(QSettings& store, const NumberSetting& setting) {
    // The limits of every integer field lie well inside the range of int.
    return static_cast<int>(readNumber(store, setting, true));
}

// A native store may hand over a real bool. An INI value arrives as text and is trimmed and
// lowercased, so " TRUE " reads as true, while any other type, numbers included, warns.
bool readBoolSetting(QSettings& store, const char* key, bool defaultValue) {
    if (!store.contains(QLatin1String(key))) return defaultValue;
    const QVariant value = store.value(QLatin1String(key));
    if (value.userType() == QMetaType::Bool) return value.toBool();
    if (value.userType() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
        if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
    }
    warnUnusable(store, key, value, QStringLiteral("true or false"),
                 QStringLiteral("the default %1")
                     .arg(defaultValue ? QStringLiteral("true") : QStringLiteral("false")));
    return defaultValue;
}

QString readTextSetting(QSettings& store, const char* key, const QString& defaultValue) {
    if (!store.contains(QLatin1String(key))) return defaultValue;
    const QVariant value = store.value(QLatin1String(key));
    // QSettings hands an unquoted comma-separated INI value over as a QStringList. Joining it with
    // ',' gives back a text such as a list of peak numbers.
    switch (value.userType()) {
        case QMetaType::QString:
        case QMetaType::QByteArray:
            return value.toString();
        case QMetaType::QStringList:
            return value.toStringList().join(QLatin1Char(','));
        default:
            // The warning shows an empty default as "none".
            warnUnusable(store, key, value, QStringLiteral("a text"),
                         defaultValue.isEmpty()
                             ? QStringLiteral("none")
                             : QStringLiteral("the default '%1'").arg(defaultValue));
            return defaultValue;
    }
}

// Unlike the store readers, this neither rounds nor clamps. "1000.5" for --exposure (1 to 1000) is
// refused, and "2.345" is accepted with its three decimals.
QString parseNumberFlag(const char* flag, const QString& text, const FieldLimits& limits,
                        double& value) {
    const bool integral = limits.decimals < 0;
    // Wrapping the text in a QVariant gives it the store's text rules: trimmed, wholly a number,
    // finite.
    const std::optional<double> number = storedNumber(QVariant(text), integral);
    if (!number || *number < limits.minimum || *number > limits.maximum)
        return QStringLiteral("%1: not a %2 from %3 to %4: '%5'")
            .arg(QLatin1String(flag),
                 integral ? QStringLiteral("whole number") : QStringLiteral("number"))
            .arg(limits.minimum)
            .arg(limits.maximum)
            .arg(text);
    // `value` is written only on success, so on failure the caller's value stays.
    value = *number;
    return {};
}

// Each reader falls back and warns on its own, so one bad key leaves the other two as stored.
SensorOptions loadSensorOptions(QSettings& settings) {
    SensorOptions options;
    options.threshold = readNumberSetting(settings, SettingsTable::SENSOR_THRESHOLD);
    options.averageSteps = readIntegerSetting(settings, SettingsTable::SENSOR_AVERAGE);
    options.uncertainties = readBoolSetting(settings, SensorOptionKeys::UNCERTAINTIES, false);
    return options;
}

// Stores the options unclamped; the next load brings them into the fields.
void saveSensorOptions(QSettings& settings, const SensorOptions& options) {
    settings.setValue(SensorOptionKeys::THRESHOLD, options.threshold);
    settings.setValue(SensorOptionKeys::AVERAGE, options.averageSteps);
    settings.setValue(SensorOptionKeys::UNCERTAINTIES, options.uncertainties);
}
