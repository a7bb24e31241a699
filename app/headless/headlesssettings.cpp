#include "headlesssettings.h"

#include <QFile>

#include "defaults.h"

std::unique_ptr<QSettings> openHeadlessSettings(const ProcessingFlags& flags) {
    if (flags.noSettings) return nullptr;
    if (!flags.settingsFile.isEmpty())
        return std::make_unique<QSettings>(flags.settingsFile, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       SETTINGS_ORGANISATION, SETTINGS_APPLICATION);
}

ChainSettings loadChainSettings(QSettings* settings, const ProcessingFlags& flags) {
    ChainSettings chain;
    if (settings) {
        chain.baselineOrder = settings->value("baselineOrder", BASELINE_ORDER).toInt();
        chain.baselineIterations = settings->value("baselineIterations", BASELINE_ITERS).toInt();
        chain.rising = settings->value("peakRising", PEAK_RISING).toDouble();
        chain.falling = settings->value("peakFalling", PEAK_FALLING).toDouble();
        chain.points = settings->value("peakPoints", PEAK_POINTS).toInt();
        chain.fbgSelection = settings->value("selectedFBGs", chain.fbgSelection).toString();
        chain.rangeMin = settings->value("rangeMin", RANGE_MIN).toDouble();
        chain.rangeMax = settings->value("rangeMax", RANGE_MAX).toDouble();
    }
    flags.applyTo(chain);
    return chain;
}

QString loadSensorTable(QSettings* settings, const ProcessingFlags& flags, SensorTable& table) {
    table = SensorTable();
    if (flags.sensorsFile) {
        QFile file(*flags.sensorsFile);
        if (!file.open(QIODevice::ReadOnly)) return *flags.sensorsFile + ": " + file.errorString();
        const QString reason = SensorTable::parse(QString::fromUtf8(file.readAll()), table);
        return reason.isEmpty() ? reason : *flags.sensorsFile + ": " + reason;
    }
    if (!settings) return {};
    const QString reason =
        SensorTable::parse(settings->value(SENSORS_SETTINGS_KEY).toString(), table);
    return reason.isEmpty() ? reason
                            : QStringLiteral("the sensors of the settings (%1): %2")
                                  .arg(settings->fileName(), reason);
}
