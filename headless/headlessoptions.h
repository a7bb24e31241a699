#pragma once

#include <QString>
#include <QStringList>
#include <optional>

struct ChainSettings;
struct SensorOptions;

// The flags of the command-line programs, parsed before anything is opened.
// A flag that was not given leaves its value empty, so that the settings
// store's value stays in force.

// The processing flags shared by bryth-record and bryth-replay.
struct ProcessingFlags {
    QString settingsFile;            // --settings FILE; empty: the program's settings store
    bool noSettings = false;         // --no-settings: the built-in defaults
    std::optional<double> rangeMin;  // --range LO HI, nm
    std::optional<double> rangeMax;
    std::optional<int> order;            // --order N
    std::optional<int> iterations;       // --iterations N
    std::optional<double> rising;        // --rising X
    std::optional<double> falling;       // --falling X
    std::optional<int> points;           // --points N
    std::optional<QString> fbgs;         // --fbgs LIST
    std::optional<QString> sensorsFile;  // --sensors FILE
    std::optional<double> sensorThreshold;  // --sensor-threshold K
    std::optional<int> sensorAverage;       // --sensor-average N
    bool uncertainty = false;               // --uncertainty

    // Puts every given flag into `settings`.
    void applyTo(ChainSettings& settings) const;
    void applyTo(SensorOptions& options) const;
};

// The MQTT flags, kept as given; the MQTT settings check and use them.
struct MqttFlags {
    std::optional<QString> url;           // --mqtt URL
    std::optional<QString> qos;           // --mqtt-qos N
    std::optional<QString> user;          // --mqtt-user U
    std::optional<QString> passwordFile;  // --mqtt-password-file F
    std::optional<QString> caFile;        // --mqtt-ca F
    std::optional<QString> clientId;      // --mqtt-client-id ID
    std::optional<QString> drain;         // --mqtt-drain SECONDS
};

struct RecordOptions {
    ProcessingFlags processing;
    MqttFlags mqtt;
    std::optional<QString> name;            // --name NAME; without it nothing is recorded
    std::optional<QString> dir;             // --dir DIR, instead of the default data folder
    bool raw = false;                       // --raw
    std::optional<double> exposure;         // --exposure MS
    std::optional<double> sleep;            // --sleep MS
    std::optional<QString> device;          // --device PATH
    std::optional<double> durationSeconds;  // --duration SECONDS
    std::optional<qint64> count;            // --count STEPS
    bool quiet = false;                     // --quiet
    std::optional<double> alarmMissingSeconds;  // --alarm-missing SECONDS
    std::optional<QString> detectSensorsFile;   // --detect-sensors FILE
    std::optional<QString> rawFormat;       // --raw-format text|hdf5
    std::optional<qint64> rotateSeconds;    // --rotate DURATION; 0: never
    std::optional<int> keepSets;            // --keep N; 0: all
    std::optional<qint64> minFreeMiB;       // --min-free MIB; 0: automatic
};

// "DURATION" of --rotate: a whole number followed by s, m, h or d ("0" alone:
// never). Returns the seconds, or -1 when the text is none of these.
qint64 parseRotateDuration(const QString& text);

struct ReplayOptions {
    ProcessingFlags processing;
    QStringList inputs;      // RAW files, at least one
    QString outputDir;       // -o DIR; empty: beside each input
    int jobs = 0;            // -j N; 0: one per core
    bool keepGoing = false;  // --keep-going
};

// What a parse ended with: run the program, print the help text (exit 0), or
// print the one-line message in `text` (exit 2).
struct ParseOutcome {
    enum Kind { Run, Help, Error } kind = Run;
    QString text;
};

// `arguments` include the program name first, as QCoreApplication::arguments()
// gives them. A QCoreApplication must exist (the help text is made from it).
ParseOutcome parseRecordArguments(const QStringList& arguments, RecordOptions& options);
ParseOutcome parseReplayArguments(const QStringList& arguments, ReplayOptions& options);
