#include "csvfield.h"

namespace {

bool isBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

}  // namespace

bool csvFieldNeedsQuotes(const QByteArray& field) {
    for (const char c : field)
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    return false;
}

void appendCsvField(QByteArray& line, const QByteArray& field) {
    if (!csvFieldNeedsQuotes(field)) {
        line.append(field);
        return;
    }
    line.append('"');
    for (const char c : field) {
        if (c == '"') line.append('"');
        line.append(c);
    }
    line.append('"');
}

QByteArray csvField(const QByteArray& field) {
    QByteArray text;
    appendCsvField(text, field);
    return text;
}

QString csvField(const QString& field) {
    // The four characters are ASCII: they are found the same in UTF-8.
    for (const QChar c : field)
        if (c == QLatin1Char(',') || c == QLatin1Char('"') || c == QLatin1Char('\r') ||
            c == QLatin1Char('\n'))
            return QLatin1Char('"') +
                   QString(field).replace(QLatin1Char('"'), QLatin1String("\"\"")) +
                   QLatin1Char('"');
    return field;
}

bool splitCsvLine(const QString& line, bool trimmed, QStringList& fields, QString& error) {
    fields.clear();
    const int n = line.size();
    int at = 0;
    for (;;) {
        int start = at;
        while (at < n && isBlank(line[at])) ++at;
        if (at < n && line[at] == QLatin1Char('"')) {
            QString value;
            for (++at;; ++at) {
                if (at >= n) {
                    error = QStringLiteral("a quoted field has no closing quote");
                    return false;
                }
                if (line[at] == QLatin1Char('"')) {
                    if (at + 1 < n && line[at + 1] == QLatin1Char('"')) {
                        ++at;
                    } else {
                        ++at;
                        break;
                    }
                }
                value.append(line[at]);
            }
            while (at < n && isBlank(line[at])) ++at;
            if (at < n && line[at] != QLatin1Char(',')) {
                error = QStringLiteral("text after the closing quote of a field");
                return false;
            }
            fields.append(value);
        } else {
            int comma = line.indexOf(QLatin1Char(','), at);
            if (comma < 0) comma = n;
            const QString value = line.mid(start, comma - start);
            fields.append(trimmed ? value.trimmed() : value);
            at = comma;
        }
        if (at >= n) return true;
        ++at;  // the comma
    }
}
