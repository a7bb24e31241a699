#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <QVector>
#include <exception>
#include <functional>

#include "movingaverage.h"
#include "sensors.h"

class AcquisitionOptions;
class Data;
class GeneralOptions;
class Logger;
class QSettings;
class SignalMonitor;
class Ui_MainWindow;

// Carries out `draw` at most once per `intervalMs`: a request that comes
// sooner is carried out when the interval ends, once however many came, so
// the last request is always carried out.
class RedrawLimiter {
public:
    RedrawLimiter(int intervalMs, std::function<void()> draw);
    void request();

private:
    void drawNow();

    const int intervalMs;
    const std::function<void()> draw;
    QElapsedTimer sinceLastDraw;
    QTimer timer;
};

// The compiler's build date ("Oct  1 2022") as "2022.10.01"; empty when the
// text is not such a date.
QString formatBuildDate(const QString& compilerDate);

// The program's only window: drives the signal monitor from its buttons, plots
// every prepared spectrum, shows every peak vector as a line of text and
// records through the recorder. Reads the settings store when built and writes
// it when destroyed.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void loadSettings(QSettings& settings);
    void saveSettings(QSettings& settings) const;
    // Shows "Peaks (n):  v1 ... vn (largest)", each value relative to the
    // reference when the reference has at least as many entries.
    void displaySignalInfo(const QVector<double>& reference, const QVector<double>& current);

    // The sensors that the monitor assigns and the recorder records, from the
    // next run on; kept in the settings store under "sensors" when the window
    // closes. Refused (false, nothing changes) during a run.
    bool setSensorTable(const SensorTable& table);
    const SensorTable& sensorTable() const;

private slots:
    void setToday();
    void signalPrepared(const Data& prepared);
    void peaksComputed(const QVector<double>& reference, const QVector<double>& current, int time);
    void workingChanged(bool working);
    void startRepeatedAcquisition();
    void stopRepeatedAcquisition();
    void singleAcquisition();
    void recordingFailed(const QString& fileName, const QString& reason);
    void stepFailed(const QString& message);

private:
    void setupAcquisition();
    void showException(const std::exception& e);

    MovingAverage smoothing;
    AcquisitionOptions* acquisitionOptions;
    GeneralOptions* generalOptions;
    SignalMonitor* monitor;
    Logger* logger;
    Ui_MainWindow* ui;
    // The stored table's text as it was read: kept as it is unless a table is
    // set, so that a table this version cannot read is not lost.
    QString sensorsText;

    // The plot and the peak line show the latest spectrum and peaks, redrawn
    // at most 25 times a second: each redraw costs milliseconds, and faster
    // changes could not be followed on the screen anyway.
    QVector<double> latestX;
    QVector<double> latestY;
    QVector<double> latestReference;
    QVector<double> latestPeaks;
    RedrawLimiter plotRedraw;
    RedrawLimiter lineRedraw;
};
