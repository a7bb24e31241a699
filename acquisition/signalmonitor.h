#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QVector>

#include "data.h"

class AcquisitionOptions;
class IMON;
class MovingAverage;

// The timer-driven acquisition loop. Each step reads one spectrum from the IMON
// backend, removes its baseline, crops and normalises it, detects the peaks and
// keeps those of the selected FBGs, announcing every stage with a signal. Every
// parameter is read from the acquisition options panel when it is needed.
//
// The record and the vectors passed with the signals belong to the monitor and
// change at later steps: receivers copy what they keep.
class SignalMonitor : public QObject {
    Q_OBJECT

public:
    // `options` is not owned and must outlive the monitor.
    SignalMonitor(AcquisitionOptions* options, QObject* parent = nullptr);
    // Neither stops a running acquisition nor finalises the backend; the
    // backend's destructor releases an open device.
    ~SignalMonitor() override;

    bool isWorking() const { return working; }
    // Selected peaks (nm) of the latest completed step; empty before the first.
    const QVector<double>& getCurrent() const { return current; }
    // The reference average; empty until a reference is added.
    const QVector<double>& getReference() const;
    // Makes the reference equal to `values`.
    void setReference(const QVector<double>& values);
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

public slots:
    // Starts a run that ends after its first completed step; with `now` that
    // step runs inside this call, otherwise at the first timer tick.
    void singleAcquisition(bool now = false);
    // Initialises the backend and starts repeated acquisitions. Throws what the
    // backend throws; the monitor then stays idle.
    void startAcquisition();
    // Stops a running acquisition; does nothing while idle.
    void stopAcquisition();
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
    QVector<double> current;
    MovingAverage* reference;
    IMON* imon;
    AcquisitionOptions* options;
    bool working = false;
    bool singleShot = false;
};
