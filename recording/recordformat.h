#pragma once

#include <QByteArray>
#include <QVector>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

class Data;
struct AlarmEvent;
enum class SensorUnit;

// The text of the recorded files, shared by the recorder and the replay so
// that both write the same digits. Numbers are written with std::to_chars:
// "." as the decimal point and no grouping, whatever the locale.

// The recording files of a run: the experiment path with these appended.
constexpr const char* PEAKS_FILE_SUFFIX = "_peaks";
constexpr const char* RAW_FILE_SUFFIX = "_raw";
constexpr const char* SENSORS_FILE_SUFFIX = "_sensors.csv";
// The raw spectra in HDF5 instead of text, and the run metadata (JSON Lines).
constexpr const char* RAW_H5_FILE_SUFFIX = "_raw.h5";
constexpr const char* RUNS_FILE_SUFFIX = "_runs.jsonl";
constexpr const char* EVENTS_FILE_SUFFIX = "_events.csv";

// Points of a recorded spectrum and the largest count the IMON's 16-bit
// detector delivers: the raw HDF5 file stores counts in the smallest type
// that holds 0 to this.
constexpr int RAW_SPECTRUM_POINTS = 512;
constexpr unsigned RAW_COUNT_MAX = 65535;

// Decimals of a peak in the peaks file, and of a wavelength in the raw file.
constexpr int PEAK_DECIMALS = 4;
constexpr int RAW_WAVELENGTH_DECIMALS = 3;

// The longest text std::to_chars writes for a double with `precision` digits
// (at most MAX_NUMBER_PRECISION): in fixed notation a sign, the 309 digits
// before the point of the largest double, the point and the decimals; every
// other notation is shorter.
constexpr int MAX_NUMBER_PRECISION = 40;
constexpr int NUMBER_TEXT_CAPACITY =
    1 + std::numeric_limits<double>::max_exponent10 + 1 + 1 + MAX_NUMBER_PRECISION;

// Appends `value` to `out` (a QByteArray or a std::string) in the given
// notation and precision (0 to MAX_NUMBER_PRECISION; more is cut to it).
template <typename Text>
void appendNumber(Text& out, double value, std::chars_format format, int precision) {
    char text[NUMBER_TEXT_CAPACITY];
    if (precision > MAX_NUMBER_PRECISION) precision = MAX_NUMBER_PRECISION;
    const auto result = std::to_chars(text, text + sizeof text, value, format, precision);
    // Cannot fail with this capacity; should it, nothing is written rather
    // than the buffer's unwritten bytes.
    if (result.ec != std::errc()) return;
    out.append(text, static_cast<int>(result.ptr - text));
}

void appendInteger(QByteArray& out, long long value);

// The UTC time `msecsSinceEpoch` in ISO 8601 with milliseconds and a Z, as
// "2026-12-17T13:20:05.123Z" (QDateTime's own text conversion costs more than
// the rest of a step's line).
void appendUtc(QByteArray& out, qint64 msecsSinceEpoch);

// A count truncated toward zero; values beyond the integer range (never
// delivered by a backend) are written in general notation.
void appendCount(QByteArray& out, double value);

// The peaks of one line of a peaks file: a blank and each peak with
// PEAK_DECIMALS decimals, then the line feed.
void appendPeakValues(QByteArray& out, const QVector<double>& peaks);

// One line of a peaks file: `stamp`, then a blank and each peak with
// PEAK_DECIMALS decimals, then a line feed.
void appendPeaksLine(QByteArray& out, long long stamp, const QVector<double>& peaks);

// One block of a raw file: per point "wavelength count" (RAW_WAVELENGTH_DECIMALS
// decimals, count truncated toward zero) and a line feed, then an empty line.
void appendRawBlock(QByteArray& out, const Data& data);

// One line of an events file ("utc,sensor,event,value,limit") with its line
// feed: the sensor name as one CSV field (csvField()), the value and the limit
// with the unit's decimals (a missing alarm's limit, in seconds, with up to 9
// digits), empty where there is none.
QByteArray alarmEventLine(const AlarmEvent& event, SensorUnit unit);
