/*
 * Opens the settings a headless run starts from and loads its acquisition settings and sensor
 * table from them. A null store, given with --no-settings, stands for the built-in defaults in
 * every loader. The flags always go on top of the store's values.
 */
#include "headlesssettings.h"

#include <QFile>

#include "acquisitionsettings.h"
#include "settingstable.h"

std::unique_ptr<QSettings> openHeadlessSettings(const ProcessingFlags& flags) {
    // Null here makes every loader below fall back to its defaults.
    if (flags.noSettings) return nullptr;
    return openSettings(flags.settingsFile, SettingsUse::Read);
}

AcquisitionSettings loadHeadlessAcquisition(QSettings* settings, const ProcessingFlags& flags) {
    // The store's values as the window would show them after loading; the
    // flags were checked by the parser and go on top as given.
    AcquisitionSettings acquisition = settings ? loadAcquisitionSettings(*settings)
                                               : clampAcquisitionSettings(AcquisitionSettings());
    // The flags overwrite the store's values; the second clamp then rounds them to the fields'
    // decimals.
    flags.applyTo(acquisition.chain);
    return clampAcquisitionSettings(acquisition);
}

ChainSettings loadChainSettings(QSettings* settings, const ProcessingFlags& flags) {
    return loadHeadlessAcquisition(settings, flags).chain;
}

QString loadSensorTable(QSettings* settings, const ProcessingFlags& flags, SensorTable& table) {
    table = SensorTable();
    // A --sensors file replaces the store's table entirely: the store is not read for sensors
    // then.
    if (flags.sensorsFile) {
        QFile file(*flags.sensorsFile);
        if (!file.open(QIODevice::ReadOnly)) return *flags.sensorsFile + ": " + file.errorString();
        const QString reason = SensorTable::parse(QString::fromUtf8(file.readAll()), table);
        return reason.isEmpty() ? reason : *flags.sensorsFile + ": " + reason;
    }
    // Without a store there are no sensors, and that is no error.
    if (!settings) return {};
    const QString reason =
        SensorTable::parse(readTextSetting(*settings, SENSORS_SETTINGS_KEY, QString()), table);
    return reason.isEmpty() ? reason
                            : QStringLiteral("the sensors of the settings (%1): %2")
                                  .arg(settingsFileName(*settings), reason);
}
