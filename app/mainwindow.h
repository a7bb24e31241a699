#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <QVector>
#include <functional>

#include "alarmtracker.h"
#include "mqttsettings.h"
#include "recordingsettings.h"
#include "sensors.h"
#include "sessionconfig.h"

class AcquisitionOptions;
class QAction;
class Data;
class ElidedLabel;
class GeneralOptions;
class MqttOptions;
class QCheckBox;
class QDockWidget;
class QLabel;
class QPushButton;
class QSettings;
class RunSession;
class SensorReadings;
class SensorsPanel;
class TrendView;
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

// The experiment name that follows `name` and whose files do not exist:
// "name_2", "name_3", ... `exists` tells whether a name's files exist.
QString nextFreeExperimentName(const QString& name,
                               const std::function<bool(const QString&)>& exists);

// The compiler's build date ("Oct  1 2022") as "2022.10.01"; empty when the
// text is not such a date.
QString formatBuildDate(const QString& compilerDate);

// The program's only window, a front on the run session: drives the run from
// its buttons and gives it the settings of its panels (the session acquires,
// records, and publishes to the queue and, with a broker URL under Options,
// to MQTT, on its own thread). Plots the latest prepared spectrum with its
// detected peaks and the sensors' bands, shows the latest peak vector (or,
// with sensors, every sensor's value) as a line of text, and feeds the trend
// view (a dock, hidden until "Trend" opens it) with every step. Reads the
// settings store when built and writes it when destroyed.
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

    // The sensors that the session assigns and records, from the
    // next run on; kept in the settings store under "sensors" when the window
    // closes. Refused (false, nothing changes) during a run. The Sensors tab
    // shows the table, and its edits come here.
    bool setSensorTable(const SensorTable& table);
    const SensorTable& sensorTable() const;
    // Per sensor of the table in force, true while one of its alarms is
    // raised (for views that mark them); alarmsChanged() says when it changes.
    QVector<bool> sensorsInAlarm() const;
    // Beeps sounded for raised alarms since the window was made: at most one
    // per raise and one per minute.
    int alarmBeeps() const { return beeps; }

    // Whether the trend has the whole window (the Acquisition, Options and
    // Sensors tabs hidden); F11 switches. Showing it opens and docks the trend.
    void setTrendOnly(bool only);
    bool isTrendOnly() const;

protected:
    // During a recording, asks before closing; a confirmed close stops the
    // run first (every completed step on disk, the files closed).
    void closeEvent(QCloseEvent* event) override;
    // Keeps the docked trend's share of the height when the window is resized.
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private slots:
    void setToday();
    void stepAvailable();
    void workingChanged(bool working);
    void startRepeatedAcquisition();
    void stopRepeatedAcquisition();
    void singleAcquisition();
    void recordingFailed(const QString& fileName, const QString& reason);
    void stepFailed(const QString& message);
    void mqttEdited();
    void mqttProblem(const QString& text);
    void mqttDropped(quint64 total);
    void queueRefused(quint64 total);
    void alarmsChanged(const QVector<ActiveAlarm>& active);
    void alarmRaised(const AlarmEvent& event);

private:
    void setupAcquisition();
    void setupSensorsAndTrend();
    // With the trend docked, the spectrum gives up height down to
    // TREND_PLOT_MIN_HEIGHT so that both fit a small screen; otherwise the
    // plot keeps its own minimum size.
    void fitPlotToTrend(bool trendDocked);
    bool trendDocked() const;
    // Every edit of a panel, the window's geometry and the trend dock asks
    // for the settings to be stored: a crash or a power cut then loses at
    // most the last SETTINGS_STORE_DELAY_MS of changes.
    void watchSettingsEdits();
    void settingsEdited();
    void storeSettings();
    void showException(const QString& text);
    // Start or Single with the panels' settings.
    void startRun(bool single);
    // Before a run: when it would record nothing (no name) or its files
    // cannot be opened (the path and the system's reason), asks "Acquire
    // without recording?". False when the run must not start; otherwise
    // `recording` is what the run records (nothing, if the user said so).
    bool confirmRecording(RecordingSettings& recording);
    bool askAcquireWithoutRecording(const QString& why, bool offerNotAgain);
    // The permanent indicator: red "REC <elapsed> <base path>" while files
    // are open, grey "Not recording" otherwise.
    void showRecordingState();
    // Before a Start whose files exist: append to them or take the next free
    // name (put into the name field). False when the user cancelled.
    bool confirmExperimentName();
    // The status bar's line while recording: elapsed time, steps, files.
    void showRunStatus();
    // The run's settings as the panels hold them.
    SessionConfig sessionConfig() const;
    // Makes `table` the session's, the plot's bands, the trend's curves and
    // the published sensors; false while a run refuses it.
    bool applySensorTable(const SensorTable& table);
    // The trend's curves for the table in force (or the selected FBGs).
    void resetTrendCurves();
    void drawPlot();
    void drawPeakLine();
    // Gives the session the MQTT options (none while they are invalid); it
    // restarts the publication only when they changed.
    void updatePublisher();
    void showMqttStatus();

    AcquisitionOptions* acquisitionOptions;
    GeneralOptions* generalOptions;
    MqttOptions* mqttOptions;
    RunSession* session;
    SensorsPanel* sensorsPanel;
    TrendView* trendView;
    SensorReadings* sensorReadings = nullptr;
    QDockWidget* trendDock;
    QPushButton* btnTrend;
    ElidedLabel* labelSensors;
    QLabel* mqttStatus = nullptr;  // in the status bar, made when publishing starts
    // In the status bar, made when the queue first refuses a step.
    QLabel* queueStatus = nullptr;
    QLabel* runStatus = nullptr;   // in the status bar, made when recording starts
    QTimer runStatusTimer;
    QElapsedTimer runClock;
    qint64 runSteps = 0;
    QString runFiles;  // the files' base path of the run in progress, empty: none
    QLabel* recordIndicator = nullptr;  // permanent, in the status bar
    // In the status bar, made when a run with alarm limits starts.
    QLabel* alarmStatus = nullptr;
    QCheckBox* alarmMute = nullptr;
    // The session's active alarms; the window shows those that have lasted
    // the on-delay ("alarmDelaySeconds") on the steps' own clock.
    QVector<ActiveAlarm> activeAlarms;
    QVector<ActiveAlarm> shownAlarms;
    double alarmDelaySeconds = 0.0;
    qint64 latestStepMs = 0;
    QElapsedTimer sinceBeep;
    int beeps = 0;
    void showAlarms();
    double alarmMissingSeconds = 5.0;
    Ui_MainWindow* ui;
    // The stored table's text as it was read: kept as it is unless a table is
    // set, so that a table this version cannot read is not lost.
    QString sensorsText;

    // The plot and the peak line show the latest spectrum and peaks, redrawn
    // at most 10 times a second: each redraw costs milliseconds, and faster
    // changes could not be followed on the screen anyway.
    QVector<double> latestX;
    QVector<double> latestY;
    QVector<double> latestReference;
    QVector<double> latestPeaks;
    QVector<double> latestDetected;      // every peak of the latest step
    QVector<double> markedPeaks;         // the peaks the plot marks
    QVector<double> latestSensorValues;  // per sensor of the table in force
    QVector<int> latestAmbiguous;        // per sensor, this run's ambiguous steps
    bool peaksSeen = false;              // the peak line replaced the title
    bool trendSized = false;             // the trend dock has a height of its own
    // The docked trend's share of the height that it and the tabs have, kept
    // through window resizes and changed by dragging the separator.
    double trendShare = 0.5;
    int laidOutHeight = -1;  // the window's height at the last resize event
    QAction* trendOnlyAction = nullptr;
    QSize plotFormMinimum;  // the plot's minimum size in the form
    QTimer settingsStoreTimer;
    int trendFbgCurves = 0;              // "FBG n" curves without sensors
    // What the session publishes with (URL empty: not publishing).
    MqttSettings publishedSettings;
    QString mqttProblemText;
    quint64 mqttDroppedTotal = 0;
    RedrawLimiter plotRedraw;
    RedrawLimiter lineRedraw;
};
