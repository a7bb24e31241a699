#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>
#include <QVariant>
#include <cstring>

namespace {

// The dynamic property under which a copy remembers the file it was made from.
const char* const SOURCE_PROPERTY = "brythSettingsSource";

// Settings read from a private copy of the file, which lives as long as they.
class CopiedSettings : public QSettings {
public:
    explicit CopiedSettings(std::unique_ptr<QTemporaryFile> copyFile)
        : QSettings(copyFile->fileName(), QSettings::IniFormat), copy(std::move(copyFile)) {}

private:
    std::unique_ptr<QTemporaryFile> copy;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// True when the element of a value starting at `p` could unescape to a text
// that QSettings deserialises: "@Variant(" or "@DateTime(", possibly with
// escaped characters ("\x40Variant(", "@\x56ariant("). Every other "@" form
// (@ByteArray, @String, @Rect, @Size, @Point, and "@@" for a literal "@") is
// parsed as text or by fixed-size readers.
bool unsafeElement(const char* p, const char* end) {
    while (p < end && isBlank(*p)) ++p;
    if (p < end && *p == '"') ++p;
    if (p >= end) return false;
    if (*p == '\\') {
        // An escape that can stand for "@": hexadecimal or octal.
        return p + 1 < end && (p[1] == 'x' || p[1] == 'X' || (p[1] >= '0' && p[1] <= '7'));
    }
    if (*p != '@' || p + 1 >= end) return false;
    const char next = p[1];
    return next == 'V' || next == 'D' || next == '\\';
}

bool unsafeLine(const char* begin, const char* end) {
    const char* p = begin;
    while (p < end && isBlank(*p)) ++p;
    // Only ";" starts a comment for QSettings; a "#" line is a key like any other.
    if (p >= end || *p == ';' || *p == '[') return false;
    const char* equals = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
    // A line without "=" may continue the value of the line above.
    const char* value = equals ? equals + 1 : p;
    if (unsafeElement(value, end)) return true;
    bool quoted = false;
    for (const char* q = value; q < end; ++q) {
        if (*q == '\\') {
            ++q;
        } else if (*q == '"') {
            quoted = !quoted;
        } else if (*q == ',' && !quoted && unsafeElement(q + 1, end)) {
            return true;
        }
    }
    // QSettings reads a quoted text on across line ends, so the lines after
    // an open quote are not the lines this scan judged. QSettings itself
    // never writes one (it escapes line ends), so such a line is left out.
    return quoted;
}

QString lineName(const QByteArray& group, const char* begin, const char* end) {
    const char* equals =
        static_cast<const char*>(memchr(begin, '=', static_cast<size_t>(end - begin)));
    QString key =
        QString::fromUtf8(begin, static_cast<int>((equals ? equals : end) - begin)).trimmed();
    if (key.size() > 60) key = key.left(60) + QStringLiteral("...");
    return group.isEmpty() || group == "General" ? key : QString::fromUtf8(group) + '/' + key;
}

void warnDropped(const QString& path, const QStringList& dropped) {
    for (const QString& name : dropped)
        qWarning(
            "%s: %s: a stored object, not a value of this program; left out, the default "
            "is used",
            qPrintable(path), qPrintable(name));
}

}  // namespace

QString settingsStorePath() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromLatin1(SETTINGS_ORGANISATION),
                     QString::fromLatin1(SETTINGS_APPLICATION))
        .fileName();
}

QStringList unsafeSettingsLines(const QByteArray& text, QByteArray* kept) {
    QStringList dropped;
    if (kept) kept->clear();
    QByteArray group;
    const char* p = text.constData();
    const char* const end = p + text.size();
    while (p < end) {
        // QSettings ends a line at a carriage return as well as at a line
        // feed: a line cut only at line feeds could hide an object behind a
        // carriage return.
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r') ++lineEnd;
        const char* next = lineEnd < end ? lineEnd + 1 : end;
        const char* first = p;
        while (first < lineEnd && isBlank(*first)) ++first;
        if (first < lineEnd && *first == '[') {
            const char* close =
                static_cast<const char*>(memchr(first, ']', static_cast<size_t>(lineEnd - first)));
            group = QByteArray(first + 1, static_cast<int>((close ? close : lineEnd) - first - 1));
        }
        if (unsafeLine(p, lineEnd))
            dropped.append(lineName(group, p, lineEnd));
        else if (kept)
            kept->append(p, static_cast<int>(next - p));
        p = next;
    }
    return dropped;
}

std::unique_ptr<QSettings> openSettings(const QString& file, SettingsUse use) {
    const QString path = file.isEmpty() ? settingsStorePath() : file;
    QByteArray text;
    {
        QFile source(path);
        if (source.open(QIODevice::ReadOnly)) text = source.readAll();
    }
    QByteArray kept;
    const QStringList dropped = unsafeSettingsLines(text, &kept);
    if (!dropped.isEmpty()) {
        warnDropped(path, dropped);
        bool cleaned = false;
        if (use == SettingsUse::ReadWrite) {
            QSaveFile rewritten(path);
            cleaned = rewritten.open(QIODevice::WriteOnly) &&
                      rewritten.write(kept) == kept.size() && rewritten.commit();
        }
        if (!cleaned) {
            // Read from a copy without those lines; the window's changes then
            // stay unsaved rather than the file being parsed.
            std::unique_ptr<QSettings> settings;
            auto copy = std::make_unique<QTemporaryFile>(QDir::tempPath() +
                                                         QStringLiteral("/bryth-settings-XXXXXX"));
            if (copy->open() && copy->write(kept) == kept.size() && copy->flush())
                settings = std::make_unique<CopiedSettings>(std::move(copy));
            else
                settings =
                    std::make_unique<QSettings>(QStringLiteral("/dev/null"), QSettings::IniFormat);
            settings->setProperty(SOURCE_PROPERTY, path);
            return settings;
        }
    }
    if (file.isEmpty())
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                           QString::fromLatin1(SETTINGS_ORGANISATION),
                                           QString::fromLatin1(SETTINGS_APPLICATION));
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

QString settingsFileName(const QSettings& settings) {
    const QVariant source = settings.property(SOURCE_PROPERTY);
    return source.isValid() ? source.toString() : settings.fileName();
}
