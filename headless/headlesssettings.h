#pragma once

#include <QSettings>
#include <memory>

#include "acquisitionsettings.h"
#include "headlessoptions.h"
#include "sensors.h"
#include "settingsstore.h"
#include "stepchain.h"

// The settings to start from: the file named by --settings, none with
// --no-settings (null), else the window's settings store (settingsStorePath()),
// opened through openSettings() for reading.
std::unique_ptr<QSettings> openHeadlessSettings(const ProcessingFlags& flags);

// The acquisition settings from `settings` through loadAcquisitionSettings
// (the window's keys, defaults and limits; all defaults for null), then the
// processing flags on top, rounded to the fields' decimals as the window
// would (the parser refused values outside the fields' limits).
AcquisitionSettings loadHeadlessAcquisition(QSettings* settings, const ProcessingFlags& flags);
// The chain's part of loadHeadlessAcquisition().
ChainSettings loadChainSettings(QSettings* settings, const ProcessingFlags& flags);

// The sensor table: the file of --sensors, else the table kept in `settings`
// (none for null). Returns an empty string, or the reason naming the file or
// the settings and the line.
QString loadSensorTable(QSettings* settings, const ProcessingFlags& flags, SensorTable& table);
