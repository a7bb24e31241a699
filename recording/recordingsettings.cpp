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

QString RecordingSettings::experimentPath() const {
    const QString experiment = experimentName.trimmed();
    if (experiment.isEmpty() || useCurrentDir) return experiment;
    const QString folder = dataFolder.isEmpty() ? defaultDataFolder() : dataFolder;
    return folder + QLatin1Char('/') + experiment;
}

bool RecordingSettings::inDefaultFolder() const {
    return !experimentName.trimmed().isEmpty() && !useCurrentDir && dataFolder.isEmpty();
}

RecordingSettings loadRecordingSettings(QSettings& settings) {
    RecordingSettings values;
    values.rawSpectra = readBoolSetting(settings, RecordingKeys::RAW_SPECTRA, false);
    values.useCurrentDir = readBoolSetting(settings, RecordingKeys::USE_CURRENT_DIR, false);
    values.sensorsTable = readTextSetting(settings, RecordingKeys::SENSORS, QString());
    values.sensorOptions = loadSensorOptions(settings);
    return values;
}

void saveRecordingSettings(QSettings& settings, const RecordingSettings& values) {
    settings.setValue(RecordingKeys::RAW_SPECTRA, values.rawSpectra);
    settings.setValue(RecordingKeys::USE_CURRENT_DIR, values.useCurrentDir);
}

void saveSensorsTable(QSettings& settings, const QString& tableText) {
    if (tableText.isEmpty())
        settings.remove(RecordingKeys::SENSORS);
    else
        settings.setValue(RecordingKeys::SENSORS, tableText);
}
