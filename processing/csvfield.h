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
// whose first character other than blanks and tabs is a double quote is a quoted
// field: its doubled quotes stand for one, and after the closing quote only
// blanks and tabs may come before the next comma. Any other field is taken as
// it is, quotes included, as readers of files written before quoting was
// used expect. With `trimmed` blanks and tabs around unquoted fields are
// dropped. False with `error` set for a quoted field without its closing
// quote or with text after it; `fields` is then undefined.
bool splitCsvLine(const QString& line, bool trimmed, QStringList& fields, QString& error);
