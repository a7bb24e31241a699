/*
 * SignalMonitor runs timed spectrum acquisitions through an IMON object and turns each spectrum
 * into peaks, sensor values and one step record. startAcquisition() initialises the device from
 * what the settings provider returns at that moment and starts a precise timer with a period of
 * cycle plus sleep. Each timeout calls acquire(), which reads a spectrum, prepares it, finds
 * peaks, updates sensors and averager, and emits the step's signals. singleAcquisition() makes the
 * next completed step stop the run, and stopAcquisition() cancels that. Sensor table and options
 * change only while no run is working, and a std::exception in a step stops the run and emits
 * failed().
 */
#include "signalmonitor.h"

#include <QByteArray>
#include <QDateTime>
#include <exception>
#include <limits>
#include <utility>

#include "defaults.h"
#include "imon.h"
#include "movingaverage.h"

// `data` is sized before any acquire(). The monitor owns `reference` and `imon` and deletes them
// in its destructor.
SignalMonitor::SignalMonitor(SettingsProvider provider, QObject* parent)
    : QObject(parent),
      data(static_cast<int>(IMON_N_WAVELENGHTS)),
      timer(this),
      reference(new MovingAverage(MOV_AVG_SAMPLES)),
      imon(new IMON()),
      provider(std::move(provider)) {
    // The period is what the user set in milliseconds; a coarse timer would be
    // allowed to drift by 5 % of it.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &SignalMonitor::acquire);
    clock.start();
}

// The settings are copied into the lambda, so later changes to the caller's struct do not reach
// the monitor.
SignalMonitor::SignalMonitor(const AcquisitionSettings& settings, QObject* parent)
    : SignalMonitor([settings]() { return settings; }, parent) {}

SignalMonitor::~SignalMonitor() {
    delete reference;
    delete imon;
}

void SignalMonitor::setSettings(const AcquisitionSettings& settings) {
    // Device, exposure and period change at the next startAcquisition(). The chain changes at the
    // next step, because acquire() calls the provider on every step.
    provider = [settings]() { return settings; };
}

const QVector<double>& SignalMonitor::getReference() const {
    return reference->getAverage();
}

void SignalMonitor::setReference(const QVector<double>& values) {
    // Clearing first makes the given values the whole reference rather than one more sample, and
    // also clears the sensors' reference.
    clearReference();
    reference->update(values);
}

// Runs n single acquisitions back to back, each one starting the device again and stopping after
// its step, and returns an empty vector for n <= 0. An exception from startAcquisition()
// propagates out of this call.
QVector<double> SignalMonitor::getAverage(int n) {
    if (n <= 0) return {};
    MovingAverage average(static_cast<unsigned>(n));
    for (int i = 0; i < n; ++i) {
        singleAcquisition(true);
        average.update(current);
    }
    return average.getAverage();
}

void SignalMonitor::singleAcquisition(bool now) {
    singleShot = true;
    startAcquisition();
    // With `now` false, the step waits for the first timeout, one period later.
    if (now) acquire();
}

void SignalMonitor::startAcquisition() {
    const AcquisitionSettings settings = provider();
    const QByteArray device = settings.deviceName.toLocal8Bit();
    // Both values are the milliseconds times 1000, so 10 ms gives 10000.
    const double exposure = settings.exposureMs * 1000.0;
    const double cycle = settings.cycleMs() * 1000.0;
    try {
        imon->initialize(cycle, exposure, device.constData());
    } catch (...) {
        // A single acquisition that could not start must not turn the next
        // repeated run into a single one.
        singleShot = false;
        throw;
    }
    // Sensors and averager restart only once the device has started, so a failed start leaves them
    // as they were.
    sensors.restart();
    averager.restart();
    setWorking(true);
    // The period is truncated to whole milliseconds by the cast. Example: exposure 10 ms and sleep
    // 100 ms give 110 + CYCLE_WAIT_MS.
    timer.start(static_cast<int>(settings.totalMs()));
}

void SignalMonitor::stopAcquisition() {
    // A pending single acquisition ends with the run it belonged to.
    singleShot = false;
    // Repeated stops do nothing further, and finalize() is called only for a run that had started.
    if (!working) return;
    timer.stop();
    setWorking(false);
    imon->finalize();
}

bool SignalMonitor::setSensorTable(const SensorTable& table) {
    // Refused during a run, so no step sees the table change. The bands are rebuilt with the
    // current threshold.
    if (working) return false;
    sensors = SensorAssigner(table);
    bands = BandFitter(sensorBands(table), sensorOptions.threshold);
    return true;
}

bool SignalMonitor::setSensorOptions(const SensorOptions& options) {
    if (working) return false;
    sensorOptions = options;
    // Rebuilds the bands from the table already set, now with the new threshold.
    bands = BandFitter(sensorBands(sensors.table()), options.threshold);
    averager = SensorAverager(options.averageSteps);
    return true;
}

void SignalMonitor::addReference() {
    // Adds the last step's selected peaks to both references.
    reference->update(current);
    sensors.addReference();
}

void SignalMonitor::clearReference() {
    reference->reset();
    sensors.clearReference();
}

void SignalMonitor::setWorking(bool working) {
    if (working) {
        // Both clocks at once: the runs file's start_utc is this reading.
        clock.restart();
        startUtcMs = QDateTime::currentMSecsSinceEpoch();
    }
    this->working = working;
    emit workingChanged(working);
}

void SignalMonitor::acquire() {
    try {
        imon->acquire(data);
        // Milliseconds since setWorking(true) restarted the clock.
        const int time = static_cast<int>(clock.elapsed());
        const QDateTime utc = QDateTime::currentDateTimeUtc();
        emit signalAcquired(data);

        // Read once per step: the two stages of one spectrum use the same values.
        const ChainSettings chain = provider().chain;
        prepareSpectrum(data, chain, &bands);
        emit signalPrepared(data);
        findStepPeaks(data, chain, result, &bands);
        current = result.selected;
        // A sensor is measured in its own band, whatever the peaks and the
        // FBG selection.
        sensors.updateFromBands(result.bands);

        emit peaksComputed(getReference(), current, time);

        // `record` is reused from step to step, so every field is set again here.
        record.timeMs = time;
        record.utc = utc;
        record.reference = getReference();
        record.peaks = result.peaks;
        record.selected = current;
        record.sensorWavelengths = sensors.wavelengths();
        record.sensorValues = sensors.values();
        record.sensorUncertainties = sensors.uncertainties();
        record.sensorHeights = sensors.heights();
        // The averages are emptied each step and filled only when add() reports a complete
        // average. A run with no sensor table never carries averages.
        record.sensorAverageValues.resize(0);
        record.sensorAverageUncertainties.resize(0);
        if (!sensors.table().isEmpty() &&
            averager.add(sensors.values(), sensors.uncertainties())) {
            record.sensorAverageValues = averager.values();
            record.sensorAverageUncertainties = averager.uncertainties();
        }
        emit stepCompleted(record);

        // The stop comes after stepCompleted, so the step's record is delivered before
        // workingChanged(false).
        if (singleShot) {
            singleShot = false;
            stopAcquisition();
        }
    } catch (const std::exception& e) {
        // The inner try keeps an exception from finalize() from leaving the timer slot. failed()
        // carries the step's own error.
        try {
            stopAcquisition();
        } catch (...) {
        }
        emit failed(QString::fromLocal8Bit(e.what()));
    }
}
