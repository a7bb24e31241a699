/*
 * Runs the acquisition panel, which keeps every parameter only in its spin boxes and line edits.
 * The constructor takes each field's range from the shared settings table, fills in the defaults
 * and only then connects the change signals, so construction itself emits no settingsChanged.
 * acquisitionSettings and setAcquisitionSettings move all fields to and from an
 * AcquisitionSettings at once; saveSettings writes them under the AcquisitionKeys, and
 * loadSettings reads them back through loadAcquisitionSettings. Two slots correct input:
 * fixOddPoints makes the point count odd, and checkRange keeps the window at least MIN_RANGE_WIDTH
 * wide.
 */
#include "acquisitionoptions.h"

#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QSettings>
#include <QStringList>
#include <algorithm>

#include "acquisitionsettings.h"
#include "defaults.h"
#include "stepchain.h"
#include "ui_acquisitionoptions.h"

namespace {

namespace K = AcquisitionKeys;

// The field's range and decimals from the settings table, which the loaders
// and the command-line flags check against as well.
void applyLimits(QDoubleSpinBox* field, const NumberSetting& setting) {
    // Decimals come before the range because changing a QDoubleSpinBox's decimals rounds its
    // minimum, maximum and value. Set the other way round, the new limits would be rounded again.
    field->setDecimals(setting.limits.decimals);
    field->setRange(setting.limits.minimum, setting.limits.maximum);
}

void applyLimits(QSpinBox* field, const NumberSetting& setting) {
    // The cast truncates the table's limits toward zero, e.g. a maximum of 9.7 becomes 9.
    field->setRange(static_cast<int>(setting.limits.minimum),
                    static_cast<int>(setting.limits.maximum));
}

}  // namespace

AcquisitionOptions::AcquisitionOptions(QWidget* parent)
    : QGroupBox(parent), ui(new Ui_AcquisitionOptions) {
    ui->setupUi(this);
    applyLimits(ui->spinExposure, SettingsTable::EXPOSURE_TIME);
    applyLimits(ui->spinWait, SettingsTable::EXPOSURE_WAIT);
    applyLimits(ui->spinMin, SettingsTable::RANGE_MIN);
    applyLimits(ui->spinMax, SettingsTable::RANGE_MAX);
    applyLimits(ui->spinOrder, SettingsTable::BASELINE_ORDER);
    applyLimits(ui->spinIter, SettingsTable::BASELINE_ITERATIONS);
    applyLimits(ui->spinRising, SettingsTable::PEAK_RISING);
    applyLimits(ui->spinFalling, SettingsTable::PEAK_FALLING);
    applyLimits(ui->spinPoints, SettingsTable::PEAK_POINTS);

    // Runs only when editing ends, not on every value change, so a value typed digit by digit is
    // not corrected half-way. The setters do not trigger it, so an even value given through
    // setPeakPoints or setAcquisitionSettings stays even.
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

    // These are connected after checkRange. A new minimum that forces the maximum up therefore has
    // its correction made, and signalled, before the minimum's own settingsChanged.
    for (QDoubleSpinBox* field : findChildren<QDoubleSpinBox*>())
        connect(field, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
                &AcquisitionOptions::settingsChanged);
    for (QSpinBox* field : findChildren<QSpinBox*>())
        connect(field, QOverload<int>::of(&QSpinBox::valueChanged), this,
                &AcquisitionOptions::settingsChanged);
    // Line edits emit on every keystroke, so settingsChanged fires for each character typed into
    // the device name or the FBG selection.
    for (QLineEdit* field : findChildren<QLineEdit*>()) {
        // A spin box's own editor is not a field of its own.
        if (qobject_cast<QAbstractSpinBox*>(field->parentWidget())) continue;
        connect(field, &QLineEdit::textChanged, this, &AcquisitionOptions::settingsChanged);
    }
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
    // The cycle time adds the fixed CYCLE_WAIT_MS to the exposure. getTotalTime adds the exposure
    // wait on top of that.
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
    // Once checkRange is connected, a minimum set at or above the current maximum first pushes the
    // maximum up to min + MIN_RANGE_WIDTH. The given maximum then replaces it, and is itself
    // raised again if it is closer than MIN_RANGE_WIDTH to the minimum.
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
    // Parses the current text each time it is called; the panel keeps no parsed selection.
    return selectFbgs(ui->lineFBGs->text(), count);
}

AcquisitionSettings AcquisitionOptions::acquisitionSettings() const {
    AcquisitionSettings values;
    values.deviceName = getDeviceName();
    values.exposureMs = getExposureTime();
    values.sleepMs = getExposureWait();
    values.chain.baselineOrder = getBaselineOrder();
    values.chain.baselineIterations = getBaselineIters();
    getRange(values.chain.rangeMin, values.chain.rangeMax);
    values.chain.rising = getPeakRising();
    values.chain.falling = getPeakFalling();
    values.chain.points = getPeakPoints();
    values.chain.fbgSelection = getSelectedFBGs();
    return values;
}

void AcquisitionOptions::setAcquisitionSettings(const AcquisitionSettings& values) {
    setDeviceName(values.deviceName);
    setExposureTime(values.exposureMs);
    setExposureWait(values.sleepMs);
    setBaselineOrder(values.chain.baselineOrder);
    setBaselineIters(values.chain.baselineIterations);
    setPeakRising(values.chain.rising);
    setPeakFalling(values.chain.falling);
    setPeakPoints(values.chain.points);
    setSelectedFBGs(values.chain.fbgSelection);
    setRange(values.chain.rangeMin, values.chain.rangeMax);
}

void AcquisitionOptions::saveSettings(QSettings& settings) const {
    double min = 0.0;
    double max = 0.0;
    getRange(min, max);
    settings.setValue(K::DEVICE_NAME, getDeviceName());
    settings.setValue(K::EXPOSURE_TIME, getExposureTime());
    settings.setValue(K::EXPOSURE_WAIT, getExposureWait());
    settings.setValue(K::BASELINE_ORDER, getBaselineOrder());
    settings.setValue(K::BASELINE_ITERATIONS, getBaselineIters());
    settings.setValue(K::PEAK_RISING, getPeakRising());
    settings.setValue(K::PEAK_FALLING, getPeakFalling());
    settings.setValue(K::PEAK_POINTS, getPeakPoints());
    settings.setValue(K::SELECTED_FBGS, getSelectedFBGs());
    settings.setValue(K::RANGE_MIN, min);
    settings.setValue(K::RANGE_MAX, max);
}

void AcquisitionOptions::loadSettings(QSettings& settings) {
    // The values the fields would make of the stored ones, through the one
    // loader that the programs without a window use as well.
    setAcquisitionSettings(loadAcquisitionSettings(settings));
}

void AcquisitionOptions::fixOddPoints() {
    const int points = ui->spinPoints->value();
    // An even count is lowered by one, e.g. 10 becomes 9. The spin box clamps the result to its
    // minimum.
    if (points % 2 == 0) ui->spinPoints->setValue(points - 1);
}

void AcquisitionOptions::checkRange(double /*value*/) {
    const double min = ui->spinMin->value();
    const double max = ui->spinMax->value();
    // The maximum is always the value that moves, whichever field changed. Lowering the maximum
    // too far pushes it back up to min + MIN_RANGE_WIDTH, and the spin box's own maximum can still
    // clamp that.
    if (max - min < MIN_RANGE_WIDTH) ui->spinMax->setValue(min + MIN_RANGE_WIDTH);
}

void AcquisitionOptions::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    // Only a width change re-measures the labels. Each label's minimum width is raised to the
    // widest one, so the label columns of the separate form layouts line up.
    if (event->size().width() != event->oldSize().width()) {
        // The labels sit in separate form layouts; one common width lines up
        // their field columns.
        const QList<QLabel*> labels = findChildren<QLabel*>();
        int width = 0;
        for (const QLabel* label : labels) width = std::max(width, label->width());
        for (QLabel* label : labels) label->setMinimumWidth(width);
    }
    // Runs on every resize, so rangeLabel is never held at the common width. Its own width still
    // counts in the next measurement.
    ui->rangeLabel->setMinimumWidth(0);
}
