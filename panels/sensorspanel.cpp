#include "sensorspanel.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSet>
#include <QSettings>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtDebug>
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "sensorproposal.h"

namespace {

const SensorUnit kUnits[] = {SensorUnit::Nanometre, SensorUnit::Picometre, SensorUnit::Microstrain,
                             SensorUnit::Kelvin};

const QColor kInvalid(255, 190, 190);

QString fileFilter() {
    return QObject::tr("Sensor tables (*.csv);;All files (*)");
}

QString numberText(double value) {
    return QString::number(value, 'g', 12);
}

// Hands each keystroke of a text editor to the model at once, so that the
// table is checked as the user types rather than when the cell is left.
class CommitWhileTyping : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (auto* line = qobject_cast<QLineEdit*>(editor)) {
            auto* self = const_cast<CommitWhileTyping*>(this);
            connect(line, &QLineEdit::textEdited, self,
                    [self, line]() { emit self->commitData(line); });
        }
        return editor;
    }
};

}  // namespace

SensorsPanel::SensorsPanel(QWidget* parent)
    : QWidget(parent),
      grid(new QTableWidget(0, ColumnCount)),
      messageLabel(new QLabel),
      btnAdd(new QPushButton(tr("Add"))),
      btnRemove(new QPushButton(tr("Remove"))),
      btnImport(new QPushButton(tr("Import..."))),
      btnExport(new QPushButton(tr("Export..."))),
      btnDetect(new QPushButton(tr("Detect"))) {
    qRegisterMetaType<SensorTable>();
    grid->setObjectName("sensorTable");
    messageLabel->setObjectName("sensorMessage");
    btnAdd->setObjectName("btnAddSensor");
    btnRemove->setObjectName("btnRemoveSensor");
    btnImport->setObjectName("btnImportSensors");
    btnExport->setObjectName("btnExportSensors");
    btnDetect->setObjectName("btnDetectSensors");
    btnDetect->setToolTip(tr("One sensor per peak of the latest spectrum"));

    grid->setHorizontalHeaderLabels(
        QString::fromLatin1(SensorTable::ALARM_HEADER).split(QLatin1Char(',')));
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setItemDelegate(new CommitWhileTyping(grid));
    messageLabel->setWordWrap(true);
    messageLabel->setStyleSheet(QStringLiteral("color: #a00000"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnAdd);
    buttons->addWidget(btnRemove);
    buttons->addWidget(btnDetect);
    buttons->addStretch(1);
    buttons->addWidget(btnImport);
    buttons->addWidget(btnExport);
    auto* layout = new QVBoxLayout;
    layout->addWidget(grid);
    layout->addWidget(messageLabel);
    layout->addLayout(buttons);
    setLayout(layout);

    connect(grid, &QTableWidget::itemChanged, this, &SensorsPanel::validate);
    connect(btnAdd, &QPushButton::clicked, this, &SensorsPanel::addSensor);
    connect(btnRemove, &QPushButton::clicked, this, &SensorsPanel::removeSelected);
    connect(btnImport, &QPushButton::clicked, this, &SensorsPanel::importTable);
    connect(btnExport, &QPushButton::clicked, this, &SensorsPanel::exportTable);
    connect(btnDetect, &QPushButton::clicked, this, &SensorsPanel::detect);
    updateButtons();
}

QString SensorsPanel::message() const {
    return messageLabel->text();
}

void SensorsPanel::appendRow(const Sensor& sensor) {
    const bool wasFilling = filling;
    filling = true;
    const int row = grid->rowCount();
    grid->insertRow(row);
    auto optional = [](const std::optional<double>& v) { return v ? numberText(*v) : QString(); };
    const QString texts[ColumnCount] = {
        sensor.name,       numberText(sensor.lowNm),   numberText(sensor.highNm),
        QString(),         optional(sensor.lambda0Nm), optional(sensor.factor),
        sensor.compensator, optional(sensor.alarmLow), optional(sensor.alarmHigh),
        optional(sensor.deadband)};
    for (int col = 0; col < ColumnCount; ++col) {
        if (col == Unit) continue;
        grid->setItem(row, col, new QTableWidgetItem(texts[col]));
    }
    auto* unit = new QComboBox;
    for (SensorUnit u : kUnits) unit->addItem(sensorUnitName(u), static_cast<int>(u));
    unit->setCurrentIndex(unit->findData(static_cast<int>(sensor.unit)));
    unit->setEnabled(editable);
    connect(unit, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SensorsPanel::validate);
    grid->setCellWidget(row, Unit, unit);
    filling = wasFilling;
}

void SensorsPanel::setSensors(const SensorTable& sensors) {
    filling = true;
    grid->setRowCount(0);
    for (const Sensor& sensor : sensors.sensors()) appendRow(sensor);
    filling = false;
    validate();
}

void SensorsPanel::setLatestPeaks(const QVector<double>& peaks) {
    latestPeaks = peaks;
    updateButtons();
}

void SensorsPanel::setEditable(bool on) {
    editable = on;
    grid->setEditTriggers(on ? QAbstractItemView::DoubleClicked |
                                   QAbstractItemView::EditKeyPressed |
                                   QAbstractItemView::AnyKeyPressed
                             : QAbstractItemView::NoEditTriggers);
    if (!on) {
        // An editor left open would still change the table during the run;
        // moving the current cell away commits and closes it.
        grid->setCurrentIndex(QModelIndex());
    }
    for (int row = 0; row < grid->rowCount(); ++row) {
        if (QWidget* unit = grid->cellWidget(row, Unit)) unit->setEnabled(on);
    }
    updateButtons();
}

void SensorsPanel::updateButtons() {
    btnAdd->setEnabled(editable);
    btnRemove->setEnabled(editable);
    btnImport->setEnabled(editable);
    btnDetect->setEnabled(editable && !latestPeaks.isEmpty());
    btnExport->setEnabled(valid);
}

void SensorsPanel::addSensor() {
    if (!editable) return;
    QSet<QString> names;
    for (int row = 0; row < grid->rowCount(); ++row) {
        if (QTableWidgetItem* item = grid->item(row, Name)) names.insert(item->text().trimmed());
    }
    int k = 1;
    while (names.contains(QStringLiteral("S%1").arg(k))) ++k;
    Sensor sensor;
    sensor.name = QStringLiteral("S%1").arg(k);
    filling = true;
    appendRow(sensor);
    const int row = grid->rowCount() - 1;
    grid->item(row, Low)->setText(QString());
    grid->item(row, High)->setText(QString());
    filling = false;
    grid->setCurrentCell(row, Low);
    validate();
}

void SensorsPanel::removeSelected() {
    if (!editable) return;
    QList<int> rows;
    for (const QModelIndex& index : grid->selectionModel()->selectedRows())
        rows.append(index.row());
    if (rows.isEmpty() && grid->currentRow() >= 0) rows.append(grid->currentRow());
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    for (int row : rows) grid->removeRow(row);
    validate();
}

void SensorsPanel::validate() {
    if (filling) return;
    struct Row {
        Sensor sensor;
        bool bandKnown = false;
    };
    const int rows = grid->rowCount();
    QVector<Row> parsed(rows);
    QVector<QVector<QString>> cellError(rows, QVector<QString>(ColumnCount));
    QString firstError;
    auto fail = [&](int row, int col, const QString& reason) {
        const QString text = tr("Row %1: %2").arg(row + 1).arg(reason);
        if (cellError[row][col].isEmpty()) cellError[row][col] = text;
        if (firstError.isEmpty()) firstError = text;
    };
    auto cellText = [this](int row, int col) {
        const QTableWidgetItem* item = grid->item(row, col);
        return item ? item->text().trimmed() : QString();
    };
    auto number = [&](int row, int col, bool required) -> std::optional<double> {
        const QString text = cellText(row, col);
        const QString field = grid->horizontalHeaderItem(col)->text();
        if (text.isEmpty()) {
            if (required) fail(row, col, tr("%1 is empty.").arg(field));
            return std::nullopt;
        }
        bool ok = false;
        const double value = text.toDouble(&ok);
        if (!ok || !std::isfinite(value)) {
            fail(row, col, tr("%1 is not a number.").arg(field));
            return std::nullopt;
        }
        return value;
    };

    for (int row = 0; row < rows; ++row) {
        Sensor& sensor = parsed[row].sensor;
        sensor.name = cellText(row, Name);
        if (sensor.name.isEmpty()) fail(row, Name, tr("the name is empty."));
        if (sensor.name.contains(QLatin1Char(',')))
            fail(row, Name, tr("a name cannot contain a comma."));
        const auto low = number(row, Low, true);
        const auto high = number(row, High, true);
        if (low && high) {
            sensor.lowNm = *low;
            sensor.highNm = *high;
            parsed[row].bandKnown = true;
        }
        if (const auto* unit = qobject_cast<QComboBox*>(grid->cellWidget(row, Unit))) {
            sensor.unit = static_cast<SensorUnit>(unit->currentData().toInt());
        }
        sensor.lambda0Nm = number(row, Lambda0, false);
        sensor.factor = number(row, Factor, false);
        sensor.compensator = cellText(row, Compensator);
        sensor.alarmLow = number(row, AlarmLow, false);
        sensor.alarmHigh = number(row, AlarmHigh, false);
        sensor.deadband = number(row, Deadband, false);
    }

    QString reason = firstError;
    SensorTable candidate;
    if (reason.isEmpty()) {
        QVector<Sensor> sensors;
        for (const Row& row : parsed) sensors.append(row.sensor);
        reason = candidate.assign(sensors);
    }

    // Cells to mark for what only the whole table shows; the reason itself
    // is the table's own.
    if (!reason.isEmpty()) {
        for (int i = 0; i < rows; ++i) {
            const Sensor& a = parsed[i].sensor;
            if (parsed[i].bandKnown && !(a.lowNm < a.highNm)) {
                fail(i, Low, reason);
                fail(i, High, reason);
            }
            int compensatorRow = -1;
            for (int j = 0; j < rows; ++j) {
                const Sensor& b = parsed[j].sensor;
                if (j != i && !a.name.isEmpty() && a.name == b.name) fail(i, Name, reason);
                if (j != i && parsed[i].bandKnown && parsed[j].bandKnown && a.lowNm < b.highNm &&
                    b.lowNm < a.highNm) {
                    fail(i, Low, reason);
                    fail(i, High, reason);
                }
                if (!a.compensator.isEmpty() && b.name == a.compensator) compensatorRow = j;
            }
            if (!a.compensator.isEmpty() &&
                (compensatorRow < 0 || compensatorRow == i ||
                 !parsed[compensatorRow].sensor.compensator.isEmpty())) {
                fail(i, Compensator, reason);
            }
            if ((a.alarmLow && a.alarmHigh && !(*a.alarmLow < *a.alarmHigh))) {
                fail(i, AlarmLow, reason);
                fail(i, AlarmHigh, reason);
            }
            if (a.deadband && *a.deadband < 0.0) fail(i, Deadband, reason);
        }
    }

    {
        const QSignalBlocker blocker(grid);
        for (int row = 0; row < rows; ++row) {
            for (int col = 0; col < ColumnCount; ++col) {
                QTableWidgetItem* item = grid->item(row, col);
                if (!item) continue;
                const QString& error = cellError[row][col];
                item->setBackground(error.isEmpty() ? QBrush() : QBrush(kInvalid));
                item->setToolTip(error);
            }
        }
    }
    messageLabel->setText(reason);
    valid = reason.isEmpty();
    updateButtons();
    if (valid && !(candidate == table)) {
        table = candidate;
        emit sensorsChanged(table);
    }
}

void SensorsPanel::importTable() {
    if (!editable) return;
    const QString fileName =
        QFileDialog::getOpenFileName(this, tr("Import sensors"), QString(), fileFilter());
    if (fileName.isEmpty()) return;
    QFile file(fileName);
    QString reason;
    SensorTable imported;
    if (!file.open(QIODevice::ReadOnly)) {
        reason = file.errorString();
    } else {
        reason = SensorTable::parse(QString::fromUtf8(file.readAll()), imported);
    }
    if (!reason.isEmpty()) {
        QMessageBox::warning(
            this, tr("Import sensors"),
            tr("%1 was not imported:\n%2").arg(QDir::toNativeSeparators(fileName), reason));
        return;
    }
    setSensors(imported);
}

void SensorsPanel::exportTable() {
    if (!valid) return;
    const QString fileName =
        QFileDialog::getSaveFileName(this, tr("Export sensors"), QString(), fileFilter());
    if (fileName.isEmpty()) return;
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(table.toText().toUtf8()) < 0 ||
        !file.commit()) {
        QMessageBox::warning(this, tr("Export sensors"),
                             tr("Could not write %1:\n%2")
                                 .arg(QDir::toNativeSeparators(fileName), file.errorString()));
    }
}

void SensorsPanel::detect() {
    if (!editable || latestPeaks.isEmpty()) return;
    filling = true;
    grid->setRowCount(0);
    for (const Sensor& sensor : proposeSensors(latestPeaks)) appendRow(sensor);
    filling = false;
    validate();
}

void SensorsPanel::loadSettings(QSettings& settings) {
    const QString text = settings.value(SENSORS_SETTINGS_KEY).toString();
    SensorTable loaded;
    if (!text.trimmed().isEmpty()) {
        const QString reason = SensorTable::parse(text, loaded);
        if (!reason.isEmpty()) {
            qWarning().noquote() << "Ignoring the stored sensor table:" << reason;
        }
    }
    setSensors(loaded);
}

void SensorsPanel::saveSettings(QSettings& settings) const {
    settings.setValue(SENSORS_SETTINGS_KEY, table.isEmpty() ? QString() : table.toText());
}
