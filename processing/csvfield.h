#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The one field writer of every CSV file the programs write (RFC 4180): a
// field holding a comma, a double quote, a carriage return or a line feed is
// put between double quotes with its double quotes doubled; any other field
// is written as it is, so that files whose fields need no quoting keep the
// bytes they always had.
bool csvFieldNeedsQuotes(const QByteArray& field);
// Appends `field` to `line` (the separator is the caller's).
void appendCsvField(QByteArray& line, const QByteArray& field);
QByteArray csvField(const QByteArray& field);
QString csvField(const QString& field);

// Splits one line (without its line end) at the commas outside quotes. A field
// whose first character other than blanks and tabs is a double quote, and that
// is a whole quoted field (its closing quote followed only by blanks or tabs
// before the next comma or the end), is read as quoted: its doubled quotes
// stand for one. Any other field is taken as it is, quotes included, up to
// the next comma: files written before quoting was used, with a name such as
// `"q` or `in "x"`, read as they always did. With `trimmed` blanks and tabs
// around unquoted fields are dropped.
QStringList splitCsvLine(const QString& line, bool trimmed);
