/*
 * Shows per-sensor statistics in a read-only table with one row per sensor, or a note in its place
 * when there are no sensors. setSensors rebuilds the rows and calls reset, which clears the
 * running figures. addStep folds each step into min, max, sum and step counts, then defers drawing
 * to a single-shot timer so several steps share one refresh. refresh writes every cell from the
 * figures and colours rows that are in alarm or whose latest value is missing.
 */
#include "sensorreadings.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>
#include <limits>

#include "steprecord.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
const QColor kMissingText(140, 140, 140);
const QColor kMissingBackground(235, 235, 235);
const QColor kAlarmBackground(176, 0, 0);

// Whatever formatSensorValue leaves empty shows as a dash, so no cell is blank.
QString shown(double value, SensorUnit unit) {
    const QString text = formatSensorValue(value, unit);
    return text.isEmpty() ? QStringLiteral("-") : text;
}

}  // namespace

SensorReadings::SensorReadings(QWidget* parent)
    : QWidget(parent), grid(new QTableWidget(0, ColumnCount)), emptyNote(new QLabel) {
    grid->setObjectName("sensorReadings");
    grid->setHorizontalHeaderLabels({tr("Sensor"), tr("Value"), tr("Unit"), tr("Min"), tr("Max"),
                                     tr("Mean"), tr("Missing [%]"), tr("Ambiguous"), tr("Height")});
    grid->horizontalHeaderItem(Ambiguous)->setToolTip(
        tr("Steps since Start with two or more peaks in the sensor's band"));
    grid->horizontalHeaderItem(Height)->setToolTip(
        tr("Counts above the baseline at the sensor's peak, latest step"));
    grid->horizontalHeaderItem(Missing)->setToolTip(tr("Steps since Start without a value"));
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionMode(QAbstractItemView::NoSelection);
    grid->setFocusPolicy(Qt::NoFocus);
    grid->verticalHeader()->hide();
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    grid->horizontalHeader()->setStretchLastSection(true);
    emptyNote->setObjectName("sensorReadingsNote");
    emptyNote->setText(tr("No sensors: define them under the Sensors tab."));
    emptyNote->setAlignment(Qt::AlignCenter);
    emptyNote->setWordWrap(true);

    // Room for the name and the value at least, beside a trend.
    setMinimumWidth(280);
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(grid);
    layout->addWidget(emptyNote);
    setLayout(layout);

    refreshTimer.setSingleShot(true);
    // Integer milliseconds per redraw, so steps from addStep redraw at most MAX_REDRAWS_PER_SECOND
    // times a second.
    refreshTimer.setInterval(1000 / MAX_REDRAWS_PER_SECOND);
    connect(&refreshTimer, &QTimer::timeout, this, &SensorReadings::refresh);
    setSensors(SensorTable());
}

void SensorReadings::setSensors(const SensorTable& sensors) {
    table = sensors;
    // Every cell of every row then gets a fresh item, which replaces any item left from the
    // previous table.
    grid->setRowCount(table.size());
    QFont large = font();
    // Example: a 9 pt font gives a 16.2 pt bold value column.
    large.setPointSizeF(large.pointSizeF() * 1.8);
    large.setBold(true);
    for (int row = 0; row < table.size(); ++row) {
        for (int col = 0; col < ColumnCount; ++col) {
            auto* item = new QTableWidgetItem;
            item->setTextAlignment(col == Name || col == Unit ? Qt::AlignLeft | Qt::AlignVCenter
                                                              : Qt::AlignRight | Qt::AlignVCenter);
            if (col == Value) item->setFont(large);
            grid->setItem(row, col, item);
        }
        grid->item(row, Name)->setText(table.sensors()[row].name);
        grid->item(row, Unit)->setText(sensorUnitName(table.sensors()[row].unit));
    }
    grid->setVisible(!table.isEmpty());
    emptyNote->setVisible(table.isEmpty());
    reset();
}

void SensorReadings::reset() {
    // One entry per sensor, with no values and zero counts; refresh shows the empty values as
    // dashes.
    sensorFigures.fill(Figures{NaN, NaN, NaN, 0, NaN, NaN, 0, 0, 0}, table.size());
    refresh();
}

void SensorReadings::addStep(const StepRecord& step) {
    const QVector<Sensor>& sensors = table.sensors();
    for (int i = 0; i < sensors.size(); ++i) {
        Figures& f = sensorFigures[i];
        // A step with fewer values than sensors counts as missing for the remaining sensors,
        // through the NaN default.
        const double value = step.sensorValues.value(i, NaN);
        ++f.steps;
        f.latest = value;
        f.height = step.sensorHeights.value(i, NaN);
        f.uncertainty = step.sensorUncertainties.value(i, NaN);
        if (!std::isnan(value)) {
            // The first present value sets min and max directly, because the NaN start would never
            // win a comparison.
            f.minimum = f.present ? std::min(f.minimum, value) : value;
            f.maximum = f.present ? std::max(f.maximum, value) : value;
            f.sum += value;
            ++f.present;
        }
        int inBand = 0;
        for (double peak : step.peaks) {
            // Band limits are inclusive; two or more peaks inside the band make the step
            // ambiguous.
            if (peak >= sensors[i].lowNm && peak <= sensors[i].highNm) ++inBand;
        }
        if (inBand > 1) ++f.ambiguous;
    }
    pending = true;
    // While the widget is hidden no timer runs; pending lets showEvent draw the figures once it
    // appears.
    if (isVisible() && !refreshTimer.isActive()) refreshTimer.start();
}

void SensorReadings::setAlarms(const QVector<bool>& inAlarm) {
    alarms = inAlarm;
    refresh();
}

void SensorReadings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (pending) refresh();
}

void SensorReadings::refresh() {
    // Stopping the timer keeps a direct refresh from being followed by a redundant timed one.
    refreshTimer.stop();
    pending = false;
    // Columns sized to their contents measure every row of a column at each
    // changed cell; fixed while the cells change, they are measured once
    // when the mode returns.
    QHeaderView* header = grid->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Fixed);
    const QVector<Sensor>& sensors = table.sensors();
    for (int row = 0; row < sensors.size() && row < sensorFigures.size(); ++row) {
        const Figures& f = sensorFigures[row];
        const SensorUnit unit = sensors[row].unit;
        // Example: 3 present values summing to 12 give a mean of 4; with none present the mean is
        // a dash.
        const double mean = f.present ? f.sum / f.present : NaN;
        // Missing percent example: 10 steps with 7 present give 30.0. The ± part appears only with
        // a finite uncertainty and a latest value.
        const QString texts[ColumnCount] = {
            sensors[row].name,
            std::isfinite(f.uncertainty) && !std::isnan(f.latest)
                ? shown(f.latest, unit) + QStringLiteral(" \u00b1 ") + shown(f.uncertainty, unit)
                : shown(f.latest, unit),
            sensorUnitName(unit),
            shown(f.minimum, unit),
            shown(f.maximum, unit),
            shown(mean, unit),
            f.steps ? QString::number(100.0 * (f.steps - f.present) / f.steps, 'f', 1)
                    : QStringLiteral("-"),
            QString::number(f.ambiguous),
            std::isnan(f.height) ? QStringLiteral("-") : QString::number(f.height, 'f', 0)};
        // Greyed while the latest step had no value (not before the first step).
        const bool missing = f.steps > 0 && std::isnan(f.latest);
        // Rows beyond the alarm vector are not in alarm, and the alarm colours take precedence
        // over the missing grey.
        const bool inAlarm = alarms.value(row, false);
        for (int col = 0; col < ColumnCount; ++col) {
            QTableWidgetItem* item = grid->item(row, col);
            item->setText(texts[col]);
            if (inAlarm) {
                item->setForeground(QBrush(Qt::white));
                item->setBackground(QBrush(kAlarmBackground));
            } else {
                // Default brushes restore the normal colours once a row has a value again.
                item->setForeground(missing ? QBrush(kMissingText) : QBrush());
                item->setBackground(missing ? QBrush(kMissingBackground) : QBrush());
            }
        }
    }
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
}
