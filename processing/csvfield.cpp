/*
 * Writes CSV fields, quoting only those that hold a comma, double quote, carriage return or line
 * feed and doubling their quotes, and splits a line back into fields. splitCsvLine tries
 * readQuoted on each field whose first non-blank character is a quote. When that fails, it takes
 * the raw text up to the next comma, so no characters are dropped.
 */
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

namespace {

// The quoted field starting at `at` (its opening quote): its text, and `at`
// moved past it and the blanks after it. False when it is not a whole quoted
// field.
bool readQuoted(const QString& line, int& at, QString& value) {
    const int n = line.size();
    int i = at + 1;
    value.clear();
    for (;; ++i) {
        if (i >= n) return false;
        if (line[i] == QLatin1Char('"')) {
            // A doubled quote skips the first and appends the second, so "a""b" reads as a"b.
            if (i + 1 < n && line[i + 1] == QLatin1Char('"')) {
                ++i;
            } else {
                ++i;
                break;
            }
        }
        value.append(line[i]);
    }
    while (i < n && isBlank(line[i])) ++i;
    // Text after the closing quote, as in "x"y, rejects the quoted reading and leaves at unchanged
    // for the fallback.
    if (i < n && line[i] != QLatin1Char(',')) return false;
    at = i;
    return true;
}

}  // namespace

QStringList splitCsvLine(const QString& line, bool trimmed) {
    QStringList fields;
    const int n = line.size();
    int at = 0;
    for (;;) {
        const int start = at;
        while (at < n && isBlank(line[at])) ++at;
        QString value;
        if (at < n && line[at] == QLatin1Char('"') && readQuoted(line, at, value)) {
            fields.append(value);
        } else {
            // The search starts from start, not at, so the fallback keeps the leading blanks and
            // the quote unless trimmed drops them.
            int comma = line.indexOf(QLatin1Char(','), start);
            if (comma < 0) comma = n;
            value = line.mid(start, comma - start);
            fields.append(trimmed ? value.trimmed() : value);
            at = comma;
        }
        // An empty line gives one empty field, and a trailing comma gives a final empty field.
        if (at >= n) return fields;
        ++at;  // the comma
    }
}
