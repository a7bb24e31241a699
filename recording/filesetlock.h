#pragma once

#include <QString>

// The one-writer rule of a file set: an exclusive advisory lock (flock) on
// "<prefix>.lock", held by the recorder from before it opens the first file
// of the set until it has closed the last. The file holds the holder's
// process id as decimal text, so that a refused writer can name it.
//
// The kernel drops the lock when its holder dies, however it dies, so a lock
// file left behind by a killed recorder is taken over at once by the next
// one. The holder removes the file when it releases the lock; a taker checks,
// once it has the lock, that the file it locked is still the one under the
// name, so that removal and taking over never give two holders.
//
// Locks are per open file: two FileSetLock objects of one process exclude
// each other like two processes do.
class FileSetLock {
public:
    FileSetLock() = default;
    ~FileSetLock() { release(); }
    FileSetLock(const FileSetLock&) = delete;
    FileSetLock& operator=(const FileSetLock&) = delete;

    // Takes the lock of the set `prefix` (releasing any lock held before)
    // without waiting. False when another holder has it ("<prefix> is being
    // recorded by process N" in problem()) or when the lock file cannot be
    // made (the system's reason).
    bool acquire(const QString& prefix);
    // Removes the lock file and drops the lock; nothing when none is held.
    void release();

    bool isHeld() const { return fd >= 0; }
    // Why the last acquire() failed.
    QString problem() const { return error; }
    // True when another process or another lock object holds the lock
    // (rather than the lock file being impossible to make).
    bool heldElsewhere() const { return busy; }

    // The lock file of `prefix`.
    static QString lockPath(const QString& prefix);

private:
    int fd = -1;
    QString path;
    QString error;
    bool busy = false;
};
