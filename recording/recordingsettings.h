#pragma once

#include <QString>

#include "sensors.h"
#include "settingstable.h"

class QSettings;

// Settings keys of the recording options, at the top level of the settings
// store, in the order in which they are written and read.
namespace RecordingKeys {
constexpr const char* RAW_SPECTRA = "recordingRawSpectra";
constexpr const char* USE_CURRENT_DIR = "recordingUseCurrentDir";
// The sensor table as the text of its file; absent or empty: no sensors.
inline const char* const SENSORS = SENSORS_SETTINGS_KEY;

}  // namespace RecordingKeys

// The program's own data folder: the first application-local data location,
// ~/.local/share/Veltr/BRYTH on Linux (it follows the application's
// organisation and name). Empty if the system names none.
QString defaultDataFolder();

// Where and what a run records, as plain values.
struct RecordingSettings {
    // The experiment name as typed; blanks at both ends do not count.
    QString experimentName;
    bool rawSpectra = false;
    // The name is a path of its own (relative to the working directory, or
    // absolute) instead of a file in the data folder.
    bool useCurrentDir = false;
    // The folder of the recordings; empty: defaultDataFolder().
    QString dataFolder;
    // The sensor table's file text; empty: no sensors.
    QString sensorsTable;
    // How the sensors are measured, averaged and recorded.
    SensorOptions sensorOptions;

    // The path prefix of the recording files: empty when the name is empty
    // (nothing is recorded); the name itself with useCurrentDir; otherwise
    // the data folder, "/" and the name.
    QString experimentPath() const;
    // True when experimentPath() lies in the program's own default folder,
    // the only folder the recorder creates when it is missing.
    bool inDefaultFolder() const;
};

// Reads the keys above; absent keys give the defaults (false, false, no
// sensors, SensorOptions()). The experiment name and the data folder are not
// stored.
RecordingSettings loadRecordingSettings(QSettings& settings);
// Writes the two recording options; the sensor table and the sensors'
// options have their own writers, since the window edits them apart.
void saveRecordingSettings(QSettings& settings, const RecordingSettings& values);

// The sensor table's text under "sensors"; an empty text removes the key.
void saveSensorsTable(QSettings& settings, const QString& tableText);
