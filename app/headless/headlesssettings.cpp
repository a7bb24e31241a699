/*
 * Turns the command-line flags into what the headless programs run with. It picks a settings store
 * (the INI file named by a flag, none, or the user-scope store under the window's names), then
 * loads the acquisition values through the window's own loader and limits and lays the processing
 * flags over the chain. It also reads a sensor table from a flagged file or from the store.
 * Callers open the store first and pass its raw pointer, which may be null.
 */
#include "headlesssettings.h"

#include <QFile>

#include "acquisitionsettings.h"

std::unique_ptr<QSettings> openHeadlessSettings(const ProcessingFlags& flags) {
    // noSettings is tested first: with both flags given, no store is opened.
    if (flags.noSettings) return nullptr;
    if (!flags.settingsFile.isEmpty())
        return std::make_unique<QSettings>(flags.settingsFile, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       SETTINGS_ORGANISATION, SETTINGS_APPLICATION);
}

AcquisitionSettings loadHeadlessAcquisition(QSettings* settings, const ProcessingFlags& flags) {
    // The store's values as the window would show them after loading; the
    // flags were checked by the parser and go on top as given.
    AcquisitionSettings acquisition = settings ? loadAcquisitionSettings(*settings)
                                               : clampAcquisitionSettings(AcquisitionSettings());
    flags.applyTo(acquisition.chain);
    return acquisition;
}

ChainSettings loadChainSettings(QSettings* settings, const ProcessingFlags& flags) {
    return loadHeadlessAcquisition(settings, flags).chain;
}

QString loadSensorTable(QSettings* settings, const ProcessingFlags& flags, SensorTable& table) {
    // Emptied first, so that a null store or an unreadable file leaves no earlier table behind.
    table = SensorTable();
    // A sensors file is used even when the store also holds a table.
    if (flags.sensorsFile) {
        QFile file(*flags.sensorsFile);
        if (!file.open(QIODevice::ReadOnly)) return *flags.sensorsFile + ": " + file.errorString();
        const QString reason = SensorTable::parse(QString::fromUtf8(file.readAll()), table);
        return reason.isEmpty() ? reason : *flags.sensorsFile + ": " + reason;
    }
    // Without a store there is no table to read, and that is not an error.
    if (!settings) return {};
    const QString reason =
        SensorTable::parse(settings->value(SENSORS_SETTINGS_KEY).toString(), table);
    return reason.isEmpty() ? reason
                            : QStringLiteral("the sensors of the settings (%1): %2")
                                  .arg(settings->fileName(), reason);
}
