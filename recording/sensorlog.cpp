/*
 * Appends sensor readings as CSV lines to a file that keeps earlier runs. A header is written only
 * when the file's last header differs from the current table's. open stores each sensor's decimals
 * and whether uncertainty columns follow, then finds the last header by reading backward and opens
 * the LineFile. append formats one line into the reused buffer and hands it to writeOut, which
 * records the failure text. headerLine supplies both the header that is written and the text it is
 * compared with, so any change to it starts a new header block.
 */
#include "sensorlog.h"

#include <QFile>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "csvfield.h"
#include "recordformat.h"
#include "sensors.h"

namespace {

const char HEADER_START[] = "time_ms,";
const qint64 TAIL_CHUNK = 64 * 1024;

// The last line of `file` that starts with "time_ms,", without its line end;
// empty when there is none. Reads the file backwards in chunks, so a long
// recording under a recent header costs one chunk.
bool findLastHeader(QFile& file, QByteArray& header) {
    header.clear();
    const QByteArray start = QByteArray::fromRawData(HEADER_START, sizeof HEADER_START - 1);
    qint64 end = file.size();
    while (end > 0) {
        // For example, a 100000-byte file is read first from 34464 to 100000.
        const qint64 begin = std::max<qint64>(0, end - TAIL_CHUNK);
        if (!file.seek(begin)) return false;
        const QByteArray chunk = file.read(end - begin);
        // A short read counts as a failure of the search.
        if (chunk.size() != end - begin) return false;
        for (int at = chunk.lastIndexOf(start); at >= 0;
             at = at > 0 ? chunk.lastIndexOf(start, at - 1) : -1) {
            // A match at the chunk's first byte is decided with the next
            // chunk, which overlaps this one, unless it starts the file.
            const bool lineStart = at > 0 ? chunk[at - 1] == '\n' : begin == 0;
            // A "time_ms," that does not start a line, for example inside a sensor name, is
            // skipped.
            if (!lineStart) continue;
            if (!file.seek(begin + at)) return false;
            // readLine reads from the match to the line end, so a header running past the chunk is
            // still taken whole.
            header = file.readLine();
            while (header.endsWith('\n') || header.endsWith('\r')) header.chop(1);
            return true;
        }
        if (begin == 0) break;
        // Moving the end forward by the prefix length lets a header cut at the chunk boundary
        // appear whole in the next chunk; in the example the next chunk runs from 0 to 34472.
        end = begin + start.size();
    }
    // True with an empty header when no line starts with the prefix, so open writes a fresh
    // header.
    return true;
}

}  // namespace

QByteArray SensorLog::headerLine(const SensorTable& table, bool uncertainties) {
    QByteArray line("time_ms,utc");
    for (const Sensor& sensor : table.sensors()) {
        // Each sensor gives "<name> [<unit>]", followed by "<name> u [<unit>]" when uncertainties
        // are recorded.
        const QByteArray unit = " [" + sensorUnitName(sensor.unit).toUtf8() + ']';
        line.append(',');
        appendCsvField(line, sensor.name.toUtf8() + unit);
        if (uncertainties) {
            line.append(',');
            appendCsvField(line, sensor.name.toUtf8() + " u" + unit);
        }
    }
    return line;
}

bool SensorLog::open(const QString& path, const SensorTable& table, bool uncertainties) {
    close();
    error.clear();
    withUncertainties = uncertainties;
    decimals.clear();
    // The number of decimals entries fixes the column count of every line, however many values
    // append receives.
    for (const Sensor& sensor : table.sensors()) decimals.append(sensorUnitDecimals(sensor.unit));

    QByteArray start;
    {
        QFile existing(path);
        // A missing or empty file skips the search and always gets the header.
        if (existing.exists() && existing.size() > 0) {
            QByteArray lastHeader;
            if (!existing.open(QIODevice::ReadOnly) || !findLastHeader(existing, lastHeader)) {
                error = existing.errorString();
                return false;
            }
            // The comparison uses the header with its trailing "\r" and "\n" removed, so a CRLF
            // file does not repeat an identical header.
            if (lastHeader != headerLine(table, uncertainties))
                start.append(headerLine(table, uncertainties)).append('\n');
        } else {
            start = headerLine(table, uncertainties).append('\n');
        }
    }

    // A last line cut short is ended by the file itself.
    if (!file.open(path) || (!start.isEmpty() && !file.write(start))) {
        error = file.errorString();
        file.close();
        return false;
    }
    buffer.reserve(64 + 32 * decimals.size());
    return true;
}

bool SensorLog::append(qint64 timeMs, const QDateTime& utc, const QVector<double>& values,
                       const QVector<double>& uncertainties) {
    if (!file.isOpen()) {
        error = QStringLiteral("The sensor file is not open.");
        return false;
    }
    // resize(0) keeps the reserved capacity for the next line.
    buffer.resize(0);
    appendInteger(buffer, timeMs);
    buffer.append(',');
    // An invalid time leaves the field empty, so the columns stay aligned.
    if (utc.isValid()) appendUtc(buffer, utc.toMSecsSinceEpoch());
    for (int i = 0; i < decimals.size(); ++i) {
        buffer.append(',');
        // A missing or non-finite value gives an empty field; its uncertainty is written only when
        // the value is present too.
        const bool present = i < values.size() && std::isfinite(values[i]);
        if (present) appendNumber(buffer, values[i], std::chars_format::fixed, decimals[i]);
        if (!withUncertainties) continue;
        buffer.append(',');
        if (present && i < uncertainties.size() && std::isfinite(uncertainties[i]))
            appendNumber(buffer, uncertainties[i], std::chars_format::fixed, decimals[i]);
    }
    buffer.append('\n');
    return writeOut(buffer);
}

void SensorLog::close() {
    file.close();
}

bool SensorLog::writeOut(const QByteArray& bytes) {
    if (file.write(bytes)) return true;
    error = file.errorString();
    return false;
}
