#include "runslog.h"

#include <sys/stat.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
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
        const qint64 got = file.read(piece.data(), piece.size());
        if (got <= 0) break;
        const char* at = piece.constData();
        const char* const end = at + got;
        while ((at = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at))))) {
            ++lines;
            ++at;
        }
    }
    return lines;
}
