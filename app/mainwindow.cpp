#include "mainwindow.h"

#include <fcntl.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>
#include <cerrno>
#include <cmath>
#include <cstring>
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
#include "sensorreadings.h"
#include "sensorspanel.h"
#include "sensortext.h"
#include "settingsstore.h"
#include "settingstable.h"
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
// With the trend docked, the spectrum may shrink to this height (pixels): the
// peaks stay visible, and spectrum, trend and status bar fit a 720-line screen.
const int TREND_PLOT_MIN_HEIGHT = 120;
// Edits are stored this long after the first of them (milliseconds): a run
// of keystrokes or a drag is written once, not at every step of it.
const int SETTINGS_STORE_DELAY_MS = 500;
// How long (seconds) an alarm must last before the window shows it and
// beeps; 0: at once. The events file and MQTT get every alarm regardless.
constexpr NumberSetting ALARM_DELAY{"alarmDelaySeconds", {0.0, 3600.0, 1}, 0.0, nullptr};
// A beep at most this often (ms), however many alarms are raised.
const qint64 BEEP_INTERVAL_MS = 60000;
// false: a run without an experiment name starts without asking.
const char* const KEY_ASK_UNRECORDED = "askBeforeUnrecordedRun";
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

// Why files under the path prefix `path` cannot be created or appended to,
// in the system's words; empty when they can. Only the peaks file is tried:
// the others lie in the same folder.
// `createdFolder`: the folder is made when missing.
QString recordingOpenProblem(const QString& path, bool createdFolder) {
    const QFileInfo peaks(path + QLatin1String(PEAKS_FILE_SUFFIX));
    if (peaks.exists()) {
        const int fd = ::open(QFile::encodeName(peaks.absoluteFilePath()).constData(),
                              O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return QString();
    }
    QString folder = peaks.absolutePath();
    // The program's own data folder is made at the first recording: what
    // counts then is the nearest folder above it that exists.
    if (createdFolder)
        while (!QFileInfo::exists(folder) && QFileInfo(folder).absolutePath() != folder)
            folder = QFileInfo(folder).absolutePath();
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString();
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
    plotFormMinimum = ui->plot->minimumSize();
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
    // The pages beside the spectrum scroll when the window is lower than
    // they are: their height must not hold the window's minimum above a
    // small screen's (the trend open at 1280x720).
    for (QWidget* page : {ui->tabOptions, ui->tabSensors}) {
        const int index = ui->tabWidget->indexOf(page);
        const QString text = ui->tabWidget->tabText(index);
        ui->tabWidget->removeTab(index);
        auto* scroll = new QScrollArea;
        scroll->setObjectName(page->objectName() + QStringLiteral("Scroll"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setWidget(page);
        ui->tabWidget->insertTab(index, scroll, text);
    }
    ui->tabWidget->setCurrentIndex(0);
    setupSensorsAndTrend();

    loadSettings(*openSettings(QString(), SettingsUse::ReadWrite));

    setupAcquisition();
    updatePublisher();
    connect(&runStatusTimer, &QTimer::timeout, this, &MainWindow::showRunStatus);
    recordIndicator = new QLabel;
    recordIndicator->setObjectName("recordIndicator");
    statusBar()->addPermanentWidget(recordIndicator);
    showRecordingState();
    statusBar()->show();
    watchSettingsEdits();
}

void MainWindow::watchSettingsEdits() {
    settingsStoreTimer.setSingleShot(true);
    settingsStoreTimer.setInterval(SETTINGS_STORE_DELAY_MS);
    connect(&settingsStoreTimer, &QTimer::timeout, this, &MainWindow::storeSettings);
    // Every field of every panel, the ones added later included, without a
    // list to keep up to date.
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        if (button->isCheckable())
            connect(button, &QAbstractButton::toggled, this, &MainWindow::settingsEdited);
    for (QLineEdit* line : findChildren<QLineEdit*>())
        connect(line, &QLineEdit::textChanged, this, &MainWindow::settingsEdited);
    for (QAbstractSpinBox* spin : findChildren<QAbstractSpinBox*>())
        connect(spin, &QAbstractSpinBox::editingFinished, this, &MainWindow::settingsEdited);
    for (QSpinBox* spin : findChildren<QSpinBox*>())
        connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), this,
                &MainWindow::settingsEdited);
    for (QDoubleSpinBox* spin : findChildren<QDoubleSpinBox*>())
        connect(spin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
                &MainWindow::settingsEdited);
    for (QComboBox* combo : findChildren<QComboBox*>())
        connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &MainWindow::settingsEdited);
    for (QSplitter* splitter : findChildren<QSplitter*>())
        connect(splitter, &QSplitter::splitterMoved, this, &MainWindow::settingsEdited);
    connect(sensorsPanel, &SensorsPanel::sensorsChanged, this, &MainWindow::settingsEdited);
    connect(generalOptions, &GeneralOptions::dataFolderChanged, this, &MainWindow::settingsEdited);
    connect(trendDock, &QDockWidget::visibilityChanged, this, &MainWindow::settingsEdited);
    connect(trendDock, &QDockWidget::topLevelChanged, this, &MainWindow::settingsEdited);
    connect(trendDock, &QDockWidget::dockLocationChanged, this, &MainWindow::settingsEdited);
}

void MainWindow::settingsEdited() {
    if (!settingsStoreTimer.isActive()) settingsStoreTimer.start();
}

void MainWindow::storeSettings() {
    settingsStoreTimer.stop();
    const std::unique_ptr<QSettings> settings = openSettings(QString(), SettingsUse::ReadWrite);
    saveSettings(*settings);
    settings->sync();
    if (settings->status() != QSettings::NoError)
        qWarning("The settings could not be stored in %s", qPrintable(settings->fileName()));
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    settingsEdited();
}

MainWindow::~MainWindow() {
    storeSettings();
    // The children go after this object's members: what they signal while
    // they are destroyed must not reach the window any more.
    trendDock->removeEventFilter(this);
    QObject::disconnect(trendDock, nullptr, this, nullptr);
    QObject::disconnect(trendDock->toggleViewAction(), nullptr, nullptr, nullptr);
    for (QObject* child : findChildren<QObject*>())
        QObject::disconnect(child, nullptr, this, nullptr);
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
    connect(btnTrend, &QPushButton::toggled, this, [this](bool on) {
        // The spectrum gives up its height first, or the window would grow
        // to hold both at the spectrum's own minimum.
        if (on) fitPlotToTrend(!trendDock->isFloating());
        trendDock->setVisible(on);
    });
    // Opened for the first time, it takes half the window's height.
    connect(trendDock, &QDockWidget::visibilityChanged, this, [this](bool visible) {
        fitPlotToTrend(trendDocked());
        if (!visible || trendSized || trendDock->isFloating()) return;
        trendSized = true;
        resizeDocks({trendDock}, {height() / 2}, Qt::Vertical);
    });
    connect(trendDock, &QDockWidget::topLevelChanged, this,
            [this]() { fitPlotToTrend(trendDocked()); });
    trendDock->installEventFilter(this);
    trendOnlyAction = new QAction(tr("Trend only"), this);
    trendOnlyAction->setObjectName("trendOnlyAction");
    trendOnlyAction->setCheckable(true);
    trendOnlyAction->setShortcut(QKeySequence(Qt::Key_F11));
    trendOnlyAction->setShortcutContext(Qt::WindowShortcut);
    addAction(trendOnlyAction);
    connect(trendOnlyAction, &QAction::toggled, this, &MainWindow::setTrendOnly);
    // Follows the dock also when its own close button hides it or a stored
    // state shows it.
    connect(trendDock->toggleViewAction(), &QAction::toggled, btnTrend, &QPushButton::setChecked);

    connect(sensorsPanel, &SensorsPanel::sensorsChanged, this,
            [this](const SensorTable& table) { applySensorTable(table); });
    connect(mqttOptions, &MqttOptions::settingsEdited, this, &MainWindow::mqttEdited);
    connect(session, &RunSession::mqttProblem, this, &MainWindow::mqttProblem);
    connect(session, &RunSession::mqttDroppedChanged, this, &MainWindow::mqttDropped);
    connect(session, &RunSession::queueRefusedChanged, this, &MainWindow::queueRefused);
    connect(session, &RunSession::mqttConnectionChanged, this, [this](bool connected) {
        if (connected) mqttProblemText.clear();
        showMqttStatus();
    });
    resetTrendCurves();
}

bool MainWindow::trendDocked() const {
    return !trendDock->isHidden() && !trendDock->isFloating();
}

void MainWindow::fitPlotToTrend(bool docked) {
    const QSize own = plotFormMinimum;
    ui->plot->setMinimumSize(own.width(),
                             docked ? std::min(own.height(), TREND_PLOT_MIN_HEIGHT) : own.height());
}

void MainWindow::setTrendOnly(bool only) {
    if (only) {
        trendDock->setFloating(false);
        fitPlotToTrend(true);
        trendDock->show();
    }
    centralWidget()->setVisible(!only);
    if (trendOnlyAction->isChecked() != only) trendOnlyAction->setChecked(only);
    // The dock keeps its height when the tabs go: it is given the rest.
    // After the layout has taken the tabs' change in.
    QTimer::singleShot(0, this, [this, only]() {
        const int shared = trendDock->height() + centralWidget()->height();
        resizeDocks({trendDock},
                    {only ? height() : static_cast<int>(std::lround(trendShare * shared))},
                    Qt::Vertical);
    });
}

bool MainWindow::isTrendOnly() const {
    return centralWidget()->isHidden();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    laidOutHeight = height();
    settingsEdited();
    if (!trendSized || !trendDock->isVisible() || trendDock->isFloating() ||
        centralWidget()->isHidden())
        return;
    const int shared = trendDock->height() + centralWidget()->height();
    resizeDocks({trendDock}, {static_cast<int>(std::lround(trendShare * shared))}, Qt::Vertical);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The separator moved (the window kept its height): the new share holds.
    if (watched == trendDock && event->type() == QEvent::Resize && height() == laidOutHeight &&
        trendDock->isVisible() && !trendDock->isFloating() && !centralWidget()->isHidden()) {
        const int shared = trendDock->height() + centralWidget()->height();
        if (shared > 0) trendShare = double(trendDock->height()) / shared;
        settingsEdited();
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::loadSettings(QSettings& settings) {
    restoreGeometry(settings.value(KEY_GEOMETRY).toByteArray());
    trendSized = restoreState(settings.value(KEY_STATE).toByteArray(), 0);
    fitPlotToTrend(trendDocked());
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
    alarmDelaySeconds = readNumberSetting(settings, ALARM_DELAY);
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
    settings.setValue(ALARM_DELAY.key, alarmDelaySeconds);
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
    activeAlarms.clear();
    showAlarms();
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
    latestStepMs = step.utc.toMSecsSinceEpoch();
    if (!activeAlarms.isEmpty() && shownAlarms.size() != activeAlarms.size()) showAlarms();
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
    showRecordingState();
}

void MainWindow::showRecordingState() {
    const bool recording = session->isWorking() && !runFiles.isEmpty();
    if (recording) {
        recordIndicator->setText(
            tr("REC %1 %2")
                .arg(elapsedText(runClock.elapsed()), QDir::toNativeSeparators(runFiles)));
        recordIndicator->setStyleSheet(
            QStringLiteral("color: white; background: #c00000; font-weight: bold; padding: 0 4px"));
    } else {
        recordIndicator->setText(tr("Not recording"));
        recordIndicator->setStyleSheet(QStringLiteral("color: #707070; padding: 0 4px"));
    }
}

bool MainWindow::askAcquireWithoutRecording(const QString& why, bool offerNotAgain) {
    QMessageBox box(QMessageBox::Question, tr("Recording"),
                    why + QLatin1Char('\n') + tr("Acquire without recording?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName("acquireWithoutRecordingBox");
    box.setDefaultButton(QMessageBox::No);
    QCheckBox* notAgain = nullptr;
    if (offerNotAgain) {
        notAgain = new QCheckBox(tr("Do not ask again when the name is empty"));
        box.setCheckBox(notAgain);
    }
    const bool yes = box.exec() == QMessageBox::Yes;
    if (yes && notAgain && notAgain->isChecked())
        openSettings(QString(), SettingsUse::ReadWrite)->setValue(KEY_ASK_UNRECORDED, false);
    return yes;
}

bool MainWindow::confirmRecording(RecordingSettings& recording) {
    const QString path = recording.experimentPath();
    if (path.isEmpty()) {
        const bool ask =
            openSettings(QString(), SettingsUse::Read)->value(KEY_ASK_UNRECORDED, false).toBool();
        return !ask || askAcquireWithoutRecording(
                           tr("No experiment name is given: nothing will be recorded."), true);
    }
    const QString problem = recordingOpenProblem(path, recording.inDefaultFolder());
    if (problem.isEmpty()) return true;
    if (!askAcquireWithoutRecording(tr("Could not open files for recording under %1: %2.")
                                        .arg(QDir::toNativeSeparators(
                                                 QFileInfo(path).absoluteFilePath()),
                                             problem),
                                    false))
        return false;
    recording.experimentName.clear();
    return true;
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
    showRecordingState();
    if (!working && !activeAlarms.isEmpty()) {
        activeAlarms.clear();
        showAlarms();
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
    // With "Use current directory" the name is a path the user chose, as it
    // has always been; in the data folder it must be a name of files there.
    const QString nameProblem = generalOptions->recordingSettings().useCurrentDir
                                    ? experimentPathProblem(ui->lineName->text())
                                    : experimentNameProblem(ui->lineName->text());
    if (!nameProblem.isEmpty()) {
        QMessageBox::warning(this, tr("Warning"), nameProblem);
        return;
    }
    if (!single && !confirmExperimentName()) return;
    SessionConfig config = sessionConfig();
    if (!confirmRecording(config.recording)) return;
    // Files that fail to open after all (a race with the check above, a
    // full disk) stop the run before its first step, and the user decides.
    config.filesRequired = true;
    session->setConfig(config);
    trendView->clear();
    sensorReadings->reset();
    RunSession::Outcome outcome = single ? session->single() : session->start();
    if (outcome.error.isEmpty() && !outcome.filesOpened) {
        const QString path = QDir::toNativeSeparators(
            QFileInfo(config.recording.experimentPath()).absoluteFilePath());
        const QString why =
            outcome.filesProblem.isEmpty()
                ? tr("Could not open files for recording under %1.").arg(path)
                : tr("Could not open files for recording under %1: %2.")
                      .arg(path, outcome.filesProblem);
        if (!askAcquireWithoutRecording(why, false)) {
            workingChanged(session->isWorking());
            return;
        }
        config.recording.experimentName.clear();
        session->setConfig(config);
        outcome = single ? session->single() : session->start();
    }
    if (!outcome.error.isEmpty()) {
        showException(outcome.error);
        return;
    }
    // At once, not when the session's news arrives: a second click must find
    // Start disabled.
    workingChanged(true);
    runSteps = 0;
    // Only files that are open count as a recording (the indicator, and the
    // question when closing).
    runFiles = outcome.filesOpened ? session->config().recording.experimentPath() : QString();
    if (!runFiles.isEmpty()) {
        runClock.start();
        runStatusTimer.start(RUN_STATUS_INTERVAL_MS);
        showRunStatus();
    }
    showRecordingState();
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
            if (!alarmStatus && !queueStatus) statusBar()->hide();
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

void MainWindow::queueRefused(quint64 total) {
    if (!queueStatus) {
        // Made only when it happens: the default window has no status bar.
        queueStatus = new QLabel;
        queueStatus->setObjectName("queueStatus");
        statusBar()->addWidget(queueStatus);
    }
    queueStatus->setText(tr("Queue: %1 steps refused, a reader fell behind").arg(total));
    queueStatus->show();
    statusBar()->show();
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
    // What arrives after Stop belongs to the run that ended.
    activeAlarms = session->isWorking() ? active : QVector<ActiveAlarm>();
    showAlarms();
}

void MainWindow::showAlarms() {
    const qint64 delayMs = static_cast<qint64>(std::llround(alarmDelaySeconds * 1000.0));
    QVector<ActiveAlarm> shown;
    bool newlyShown = false;
    for (const ActiveAlarm& alarm : activeAlarms) {
        if (latestStepMs - alarm.sinceMs < delayMs) continue;
        shown.append(alarm);
        bool before = false;
        for (const ActiveAlarm& old : shownAlarms)
            before |= old.sensor == alarm.sensor && old.alarm == alarm.alarm &&
                      old.sinceMs == alarm.sinceMs;
        newlyShown |= !before;
    }
    const bool changed = newlyShown || shown.size() != shownAlarms.size();
    shownAlarms = shown;
    if (newlyShown && !(alarmMute && alarmMute->isChecked()) &&
        (!sinceBeep.isValid() || sinceBeep.elapsed() >= BEEP_INTERVAL_MS)) {
        sinceBeep.start();
        ++beeps;
        QApplication::beep();
    }
    if (!changed && alarmStatus) return;
    sensorReadings->setAlarms(sensorsInAlarm());
    if (!session->config().sensors.hasAlarms()) {
        if (alarmStatus) alarmStatus->hide();
        if (alarmMute) alarmMute->hide();
        return;
    }
    if (!alarmStatus && !session->isWorking()) return;
    if (!alarmStatus) {
        // Made only when a run has alarm limits.
        alarmStatus = new QLabel;
        alarmStatus->setObjectName("alarmStatus");
        alarmMute = new QCheckBox(tr("Mute"));
        alarmMute->setObjectName("alarmMute");
        alarmMute->setToolTip(tr("No beep when an alarm is raised"));
        statusBar()->insertPermanentWidget(0, alarmStatus, 1);
        statusBar()->insertPermanentWidget(1, alarmMute);
    }
    QStringList parts;
    for (const ActiveAlarm& alarm : shown)
        parts << tr("%1 %2 since %3")
                     .arg(alarm.sensor, alarmKindName(alarm.alarm),
                          QDateTime::fromMSecsSinceEpoch(alarm.sinceMs).toString("HH:mm:ss"));
    alarmStatus->setText(shown.isEmpty() ? tr("No active alarms")
                                         : tr("Alarms: %1").arg(parts.join(QStringLiteral(", "))));
    alarmStatus->setStyleSheet(
        shown.isEmpty() ? QString() : QStringLiteral("color: white; background: #b00000"));
    alarmStatus->show();
    alarmMute->show();
    statusBar()->show();
}

void MainWindow::alarmRaised(const AlarmEvent&) {
    // The beep follows what the window shows (showAlarms): an alarm that
    // clears within the on-delay makes no sound.
}

QVector<bool> MainWindow::sensorsInAlarm() const {
    const SensorTable& table = session->config().sensors;
    QVector<bool> flags(table.size(), false);
    for (const ActiveAlarm& alarm : shownAlarms) {
        const int index = table.indexOf(alarm.sensor);
        if (index >= 0) flags[index] = true;
    }
    return flags;
}
