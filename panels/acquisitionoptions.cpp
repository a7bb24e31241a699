#include "acquisitionoptions.h"

#include <QLabel>
#include <QResizeEvent>
#include <QSettings>
#include <QStringList>
#include <algorithm>

#include "defaults.h"
#include "stepchain.h"
#include "ui_acquisitionoptions.h"

namespace {

// Settings keys, in the order in which they are written and read.
const QString KEY_DEVICE_NAME = QStringLiteral("deviceName");
const QString KEY_EXPOSURE_TIME = QStringLiteral("exposureTime");
const QString KEY_EXPOSURE_WAIT = QStringLiteral("exposureWait");
const QString KEY_BASELINE_ORDER = QStringLiteral("baselineOrder");
const QString KEY_BASELINE_ITERS = QStringLiteral("baselineIterations");
const QString KEY_PEAK_RISING = QStringLiteral("peakRising");
const QString KEY_PEAK_FALLING = QStringLiteral("peakFalling");
const QString KEY_PEAK_POINTS = QStringLiteral("peakPoints");
const QString KEY_SELECTED_FBGS = QStringLiteral("selectedFBGs");
const QString KEY_RANGE_MIN = QStringLiteral("rangeMin");
const QString KEY_RANGE_MAX = QStringLiteral("rangeMax");

const QString DEFAULT_DEVICE_NAME = QStringLiteral("/dev/imon512e20");
// Any text that is not a list of peak numbers selects every peak.
const QString DEFAULT_SELECTED_FBGS = QStringLiteral("all");

// The smallest width of the wavelength window, nm.
constexpr double MIN_RANGE_WIDTH = 1.0;

}  // namespace

AcquisitionOptions::AcquisitionOptions(QWidget* parent)
    : QGroupBox(parent), ui(new Ui_AcquisitionOptions) {
    ui->setupUi(this);

    connect(ui->spinPoints, &QSpinBox::editingFinished, this, &AcquisitionOptions::fixOddPoints);

    setExposureTime(EXPOSURE_TIME_MS);
    setExposureWait(EXPOSURE_WAIT_MS);
    setPeakRising(PEAK_RISING);
    setPeakFalling(PEAK_FALLING);
    setPeakPoints(PEAK_POINTS);
    setBaselineOrder(BASELINE_ORDER);
    setBaselineIters(BASELINE_ITERS);
    setRange(RANGE_MIN, RANGE_MAX);

    // Connected only now, so that applying the initial window is not corrected
    // half-way (the minimum is set before the maximum).
    connect(ui->spinMin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
            &AcquisitionOptions::checkRange);
    connect(ui->spinMax, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
            &AcquisitionOptions::checkRange);
}

AcquisitionOptions::~AcquisitionOptions() {
    delete ui;
}

QString AcquisitionOptions::getDeviceName() const {
    return ui->lineDeviceName->text();
}

void AcquisitionOptions::setDeviceName(const QString& name) {
    ui->lineDeviceName->setText(name);
}

double AcquisitionOptions::getExposureTime() const {
    return ui->spinExposure->value();
}

void AcquisitionOptions::setExposureTime(double ms) {
    ui->spinExposure->setValue(ms);
}

double AcquisitionOptions::getExposureWait() const {
    return ui->spinWait->value();
}

void AcquisitionOptions::setExposureWait(double ms) {
    ui->spinWait->setValue(ms);
}

double AcquisitionOptions::getCycleTime() const {
    return getExposureTime() + CYCLE_WAIT_MS;
}

double AcquisitionOptions::getTotalTime() const {
    return getCycleTime() + getExposureWait();
}

int AcquisitionOptions::getBaselineOrder() const {
    return ui->spinOrder->value();
}

void AcquisitionOptions::setBaselineOrder(int order) {
    ui->spinOrder->setValue(order);
}

int AcquisitionOptions::getBaselineIters() const {
    return ui->spinIter->value();
}

void AcquisitionOptions::setBaselineIters(int iterations) {
    ui->spinIter->setValue(iterations);
}

double AcquisitionOptions::getPeakRising() const {
    return ui->spinRising->value();
}

void AcquisitionOptions::setPeakRising(double rising) {
    ui->spinRising->setValue(rising);
}

double AcquisitionOptions::getPeakFalling() const {
    return ui->spinFalling->value();
}

void AcquisitionOptions::setPeakFalling(double falling) {
    ui->spinFalling->setValue(falling);
}

int AcquisitionOptions::getPeakPoints() const {
    return ui->spinPoints->value();
}

void AcquisitionOptions::setPeakPoints(int points) {
    ui->spinPoints->setValue(points);
}

void AcquisitionOptions::getRange(double& min, double& max) const {
    min = ui->spinMin->value();
    max = ui->spinMax->value();
}

void AcquisitionOptions::setRange(double min, double max) {
    ui->spinMin->setValue(min);
    ui->spinMax->setValue(max);
}

QString AcquisitionOptions::getSelectedFBGs() const {
    return ui->lineFBGs->text();
}

void AcquisitionOptions::setSelectedFBGs(const QString& text) {
    ui->lineFBGs->setText(text);
}

QVector<int> AcquisitionOptions::getSelectedFBGsVector(int count) const {
    return selectFbgs(ui->lineFBGs->text(), count);
}

void AcquisitionOptions::saveSettings(QSettings& settings) const {
    double min = 0.0;
    double max = 0.0;
    getRange(min, max);
    settings.setValue(KEY_DEVICE_NAME, getDeviceName());
    settings.setValue(KEY_EXPOSURE_TIME, getExposureTime());
    settings.setValue(KEY_EXPOSURE_WAIT, getExposureWait());
    settings.setValue(KEY_BASELINE_ORDER, getBaselineOrder());
    settings.setValue(KEY_BASELINE_ITERS, getBaselineIters());
    settings.setValue(KEY_PEAK_RISING, getPeakRising());
    settings.setValue(KEY_PEAK_FALLING, getPeakFalling());
    settings.setValue(KEY_PEAK_POINTS, getPeakPoints());
    settings.setValue(KEY_SELECTED_FBGS, getSelectedFBGs());
    settings.setValue(KEY_RANGE_MIN, min);
    settings.setValue(KEY_RANGE_MAX, max);
}

void AcquisitionOptions::loadSettings(QSettings& settings) {
    setDeviceName(settings.value(KEY_DEVICE_NAME, DEFAULT_DEVICE_NAME).toString());
    setExposureTime(settings.value(KEY_EXPOSURE_TIME, EXPOSURE_TIME_MS).toDouble());
    setExposureWait(settings.value(KEY_EXPOSURE_WAIT, EXPOSURE_WAIT_MS).toDouble());
    setBaselineOrder(settings.value(KEY_BASELINE_ORDER, BASELINE_ORDER).toInt());
    setBaselineIters(settings.value(KEY_BASELINE_ITERS, BASELINE_ITERS).toInt());
    setPeakRising(settings.value(KEY_PEAK_RISING, PEAK_RISING).toDouble());
    setPeakFalling(settings.value(KEY_PEAK_FALLING, PEAK_FALLING).toDouble());
    setPeakPoints(settings.value(KEY_PEAK_POINTS, PEAK_POINTS).toInt());
    setSelectedFBGs(settings.value(KEY_SELECTED_FBGS, DEFAULT_SELECTED_FBGS).toString());
    const double min = settings.value(KEY_RANGE_MIN, RANGE_MIN).toDouble();
    const double max = settings.value(KEY_RANGE_MAX, RANGE_MAX).toDouble();
    setRange(min, max);
}

void AcquisitionOptions::fixOddPoints() {
    const int points = ui->spinPoints->value();
    if (points % 2 == 0) ui->spinPoints->setValue(points - 1);
}

void AcquisitionOptions::checkRange(double /*value*/) {
    const double min = ui->spinMin->value();
    const double max = ui->spinMax->value();
    if (max - min < MIN_RANGE_WIDTH) ui->spinMax->setValue(min + MIN_RANGE_WIDTH);
}

void AcquisitionOptions::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) {
        // The labels sit in separate form layouts; one common width lines up
        // their field columns.
        const QList<QLabel*> labels = findChildren<QLabel*>();
        int width = 0;
        for (const QLabel* label : labels) width = std::max(width, label->width());
        for (QLabel* label : labels) label->setMinimumWidth(width);
    }
    ui->rangeLabel->setMinimumWidth(0);
}
