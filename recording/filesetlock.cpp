#include "filesetlock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <cstring>

namespace {

const char* const LOCK_SUFFIX = ".lock";
// A holder that has just made the file may not have written its id yet.
const int PID_READ_ATTEMPTS = 20;
const useconds_t PID_READ_PAUSE_US = 1000;
// Taking over a file that its holder removed at that moment is retried.
const int ACQUIRE_ATTEMPTS = 5;

QString systemReason(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// The process id written in the lock file, 0 when there is none (yet).
long readHolder(int fd) {
    char text[32];
    for (int attempt = 0; attempt < PID_READ_ATTEMPTS; ++attempt) {
        const ssize_t got = pread(fd, text, sizeof text - 1, 0);
        if (got > 0) {
            text[got] = '\0';
            char* end = nullptr;
            const long pid = std::strtol(text, &end, 10);
            if (pid > 0 && end != text && *end == '\n') return pid;
        }
        usleep(PID_READ_PAUSE_US);
    }
    return 0;
}

}  // namespace

QString FileSetLock::lockPath(const QString& prefix) {
    return prefix + QLatin1String(LOCK_SUFFIX);
}

bool FileSetLock::acquire(const QString& prefix) {
    release();
    error.clear();
    busy = false;
    const QString name = lockPath(prefix);
    const QByteArray encoded = QFile::encodeName(name);
    for (int attempt = 0; attempt < ACQUIRE_ATTEMPTS; ++attempt) {
        // O_NOFOLLOW: a link planted under the name must not make the
        // recorder truncate another file.
        const int handle =
            open(encoded.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (handle < 0) {
            error = QStringLiteral("%1: %2").arg(name, systemReason(errno));
            return false;
        }
        if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            if (code != EWOULDBLOCK) {
                close(handle);
                error = QStringLiteral("%1: %2").arg(name, systemReason(code));
                return false;
            }
            const long holder = readHolder(handle);
            close(handle);
            busy = true;
            const QString where = QFileInfo(prefix).absoluteFilePath();
            error =
                holder > 0
                    ? QStringLiteral("%1 is being recorded by process %2").arg(where).arg(holder)
                    : QStringLiteral("%1 is being recorded by another process").arg(where);
            return false;
        }
        // The holder before may have removed the file between our open and
        // our lock: then what we hold is a name nobody else sees.
        struct stat held, named;
        if (fstat(handle, &held) != 0 || stat(encoded.constData(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            close(handle);
            continue;
        }
        if (!S_ISREG(held.st_mode)) {
            close(handle);
            error = QStringLiteral("%1: not a regular file").arg(name);
            return false;
        }
        const QByteArray pid = QByteArray::number(qint64(getpid())) + '\n';
        if (ftruncate(handle, 0) != 0 ||
            pwrite(handle, pid.constData(), size_t(pid.size()), 0) != ssize_t(pid.size())) {
            const int code = errno;
            close(handle);
            error = QStringLiteral("%1: %2").arg(name, systemReason(code));
            return false;
        }
        fd = handle;
        path = name;
        return true;
    }
    error = QStringLiteral("%1: removed and made again while being taken").arg(name);
    return false;
}

void FileSetLock::release() {
    if (fd < 0) return;
    // Removed while still held, so that nobody takes a lock on a file that
    // is about to go.
    unlink(QFile::encodeName(path).constData());
    close(fd);
    fd = -1;
}
