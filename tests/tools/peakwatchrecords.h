#pragma once

#include <QByteArray>
#include <QList>

// The records in peakwatch's output after its "Connected" line: one per line,
// blanks trimmed. The line feed that ends each published step and the line
// feed that peakwatch adds to each read leave blank lines, which are dropped,
// and with them the records of steps without peaks.
inline QList<QByteArray> peakwatchRecords(const QByteArray& output) {
    QList<QByteArray> result;
    const QByteArray connected("Connected\n");
    const int start = output.indexOf(connected);
    if (start < 0) return result;
    for (const QByteArray& line : output.mid(start + connected.size()).split('\n'))
        if (!line.trimmed().isEmpty()) result.append(line.trimmed());
    return result;
}
