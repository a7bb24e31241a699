#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

#include "linefile.h"

class SensorTable;

// The sensor recording of a run: one line per step with the step's
// milliseconds, its UTC time and each sensor's value, appended to a CSV file
// that is never truncated. A header line "time_ms,utc,<name> [<unit>],..."
// precedes the lines of a table whenever the file does not already end under
// that same header, so every block of lines is described by the last header
// above it.
//
// Every line is handed to the system with one write when append() is called;
// nothing is held back in a buffer, and a line a failed write cut short is
// removed before the next one (LineFile).
class SensorLog {
public:
    SensorLog() = default;
    ~SensorLog() { close(); }
    SensorLog(const SensorLog&) = delete;
    SensorLog& operator=(const SensorLog&) = delete;

    // Opens `path` for appending (created when missing) for the sensors of
    // `table`, closing any file open before. Writes the header line when the
    // file is empty or its last header differs from the table's; a file whose
    // last line was cut short first gets its line ended. False, with
    // errorString(), when the file cannot be opened, read or the header cannot
    // be written; the log is then closed.
    bool open(const QString& path, const SensorTable& table);

    // Appends "time_ms,utc,value,..." for one step: `utc` in ISO 8601 with
    // milliseconds and 'Z', `values` in table order with 4 decimals for nm and
    // 3 for the other units, an empty field where a value is missing (NaN) or
    // not given. False, with errorString(), when the log is not open or the
    // line could not be written completely; later calls try again.
    bool append(qint64 timeMs, const QDateTime& utc, const QVector<double>& values);

    // Closes the file; closing a log that is not open does nothing.
    void close();

    bool isOpen() const { return file.isOpen(); }
    // True when a write failed since the last open(): lines are missing.
    bool incomplete() const { return file.incomplete(); }
    QString fileName() const { return file.fileName(); }
    // The reason of the last failure of open() or append().
    QString errorString() const { return error; }

    // The header line of `table`, without the line end; a field holding a
    // quote, a comma or a line end is quoted as CSV quotes it.
    static QByteArray headerLine(const SensorTable& table);

private:
    bool writeOut(const QByteArray& bytes);

    LineFile file;
    QVector<int> decimals;  // per sensor, in table order
    // Reused for every line, so that a line needs no new storage.
    QByteArray buffer;
    QString error;
};
