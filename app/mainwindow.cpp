#include "mainwindow.h"

#include <QCoreApplication>
#include <QDate>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <cmath>
#include <exception>

#include "acquisitionoptions.h"
#include "data.h"
#include "defaults.h"
#include "generaloptions.h"
#include "logger.h"
#include "recordingsettings.h"
#include "signalmonitor.h"
#include "ui_mainwindow.h"

namespace {

const char* const KEY_GEOMETRY = "windowGeometry";
const char* const KEY_STATE = "windowState";
const char* const TITLE_PREFIX = "BRYTH ";
const char* const AUTHOR_CREDIT = "written by the BRYTH developers";
const char* const TODAY_FORMAT = "yyyy_MM_dd";
const int REDRAW_INTERVAL_MS = 40;

QSettings* openSettings() {
    return new QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName());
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

QString formatBuildDate(const QString& compilerDate) {
    const QDate date = QLocale::c().toDate(compilerDate.simplified(), "MMM d yyyy");
    return date.isValid() ? date.toString("yyyy.MM.dd") : QString();
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      smoothing(MOV_AVG_SAMPLES),
      acquisitionOptions(new AcquisitionOptions(nullptr)),
      generalOptions(nullptr),
      monitor(new SignalMonitor(
          [options = acquisitionOptions]() { return options->acquisitionSettings(); }, this)),
      logger(nullptr),
      ui(new Ui_MainWindow),
      plotRedraw(REDRAW_INTERVAL_MS, [this]() { ui->plot->doPlot(latestX, latestY); }),
      lineRedraw(REDRAW_INTERVAL_MS,
                 [this]() { displaySignalInfo(latestReference, latestPeaks); }) {
    ui->setupUi(this);
    ui->plot->configurePlot(tr("Wavelength [nm]"), tr("Count"), true);
    ui->labelStatus->setText(TITLE_PREFIX + formatBuildDate(QStringLiteral(__DATE__)) + " - " +
                             AUTHOR_CREDIT);

    generalOptions = new GeneralOptions(ui->lineName, nullptr);
    ui->optionsLayout->addWidget(generalOptions);
    ui->optionsLayout->addWidget(acquisitionOptions);
    ui->optionsLayout->addStretch(1);

    QSettings* settings = openSettings();
    loadSettings(*settings);
    delete settings;

    logger = new Logger(this);
    setupAcquisition();
}

MainWindow::~MainWindow() {
    QSettings* settings = openSettings();
    saveSettings(*settings);
    delete ui;
    delete settings;
}

void MainWindow::loadSettings(QSettings& settings) {
    restoreGeometry(settings.value(KEY_GEOMETRY).toByteArray());
    restoreState(settings.value(KEY_STATE).toByteArray(), 0);
    acquisitionOptions->loadSettings(settings);
    generalOptions->loadSettings(settings);
    sensorsText = loadRecordingSettings(settings).sensorsTable;
    SensorTable table;
    const QString problem = SensorTable::parse(sensorsText, table);
    if (problem.isEmpty())
        monitor->setSensorTable(table);
    else
        qWarning("The stored sensor table is not used: %s", qPrintable(problem));
}

void MainWindow::saveSettings(QSettings& settings) const {
    settings.setValue(KEY_GEOMETRY, saveGeometry());
    settings.setValue(KEY_STATE, saveState(0));
    acquisitionOptions->saveSettings(settings);
    generalOptions->saveSettings(settings);
    saveSensorsTable(settings, sensorsText);
}

bool MainWindow::setSensorTable(const SensorTable& table) {
    if (!monitor->setSensorTable(table)) return false;
    sensorsText = table.isEmpty() ? QString() : table.toText();
    return true;
}

const SensorTable& MainWindow::sensorTable() const {
    return monitor->sensorTable();
}

void MainWindow::setupAcquisition() {
    ui->lineName->setClearButtonEnabled(true);

    connect(ui->btnToday, &QPushButton::clicked, this, &MainWindow::setToday);
    connect(ui->btnSingle, &QPushButton::clicked, this, &MainWindow::singleAcquisition);
    connect(ui->btnStart, &QPushButton::clicked, this, &MainWindow::startRepeatedAcquisition);
    connect(ui->btnStop, &QPushButton::clicked, this, &MainWindow::stopRepeatedAcquisition);
    connect(ui->btnAdd, &QPushButton::clicked, monitor, &SignalMonitor::addReference);
    connect(ui->btnClear, &QPushButton::clicked, monitor, &SignalMonitor::clearReference);
    // The window's receivers come before the recorder's, so a peak vector is
    // shown before it is stored, and the recorder always gets it unsmoothed.
    connect(monitor, &SignalMonitor::signalPrepared, this, &MainWindow::signalPrepared);
    connect(monitor, &SignalMonitor::peaksComputed, this, &MainWindow::peaksComputed);
    connect(monitor, &SignalMonitor::signalAcquired, logger, &Logger::appendRawData);
    connect(monitor, &SignalMonitor::peaksComputed, logger, &Logger::appendPeaks);
    connect(monitor, &SignalMonitor::stepCompleted, logger, &Logger::appendStep);
    connect(monitor, &SignalMonitor::workingChanged, this, &MainWindow::workingChanged);
    connect(monitor, &SignalMonitor::failed, this, &MainWindow::stepFailed);
    // Queued: the warning opens from the event loop, not in the middle of the
    // step whose write failed.
    connect(logger, &Logger::writeFailed, this, &MainWindow::recordingFailed, Qt::QueuedConnection);
}

void MainWindow::setToday() {
    ui->lineName->setText(QDate::currentDate().toString(TODAY_FORMAT));
}

void MainWindow::signalPrepared(const Data& prepared) {
    latestX = prepared.x;
    latestY = prepared.y;
    plotRedraw.request();
}

void MainWindow::peaksComputed(const QVector<double>& reference, const QVector<double>& current,
                               int) {
    // The average advances at every step while Smooth is checked, drawn or not.
    latestPeaks = ui->checkSmooth->isChecked() ? smoothing.update(current) : current;
    latestReference = reference;
    lineRedraw.request();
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

void MainWindow::workingChanged(bool working) {
    generalOptions->setRecordingOptionsEnabled(!working);
    ui->lineName->setEnabled(!working);
    ui->btnSingle->setEnabled(!working);
    ui->btnStart->setEnabled(!working);
    ui->btnToday->setEnabled(!working);
    ui->btnStop->setEnabled(working);
    if (working) {
        if (!logger->prepare(generalOptions->recordingSettings(), monitor->sensorTable()))
            QMessageBox::warning(this, tr("Warning"), tr("Could not open files for recording."));
    } else {
        logger->finish();
    }
    smoothing.reset();
}

void MainWindow::recordingFailed(const QString& fileName, const QString& reason) {
    QMessageBox::warning(this, tr("Warning"),
                         tr("Could not write to %1: %2\nThe acquisition goes on, but this run "
                            "is not completely recorded.")
                             .arg(fileName, reason));
}

void MainWindow::showException(const std::exception& e) {
    QMessageBox::critical(this, tr("Exception"), QString::fromLocal8Bit(e.what()));
}

void MainWindow::stepFailed(const QString& message) {
    // Without a parent, as the loop has always shown it: the run has already
    // stopped, and the box stays in front of whichever window is active.
    QMessageBox::critical(nullptr, tr("Exception"), message);
}

void MainWindow::startRepeatedAcquisition() {
    try {
        monitor->startAcquisition();
    } catch (const std::exception& e) {
        showException(e);
    }
}

void MainWindow::stopRepeatedAcquisition() {
    try {
        monitor->stopAcquisition();
    } catch (const std::exception& e) {
        showException(e);
    }
}

void MainWindow::singleAcquisition() {
    try {
        monitor->singleAcquisition(false);
    } catch (const std::exception& e) {
        showException(e);
    }
}
