/*
 * Names the file sets of an experiment, recognises them, finds them on disk and decides which to
 * prune, and keeps the experiment's manifest of sets. setStampPrefix builds set names and
 * isSetName recognises them with the same stamp tail. recordingFilesExist looks at the plain
 * files, then the manifest, then folder entries that match that tail. SetManifest::load must run
 * first: it sets the path that record appends single lines to and that forget rewrites in full
 * through QSaveFile.
 */
#include "fileset.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>

#include "linefile.h"
#include "recordformat.h"

const char* const FILE_SET_SUFFIXES[6] = {PEAKS_FILE_SUFFIX,  RAW_FILE_SUFFIX,
                                          RAW_H5_FILE_SUFFIX, SENSORS_FILE_SUFFIX,
                                          RUNS_FILE_SUFFIX,   EVENTS_FILE_SUFFIX};

namespace {

const char* const SET_STAMP_FORMAT = "yyyyMMdd'T'HHmmss'Z'";
// An underscore, eight digits, "T", six digits and "Z", then optionally "_" and a number from 1 to
// 999999999 with no leading zero: "_20261211T150000Z_2" matches, "_20261211T150000Z_02" and
// "_20261211T150000Z_0" do not.
const char* const SET_NAME_TAIL = "_\\d{8}T\\d{6}Z(?:_[1-9]\\d{0,8})?";

// Each suffix is escaped before being joined with "|", so a dot in a suffix matches only a dot.
QString suffixAlternatives() {
    QStringList suffixes;
    for (const char* suffix : FILE_SET_SUFFIXES)
        suffixes.append(QRegularExpression::escape(QString::fromLatin1(suffix)));
    return suffixes.join(QLatin1Char('|'));
}

// Gives -1 for a value that is not a string, does not parse, or lies before the epoch.
qint64 parseUtc(const QJsonValue& value) {
    if (!value.isString()) return -1;
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    // Times before 1970 are no step's (and -1 means "not known").
    return time.isValid() && time.toMSecsSinceEpoch() >= 0 ? time.toMSecsSinceEpoch() : -1;
}

QString utcText(qint64 ms) {
    QByteArray text;
    appendUtc(text, ms);
    return QString::fromLatin1(text);
}

// A time of -1 leaves its key out, so on reading a later line never wipes a time an earlier line
// gave.
QByteArray entryLine(const FileSetEntry& entry) {
    QJsonObject object{{QStringLiteral("set"), entry.name}};
    if (entry.firstUtcMs >= 0)
        object.insert(QStringLiteral("first_utc"), utcText(entry.firstUtcMs));
    if (entry.lastUtcMs >= 0) object.insert(QStringLiteral("last_utc"), utcText(entry.lastUtcMs));
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

}  // namespace

QString setStampPrefix(const QString& experimentPath, qint64 utcMs) {
    return experimentPath + QLatin1Char('_') +
           QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC).toString(QLatin1String(SET_STAMP_FORMAT));
}

// Both ends of the tail are anchored, so the whole rest of the name must be a stamp: for
// experiment "bridge", "bridge_20261211T150000Z" passes, but "bridges_20261211T150000Z" fails
// because its rest starts with "s".
bool isSetName(const QString& experimentName, const QString& fileName) {
    if (!fileName.startsWith(experimentName)) return false;
    static const QRegularExpression tail(QStringLiteral("^%1$").arg(SET_NAME_TAIL));
    return tail.match(fileName.mid(experimentName.size())).hasMatch();
}

bool fileSetFilesExist(const QString& prefix) {
    for (const char* suffix : FILE_SET_SUFFIXES)
        if (QFileInfo::exists(prefix + QLatin1String(suffix))) return true;
    return false;
}

bool recordingFilesExist(const QString& experimentPath) {
    if (experimentPath.isEmpty()) return false;
    if (fileSetFilesExist(experimentPath)) return true;
    if (QFileInfo::exists(experimentPath + QLatin1String(SETS_MANIFEST_SUFFIX))) return true;
    // Sets are looked for by name as well: those of a recorder that kept no
    // manifest, or of a manifest removed by hand.
    const QFileInfo base(experimentPath);
    const QRegularExpression pattern(
        QStringLiteral("^%1%2(?:%3)$")
            .arg(QRegularExpression::escape(base.fileName()), SET_NAME_TAIL, suffixAlternatives()));
    // The glob only narrows the listing to names starting with the experiment and "_"; the pattern
    // then also demands the stamp tail and one of the set suffixes.
    const QStringList candidates = base.dir().entryList({base.fileName() + QStringLiteral("_*")},
                                                        QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : candidates)
        if (pattern.match(name).hasMatch()) return true;
    return false;
}

// Only sets listed before the open one count as older. For sets A, B, C and open D with keep 2:
// older is A, B, C, excess is 3 - 1 = 2, so A and B go. When excess is zero or less, nothing goes.
QStringList setsToRemove(const std::vector<FileSetEntry>& sets, const QString& openSet, int keep) {
    if (keep <= 0) return {};
    const auto open = std::find_if(sets.cbegin(), sets.cend(), [&](const FileSetEntry& entry) {
        return entry.name == openSet;
    });
    if (open == sets.cend()) return {};
    // The manifest lists the sets in the order they were made, whatever
    // the clock said: that order, not the time stamps, says which is older.
    std::vector<const FileSetEntry*> older;
    for (auto entry = sets.cbegin(); entry != open; ++entry) older.push_back(&*entry);
    QStringList doomed;
    const int excess = int(older.size()) - (keep - 1);
    for (int i = 0; i < excess; ++i) doomed.append(older[size_t(i)]->name);
    return doomed;
}

void SetManifest::load(const QString& experimentPath) {
    path = experimentPath + QLatin1String(SETS_MANIFEST_SUFFIX);
    experimentName = QFileInfo(experimentPath).fileName();
    entries.clear();
    error.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // Reading stops at a line without a line feed, so that part of a line is never parsed.
        if (!line.endsWith('\n')) break;  // cut short by a crash
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        const QJsonValue name = object.value(QStringLiteral("set"));
        if (!name.isString() || !isSetName(experimentName, name.toString())) continue;
        FileSetEntry entry;
        entry.name = name.toString();
        entry.firstUtcMs = parseUtc(object.value(QStringLiteral("first_utc")));
        entry.lastUtcMs = parseUtc(object.value(QStringLiteral("last_utc")));
        // A repeated name keeps its first position; only known times (0 or more) from the later
        // line overwrite.
        auto known = std::find_if(entries.begin(), entries.end(),
                                  [&](const FileSetEntry& e) { return e.name == entry.name; });
        if (known == entries.end()) {
            entries.push_back(entry);
            continue;
        }
        if (entry.firstUtcMs >= 0) known->firstUtcMs = entry.firstUtcMs;
        if (entry.lastUtcMs >= 0) known->lastUtcMs = entry.lastUtcMs;
    }
}

bool SetManifest::contains(const QString& name) const {
    return std::any_of(entries.cbegin(), entries.cend(),
                       [&](const FileSetEntry& entry) { return entry.name == name; });
}

bool SetManifest::record(const FileSetEntry& entry) {
    auto known = std::find_if(entries.begin(), entries.end(),
                              [&](const FileSetEntry& e) { return e.name == entry.name; });
    if (known == entries.end()) {
        entries.push_back(entry);
    } else {
        if (entry.firstUtcMs >= 0) known->firstUtcMs = entry.firstUtcMs;
        if (entry.lastUtcMs >= 0) known->lastUtcMs = entry.lastUtcMs;
    }
    // Each call opens the manifest afresh in append mode. The entry in memory is updated even when
    // writing fails.
    LineFile file;
    // Only the line given is appended, not the merged entry; load merges the lines again when it
    // reads.
    if (!file.open(path) || !file.write(entryLine(entry))) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool SetManifest::forget(const QStringList& names) {
    // Entries are dropped from memory before the write, and stay dropped if it fails.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const FileSetEntry& e) { return names.contains(e.name); }),
                  entries.end());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    for (const FileSetEntry& entry : entries) file.write(entryLine(entry));
    // The write results above are not checked here; a failed write makes commit fail, and the old
    // manifest then stays.
    if (!file.commit()) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
