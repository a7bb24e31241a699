#include "linefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

namespace {

QString systemReason(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// Writes all of `size` bytes; the number written, short only on an error
// (errno tells which).
qint64 writeAll(int fd, const char* data, qint64 size) {
    qint64 done = 0;
    while (done < size) {
        const ssize_t result = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            if (result == 0) errno = ENOSPC;
            break;
        }
        done += result;
    }
    return done;
}

}  // namespace

bool LineFile::open(const QString& name) {
    close();
    path = name;
    error.clear();
    failed = false;
    torn = false;
    fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                0666);
    if (fd < 0) {
        error = systemReason(errno);
        return false;
    }
    struct stat status;
    wholeLength = -1;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        wholeLength = status.st_size;
        if (status.st_size > 0) {
            // A second descriptor for reading: this one is write-only.
            const int reader = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC);
            char last = '\n';
            const bool read = reader >= 0 && pread(reader, &last, 1, status.st_size - 1) == 1;
            const int readError = errno;
            if (reader >= 0) ::close(reader);
            if (!read) {
                error = systemReason(readError);
                close();
                return false;
            }
            if (last != '\n' && !write("\n", 1)) {
                close();
                return false;
            }
        }
    }
    return true;
}

bool LineFile::write(const char* data, qint64 size) {
    if (fd < 0) {
        error = QStringLiteral("The file is not open.");
        return false;
    }
    if (torn && !mendTornLine()) {
        failed = true;
        error = QStringLiteral("%1 (a line stays cut short)").arg(systemReason(errno));
        return false;
    }
    const qint64 written = writeAll(fd, data, size);
    if (written < size) {
        error = systemReason(errno);
        failed = true;
        if (written > 0) {
            torn = true;
            error += mendTornLine() ? QStringLiteral(" (the unfinished line was removed)")
                                    : QStringLiteral(" (a line stays cut short)");
        }
        return false;
    }
    if (wholeLength >= 0) wholeLength += size;
    // Writing to a file whose folder entry was removed succeeds, but nobody
    // will ever find what was written.
    struct stat status;
    if (fstat(fd, &status) == 0 && status.st_nlink == 0) {
        error = QStringLiteral("The file was removed.");
        failed = true;
        return false;
    }
    return true;
}

bool LineFile::mendTornLine() {
    if (wholeLength >= 0) {
        if (ftruncate(fd, wholeLength) == 0) {
            torn = false;
            return true;
        }
    }
    if (writeAll(fd, "\n", 1) == 1) {
        torn = false;
        // What stays is a line of its own now, ended but not whole; later
        // failures cut back to behind it.
        struct stat status;
        if (wholeLength >= 0 && fstat(fd, &status) == 0) wholeLength = status.st_size;
        return true;
    }
    return false;
}

void LineFile::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
