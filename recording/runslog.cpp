/*
 * Writes and checks the lines of the runs metadata file, and counts the lines of a recording file.
 * runEntryLine builds a compact JSON object, formatting the start time with appendUtc.
 * parseRunEntryLine accepts a line only if its values would be written back the same way: it
 * checks whole numbers with wholeNumber, the time by formatting it again, and optional texts with
 * optionalText. It fills a local RunEntry that reaches the caller only after every check passes.
 * countFileLines counts line feeds in pieces of a regular file.
 */
#include "runslog.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstring>

#include "recordformat.h"

QByteArray runEntryLine(const RunEntry& entry) {
    QByteArray utc;
    appendUtc(utc, entry.startUtcMs);
    QJsonObject object;
    object.insert(QStringLiteral("run"), entry.run);
    object.insert(QStringLiteral("start_utc"), QString::fromLatin1(utc));
    object.insert(QStringLiteral("first_step"), entry.firstStep);
    object.insert(QStringLiteral("program"), entry.program);
    object.insert(QStringLiteral("version"), entry.version);
    object.insert(QStringLiteral("device"), entry.device);
    object.insert(QStringLiteral("settings"), QJsonObject::fromVariantMap(entry.settings));
    object.insert(QStringLiteral("sensors"), entry.sensors);
    QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

namespace {

// The last millisecond of the year 9999: later times have no four-digit year.
const qint64 LAST_UTC_MS = 253402300799999;
// JSON numbers arrive as doubles, and every whole number up to 2^53 is exact in a double.
const qint64 MAX_FIRST_STEP = qint64(1) << 53;

bool wholeNumber(const QJsonObject& object, const char* key, qint64 max, qint64& out,
                 QString& reason) {
    const QJsonValue value = object.value(QLatin1String(key));
    // A non-number gives -1.0, which fails the range test, and isDouble also rejects a text such
    // as "5".
    const double number = value.toDouble(-1.0);
    // The negated comparison also rejects NaN, and the floor test rejects values such as 1.5.
    if (!value.isDouble() || !(number >= 0.0 && number <= double(max)) ||
        number != std::floor(number)) {
        reason = QStringLiteral("\"%1\" is not a whole number from 0 to %2").arg(key).arg(max);
        return false;
    }
    out = qint64(number);
    return true;
}

bool optionalText(const QJsonObject& object, const char* key, QString& out, QString& reason) {
    const QJsonValue value = object.value(QLatin1String(key));
    // An absent key keeps `out` as it was, the RunEntry's empty text; null, a number or an array
    // fails.
    if (value.isUndefined()) return true;
    if (!value.isString()) {
        reason = QStringLiteral("\"%1\" is not a text").arg(key);
        return false;
    }
    out = value.toString();
    return true;
}

}  // namespace

bool parseRunEntryLine(const QByteArray& line, RunEntry& entry, QString& reason) {
    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(line.endsWith('\n') ? line.chopped(1) : line, &error);
    if (error.error != QJsonParseError::NoError) {
        reason = QStringLiteral("not JSON: %1").arg(error.errorString());
        return false;
    }
    if (!document.isObject()) {
        reason = QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject object = document.object();
    RunEntry parsed;
    qint64 run = 0;
    // Limiting run to 0x7fffffff lets int(run) below hold it exactly.
    if (!wholeNumber(object, "run", 0x7fffffff, run, reason) ||
        !wholeNumber(object, "first_step", MAX_FIRST_STEP, parsed.firstStep, reason))
        return false;
    parsed.run = int(run);
    const QString utc = object.value(QStringLiteral("start_utc")).toString();
    const QDateTime start = QDateTime::fromString(utc, Qt::ISODateWithMs);
    // An unparsable time becomes -1, which the range check below turns into a failure.
    parsed.startUtcMs = start.isValid() ? start.toMSecsSinceEpoch() : -1;
    QByteArray canonical;
    if (parsed.startUtcMs >= 0 && parsed.startUtcMs <= LAST_UTC_MS)
        appendUtc(canonical, parsed.startUtcMs);
    // Round trip: the text must equal what appendUtc writes for the parsed time, so a time with an
    // offset such as "+01:00", or one without milliseconds, is refused even though QDateTime
    // parses it.
    if (canonical.isEmpty() || utc.toLatin1() != canonical) {
        reason = QStringLiteral("\"start_utc\" is not a UTC time as yyyy-MM-ddTHH:mm:ss.zzzZ");
        return false;
    }
    if (!optionalText(object, "program", parsed.program, reason) ||
        !optionalText(object, "version", parsed.version, reason) ||
        !optionalText(object, "device", parsed.device, reason) ||
        !optionalText(object, "sensors", parsed.sensors, reason))
        return false;
    const QJsonValue settings = object.value(QStringLiteral("settings"));
    if (!settings.isUndefined() && !settings.isObject()) {
        reason = QStringLiteral("\"settings\" is not an object");
        return false;
    }
    // An absent "settings" gives an empty object and so an empty map.
    parsed.settings = settings.toObject().toVariantMap();
    // This is the only place `entry` is assigned, so every earlier false leaves it unchanged.
    entry = parsed;
    return true;
}

qint64 countFileLines(const QString& path) {
    // Only a regular file is read: a device or a pipe in the name's place
    // could block or never end.
    struct stat status;
    if (stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    // Read in pieces: a peaks file of months is larger than is worth mapping
    // or holding.
    QByteArray piece(1 << 20, Qt::Uninitialized);
    qint64 lines = 0;
    for (;;) {
        // read returns 0 at the end and -1 on an error; both stop the loop, which returns the
        // count so far.
        const qint64 got = file.read(piece.data(), piece.size());
        if (got <= 0) break;
        const char* at = piece.constData();
        const char* const end = at + got;
        // Only line feeds are counted, so "a\nb" gives 1; a single-byte feed cannot be split
        // across two pieces.
        while ((at = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at))))) {
            ++lines;
            ++at;
        }
    }
    return lines;
}
