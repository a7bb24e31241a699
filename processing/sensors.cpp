/*
 * Checks, reads and writes sensor tables as CSV text, and turns peak wavelengths into sensor
 * values. SensorTable::parse and SensorTable::assign both run check(), which reports the first
 * refused sensor by index; parse maps that index back to a line number. SensorAssigner takes one
 * wavelength per band, either choosing among peaks (update) or from ready readings
 * (updateFromBands). It then converts each wavelength to the sensor's unit, using a rest
 * wavelength and, for strain, a compensator's shift. SensorAverager gathers readings into blocks
 * of a fixed number of steps and gives each sensor's mean and standard error.
 */
#include "sensors.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "csvfield.h"

namespace {

// Marks an absent value. Every comparison with it is false, so the code tests it with std::isnan.
const double MISSING = std::numeric_limits<double>::quiet_NaN();
// Column counts of HEADER and of ALARM_HEADER, which adds alarm_low, alarm_high and deadband.
const int FIELD_COUNT = 7;
const int ALARM_FIELD_COUNT = 10;

// A refusal of one sensor of a list: its index and the reason.
struct Problem {
    // An index of -1 means no problem; check() returns this default when every sensor passes, so
    // callers test index >= 0.
    int index = -1;
    QString reason;
};

QString quoted(const QString& name) {
    return QLatin1Char('"') + name + QLatin1Char('"');
}

// The shortest text that reads back as exactly `value`, with '.' whatever the
// locale.
QString shortestText(double value) {
    // The buffer is far longer than the shortest round-trip form of any double; 0.1 is written
    // "0.1" and 1e300 "1e+300".
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return QString::fromLatin1(text, static_cast<int>(result.ptr - text));
}

// The whole of `text` as a finite number in the C notation; nullopt otherwise.
std::optional<double> parseNumber(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    // Empty text is refused here, before from_chars sees it.
    if (bytes.isEmpty() || text.size() != bytes.size()) return std::nullopt;
    double value = 0.0;
    const char* end = bytes.constData() + bytes.size();
    // from_chars skips no whitespace and takes no leading '+'. " 1.5" and "1.5x" fail the end
    // test, "1e400" fails with an out-of-range error, and "inf" or "nan" fail the finiteness test.
    const auto result = std::from_chars(bytes.constData(), end, value);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

bool hasControlCharacter(const QString& text) {
    // Characters of category Cc, such as tab or newline, count as control characters.
    for (QChar c : text)
        if (c.category() == QChar::Other_Control) return true;
    return false;
}

// The first pass checks each sensor on its own and against the sensors before it. The second pass
// resolves compensators, which may name a sensor further down the list.
Problem check(const QVector<Sensor>& sensors) {
    for (int i = 0; i < sensors.size(); ++i) {
        const Sensor& s = sensors[i];
        auto refuse = [i](const QString& reason) { return Problem{i, reason}; };
        if (s.name.isEmpty()) return refuse(QStringLiteral("empty name"));
        // A comma would split the name across CSV fields when the table is written and read back.
        if (s.name.contains(QLatin1Char(',')))
            return refuse(QStringLiteral("name %1 contains a comma").arg(quoted(s.name)));
        if (hasControlCharacter(s.name))
            return refuse(
                QStringLiteral("name %1 contains a control character").arg(quoted(s.name)));
        // trimmed() drops whitespace at both ends, so any difference means the name starts or ends
        // with whitespace.
        if (s.name.trimmed() != s.name)
            return refuse(
                QStringLiteral("name %1 begins or ends with a space").arg(quoted(s.name)));
        // Only earlier sensors are compared, so the refusal is given to the second of two equal
        // names.
        for (int j = 0; j < i; ++j)
            if (sensors[j].name == s.name)
                return refuse(QStringLiteral("duplicate name %1").arg(quoted(s.name)));
        if (!std::isfinite(s.lowNm) || !std::isfinite(s.highNm))
            return refuse(QStringLiteral("band of %1 is not finite").arg(quoted(s.name)));
        // The negated comparison also refuses equal ends, e.g. 1550 to 1550.
        if (!(s.lowNm < s.highNm))
            return refuse(QStringLiteral("band of %1: low_nm %2 is not below high_nm %3")
                              .arg(quoted(s.name), shortestText(s.lowNm), shortestText(s.highNm)));
        for (int j = 0; j < i; ++j) {
            const Sensor& other = sensors[j];
            // The bands are treated as open intervals, so bands that only touch pass. For example,
            // 1549..1550 and 1550..1551 pass, because 1550 < 1550 is false.
            if (s.lowNm < other.highNm && other.lowNm < s.highNm)
                return refuse(QStringLiteral("band of %1 overlaps the band of %2")
                                  .arg(quoted(s.name), quoted(other.name)));
        }
        // lambda0 divides the shift of a strain sensor, so it must be positive.
        if (s.lambda0Nm && !(std::isfinite(*s.lambda0Nm) && *s.lambda0Nm > 0.0))
            return refuse(
                QStringLiteral("lambda0_nm of %1 must be a positive number").arg(quoted(s.name)));
        // The factor divides every Kelvin and strain value, so 0 is refused.
        if (s.factor && !(std::isfinite(*s.factor) && *s.factor != 0.0))
            return refuse(
                QStringLiteral("factor of %1 must be a number other than 0").arg(quoted(s.name)));
        if (s.compensator == s.name)
            return refuse(QStringLiteral("%1 is its own compensator").arg(quoted(s.name)));
        // A single alarm limit is allowed; the order of the two is checked only when both are
        // present.
        if ((s.alarmLow && !std::isfinite(*s.alarmLow)) ||
            (s.alarmHigh && !std::isfinite(*s.alarmHigh)))
            return refuse(QStringLiteral("alarm limit of %1 is not finite").arg(quoted(s.name)));
        if (s.alarmLow && s.alarmHigh && !(*s.alarmLow < *s.alarmHigh))
            return refuse(QStringLiteral("alarms of %1: alarm_low %2 is not below alarm_high %3")
                              .arg(quoted(s.name), shortestText(*s.alarmLow),
                                   shortestText(*s.alarmHigh)));
        // An absent deadband passes; a present one must be finite and 0 or more.
        if (s.deadband && !(std::isfinite(*s.deadband) && *s.deadband >= 0.0))
            return refuse(
                QStringLiteral("deadband of %1 must be a number not below 0").arg(quoted(s.name)));
    }
    for (int i = 0; i < sensors.size(); ++i) {
        const Sensor& s = sensors[i];
        if (s.compensator.isEmpty()) continue;
        auto refuse = [i](const QString& reason) { return Problem{i, reason}; };
        int found = -1;
        // The search stops at the first match, and names are unique once the first pass has
        // passed.
        for (int j = 0; j < sensors.size() && found < 0; ++j)
            if (sensors[j].name == s.compensator) found = j;
        if (found < 0)
            return refuse(QStringLiteral("unknown compensator %1").arg(quoted(s.compensator)));
        // Only one level of compensation is allowed: a compensator must have no compensator of its
        // own.
        if (!sensors[found].compensator.isEmpty())
            return refuse(QStringLiteral("compensator %1 has a compensator itself (chained "
                                         "compensators are not allowed)")
                              .arg(quoted(s.compensator)));
    }
    return {};
}

}  // namespace

// These names are the unit column of the CSV text. The empty string after the switch covers values
// outside the four enumerators.
QString sensorUnitName(SensorUnit unit) {
    switch (unit) {
        case SensorUnit::Nanometre:
            return QStringLiteral("nm");
        case SensorUnit::Picometre:
            return QStringLiteral("pm");
        case SensorUnit::Microstrain:
            return QStringLiteral("ue");
        case SensorUnit::Kelvin:
            return QStringLiteral("K");
    }
    return QString();
}

// The match is exact and case-sensitive, so "NM" or " nm" are refused.
std::optional<SensorUnit> parseSensorUnit(const QString& text) {
    for (SensorUnit unit : {SensorUnit::Nanometre, SensorUnit::Picometre, SensorUnit::Microstrain,
                            SensorUnit::Kelvin})
        if (text == sensorUnitName(unit)) return unit;
    return std::nullopt;
}

int sensorUnitDecimals(SensorUnit unit) {
    return unit == SensorUnit::Nanometre ? 4 : 3;
}

// Non-finite values format as empty text. Otherwise the value has a fixed number of decimals, e.g.
// 12.5 in pm gives "12.500".
QString formatSensorValue(double value, SensorUnit unit) {
    if (!std::isfinite(value)) return QString();
    // Room for the largest double in fixed notation: a sign, 309 digits, the
    // point and the decimals.
    char text[std::numeric_limits<double>::max_exponent10 + 16];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                      sensorUnitDecimals(unit));
    return QString::fromLatin1(text, static_cast<int>(result.ptr - text));
}

// An explicit factor wins; otherwise Kelvin and strain take their defaults, and nm and pm, which
// never divide by it, take 1.
double Sensor::effectiveFactor() const {
    if (factor) return *factor;
    switch (unit) {
        case SensorUnit::Microstrain:
            return DEFAULT_STRAIN_FACTOR;
        case SensorUnit::Kelvin:
            return DEFAULT_KELVIN_FACTOR;
        case SensorUnit::Nanometre:
        case SensorUnit::Picometre:
            break;
    }
    return 1.0;
}

bool Sensor::operator==(const Sensor& other) const {
    // The optional fields compare by presence and then by value, so an absent factor never equals
    // a present one.
    return name == other.name && lowNm == other.lowNm && highNm == other.highNm &&
           unit == other.unit && lambda0Nm == other.lambda0Nm && factor == other.factor &&
           compensator == other.compensator && alarmLow == other.alarmLow &&
           alarmHigh == other.alarmHigh && deadband == other.deadband;
}

// parse compares whole lines with these texts, so spacing and column order must match exactly.
const char* const SensorTable::HEADER = "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator";
const char* const SensorTable::ALARM_HEADER =
    "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator,alarm_low,alarm_high,deadband";

bool SensorTable::hasAlarms() const {
    for (const Sensor& s : list)
        if (s.hasAlarm()) return true;
    return false;
}

// On refusal the list is left unchanged. The message names the sensor by its quoted name, or by
// its 1-based position when the name is empty.
QString SensorTable::assign(const QVector<Sensor>& sensors) {
    const Problem problem = check(sensors);
    if (problem.index >= 0) {
        const QString& name = sensors[problem.index].name;
        const QString which = name.isEmpty() ? QString::number(problem.index + 1) : quoted(name);
        return QStringLiteral("sensor %1: %2").arg(which, problem.reason);
    }
    list = sensors;
    return QString();
}

QString SensorTable::parse(const QString& text, SensorTable& table) {
    // Splitting on '\n' and dropping a trailing '\r' reads both LF and CRLF text.
    QStringList lines = text.split(QLatin1Char('\n'));
    QVector<Sensor> sensors;
    QVector<int> lineNumbers;
    bool headerSeen = false;
    int fieldCount = FIELD_COUNT;
    auto refuse = [](int line, const QString& reason) {
        return QStringLiteral("line %1: %2").arg(line).arg(reason);
    };
    for (int n = 0; n < lines.size(); ++n) {
        QString line = lines[n];
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        // A byte-order mark is removed from the first line only.
        if (n == 0 && line.startsWith(QChar(0xFEFF))) line.remove(0, 1);
        // Blank lines and '#' comment lines are skipped before and after the header. The reported
        // number still counts every physical line.
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const int number = n + 1;
        if (!headerSeen) {
            // The first line that is not skipped must be one of the two headers, and it fixes the
            // column count for every row.
            if (line == QLatin1String(ALARM_HEADER))
                fieldCount = ALARM_FIELD_COUNT;
            else if (line != QLatin1String(HEADER))
                return refuse(number, QStringLiteral("missing header line \"%1\"").arg(HEADER));
            headerSeen = true;
            continue;
        }
        // Quoted as CSV where a name holds a quote (csvField()).
        const QStringList fields = splitCsvLine(line, true);
        if (fields.size() != fieldCount)
            return refuse(
                number,
                QStringLiteral("%1 fields instead of %2").arg(fields.size()).arg(fieldCount));

        Sensor sensor;
        sensor.name = fields[0];
        static const char* const NUMBER_FIELDS[] = {"low_nm", "high_nm"};
        double* const bounds[] = {&sensor.lowNm, &sensor.highNm};
        // Both band ends are required, unlike the optional columns that follow.
        for (int k = 0; k < 2; ++k) {
            const std::optional<double> value = parseNumber(fields[1 + k]);
            if (!value)
                return refuse(number, QStringLiteral("%1 \"%2\" is not a number")
                                          .arg(QLatin1String(NUMBER_FIELDS[k]), fields[1 + k]));
            *bounds[k] = *value;
        }
        const std::optional<SensorUnit> unit = parseSensorUnit(fields[3]);
        if (!unit)
            return refuse(
                number, QStringLiteral("unknown unit \"%1\" (use nm, pm, ue or K)").arg(fields[3]));
        sensor.unit = *unit;
        // An empty optional field leaves the value absent rather than 0.
        if (!fields[4].isEmpty()) {
            sensor.lambda0Nm = parseNumber(fields[4]);
            if (!sensor.lambda0Nm)
                return refuse(number,
                              QStringLiteral("lambda0_nm \"%1\" is not a number").arg(fields[4]));
        }
        if (!fields[5].isEmpty()) {
            sensor.factor = parseNumber(fields[5]);
            if (!sensor.factor)
                return refuse(number,
                              QStringLiteral("factor \"%1\" is not a number").arg(fields[5]));
        }
        // The compensator is kept as text here; check() resolves it against the whole table.
        sensor.compensator = fields[6];
        if (fieldCount == ALARM_FIELD_COUNT) {
            static const char* const ALARM_FIELDS[] = {"alarm_low", "alarm_high", "deadband"};
            std::optional<double>* const targets[] = {&sensor.alarmLow, &sensor.alarmHigh,
                                                      &sensor.deadband};
            for (int k = 0; k < 3; ++k) {
                const QString& field = fields[7 + k];
                // Empty alarm fields stay absent, so any of the three may be left out.
                if (field.isEmpty()) continue;
                *targets[k] = parseNumber(field);
                if (!*targets[k])
                    return refuse(number, QStringLiteral("%1 \"%2\" is not a number")
                                              .arg(QLatin1String(ALARM_FIELDS[k]), field));
            }
        }
        sensors.append(sensor);
        lineNumbers.append(number);
    }
    // check() runs only after every row is read, so a compensator may name a later row. On any
    // refusal the table keeps its previous list.
    const Problem problem = check(sensors);
    if (problem.index >= 0) return refuse(lineNumbers[problem.index], problem.reason);
    table.list = sensors;
    return QString();
}

// Absent optionals are written as empty fields, which parse reads back as absent. shortestText
// gives back the exact doubles when the text is read again.
QString SensorTable::toText() const {
    const bool alarms = hasAlarms();
    auto optional = [](const std::optional<double>& v) {
        return v ? shortestText(*v) : QString();
    };
    // The alarm columns are written only when some sensor has an alarm, so tables without alarms
    // keep the seven-column form.
    QString text = QLatin1String(alarms ? ALARM_HEADER : HEADER) + QLatin1Char('\n');
    for (const Sensor& s : list) {
        text += csvField(s.name) + QLatin1Char(',') + shortestText(s.lowNm) + QLatin1Char(',') +
                shortestText(s.highNm) + QLatin1Char(',') + sensorUnitName(s.unit) +
                QLatin1Char(',') + optional(s.lambda0Nm) + QLatin1Char(',') + optional(s.factor) +
                QLatin1Char(',') + csvField(s.compensator);
        if (alarms)
            text += QLatin1Char(',') + optional(s.alarmLow) + QLatin1Char(',') +
                    optional(s.alarmHigh) + QLatin1Char(',') + optional(s.deadband);
        text += QLatin1Char('\n');
    }
    return text;
}

// Returns the first sensor with that name, or -1 when none has it.
int SensorTable::indexOf(const QString& name) const {
    for (int i = 0; i < list.size(); ++i)
        if (list[i].name == name) return i;
    return -1;
}

// The bands come out in table order, one per sensor.
QVector<SensorBand> sensorBands(const SensorTable& table) {
    QVector<SensorBand> bands;
    bands.reserve(table.size());
    for (const Sensor& sensor : table.sensors()) bands.append({sensor.lowNm, sensor.highNm});
    return bands;
}

// Compensator names are resolved to indices once, and -1 means no compensator. Reference
// wavelengths are cleared here and in clearReference, but not in restart.
SensorAssigner::SensorAssigner(const SensorTable& table) : sensorTable(table) {
    const int count = table.size();
    compensatorIndex.fill(-1, count);
    for (int i = 0; i < count; ++i)
        if (!table.sensors()[i].compensator.isEmpty())
            compensatorIndex[i] = table.indexOf(table.sensors()[i].compensator);
    referenceWavelengths.fill(MISSING, count);
    restart();
}

// Clears everything gathered from readings, but keeps reference wavelengths and the resolved
// compensators.
void SensorAssigner::restart() {
    const int count = sensorTable.size();
    lastWavelengths.fill(MISSING, count);
    lastValues.fill(MISSING, count);
    lastUncertainties.fill(MISSING, count);
    lastWavelengthErrors.fill(MISSING, count);
    lastHeights.fill(MISSING, count);
    firstWavelengths.fill(MISSING, count);
    ambiguous.fill(0, count);
}

// The rest wavelength comes from lambda0_nm if set, then from a stored reference, then from the
// first wavelength read since restart. It is NaN if there is none yet.
double SensorAssigner::restWavelength(int index) const {
    const Sensor& sensor = sensorTable.sensors()[index];
    if (sensor.lambda0Nm) return *sensor.lambda0Nm;
    if (!std::isnan(referenceWavelengths[index])) return referenceWavelengths[index];
    return firstWavelengths[index];
}

void SensorAssigner::update(const QVector<double>& peaks) {
    const QVector<Sensor>& sensors = sensorTable.sensors();
    fromPeaks.resize(size_t(sensors.size()));
    for (int i = 0; i < sensors.size(); ++i) {
        const Sensor& sensor = sensors[i];
        // Among the peaks inside the band, ends included, the one closest to the band's middle is
        // chosen. For a band from 1549 to 1551 with peaks at 1549.5 and 1550.5, both are 0.5 away,
        // so 1549.5 is taken.
        const double centre = 0.5 * (sensor.lowNm + sensor.highNm);
        BandReading& reading = fromPeaks[size_t(i)];
        reading = BandReading();
        for (double peak : peaks) {
            // The negated test also skips NaN peaks.
            if (!(peak >= sensor.lowNm && peak <= sensor.highNm)) continue;
            ++reading.candidates;
            const double distance = std::fabs(peak - centre);
            const double best = std::fabs(reading.centreNm - centre);
            // Equal distances go to the shorter wavelength, so that the order
            // of the peaks never changes the choice.
            if (reading.candidates == 1 || distance < best ||
                (distance == best && peak < reading.centreNm))
                reading.centreNm = peak;
        }
    }
    applyReadings(fromPeaks.data(), int(fromPeaks.size()));
}

void SensorAssigner::updateFromBands(const QVector<BandReading>& readings) {
    applyReadings(readings.constData(), readings.size());
}

void SensorAssigner::applyReadings(const BandReading* readings, int count) {
    const QVector<Sensor>& sensors = sensorTable.sensors();
    for (int i = 0; i < sensors.size(); ++i) {
        // Sensors beyond the given readings get a default reading.
        const BandReading reading = i < count ? readings[i] : BandReading();
        // Readings with two or more peaks in the band are counted per sensor.
        if (reading.candidates >= 2) ++ambiguous[i];
        const double chosen = reading.centreNm;
        lastWavelengths[i] = chosen;
        lastWavelengthErrors[i] = std::isnan(chosen) ? MISSING : reading.uncertaintyNm;
        lastHeights[i] = std::isnan(chosen) ? MISSING : reading.height;
        // The first wavelength is kept until restart and serves as the last resort for the rest
        // wavelength.
        if (!std::isnan(chosen) && std::isnan(firstWavelengths[i])) firstWavelengths[i] = chosen;
    }

    // Values are computed in a second pass, after every wavelength is set, because a compensator
    // may come later in the table.
    for (int i = 0; i < sensors.size(); ++i) {
        const Sensor& sensor = sensors[i];
        const double lambda = lastWavelengths[i];
        const double error = lastWavelengthErrors[i];
        const double lambda0 = restWavelength(i);
        double value = MISSING;
        double uncertainty = MISSING;
        switch (sensor.unit) {
            case SensorUnit::Nanometre:
                value = lambda;
                uncertainty = error;
                break;
            case SensorUnit::Picometre:
                // The shift is in nm times 1000, so 1550.1 against 1550 gives about 100 pm.
                value = 1000.0 * (lambda - lambda0);
                uncertainty = 1000.0 * error;
                break;
            case SensorUnit::Kelvin:
                value = 1000.0 * (lambda - lambda0) / sensor.effectiveFactor();
                // Dividing by the absolute factor keeps the uncertainty from going negative when
                // the factor is negative.
                uncertainty = 1000.0 * error / std::fabs(sensor.effectiveFactor());
                break;
            case SensorUnit::Microstrain: {
                double compensation = 0.0;
                double relative = error / lambda0;
                double compensationError = 0.0;
                if (compensatorIndex[i] >= 0) {
                    const double lc = lastWavelengths[compensatorIndex[i]];
                    const double lc0 = restWavelength(compensatorIndex[i]);
                    compensation = (lc - lc0) / lc0;
                    compensationError = lastWavelengthErrors[compensatorIndex[i]] / lc0;
                }
                // The relative shift minus the compensator's relative shift is scaled to parts per
                // million and divided by the factor. With lambda 1550.155, lambda0 1550 and no
                // compensator, this gives about 100 / factor.
                value =
                    1e6 * ((lambda - lambda0) / lambda0 - compensation) / sensor.effectiveFactor();
                uncertainty = 1e6 *
                              std::sqrt(relative * relative + compensationError * compensationError) /
                              std::fabs(sensor.effectiveFactor());
                break;
            }
        }
        lastValues[i] = value;
        // A value without a reading also has no uncertainty.
        lastUncertainties[i] = std::isnan(value) ? MISSING : uncertainty;
    }
}

// Sensors without a current wavelength keep the reference they had.
void SensorAssigner::addReference() {
    for (int i = 0; i < lastWavelengths.size(); ++i)
        if (!std::isnan(lastWavelengths[i])) referenceWavelengths[i] = lastWavelengths[i];
}

void SensorAssigner::clearReference() {
    referenceWavelengths.fill(MISSING, sensorTable.size());
}

// A step count below 1 becomes 1, so every add then ends a block.
SensorAverager::SensorAverager(int steps) : blockSteps(steps > 1 ? steps : 1) {}

void SensorAverager::restart() {
    taken = 0;
}

bool SensorAverager::add(const QVector<double>& values, const QVector<double>& uncertainties) {
    const int count = values.size();
    // A new block, or a change in sensor count, resets the sums.
    if (taken == 0 || sums.size() != count) {
        sums.fill(0.0, count);
        squares.fill(0.0, count);
        shifts.fill(MISSING, count);
        counts.fill(0, count);
        taken = 0;
    }
    // Deviations are summed from the block's first reading of each sensor,
    // which keeps the variance exact for values far from zero (wavelengths
    // in nm vary in their sixth digit).
    for (int i = 0; i < count; ++i) {
        const double v = values[i];
        if (std::isnan(v)) continue;
        if (counts[i] == 0) shifts[i] = v;
        const double d = v - shifts[i];
        sums[i] += d;
        squares[i] += d * d;
        ++counts[i];
    }
    // Until the block ends, `errors` holds each sensor's latest reading's
    // own uncertainty: the result of a block with one reading.
    if (errors.size() != count) errors.fill(MISSING, count);
    for (int i = 0; i < count; ++i)
        if (!std::isnan(values[i]))
            errors[i] = i < uncertainties.size() ? uncertainties[i] : MISSING;
    // While the block is unfinished, means keep the previous block's results.
    if (++taken < blockSteps) return false;

    means.resize(count);
    for (int i = 0; i < count; ++i) {
        const int k = counts[i];
        if (k == 0) {
            means[i] = MISSING;
            errors[i] = MISSING;
        } else if (k == 1) {
            means[i] = shifts[i];
        } else {
            const double meanDeviation = sums[i] / k;
            means[i] = shifts[i] + meanDeviation;
            // This is the sample variance from the shifted sums. For 10, 12 and 14, the deviations
            // are 0, 2 and 4, the sums are 6 and 20, and the mean deviation is 2. The variance is
            // (20 - 12) / 2 = 4, the mean is 12 and the error is sqrt(4 / 3).
            const double variance = (squares[i] - k * meanDeviation * meanDeviation) / (k - 1);
            // Rounding can make the difference slightly negative, so it is clamped to 0 before the
            // square root.
            errors[i] = std::sqrt(std::max(variance, 0.0) / k);
        }
    }
    // The count is reset so that the next add starts a fresh block.
    taken = 0;
    return true;
}
