/*
 * Moves the recording options between RecordingSettings, the QSettings store and the run metadata
 * map, and derives the path prefix of a run's files. loadRecordingSettings reads each stored key
 * with its default and falls back to text for an unknown raw format, while saveRecordingSettings
 * writes the options back; the sensor table has its own writer, saveSensorsTable. rawFormatName
 * and parseRawFormat are inverses for the two formats, so a saved format reads back unchanged.
 * experimentPath and inDefaultFolder apply the same rule: trimmed name, useCurrentDir, then an
 * empty or set dataFolder.
 */
#include "recordingsettings.h"

#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>

#include "acquisitionsettings.h"
#include "settingstable.h"

QString defaultDataFolder() {
    const QStringList locations =
        QStandardPaths::standardLocations(QStandardPaths::AppLocalDataLocation);
    // Without a known data location the recordings go to the working directory
    // rather than below the file system's root.
    return locations.isEmpty() ? QStringLiteral(".") : locations.first();
}

// For example, the name " run1 " with dataFolder "/data" gives "/data/run1", and with
// useCurrentDir it gives "run1".
QString RecordingSettings::experimentPath() const {
    const QString experiment = experimentName.trimmed();
    // An empty or blank name returns empty even when a folder is set, so no files get a bare
    // folder prefix.
    if (experiment.isEmpty() || useCurrentDir) return experiment;
    const QString folder = dataFolder.isEmpty() ? defaultDataFolder() : dataFolder;
    return folder + QLatin1Char('/') + experiment;
}

bool RecordingSettings::inDefaultFolder() const {
    // Repeats experimentPath's branches, so it is true exactly when that path was built from
    // defaultDataFolder().
    return !experimentName.trimmed().isEmpty() && !useCurrentDir && dataFolder.isEmpty();
}

QString rawFormatName(RawFormat format) {
    // Every value other than Hdf5 is named "text".
    return format == RawFormat::Hdf5 ? QStringLiteral("hdf5") : QStringLiteral("text");
}

// Names are compared case-sensitively, so "HDF5" is refused; `format` is left untouched on false.
bool parseRawFormat(const QString& name, RawFormat& format) {
    if (name == QLatin1String("text")) {
        format = RawFormat::Text;
        return true;
    }
    if (name == QLatin1String("hdf5")) {
        format = RawFormat::Hdf5;
        return true;
    }
    return false;
}

// The map leaves out useCurrentDir, the sensor table and the sensor options.
QVariantMap recordingSettingsValues(const RecordingSettings& values) {
    QVariantMap map;
    map.insert(RecordingKeys::RAW_SPECTRA, values.rawSpectra);
    map.insert(RecordingKeys::RAW_FORMAT, rawFormatName(values.rawFormat));
    map.insert(SettingsTable::ROTATE_SECONDS.key, values.rotateSeconds);
    map.insert(SettingsTable::KEEP_SETS.key, values.keepSets);
    map.insert(SettingsTable::MIN_FREE_MIB.key, values.minFreeMiB);
    return map;
}

RecordingSettings loadRecordingSettings(QSettings& settings) {
    RecordingSettings values;
    values.rawSpectra = readBoolSetting(settings, RecordingKeys::RAW_SPECTRA, false);
    values.useCurrentDir = readBoolSetting(settings, RecordingKeys::USE_CURRENT_DIR, false);
    values.sensorsTable = readTextSetting(settings, RecordingKeys::SENSORS, QString());
    values.sensorOptions = loadSensorOptions(settings);
    const QString format =
        readTextSetting(settings, RecordingKeys::RAW_FORMAT, rawFormatName(RawFormat::Text));
    // A stored name that is not recognised gives text instead of failing the load; the assignment
    // is needed because parseRawFormat leaves the field as it was.
    if (!parseRawFormat(format, values.rawFormat)) values.rawFormat = RawFormat::Text;
    values.rotateSeconds = readIntegerSetting(settings, SettingsTable::ROTATE_SECONDS);
    values.keepSets = readIntegerSetting(settings, SettingsTable::KEEP_SETS);
    values.minFreeMiB = readIntegerSetting(settings, SettingsTable::MIN_FREE_MIB);
    return values;
}

void saveRecordingSettings(QSettings& settings, const RecordingSettings& values) {
    settings.setValue(RecordingKeys::RAW_SPECTRA, values.rawSpectra);
    settings.setValue(RecordingKeys::USE_CURRENT_DIR, values.useCurrentDir);
    settings.setValue(RecordingKeys::RAW_FORMAT, rawFormatName(values.rawFormat));
    settings.setValue(SettingsTable::ROTATE_SECONDS.key, values.rotateSeconds);
    settings.setValue(SettingsTable::KEEP_SETS.key, values.keepSets);
    settings.setValue(SettingsTable::MIN_FREE_MIB.key, values.minFreeMiB);
}

void saveSensorsTable(QSettings& settings, const QString& tableText) {
    // Removing the key rather than storing "" keeps an absent key as the single form of "no
    // sensors", which is also the load default.
    if (tableText.isEmpty())
        settings.remove(RecordingKeys::SENSORS);
    else
        settings.setValue(RecordingKeys::SENSORS, tableText);
}
