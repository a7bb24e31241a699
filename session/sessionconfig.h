#pragma once

#include <QString>
#include <QtGlobal>

#include "acquisitionsettings.h"
#include "mqttsettings.h"
#include "recordingsettings.h"
#include "sensors.h"

// Everything one run needs, as plain values: the window fills it from its
// panels, the programs without a window from the settings store and their
// flags.
struct SessionConfig {
    // The program's name and version, as the MQTT status message gives them.
    QString program;
    QString version;
    AcquisitionSettings acquisition;
    RecordingSettings recording;
    SensorTable sensors;
    // Publishing is off while the URL is empty. The session does not check
    // the settings again: a front passes only settings it has validated.
    MqttSettings mqtt;
    // Stop after this many completed steps; 0 or less: no limit.
    qint64 maxSteps = 0;
    // A run whose files cannot be opened does not start (the device is
    // closed again before the first step); otherwise it goes on unrecorded.
    bool filesRequired = false;
};
