#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

// The run metadata file "<name>_runs.jsonl": one JSON object per line, one
// line per run and per file set, appended when the run (or the set) starts,
// before its first step.
struct RunEntry {
    int run = 0;             // index of the run in this file set, from 0
    qint64 startUtcMs = 0;   // the run's Start, Unix time in ms
    qint64 firstStep = 0;    // 0-based line of the peaks file where the run starts
    QString program;
    QString version;
    QString device;
    QVariantMap settings;  // every value the chain and the recording use, by settings key
    QString sensors;       // the sensor table as its CSV text; empty: none
};

// The entry as one line of compact JSON ended by a line feed, with the keys
// "run", "start_utc" (ISO 8601 with ms and Z), "first_step", "program",
// "version", "device", "settings" and "sensors".
QByteArray runEntryLine(const RunEntry& entry);

// Reads one line of a runs file (its line feed optional) into `entry`. The
// line must be a JSON object with "run" (a whole number, 0 to 2^31-1),
// "start_utc" (as runEntryLine() writes it, not before 1970 nor after 9999) and
// "first_step" (a whole number, 0 to 2^53); "program", "version", "device" and
// "sensors" are texts and "settings" an object where present. False with
// `reason` otherwise, `entry` then unchanged.
bool parseRunEntryLine(const QByteArray& line, RunEntry& entry, QString& reason);

// Whole lines of `path` (line feeds); 0 when it cannot be read or is not a
// regular file. A cut last line does not count.
qint64 countFileLines(const QString& path);
