#pragma once

#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <atomic>

#include "alarmtracker.h"
#include "sessionconfig.h"
#include "steprecord.h"

class SessionWorker;
class SignalMonitor;

// What a front shows of the run: the latest step and, for views that keep a
// history, every step since the front last took a snapshot.
struct StepSnapshot {
    // False until the run's first step.
    bool valid = false;
    StepRecord step;
    // The spectrum after baseline removal and cropping, before normalisation.
    QVector<double> preparedX;
    QVector<double> preparedY;
    // The selected peaks averaged over the last steps while smoothing is on,
    // else the step's own.
    QVector<double> displayPeaks;
    // Per sensor, the steps of this run with two or more peaks in its band.
    QVector<int> ambiguousCounts;
    // Completed steps since Start (a Single counts as one run).
    qint64 steps = 0;
    // Every step since the previous snapshot, oldest first: time, selected
    // peaks and sensor values. Holds at most HISTORY_LIMIT steps; a front that
    // took none for longer misses the oldest of them in its views, never on
    // disk.
    QVector<StepRecord> history;
    static constexpr int HISTORY_LIMIT = 100000;
};

// One run of the instrument, used by every front (the window, bryth-record):
// the acquisition loop, the sensor assignment, the recorder (the files and
// the queue "brythpeaks", created at the first Start) and the MQTT
// publication, all on a thread of the session's own with its own timer. The
// order of work inside a step is fixed here, so all fronts write the same
// files, the same queue text and the same messages.
//
// Nothing a front does can delay a step: the front is told with
// stepAvailable() that a new snapshot is there and takes it when its event
// loop gets to it; a front that is slow skips snapshots (never steps), and
// the history of the next snapshot still carries every step.
//
// The RunSession object itself belongs to the front's thread; call its
// members from there. Its signals arrive in that thread, emitted by the
// session object itself from events posted to it in the order they were
// raised: a front that deletes the session hears nothing more from it, not
// even what was raised before and not yet delivered. A front must not
// delete the session inside one of its slots (use deleteLater(), or keep it
// until the event loop has ended).
class RunSession : public QObject {
    Q_OBJECT

public:
    // Starts the session's thread and, when `config` asks for it, the MQTT
    // publication; no run yet.
    explicit RunSession(const SessionConfig& config, QObject* parent = nullptr);
    // Stops a run (every completed step stays on disk, the files are closed),
    // flushes and stops the MQTT publication, and ends the thread.
    ~RunSession() override;

    const SessionConfig& config() const { return current; }
    // Acquisition values apply from the next step on (the chain) or from the
    // next Start (device, times); recording values from the next Start. A
    // changed sensor table is refused (false, nothing changes) during a run.
    // Changed MQTT settings restart the publication at once.
    bool setConfig(const SessionConfig& config);
    // The acquisition values alone, as setConfig().
    void setAcquisition(const AcquisitionSettings& settings);

    struct Outcome {
        // The run started (Start, Single) or ended (Stop) as asked.
        bool ok = false;
        // The backend's message when the device refused; empty otherwise.
        QString error;
        // False when files were to be recorded and could not be opened.
        bool filesOpened = true;
        // Why the files were not opened, when the recorder says more than
        // the failure itself (another process records the name).
        QString filesProblem;
        // After stop(): the files of the run that lack steps (a write failed).
        QStringList incompleteFiles;
    };
    // Each returns when the session's thread has done it: after start() the
    // device is open and the files are open; after stop() the run's last step
    // is written and every file is closed.
    Outcome start();
    Outcome single();
    Outcome stop();

    bool isWorking() const { return working.load(); }
    // The peaks' and the sensors' reference, from the next step on.
    void addReference();
    void clearReference();
    // Averages the display peaks over the last steps; the recorded peaks are
    // never smoothed.
    void setSmoothing(bool on);

    // The latest step and every step since the previous call.
    StepSnapshot takeSnapshot();

    bool mqttConnected() const;
    QString mqttProblemText() const;
    quint64 mqttDropped() const;
    // Drains the MQTT backlog for at most the settings' drain time, says
    // "offline" and stops publishing; returns how many steps the broker had
    // not taken by then (counted as dropped). For a front that ends.
    quint64 stopPublication();
    // Steps the queue "brythpeaks" refused since the session began: a reader
    // reading with the shared cursor fell behind (PeakQueueWriter).
    quint64 queueRefused() const;

    // The acquisition loop, which lives on the session's thread: connect to
    // it only with a receiver of that thread or queued, and call it only
    // through that thread (QMetaObject::invokeMethod). For tests and
    // diagnostics.
    SignalMonitor* monitor() const;

signals:
    void workingChanged(bool working);
    // A snapshot is waiting; emitted once until it is taken.
    void stepAvailable();
    // The device failed during a run: the run has stopped and its files are
    // closed with every completed step. `message` is the backend's text.
    void failed(const QString& message);
    // The first failed write of a run.
    void writeFailed(const QString& fileName, const QString& reason);
    // The recorder's notice while the run goes on (the raw spectra stopped
    // for want of free space).
    void recordingWarning(const QString& text);
    // The recorder stopped the run: the disk is nearly full; every file is
    // closed and the acquisition stopped.
    void recordingStopped(const QString& text);
    // The run reached SessionConfig::maxSteps and stopped.
    void finished();
    void mqttProblem(const QString& text);
    void mqttConnectionChanged(bool connected);
    void mqttDroppedChanged(quint64 total);
    // The queue's refused count grew; at most about once a second.
    void queueRefusedChanged(quint64 total);
    // An alarm was raised or cleared (already in <name>_events.csv and on
    // PREFIX/events); `description` is one line for people.
    void alarmRaised(const AlarmEvent& event, const QString& description);
    // The set of active alarms changed (empty at every Start of a table with
    // alarm limits).
    void alarmsChanged(const QVector<ActiveAlarm>& active);

private:
    friend class SessionWorker;

    Outcome runBlocking(int action);
    // Called on the session's thread at the end of every step.
    void publishSnapshot(const StepSnapshot& latest, const StepRecord& step);
    // From the session's thread: `emitSignal(this)` runs on the front's
    // thread, unless this object is deleted first.
    template <typename Emit>
    void tellFronts(Emit emitSignal) {
        QMetaObject::invokeMethod(
            this, [this, emitSignal]() { emitSignal(this); }, Qt::QueuedConnection);
    }

    SessionConfig current;
    QThread thread;
    SessionWorker* worker;
    std::atomic<bool> working{false};
    std::atomic<bool> smoothing{false};

    QMutex snapshotLock;
    StepSnapshot pending;   // guarded by snapshotLock
    bool notified = false;  // guarded by snapshotLock
};
