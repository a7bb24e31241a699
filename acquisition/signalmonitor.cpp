#include "signalmonitor.h"

#include <QByteArray>
#include <QMessageBox>
#include <exception>

#include "acquisitionoptions.h"
#include "defaults.h"
#include "imon.h"
#include "movingaverage.h"
#include "scaleinfo.h"

SignalMonitor::SignalMonitor(AcquisitionOptions* options, QObject* parent)
    : QObject(parent),
      data(static_cast<int>(IMON_N_WAVELENGHTS)),
      timer(this),
      reference(new MovingAverage(MOV_AVG_SAMPLES)),
      imon(new IMON()),
      options(options) {
    // The period is what the user set in milliseconds; a coarse timer would be
    // allowed to drift by 5 % of it.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &SignalMonitor::acquire);
    clock.start();
}

SignalMonitor::~SignalMonitor() {
    delete reference;
    delete imon;
}

const QVector<double>& SignalMonitor::getReference() const {
    return reference->getAverage();
}

void SignalMonitor::setReference(const QVector<double>& values) {
    clearReference();
    reference->update(values);
}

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
    if (now) acquire();
}

void SignalMonitor::startAcquisition() {
    const QByteArray device = options->getDeviceName().toLocal8Bit();
    const double exposure = options->getExposureTime() * 1000.0;
    const double cycle = options->getCycleTime() * 1000.0;
    try {
        imon->initialize(cycle, exposure, device.constData());
    } catch (...) {
        // A single acquisition that could not start must not turn the next
        // repeated run into a single one.
        singleShot = false;
        throw;
    }
    setWorking(true);
    timer.start(static_cast<int>(options->getTotalTime()));
}

void SignalMonitor::stopAcquisition() {
    // A pending single acquisition ends with the run it belonged to.
    singleShot = false;
    if (!working) return;
    timer.stop();
    setWorking(false);
    imon->finalize();
}

void SignalMonitor::addReference() {
    reference->update(current);
}

void SignalMonitor::clearReference() {
    reference->reset();
}

void SignalMonitor::setWorking(bool working) {
    if (working) clock.restart();
    this->working = working;
    emit workingChanged(working);
}

void SignalMonitor::acquire() {
    try {
        imon->acquire(data);
        const int time = static_cast<int>(clock.elapsed());
        emit signalAcquired(data);

        const int iterations = options->getBaselineIters();
        if (iterations > 0) data.removeBaseline(options->getBaselineOrder(), iterations);
        double min = 0.0;
        double max = 0.0;
        options->getRange(min, max);
        data.setRange(min, max);
        emit signalPrepared(data);

        const ScaleInfo unit(0.0, 1.0);
        data.calcBounds();
        data.scaleX(unit);
        data.scaleY(unit);
        const QVector<double> peaks = data.detectPeaks(
            options->getPeakRising(), options->getPeakFalling(), options->getPeakPoints());

        const QVector<int> selection = options->getSelectedFBGsVector(peaks.size());
        QVector<double> selected;
        selected.reserve(selection.size());
        for (int index : selection) selected.append(peaks[index]);
        current = selected;

        emit peaksComputed(getReference(), current, time);

        if (singleShot) {
            singleShot = false;
            stopAcquisition();
        }
    } catch (const std::exception& e) {
        try {
            stopAcquisition();
        } catch (...) {
        }
        QMessageBox::critical(nullptr, tr("Exception"), QString::fromLocal8Bit(e.what()));
    }
}
