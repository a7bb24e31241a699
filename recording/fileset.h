#pragma once

#include <QString>
#include <QStringList>
#include <vector>

// The files of one experiment: names, the sets of a rotating recording and
// what is known about them, and the rules of their removal.
//
// Without rotation an experiment's files are "<experiment path><suffix>";
// with rotation each set's are "<experiment path>_<UTC stamp><suffix>" (the
// stamp made unique by "_2", "_3", ... when the clock gave an existing one
// again), and the sets the experiment made are listed in its manifest
// "<experiment path>_sets.jsonl", one JSON object per line:
//
//     {"first_utc":"2026-12-11T15:00:00.012Z","last_utc":"2026-12-11T15:59:59.990Z",
//      "set":"bridge_20261211T150000Z"}
//
// "set" is the set's file name prefix (no folder), "first_utc" and
// "last_utc" the UTC times of its first and last recorded steps ("last_utc"
// absent while the set is open, or when its recorder was killed). A later
// line about the same set replaces the earlier ones.

// Every suffix of the files of a set (and of a recording without rotation).
extern const char* const FILE_SET_SUFFIXES[6];
constexpr const char* SETS_MANIFEST_SUFFIX = "_sets.jsonl";

// Why `name` (as typed: blanks at both ends do not count) cannot name an
// experiment; empty when it can, and for an empty name (nothing recorded).
// A name is a file name, never a path: no "/", not made of dots alone ("."
// and ".."), no control characters.
QString experimentNameProblem(const QString& name);
// What is wrong with `name` as a path the user chose for the files (the
// window's "Use current directory"): only control characters; empty when it
// is acceptable.
QString experimentPathProblem(const QString& name);

// True when any file of a recording under `experimentPath` exists: one of
// the set suffixes on the path itself, its sets manifest, or a file of one
// of its rotated sets (named by the set pattern, listed or not).
bool recordingFilesExist(const QString& experimentPath);

// True when a file of one of the set suffixes exists under `prefix`.
bool fileSetFilesExist(const QString& prefix);

// The prefix of the set of `experimentPath` whose first step is at `utcMs`:
// "<experiment path>_yyyyMMddTHHmmssZ".
QString setStampPrefix(const QString& experimentPath, qint64 utcMs);
// True when `fileName` (no folder) is a set name of the experiment whose
// file name is `experimentName`: the name, "_", a stamp, and at most a
// "_<n>" that made it unique.
bool isSetName(const QString& experimentName, const QString& fileName);

struct FileSetEntry {
    QString name;            // the set's file name prefix, without the folder
    qint64 firstUtcMs = -1;  // the first step's UTC time
    qint64 lastUtcMs = -1;   // the last step's; -1: not known
};

// The sets to remove so that at most `keep` sets remain among the open one
// and those made before it: the oldest in the manifest's order, which is the
// order the sets were made in, so that a clock set back or forward changes
// nothing. The open set is never removed, nor a set made after it. `keep` 0
// or less: none.
QStringList setsToRemove(const std::vector<FileSetEntry>& sets, const QString& openSet, int keep);

// The manifest of the sets of one experiment, as read and as written by
// its one recorder (who holds the experiment's FileSetLock).
class SetManifest {
public:
    // Reads "<experimentPath>_sets.jsonl" if it exists. Lines that are not
    // an object with a set name of this experiment are skipped (they come
    // from elsewhere, or from a crash in the middle of a line).
    void load(const QString& experimentPath);

    const std::vector<FileSetEntry>& sets() const { return entries; }
    bool contains(const QString& name) const;

    // Records what is known about a set (new, or more about an old one) and
    // appends its line. False, with errorString(), when the line could not
    // be written; the set is known all the same.
    bool record(const FileSetEntry& entry);
    // Forgets the sets named and writes the manifest anew (under a temporary
    // name, then renamed over it). False, with errorString(), on failure.
    bool forget(const QStringList& names);

    QString fileName() const { return path; }
    QString errorString() const { return error; }

private:
    QString path;
    QString experimentName;
    std::vector<FileSetEntry> entries;
    QString error;
};
