#include "benchlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <cstdlib>

namespace benchlog {

namespace {

int openLog() {
    const char* path = std::getenv(ENV_VARIABLE);
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int logFile() {
    // Thread-safe initialisation; the descriptor stays open until the end.
    static const int fd = openLog();
    return fd;
}

}  // namespace

bool enabled() {
    return logFile() >= 0;
}

void write(const char* kind, const QByteArray& figures) {
    const int fd = logFile();
    if (fd < 0) return;
    QByteArray line = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    line += ' ';
    line += kind;
    if (!figures.isEmpty()) {
        line += ' ';
        line += figures;
    }
    line += '\n';
    // O_APPEND and one write per line: lines from two threads never mix.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.constData(), line.size());
}

}  // namespace benchlog
