#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>
#include <functional>

#include "acquisitionsettings.h"
#include "data.h"
#include "sensors.h"
#include "stepchain.h"
#include "steprecord.h"

class IMON;
class MovingAverage;

// The timer-driven acquisition loop. Each step reads one spectrum from the IMON
// backend and runs the chain of one step on it (prepareSpectrum, then
// findStepPeaks), announcing every stage with a signal.
//
// The parameters come from a provider that the monitor asks when a run starts
// (device and times) and at every step (the chain), so a change made between
// steps applies at the next step. The window's provider reads its option
// panel; a program without a window gives fixed values.
//
// The record and the vectors passed with the signals belong to the monitor and
// change at later steps: receivers copy what they keep.
class SignalMonitor : public QObject {
    Q_OBJECT

public:
    using SettingsProvider = std::function<AcquisitionSettings()>;

    // `provider` must stay callable as long as the monitor lives.
    explicit SignalMonitor(SettingsProvider provider, QObject* parent = nullptr);
    // Fixed values; setSettings() replaces them.
    explicit SignalMonitor(const AcquisitionSettings& settings, QObject* parent = nullptr);
    // Neither stops a running acquisition nor finalises the backend; the
    // backend's destructor releases an open device.
    ~SignalMonitor() override;

    // Replaces the provider by fixed values, read from the next step on.
    void setSettings(const AcquisitionSettings& settings);

    bool isWorking() const { return working; }
    // The UTC time (Unix ms) of the run's Start: the wall clock read at the
    // moment the steps' time_ms count from, so that it plus a step's time_ms
    // is that step's UTC time (as long as nobody sets the clock meanwhile).
    qint64 runStartUtcMs() const { return startUtcMs; }
    // Selected peaks (nm) of the latest completed step; empty before the first.
    const QVector<double>& getCurrent() const { return current; }
    // The reference average; empty until a reference is added.
    const QVector<double>& getReference() const;
    // Makes the reference equal to `values`.
    void setReference(const QVector<double>& values);
    // Makes `table` the sensors that every step assigns its peaks to, from the
    // next step on. Refused (false, nothing changes) while working: the
    // definitions of a run cannot change during it.
    bool setSensorTable(const SensorTable& table);
    // The sensors' detection threshold and averaging (blocks of
    // options.averageSteps steps in StepRecord::sensorAverageValues), from the
    // next step on; refused while working, like the table.
    bool setSensorOptions(const SensorOptions& options);
    const SensorTable& sensorTable() const { return sensors.table(); }
    // The assignment of the latest step; its ambiguity counts are the run's.
    const SensorAssigner& sensorAssigner() const { return sensors; }
    // Mean of the selected peaks of `n` consecutive single acquisitions (empty
    // for n <= 0). A failure to start reaches the caller.
    QVector<double> getAverage(int n);

signals:
    void workingChanged(bool working);
    // The raw spectrum: all 512 points, nm and counts.
    void signalAcquired(const Data& raw);
    // After baseline removal and cropping, before normalisation.
    void signalPrepared(const Data& prepared);
    // `time`: milliseconds from the start of the run to the reading of the spectrum.
    void peaksComputed(const QVector<double>& reference, const QVector<double>& current, int time);
    // Right after peaksComputed, the whole outcome of the same step.
    void stepCompleted(const StepRecord& step);
    // A step failed (the backend's read, or a receiver of the step's signals,
    // threw): the run has been stopped already, and `message` is the
    // exception's text. The window shows it in its "Exception" box.
    void failed(const QString& message);

public slots:
    // Starts a run that ends after its first completed step; with `now` that
    // step runs inside this call, otherwise at the first timer tick.
    void singleAcquisition(bool now = false);
    // Initialises the backend and starts repeated acquisitions; the sensors
    // begin a new run (first values, ambiguity counts). Throws what the
    // backend throws; the monitor then stays idle.
    void startAcquisition();
    // Stops a running acquisition; does nothing while idle.
    void stopAcquisition();
    // Both act on the peaks' reference and on the sensors' reference alike.
    void addReference();
    void clearReference();

private slots:
    void acquire();

private:
    void setWorking(bool working);

    Data data;
    // A child as well as a member, so that the acquisition timer can be found
    // with findChild<QTimer*>(); as a member it goes before the QObject base.
    QTimer timer;
    // Monotonic, so that a run across midnight or a clock change keeps its stamps.
    QElapsedTimer clock;
    qint64 startUtcMs = 0;
    QVector<double> current;
    MovingAverage* reference;
    IMON* imon;
    SettingsProvider provider;
    // The outcome of the latest step; its storage is reused from step to step.
    StepResult result;
    StepRecord record;
    SensorAssigner sensors;
    BandFitter bands;
    SensorAverager averager;
    SensorOptions sensorOptions;
    bool working = false;
    bool singleShot = false;
};
