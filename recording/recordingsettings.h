#pragma once

#include <QString>
#include <QVariantMap>

#include "sensors.h"
#include "settingstable.h"

class QSettings;

// Settings keys of the recording options, at the top level of the settings
// store, in the order in which they are written and read.
namespace RecordingKeys {
constexpr const char* RAW_SPECTRA = "recordingRawSpectra";
constexpr const char* USE_CURRENT_DIR = "recordingUseCurrentDir";
// "text" or "hdf5"; anything else: text.
constexpr const char* RAW_FORMAT = "recordingRawFormat";
// The sensor table as the text of its file; absent or empty: no sensors.
inline const char* const SENSORS = SENSORS_SETTINGS_KEY;

}  // namespace RecordingKeys

// The program's own data folder: the first application-local data location,
// ~/.local/share/Veltr/BRYTH on Linux (it follows the application's
// organisation and name). Empty if the system names none.
QString defaultDataFolder();

// The file format of the raw spectra: "<name>_raw" text blocks or
// "<name>_raw.h5".
enum class RawFormat { Text, Hdf5 };
// "text" and "hdf5", as stored and as the flag takes them.
QString rawFormatName(RawFormat format);
// The format named `name`; false when it names none.
bool parseRawFormat(const QString& name, RawFormat& format);

// The rotation periods the window offers, in seconds (0: never).
constexpr int ROTATE_HOURLY_SECONDS = 3600;
constexpr int ROTATE_DAILY_SECONDS = 86400;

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
    RawFormat rawFormat = RawFormat::Text;
    // Length of a file set in seconds; 0: the files of a name are never cut.
    qint64 rotateSeconds = 0;
    // With rotation, the sets of this name kept (the open one included);
    // 0: all.
    int keepSets = 0;
    // Below this free space (MiB) in the data folder the raw spectra stop,
    // below a tenth of it the recording; 0: the smaller of 2 GiB and 5 % of
    // the file system; negative: no guard.
    qint64 minFreeMiB = 0;

    // The path prefix of the recording files: empty when the name is empty
    // (nothing is recorded); the name itself with useCurrentDir; otherwise
    // the data folder, "/" and the name.
    QString experimentPath() const;
    // True when experimentPath() lies in the program's own default folder,
    // the only folder the recorder creates when it is missing.
    bool inDefaultFolder() const;
};

// The recording values by settings key, for the run metadata: raw spectra,
// raw format, rotation, sets kept and the free-space limit.
QVariantMap recordingSettingsValues(const RecordingSettings& values);

// Reads the keys above; absent keys give the defaults (false, false, no
// sensors, SensorOptions(), text, no rotation, all sets, the automatic
// limit). The experiment name and the data folder are not stored.
RecordingSettings loadRecordingSettings(QSettings& settings);
// Writes the recording options; the sensor table and the sensors' options
// have their own writers, since the window edits them apart.
void saveRecordingSettings(QSettings& settings, const RecordingSettings& values);

// The sensor table's text under "sensors"; an empty text removes the key.
void saveSensorsTable(QSettings& settings, const QString& tableText);
