#pragma once

#include <QSettings>
#include <memory>

#include "acquisitionsettings.h"
#include "headlessoptions.h"
#include "sensors.h"
#include "stepchain.h"

// The settings store the window saves to, as the command-line programs see it.
constexpr const char* SETTINGS_ORGANISATION = "Veltr";
constexpr const char* SETTINGS_APPLICATION = "BRYTH";

// The settings to start from: the file named by --settings, none with
// --no-settings (null), else the window's settings store.
std::unique_ptr<QSettings> openHeadlessSettings(const ProcessingFlags& flags);

// The acquisition settings from `settings` through loadAcquisitionSettings
// (the window's keys, defaults and limits; all defaults for null), then the
// processing flags on top.
AcquisitionSettings loadHeadlessAcquisition(QSettings* settings, const ProcessingFlags& flags);
// The chain's part of loadHeadlessAcquisition().
ChainSettings loadChainSettings(QSettings* settings, const ProcessingFlags& flags);

// The sensor table: the file of --sensors, else the table kept in `settings`
// (none for null). Returns an empty string, or the reason naming the file or
// the settings and the line.
QString loadSensorTable(QSettings* settings, const ProcessingFlags& flags, SensorTable& table);
