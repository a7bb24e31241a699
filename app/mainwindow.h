#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <QVector>
#include <exception>
#include <functional>

#include "alarmtracker.h"
#include "movingaverage.h"
#include "mqttsettings.h"
#include "sensors.h"

class AcquisitionOptions;
class Data;
class ElidedLabel;
class GeneralOptions;
class AlarmMonitor;
class QCheckBox;
class Logger;
class MqttOptions;
class MqttPublisher;
class QDockWidget;
class QLabel;
class QPushButton;
class QSettings;
class SensorsPanel;
class SignalMonitor;
class TrendView;
class Ui_MainWindow;
struct StepRecord;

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
// every prepared spectrum with its detected peaks and the sensors' bands, shows
// every peak vector (or, with sensors, every sensor's value) as a line of
// text, records through the recorder, feeds the trend view (a dock, hidden
// until "Trend" opens it) and, with a broker URL under Options, publishes
// every step to MQTT. Reads the settings store when built and writes it when
// destroyed.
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
    // closes. Refused (false, nothing changes) during a run. The Sensors tab
    // shows the table, and its edits come here.
    bool setSensorTable(const SensorTable& table);
    const SensorTable& sensorTable() const;
    // The run's alarms: their states per sensor (sensorsInAlarm()) and the
    // signals for views that show them.
    const AlarmMonitor* alarmMonitor() const { return alarms; }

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
    void stepCompleted(const StepRecord& step);
    void mqttEdited();
    void mqttProblem(const QString& text);
    void mqttDropped(quint64 total);
    void alarmsChanged(const QVector<ActiveAlarm>& active);
    void alarmRaised(const AlarmEvent& event);

private:
    void setupAcquisition();
    void setupSensorsAndTrend();
    void showException(const std::exception& e);
    // Makes `table` the monitor's, the plot's bands, the trend's curves and
    // the published sensors; false while a run refuses it.
    bool applySensorTable(const SensorTable& table);
    // The trend's curves for the table in force (or the selected FBGs).
    void resetTrendCurves();
    void drawPlot();
    void drawPeakLine();
    // Starts, restarts or stops the publisher to match the MQTT options and
    // the step period; does nothing when they are what it runs with.
    void updatePublisher();
    void showMqttStatus();

    MovingAverage smoothing;
    AcquisitionOptions* acquisitionOptions;
    GeneralOptions* generalOptions;
    SignalMonitor* monitor;
    Logger* logger;
    MqttOptions* mqttOptions;
    MqttPublisher* publisher;
    SensorsPanel* sensorsPanel;
    TrendView* trendView;
    QDockWidget* trendDock;
    QPushButton* btnTrend;
    ElidedLabel* labelSensors;
    QLabel* mqttStatus = nullptr;  // in the status bar, made when publishing starts
    AlarmMonitor* alarms = nullptr;
    double alarmMissingSeconds = 5.0;
    // In the status bar, made when a run with alarm limits starts.
    QLabel* alarmStatus = nullptr;
    QCheckBox* alarmMute = nullptr;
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
    QVector<double> latestDetected;      // every peak of the latest step
    QVector<double> markedPeaks;         // the peaks the plot marks
    QVector<double> latestSensorValues;  // per sensor of the table in force
    bool peaksSeen = false;              // the peak line replaced the title
    int trendFbgCurves = 0;              // "FBG n" curves without sensors
    // What the publisher was started with (URL empty: not running).
    MqttSettings publishedSettings;
    double publishedPeriodMs = 0;
    QString mqttProblemText;
    quint64 mqttDroppedTotal = 0;
    RedrawLimiter plotRedraw;
    RedrawLimiter lineRedraw;
};
