#pragma once

#include <QByteArray>
#include <QString>

// A text file appended to in whole lines (or whole blocks of lines), never
// truncated by opening it. Every write hands its bytes to the system at once;
// nothing is held back in a buffer, so a reader following the file sees each
// completed write.
//
// A write that fails midway (the file system filled up, a file size limit)
// leaves a torn line. Before anything else is written, the file is cut back to
// the end of the last complete write; where that cannot be done (a device, a
// pipe), the torn line is ended with a line feed instead. So the next write
// never glues its text onto a torn one, and a file only ever holds whole lines
// plus at most one torn line while the failure lasts.
class LineFile {
public:
    LineFile() = default;
    ~LineFile() { close(); }
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    // Opens `path` for appending, creating it when missing, closing any file
    // open before. A file whose last line was cut short (by a crash) first
    // gets its line ended. False, with errorString(), when the file cannot be
    // opened or its line cannot be ended; the file is then closed.
    bool open(const QString& path);

    // Appends `bytes`, which end with a line feed. False, with errorString(),
    // when the file is not open, when not everything could be written (what
    // was written of it is removed, see above) or when the file was removed
    // from its folder meanwhile (then written, but lost to everyone).
    bool write(const QByteArray& bytes) { return write(bytes.constData(), bytes.size()); }
    bool write(const char* data, qint64 size);

    // Closes the file; closing a file that is not open does nothing.
    void close();

    bool isOpen() const { return fd >= 0; }
    // The path given to the last open(), also after close().
    QString fileName() const { return path; }
    // The reason of the last failure of open() or write().
    QString errorString() const { return error; }
    // True when a write failed since the last open(): the file lacks data it
    // was given.
    bool incomplete() const { return failed; }

private:
    bool mendTornLine();

    int fd = -1;
    QString path;
    QString error;
    // The file's length after the last complete write; -1 where the file has
    // no length to cut back to (not a regular file).
    qint64 wholeLength = -1;
    bool torn = false;
    bool failed = false;
};
