#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <mutex>
#include <string>

#include "backgroundqueue.h"
#include "data.h"
#include "fileset.h"
#include "filesetlock.h"
#include "linefile.h"
#include "peakqueuewriter.h"
#include "rawh5file.h"
#include "recordingsettings.h"
#include "sensorlog.h"
#include "sensors.h"
#include "steprecord.h"

// Creates the queue "brythpeaks" at the first call in the process and returns
// its map id, the same at every later call; -1 when the queue library could
// not size or map it (tried once). Safe from any thread.
int openPeakQueue();

// The text that one step publishes as its first message: every peak in the
// classic locale's general notation with 9 significant digits, each followed by
// one blank; empty for no peaks.
std::string formatPublishedPeaks(const QVector<double>& peaks);

// What a run records about itself besides the recording settings (Logger).
struct RecordingRunInfo {
    QString program;
    QString version;
    QString device;
    QVariantMap settings;  // the acquisition and chain values by settings key
    // The period of the steps; sizes the HDF5 file's chunks (0: unknown).
    double periodMs = 0.0;
    // The run's Start as Unix ms, read together with the clock that the
    // steps' time_ms count from (SignalMonitor::runStartUtcMs()); negative:
    // the time of prepare().
    qint64 startUtcMs = -1;
};

// The recorder. During a run it appends every set of selected peaks to
// "<experiment path>_peaks" and, when raw spectra are requested, every raw
// spectrum to "<experiment path>_raw" (RecordingSettings::experimentPath());
// both files are appended to, never truncated. With sensors defined it also
// appends each step's sensor values to "<experiment path>_sensors.csv". Every set of peaks is also
// published on the queue once prepare() has created it, whether or not a
// file is open.
//
// Each step's line and block are handed to the system at the end of that step,
// so a reader following the files sees every completed step. The first write
// that fails in a run is announced with writeFailed() once per file; recording
// goes on, and the files keep whole lines and blocks (LineFile).
//
// With RawFormat::Hdf5 the raw spectra go to "<experiment path>_raw.h5"
// instead (RawH5File): a spectrum is stored with the stamps of its step when
// appendStep() comes, and the file is flushed at least once a second.
//
// Every run appends one line to "<experiment path>_runs.jsonl" when the files
// open, before the first step (RunEntry).
//
// One recorder at a time writes an experiment: prepare() takes the
// experiment's FileSetLock before it opens anything and finish() drops it,
// so a second recorder of the same name, in this process or another, is
// refused (openProblem()). The HDF5 file's "open for writing" mark is only
// ever cleared under that lock.
//
// With rotation the files of a run go to sets "<experiment path>_<UTC>",
// named after the UTC time of the set's first step (StepRecord::utc, to the
// second, yyyyMMddTHHmmssZ) and cut where that time crosses a multiple of the
// period, between two steps: a step begins with its first appendRawData() or
// appendPeaks() and ends with appendStep(). So that the name is that step's,
// a set's files open when its first step ends, and the step's raw block and
// peaks line are held until then and written at appendStep(). Each new set
// gets its own runs line before its first step's lines. Every set is also
// locked on its own while open (an experiment whose name looks like the set's
// is refused) and listed in the experiment's manifest with the UTC times of
// its first and last steps (SetManifest); a set name the clock gives twice is
// made unique. Only sets of that manifest are ever removed, the oldest by
// their first step beyond the number to keep (setsToRemove()); the manifest
// and the removal are done on a thread of their own, never in a step.
// fileSetOpened() tells the recorders of the other file kinds (the alarm
// events) where the set is.
//
// The free space of the data folder is checked at least once a second and
// after every MiB written: below the limit the raw spectra stop (warning()),
// below a tenth of it every file closes (stopRequested()).
class Logger : public QObject {
    Q_OBJECT

public:
    explicit Logger(QObject* parent = nullptr);
    ~Logger() override;

    // Creates the queue if this process has none yet, and opens the files
    // for a run. True when recording can proceed as
    // configured: the files opened, or the experiment path is empty and nothing
    // is to be recorded. A peaks file that cannot be opened leaves the raw file
    // unopened; a raw file that cannot be opened leaves the peaks recorded.
    // The program's own data folder is created when the path lies in it and
    // it is missing; no other folder is ever created. With `sensors` not
    // empty the sensors file is opened too (only when the peaks file opened)
    // and a failure to open it makes the result false.
    // With rotation no file opens before the run's first step (see above):
    // the result is then whether the folder of the sets can be written to,
    // and a set whose files cannot be opened is reported by writeFailed().
    // `run` is what the runs file and the HDF5 file's attributes record
    // besides the recording settings. When another recorder holds the
    // experiment nothing opens, the result is false and openProblem() names
    // the holder. When the free space is already below
    // a tenth of the limit nothing opens and the result is false
    // (stopRequested() has been emitted); below the limit the raw spectra are
    // not recorded (warning()).
    using RunInfo = RecordingRunInfo;
    bool prepare(const RecordingSettings& settings, const SensorTable& sensors = SensorTable(),
                 const RunInfo& run = RunInfo());

    // The free space below which the raw spectra stop, in bytes, for a file
    // system of `totalBytes`: `minFreeMiB` MiB, or with 0 the smaller of
    // 2 GiB and 5 % of the file system.
    static qint64 freeSpaceLimit(qint64 minFreeMiB, qint64 totalBytes);
    // The prefix of the files of the set that starts at `utcMs`.
    static QString setPrefix(const QString& experimentPath, qint64 utcMs);

    // The prefix of the files being written; empty when none are open.
    QString currentPrefix() const { return openPrefix; }
    // Why the last prepare() could not record at all, for people ("<path> is
    // being recorded by process 1234"); empty when it could, or when the
    // files' own messages (writeFailed()) say it.
    QString openProblem() const { return problem; }

    // The files of the current (or last) run that a write failed to, in the
    // order of their first failure: they lack steps. Emptied by prepare().
    QStringList incompleteFiles() const { return failedFiles; }

    // The publication on the queue, with its count of refused steps.
    PeakQueueWriter& peakQueue() { return queue; }

signals:
    // The first failed write of a run to one file; `fileName` names the file
    // and `reason` is the system's text.
    void writeFailed(const QString& fileName, const QString& reason);
    // Something the user must know while the recording goes on (the raw
    // spectra stopped for want of space).
    void warning(const QString& text);
    // The recording cannot go on (the disk is nearly full): every file is
    // closed, and the run should stop.
    void stopRequested(const QString& text);
    // The files of a run (without rotation) or of a set open under `prefix`
    // (the experiment path, or "<experiment path>_<UTC>"); emitted before
    // anything is written to them.
    void fileSetOpened(const QString& prefix);

public slots:
    // Publishes `current`, then appends "time peak1 ... peakn" (4 decimals) to
    // the peaks file if it is open. `reference` is not used.
    void appendPeaks(const QVector<double>& reference, const QVector<double>& current, int time);
    // Appends one block to the raw file if it is open: "wavelength count" per
    // point (3 decimals, count truncated toward zero), then an empty line.
    void appendRawData(const Data& data);
    // Appends the step's line to the sensors file if it is open and the step
    // completes a block of the sensors' averaging: the same milliseconds as
    // the peaks line, the step's UTC time, the block's values (and their
    // standard errors when the recording settings ask for them).
    void appendStep(const StepRecord& step);
    // Closes all files; closing a file that is not open does nothing.
    void finish();

private:
    void writeOut(LineFile& file, const QByteArray& bytes);
    void reportFailure(const QString& fileName, const QString& reason);
    void beginStep();
    // With rotation, at the end of a step: opens the first set or cuts to the
    // next one as the step's UTC time says, then writes the held lines.
    void enterSet(const StepRecord& step);
    // True while the run records: a set is open or awaits its first step.
    bool recordingOn() const { return setAwaited || !openPrefix.isEmpty(); }
    // `midRun`: the run is going on, so a file that does not open is
    // reported with writeFailed().
    bool openSet(const QString& prefix, bool midRun = false);
    void closeSet();
    // With rotation: the unique prefix of the set whose first step is at
    // `utcMs`, with its lock taken when that was possible.
    QString claimSetPrefix(qint64 utcMs);
    // On the background thread: lists the new set, removes what is beyond
    // the sets to keep.
    void removeOldSets(const QString& openSet, int keep, const QString& folder);
    // Hands the background thread's problems to warning(), once per run each.
    void reportBackgroundProblems();
    // False when the recording had to stop.
    bool checkDisk(bool atStart);
    void stopRaw();
    // Keeps the step's spectrum for the HDF5 file until the step ends.
    void holdRaw(const Data& data);
    void flushRaw();

    LineFile peaksFile;
    LineFile rawFile;
    RawH5File rawH5;
    SensorLog sensorLog;
    // Reused for every line and block, so that a step allocates nothing.
    QByteArray buffer;
    QStringList failedFiles;

    RecordingSettings recording;
    SensorTable table;
    RunInfo info;
    QString openPrefix;
    qint64 runStartUtcMs = 0;
    qint64 periodMs = 0;
    qint64 setSlot = 0;
    quint32 runIndex = 0;
    bool stepOpen = false;
    // With rotation: the run's first set opens with its first step.
    bool setAwaited = false;
    // With rotation, the step's raw text block and peaks line until the step
    // ends (empty: none); reused, so that a step allocates nothing.
    QByteArray pendingRawText;
    QByteArray pendingPeaks;
    bool rawWanted = false;
    bool rawStopped = false;
    // The raw spectrum of the step in progress, for the HDF5 file.
    Data pendingRaw;
    bool rawPending = false;
    QTimer flushTimer;
    QElapsedTimer sinceDiskCheck;
    qint64 bytesSinceDiskCheck = 0;
    PeakQueueWriter queue;

    // The experiment's lock, and with rotation the open set's.
    FileSetLock nameLock;
    FileSetLock setLock;
    QString problem;
    // With rotation: every set name of the experiment known on this thread
    // (listed, or made in this run), and the open set's first and last step.
    QSet<QString> usedSetNames;
    qint64 setFirstUtcMs = -1;
    qint64 setLastUtcMs = -1;
    // Touched only by jobs of `background` once the run has begun.
    SetManifest manifest;
    std::mutex problemsLock;
    QStringList backgroundProblems;  // guarded by problemsLock
    QStringList problemsReported;
    // Last, so that it ends (its jobs done) before what they use goes.
    BackgroundQueue background;
};
