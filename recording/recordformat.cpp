/*
 * Formats the recorder's text output by appending bytes to a caller's QByteArray: integers,
 * counts, peak lines, raw spectrum blocks, UTC timestamps and comma-separated alarm event lines.
 * appendRawBlock writes the layout that parseRawBlock reads back.
 */
#include "recordformat.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "alarmtracker.h"
#include "csvfield.h"
#include "data.h"
#include "sensors.h"

void appendInteger(QByteArray& out, long long value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, static_cast<int>(result.ptr - text));
}

void appendCount(QByteArray& out, double value) {
    // A finite count below 9e18 in magnitude is truncated toward zero to an integer, so 12.9 gives
    // "12" and -3.7 gives "-3". NaN, infinities and larger values are written in general notation
    // with 6 significant digits.
    if (std::isfinite(value) && std::fabs(value) < 9.0e18)
        appendInteger(out, static_cast<long long>(value));
    else
        appendNumber(out, value, std::chars_format::general, 6);
}

void appendPeaksLine(QByteArray& out, long long stamp, const QVector<double>& peaks) {
    appendInteger(out, stamp);
    appendPeakValues(out, peaks);
}

void appendPeakValues(QByteArray& out, const QVector<double>& peaks) {
    for (double value : peaks) {
        out.append(' ');
        appendNumber(out, value, std::chars_format::fixed, PEAK_DECIMALS);
    }
    out.append('\n');
}

void appendRawBlock(QByteArray& out, const Data& data) {
    for (int i = 0; i < data.x.size(); ++i) {
        appendNumber(out, data.x[i], std::chars_format::fixed, RAW_WAVELENGTH_DECIMALS);
        out.append(' ');
        appendCount(out, data.y[i]);
        out.append('\n');
    }
    // This empty line ends the block; the reader refuses a last block without it.
    out.append('\n');
}

void appendUtc(QByteArray& out, qint64 msecsSinceEpoch) {
    // Seconds are rounded toward minus infinity so that the milliseconds stay in 0..999. For
    // example, -1 gives seconds -1 and millis 999, which is written as 1969-12-31T23:59:59.999Z.
    const qint64 seconds =
        msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : (msecsSinceEpoch - 999) / 1000;
    const int millis = static_cast<int>(msecsSinceEpoch - seconds * 1000);
    const time_t whole = static_cast<time_t>(seconds);
    tm fields;
    gmtime_r(&whole, &fields);
    char text[40];
    const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    const int tail = snprintf(text + length, sizeof text - length, ".%03dZ", millis);
    out.append(text, static_cast<int>(length) + tail);
}

QByteArray alarmEventLine(const AlarmEvent& event, SensorUnit unit) {
    QByteArray line;
    appendUtc(line, event.utcMs);
    line.append(',');
    appendCsvField(line, event.sensor.toUtf8());
    line.append(',');
    line.append(alarmKindName(event.event).toLatin1());
    line.append(',');
    line.append(formatSensorValue(event.value, unit).toLatin1());
    line.append(',');
    // A Missing event's limit is written as a plain number with 9 significant digits rather than
    // through formatSensorValue.
    if (event.event == AlarmKind::Missing)
        appendNumber(line, event.limit, std::chars_format::general, 9);
    else
        line.append(formatSensorValue(event.limit, unit).toLatin1());
    line.append('\n');
    return line;
}
