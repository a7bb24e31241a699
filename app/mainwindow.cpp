#include "mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QDockWidget>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>
#include <cmath>
#include <exception>
#include <limits>

#include "acquisitionoptions.h"
#include "advancedplot.h"
#include "alarmmonitor.h"
#include "data.h"
#include "defaults.h"
#include "elidedlabel.h"
#include "fileset.h"
#include "generaloptions.h"
#include "mqttoptions.h"
#include "recordformat.h"
#include "recordingsettings.h"
#include "runsession.h"
#include "sensorspanel.h"
#include "sensorreadings.h"
#include "sensortext.h"
#include "settingstable.h"
#include "settingsstore.h"
#include "steprecord.h"
#include "trendview.h"
#include "ui_mainwindow.h"

namespace {

const char* const KEY_GEOMETRY = "windowGeometry";
const char* const KEY_STATE = "windowState";
const char* const TITLE_PREFIX = "BRYTH ";
const char* const AUTHOR_CREDIT = "written by the BRYTH developers";
const char* const TODAY_FORMAT = "yyyy_MM_dd";
const int REDRAW_INTERVAL_MS = 100;
const int RUN_STATUS_INTERVAL_MS = 1000;
// A mark is moved only when its peak moved by more than this (nm): less is
// far below a pixel of the chart, and every move costs the chart a redraw.
const double MARK_TOLERANCE_NM = 0.01;

bool marksMoved(const QVector<double>& marked, const QVector<double>& peaks) {
    if (marked.size() != peaks.size()) return true;
    for (int i = 0; i < peaks.size(); ++i)
        if (!(std::fabs(marked[i] - peaks[i]) <= MARK_TOLERANCE_NM)) return true;
    return false;
}

QString programName() {
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return name.isEmpty() ? QStringLiteral("bryth") : name;
}

}  // namespace

RedrawLimiter::RedrawLimiter(int intervalMs, std::function<void()> draw)
    : intervalMs(intervalMs), draw(std::move(draw)) {
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [this]() { drawNow(); });
}

void RedrawLimiter::request() {
    if (timer.isActive()) return;
    const qint64 since = sinceLastDraw.isValid() ? sinceLastDraw.elapsed() : intervalMs;
    if (since >= intervalMs)
        drawNow();
    else
        timer.start(static_cast<int>(intervalMs - since));
}

void RedrawLimiter::drawNow() {
    sinceLastDraw.start();
    draw();
}

QString nextFreeExperimentName(const QString& name,
                               const std::function<bool(const QString&)>& exists) {
    for (int n = 2;; ++n) {
        const QString candidate = name + QLatin1Char('_') + QString::number(n);
        if (!exists(candidate)) return candidate;
    }
}

namespace {

// Whether any file of a recording under this path prefix exists, of any kind
// and of any of its sets.
bool recordingExists(const QString& path) {
    return recordingFilesExist(path);
}

QString elapsedText(qint64 ms) {
    const qint64 seconds = ms / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

QString formatBuildDate(const QString& compilerDate) {
    const QDate date = QLocale::c().toDate(compilerDate.simplified(), "MMM d yyyy");
    return date.isValid() ? date.toString("yyyy.MM.dd") : QString();
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      acquisitionOptions(new AcquisitionOptions(nullptr)),
      generalOptions(nullptr),
      mqttOptions(new MqttOptions(nullptr)),
      session(nullptr),
      sensorsPanel(new SensorsPanel(nullptr)),
      trendView(nullptr),
      trendDock(nullptr),
      btnTrend(nullptr),
      labelSensors(nullptr),
      ui(new Ui_MainWindow),
      plotRedraw(REDRAW_INTERVAL_MS, [this]() { drawPlot(); }),
      lineRedraw(REDRAW_INTERVAL_MS, [this]() { drawPeakLine(); }) {
    ui->setupUi(this);
    SessionConfig config;
    config.program = programName();
    config.version = QStringLiteral(BRYTH_VERSION);
    config.acquisition = acquisitionOptions->acquisitionSettings();
    session = new RunSession(config, this);
    ui->plot->configurePlot(tr("Wavelength [nm]"), tr("Count"), true);
    ui->labelStatus->setText(TITLE_PREFIX + formatBuildDate(QStringLiteral(__DATE__)) + " - " +
                             AUTHOR_CREDIT);

    generalOptions = new GeneralOptions(ui->lineName, nullptr);
    // The MQTT group goes under the recording options: beside them it would
    // widen the window.
    auto* column = new QVBoxLayout;
    column->setObjectName("optionsColumn");
    column->addWidget(generalOptions);
    column->addWidget(mqttOptions);
    column->addStretch(1);
    ui->optionsLayout->addLayout(column);
    ui->optionsLayout->addWidget(acquisitionOptions);
    ui->optionsLayout->addStretch(1);
    ui->sensorsLayout->addWidget(sensorsPanel);
    setupSensorsAndTrend();

    loadSettings(*openSettings(QString(), SettingsUse::ReadWrite));

    setupAcquisition();
    updatePublisher();
    connect(&runStatusTimer, &QTimer::timeout, this, &MainWindow::showRunStatus);
}

MainWindow::~MainWindow() {
    const std::unique_ptr<QSettings> settings = openSettings(QString(), SettingsUse::ReadWrite);
    saveSettings(*settings);
    // The run ends and "offline" goes out now, while the window still exists
    // to be told.
    delete session;
    delete ui;
}

void MainWindow::setupSensorsAndTrend() {
    // With sensors the peak line is this label instead of labelStatus: the
    // values of many sensors do not fit, so it ends in an ellipsis and its
    // tooltip is the whole line.
    labelSensors = new ElidedLabel(ui->tabAqcquisition);
    labelSensors->setObjectName("labelSensors");
    labelSensors->setFont(ui->labelStatus->font());
    labelSensors->setTextInteractionFlags(ui->labelStatus->textInteractionFlags());
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    policy.setHorizontalStretch(1);
    labelSensors->setSizePolicy(policy);
    labelSensors->hide();
    ui->bottom->insertWidget(1, labelSensors);

    trendView = new TrendView;
    sensorReadings = new SensorReadings;
    // The live sensor table beside the trend's panes.
    auto* trendSplit = new QSplitter(Qt::Horizontal);
    trendSplit->setObjectName("trendSplit");
    trendSplit->addWidget(trendView);
    trendSplit->addWidget(sensorReadings);
    trendSplit->setStretchFactor(0, 3);
    trendSplit->setStretchFactor(1, 1);
    trendDock = new QDockWidget(tr("Trend"), this);
    trendDock->setObjectName("trendDock");
    trendDock->setWidget(trendSplit);
    addDockWidget(Qt::BottomDockWidgetArea, trendDock);
    trendDock->hide();

    // In the top row, where there is room: beside the peak line it would
    // take width from the values. Every letter of its name is another
    // control's accelerator already, so it has a shortcut instead.
    btnTrend = new QPushButton(tr("Trend"), ui->tabAqcquisition);
    btnTrend->setObjectName("btnTrend");
    btnTrend->setCheckable(true);
    btnTrend->setMinimumHeight(24);
    btnTrend->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    btnTrend->setToolTip(
        tr("Shows or hides each sensor's value (without sensors: each selected FBG's "
           "wavelength) over time (Ctrl+T)."));
    ui->toolLayout->insertWidget(ui->toolLayout->indexOf(ui->btnSingle), btnTrend);
    connect(btnTrend, &QPushButton::toggled, trendDock, &QDockWidget::setVisible);
    // Opened for the first time, it takes a third of the window's height.
    connect(trendDock, &QDockWidget::visibilityChanged, this, [this](bool visible) {
        if (!visible || trendSized || trendDock->isFloating()) return;
        trendSized = true;
        resizeDocks({trendDock}, {height() / 3}, Qt::Vertical);
    });
    // Follows the dock also when its own close button hides it or a stored
    // state shows it.
    connect(trendDock->toggleViewAction(), &QAction::toggled, btnTrend, &QPushButton::setChecked);

    connect(sensorsPanel, &SensorsPanel::sensorsChanged, this,
            [this](const SensorTable& table) { applySensorTable(table); });
    connect(mqttOptions, &MqttOptions::settingsEdited, this, &MainWindow::mqttEdited);
    connect(session, &RunSession::mqttProblem, this, &MainWindow::mqttProblem);
    connect(session, &RunSession::mqttDroppedChanged, this, &MainWindow::mqttDropped);
    connect(session, &RunSession::mqttConnectionChanged, this, [this](bool connected) {
        if (connected) mqttProblemText.clear();
        showMqttStatus();
    });
    resetTrendCurves();
}

void MainWindow::loadSettings(QSettings& settings) {
    restoreGeometry(settings.value(KEY_GEOMETRY).toByteArray());
    trendSized = restoreState(settings.value(KEY_STATE).toByteArray(), 0);
    trendView->loadSettings(settings);
    acquisitionOptions->loadSettings(settings);
    generalOptions->loadSettings(settings);
    const QString stored = loadRecordingSettings(settings).sensorsTable;
    SensorTable table;
    const QString problem = SensorTable::parse(stored, table);
    if (problem.isEmpty()) {
        sensorsPanel->setSensors(table);
        applySensorTable(table);
    } else {
        qWarning("The stored sensor table is not used: %s", qPrintable(problem));
    }
    // Kept as it was read, also when this version cannot read it.
    sensorsText = stored;
    sensorsPanel->setSensorOptions(loadSensorOptions(settings));
    mqttOptions->loadSettings(settings);
    alarmMissingSeconds = readNumberSetting(settings, SettingsTable::ALARM_MISSING_SECONDS);
}

void MainWindow::saveSettings(QSettings& settings) const {
    settings.setValue(KEY_GEOMETRY, saveGeometry());
    settings.setValue(KEY_STATE, saveState(0));
    trendView->saveSettings(settings);
    acquisitionOptions->saveSettings(settings);
    generalOptions->saveSettings(settings);
    saveSensorsTable(settings, sensorsText);
    saveSensorOptions(settings, sensorsPanel->sensorOptions());
    mqttOptions->saveSettings(settings);
}

bool MainWindow::setSensorTable(const SensorTable& table) {
    if (!applySensorTable(table)) return false;
    sensorsPanel->setSensors(table);
    return true;
}

SessionConfig MainWindow::sessionConfig() const {
    SessionConfig config = session->config();
    config.acquisition = acquisitionOptions->acquisitionSettings();
    config.recording = generalOptions->recordingSettings();
    config.recording.sensorOptions = sensorsPanel->sensorOptions();
    config.alarmMissingSeconds = alarmMissingSeconds;
    return config;
}

bool MainWindow::applySensorTable(const SensorTable& table) {
    if (session->isWorking()) return false;
    SessionConfig config = session->config();
    config.sensors = table;
    if (!session->setConfig(config)) return false;
    sensorsText = table.isEmpty() ? QString() : table.toText();
    ui->plot->setSensorBands(table);
    latestSensorValues.clear();
    latestAmbiguous.clear();
    sensorReadings->setSensors(table);
    resetTrendCurves();
    lineRedraw.request();
    return true;
}

void MainWindow::resetTrendCurves() {
    QStringList names, units;
    const SensorTable& table = session->config().sensors;
    for (const Sensor& sensor : table.sensors()) {
        names.append(sensor.name);
        units.append(sensorUnitName(sensor.unit));
    }
    if (table.isEmpty()) {
        for (int i = 1; i <= trendFbgCurves; ++i) {
            names.append(tr("FBG %1").arg(i));
            units.append(QStringLiteral("nm"));
        }
    }
    trendView->setCurves(names, units);
}

const SensorTable& MainWindow::sensorTable() const {
    return session->config().sensors;
}

void MainWindow::setupAcquisition() {
    ui->lineName->setClearButtonEnabled(true);

    connect(ui->btnToday, &QPushButton::clicked, this, &MainWindow::setToday);
    connect(ui->btnSingle, &QPushButton::clicked, this, &MainWindow::singleAcquisition);
    connect(ui->btnStart, &QPushButton::clicked, this, &MainWindow::startRepeatedAcquisition);
    connect(ui->btnStop, &QPushButton::clicked, this, &MainWindow::stopRepeatedAcquisition);
    connect(ui->btnAdd, &QPushButton::clicked, session, &RunSession::addReference);
    connect(ui->btnClear, &QPushButton::clicked, session, &RunSession::clearReference);
    session->setSmoothing(ui->checkSmooth->isChecked());
    connect(ui->checkSmooth, &QCheckBox::toggled, session, &RunSession::setSmoothing);
    // The chain's values apply from the next step, as they always did.
    connect(acquisitionOptions, &AcquisitionOptions::settingsChanged, this,
            [this]() { session->setAcquisition(acquisitionOptions->acquisitionSettings()); });
    // Everything from the session arrives queued: the window draws what the
    // session has done, and never holds a step up.
    connect(session, &RunSession::stepAvailable, this, &MainWindow::stepAvailable);
    connect(session, &RunSession::workingChanged, this, &MainWindow::workingChanged);
    connect(session, &RunSession::failed, this, &MainWindow::stepFailed);
    connect(session, &RunSession::writeFailed, this, &MainWindow::recordingFailed);
    connect(session, &RunSession::alarmsChanged, this, &MainWindow::alarmsChanged);
    connect(session, &RunSession::alarmRaised, this, &MainWindow::alarmRaised);
    connect(session, &RunSession::recordingWarning, this,
            [this](const QString& text) { QMessageBox::warning(this, tr("Warning"), text); });
    connect(session, &RunSession::recordingStopped, this,
            [this](const QString& text) { QMessageBox::warning(this, tr("Warning"), text); });
}

void MainWindow::setToday() {
    ui->lineName->setText(QDate::currentDate().toString(TODAY_FORMAT));
}

void MainWindow::drawPlot() {
    // The marks first: doPlot then places them on the new curve in the same
    // redraw.
    if (marksMoved(markedPeaks, latestDetected)) {
        markedPeaks = latestDetected;
        ui->plot->setPeakMarks(markedPeaks, false);
    }
    ui->plot->doPlot(latestX, latestY);
}

void MainWindow::stepAvailable() {
    const StepSnapshot snapshot = session->takeSnapshot();
    if (!snapshot.valid) return;

    // The trend and the live table get every step, the plot and the line
    // the latest only.
    const bool haveSensors = !session->config().sensors.isEmpty();
    for (const StepRecord& step : snapshot.history) {
        if (haveSensors) {
            sensorReadings->addStep(step);
            trendView->append(step.utc.toMSecsSinceEpoch() / 1000.0, step.sensorValues);
            continue;
        }
        if (step.selected.size() > trendFbgCurves) {
            // More FBGs than curves: the curves are made again, empty.
            trendFbgCurves = step.selected.size();
            resetTrendCurves();
        }
        QVector<double> values(trendFbgCurves, std::numeric_limits<double>::quiet_NaN());
        std::copy(step.selected.cbegin(), step.selected.cend(), values.begin());
        trendView->append(step.utc.toMSecsSinceEpoch() / 1000.0, values);
    }

    runSteps = snapshot.steps;
    const StepRecord& step = snapshot.step;
    latestX = snapshot.preparedX;
    latestY = snapshot.preparedY;
    latestDetected = step.peaks;
    plotRedraw.request();
    sensorsPanel->setLatestPeaks(step.peaks);
    if (haveSensors) latestSensorValues = step.sensorValues;
    latestAmbiguous = snapshot.ambiguousCounts;
    latestPeaks = snapshot.displayPeaks;
    latestReference = step.reference;
    peaksSeen = true;
    lineRedraw.request();
}

void MainWindow::drawPeakLine() {
    const SensorTable& table = session->config().sensors;
    const bool sensors = !table.isEmpty();
    if (sensors) {
        labelSensors->setFullText(sensorPeakLine(table, latestSensorValues));
        // Steps with several peaks in one band are counted per run; the
        // tooltip names the sensors concerned.
        const QString ambiguity = sensorAmbiguityText(table, latestAmbiguous);
        if (!ambiguity.isEmpty())
            labelSensors->setToolTip(labelSensors->fullText() + QLatin1Char('\n') + ambiguity);
    }
    // The title stays in labelStatus until the first step.
    if (sensors && !latestSensorValues.isEmpty()) {
        ui->labelStatus->hide();
        labelSensors->show();
    } else {
        labelSensors->hide();
        ui->labelStatus->show();
        if (peaksSeen) displaySignalInfo(latestReference, latestPeaks);
    }
}

void MainWindow::displaySignalInfo(const QVector<double>& reference,
                                   const QVector<double>& current) {
    const bool relative = reference.size() >= current.size();
    QString text = QStringLiteral("Peaks (") + QString::number(current.size()) + "): ";
    double largest = 0.0;
    for (int i = 0; i < current.size(); ++i) {
        const double value = relative ? current[i] - reference[i] : current[i];
        text += ' ';
        text += QString::number(value, 'f', 3);
        if (std::fabs(value) > largest) largest = std::fabs(value);
    }
    text += " (" + QString::number(largest, 'f', 3) + ")";
    ui->labelStatus->setText(text);
}

void MainWindow::showRunStatus() {
    if (!runStatus) {
        runStatus = new QLabel;
        runStatus->setObjectName("runStatus");
        statusBar()->addWidget(runStatus);
    }
    runStatus->setText(tr("Recording %1, %2 steps, %3")
                           .arg(elapsedText(runClock.elapsed()))
                           .arg(runSteps)
                           .arg(QDir::toNativeSeparators(runFiles)));
    runStatus->show();
    statusBar()->show();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (session->isWorking() && !runFiles.isEmpty()) {
        const auto answer = QMessageBox::question(
            this, tr("Recording"),
            tr("A recording is running into %1. Stop it and close?").arg(runFiles),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    stopRepeatedAcquisition();
    event->accept();
}

void MainWindow::workingChanged(bool working) {
    generalOptions->setRecordingOptionsEnabled(!working);
    ui->lineName->setEnabled(!working);
    ui->btnSingle->setEnabled(!working);
    ui->btnStart->setEnabled(!working);
    ui->btnToday->setEnabled(!working);
    ui->btnStop->setEnabled(working);
    sensorsPanel->setEditable(!working);
    if (!working && runStatusTimer.isActive()) {
        runStatusTimer.stop();
        showRunStatus();
        runStatus->setText(runStatus->text().replace(0, tr("Recording").size(), tr("Recorded")));
    }
}

void MainWindow::recordingFailed(const QString& fileName, const QString& reason) {
    QMessageBox::warning(this, tr("Warning"),
                         tr("Could not write to %1: %2\nThe acquisition goes on, but this run "
                            "is not completely recorded.")
                             .arg(fileName, reason));
}

void MainWindow::showException(const QString& text) {
    QMessageBox::critical(this, tr("Exception"), text);
}

void MainWindow::stepFailed(const QString& message) {
    // Without a parent, as the loop has always shown it: the run has already
    // stopped, and the box stays in front of whichever window is active.
    QMessageBox::critical(nullptr, tr("Exception"), message);
}

bool MainWindow::confirmExperimentName() {
    RecordingSettings recording = generalOptions->recordingSettings();
    if (!recordingExists(recording.experimentPath())) return true;
    const QString name = recording.experimentName.trimmed();
    const QString suggestion = nextFreeExperimentName(name, [&](const QString& candidate) {
        recording.experimentName = candidate;
        return recordingExists(recording.experimentPath());
    });
    QMessageBox box(QMessageBox::Question, tr("Experiment exists"),
                    tr("Files of the experiment \"%1\" exist already. Append this run to them, "
                       "or record under the new name \"%2\"?")
                        .arg(name, suggestion),
                    QMessageBox::NoButton, this);
    box.setObjectName("experimentExistsBox");
    QPushButton* append = box.addButton(tr("Append"), QMessageBox::AcceptRole);
    append->setObjectName("appendButton");
    QPushButton* rename = box.addButton(tr("Use \"%1\"").arg(suggestion), QMessageBox::AcceptRole);
    rename->setObjectName("newNameButton");
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(rename);
    box.exec();
    if (box.clickedButton() == rename) {
        ui->lineName->setText(suggestion);
        return true;
    }
    return box.clickedButton() == append;
}

void MainWindow::startRun(bool single) {
    const QString nameProblem = experimentNameProblem(ui->lineName->text());
    if (!nameProblem.isEmpty()) {
        QMessageBox::warning(this, tr("Warning"), nameProblem);
        return;
    }
    if (!single && !confirmExperimentName()) return;
    session->setConfig(sessionConfig());
    trendView->clear();
    sensorReadings->reset();
    const RunSession::Outcome outcome = single ? session->single() : session->start();
    if (!outcome.error.isEmpty()) {
        showException(outcome.error);
        return;
    }
    // At once, not when the session's news arrives: a second click must find
    // Start disabled.
    workingChanged(true);
    runSteps = 0;
    runFiles = session->config().recording.experimentPath();
    if (!runFiles.isEmpty() && outcome.filesOpened) {
        runClock.start();
        runStatusTimer.start(RUN_STATUS_INTERVAL_MS);
        showRunStatus();
    }
    if (!outcome.filesOpened)
        QMessageBox::warning(this, tr("Warning"),
                             outcome.filesProblem.isEmpty()
                                 ? tr("Could not open files for recording.")
                                 : tr("Could not open files for recording: %1.")
                                       .arg(outcome.filesProblem));
}

void MainWindow::startRepeatedAcquisition() {
    startRun(false);
}

void MainWindow::stopRepeatedAcquisition() {
    const RunSession::Outcome outcome = session->stop();
    if (!outcome.error.isEmpty()) showException(outcome.error);
    workingChanged(session->isWorking());
}

void MainWindow::singleAcquisition() {
    startRun(true);
}

void MainWindow::mqttEdited() {
    updatePublisher();
}

void MainWindow::updatePublisher() {
    const MqttSettings wanted = mqttOptions->settings();
    const bool use = wanted.enabled() && mqttOptions->validationError().isEmpty();
    SessionConfig config = session->config();
    config.mqtt = use ? wanted : MqttSettings();
    config.acquisition = acquisitionOptions->acquisitionSettings();
    const bool changed = !(config.mqtt == publishedSettings);
    publishedSettings = config.mqtt;
    if (changed) {
        mqttProblemText.clear();
        mqttDroppedTotal = 0;
    }
    session->setConfig(config);
    if (!use) {
        if (mqttStatus) {
            mqttStatus->hide();
            if (!alarmStatus) statusBar()->hide();
        }
        return;
    }
    if (changed) showMqttStatus();
}

void MainWindow::mqttProblem(const QString& text) {
    mqttProblemText = text;
    showMqttStatus();
}

void MainWindow::mqttDropped(quint64 total) {
    mqttDroppedTotal = total;
    showMqttStatus();
}

void MainWindow::showMqttStatus() {
    if (!mqttStatus) {
        // Made only when MQTT is used: the default window has no status bar.
        mqttStatus = new QLabel;
        mqttStatus->setObjectName("mqttStatus");
        statusBar()->addWidget(mqttStatus, 1);
    }
    QString text = tr("MQTT %1: ").arg(publishedSettings.broker.url);
    if (!mqttProblemText.isEmpty())
        text += mqttProblemText;
    else
        text += session->mqttConnected() ? tr("connected") : tr("connecting");
    if (mqttDroppedTotal > 0) text += tr("; %1 steps dropped").arg(mqttDroppedTotal);
    mqttStatus->setText(text);
    mqttStatus->show();
    statusBar()->show();
}

void MainWindow::alarmsChanged(const QVector<ActiveAlarm>& active) {
    activeAlarms = active;
    sensorReadings->setAlarms(sensorsInAlarm());
    if (!session->config().sensors.hasAlarms()) return;
    if (!alarmStatus) {
        // Made only when a table has alarm limits: the default window has no
        // status bar.
        alarmStatus = new QLabel;
        alarmStatus->setObjectName("alarmStatus");
        alarmMute = new QCheckBox(tr("Mute"));
        alarmMute->setObjectName("alarmMute");
        alarmMute->setToolTip(tr("No beep when an alarm is raised"));
        statusBar()->addPermanentWidget(alarmStatus, 1);
        statusBar()->addPermanentWidget(alarmMute);
    }
    QStringList parts;
    for (const ActiveAlarm& alarm : active)
        parts << tr("%1 %2 since %3")
                     .arg(alarm.sensor, alarmKindName(alarm.alarm),
                          QDateTime::fromMSecsSinceEpoch(alarm.sinceMs).toString("HH:mm:ss"));
    alarmStatus->setText(active.isEmpty() ? tr("No active alarms")
                                          : tr("Alarms: %1").arg(parts.join(QStringLiteral(", "))));
    alarmStatus->setStyleSheet(
        active.isEmpty() ? QString() : QStringLiteral("color: white; background: #b00000"));
    statusBar()->show();
}

void MainWindow::alarmRaised(const AlarmEvent& event) {
    if (event.event != AlarmKind::Clear && !(alarmMute && alarmMute->isChecked()))
        QApplication::beep();
}

QVector<bool> MainWindow::sensorsInAlarm() const {
    const SensorTable& table = session->config().sensors;
    QVector<bool> flags(table.size(), false);
    for (const ActiveAlarm& alarm : activeAlarms) {
        const int index = table.indexOf(alarm.sensor);
        if (index >= 0) flags[index] = true;
    }
    return flags;
}
