/*
 * Edits the sensor table in a QTableWidget and keeps a last valid SensorTable beside it. Every
 * change to a cell, a unit choice or a compensator pick ends in validate(), which parses each row
 * into a Sensor, marks the bad cells, shows one reason and adopts the rows as the table (emitting
 * sensorsChanged) only when they are valid and differ from it. The filling flag holds validate()
 * off while rows are being rebuilt, so that a whole replacement is checked once at its end.
 * Detect, Import and Remove first push the current row texts onto undoStack, and undo() rebuilds
 * the rows from the top entry. The Unit and Compensator columns are combo boxes laid over items,
 * so that rowTexts() and validate() can read every column the same way.
 */
#include "sensorspanel.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QSet>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtDebug>
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "sensorproposal.h"
#include "settingstable.h"

namespace {

// The order here is the order of the unit choice; the first entry is also the fallback when a
// row's unit text matches none of the names.
const SensorUnit kUnits[] = {SensorUnit::Nanometre, SensorUnit::Picometre, SensorUnit::Microstrain,
                             SensorUnit::Kelvin};

// Background of every cell and choice that validate() marks as wrong.
const QColor kInvalid(255, 190, 190);

// The text an empty cell shows in grey (the default it stands for).
constexpr int kPlaceholderRole = Qt::UserRole + 1;

// Headers in words; the file keeps its own (SensorTable::HEADER).
const char* const kHeaders[SensorsPanel::ColumnCount] = {
    QT_TRANSLATE_NOOP("SensorsPanel", "Name"),
    QT_TRANSLATE_NOOP("SensorsPanel", "Low [nm]"),
    QT_TRANSLATE_NOOP("SensorsPanel", "High [nm]"),
    QT_TRANSLATE_NOOP("SensorsPanel", "Unit"),
    QT_TRANSLATE_NOOP("SensorsPanel", "Lambda0 [nm]"),
    QT_TRANSLATE_NOOP("SensorsPanel", "Factor"),
    QT_TRANSLATE_NOOP("SensorsPanel", "Compensator"),
    QT_TRANSLATE_NOOP("SensorsPanel", "Alarm low"),
    QT_TRANSLATE_NOOP("SensorsPanel", "Alarm high"),
    QT_TRANSLATE_NOOP("SensorsPanel", "Deadband")};
// One tip per column, indexed by Column like kHeaders, and shown on the header items.
const char* const kHeaderTips[SensorsPanel::ColumnCount] = {
    QT_TRANSLATE_NOOP("SensorsPanel", "Unique, without commas"),
    QT_TRANSLATE_NOOP("SensorsPanel", "Lower end of the band the sensor's peak lies in"),
    QT_TRANSLATE_NOOP("SensorsPanel", "Upper end of the band the sensor's peak lies in"),
    QT_TRANSLATE_NOOP("SensorsPanel", "nm, pm, ue (microstrain) or K (temperature change)"),
    QT_TRANSLATE_NOOP(
        "SensorsPanel",
        "Rest wavelength; empty: the reference after Add, else the run's first value"),
    QT_TRANSLATE_NOOP("SensorsPanel", "ue: strain factor, K: pm per K; empty: the default shown"),
    QT_TRANSLATE_NOOP("SensorsPanel",
                      "A strain-free sensor whose relative change is taken off (ue only)"),
    QT_TRANSLATE_NOOP("SensorsPanel", "An alarm below this value, in the sensor's unit; empty: none"),
    QT_TRANSLATE_NOOP("SensorsPanel", "An alarm above this value, in the sensor's unit; empty: none"),
    QT_TRANSLATE_NOOP("SensorsPanel",
                      "How far back inside a limit a value must come to clear its alarm")};

// Only the strain and temperature units have a default factor; the empty text for the other units
// means their Factor cell shows no grey default.
QString defaultFactorText(SensorUnit unit) {
    switch (unit) {
        case SensorUnit::Microstrain:
            return QString::number(DEFAULT_STRAIN_FACTOR);
        case SensorUnit::Kelvin:
            return QString::number(DEFAULT_KELVIN_FACTOR);
        default:
            return QString();
    }
}

QString fileFilter() {
    return QObject::tr("Sensor tables (*.csv);;All files (*)");
}

// Twelve significant digits in the shortest 'g' form, so a band edge such as 1550.125 comes back
// as "1550.125" rather than in a fixed number of decimals.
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
            // createEditor is const, but the connection needs a non-const receiver to emit
            // commitData from.
            auto* self = const_cast<CommitWhileTyping*>(this);
            line->setPlaceholderText(index.data(kPlaceholderRole).toString());
            // textEdited fires only for the user's own typing, not for setText, so filling an
            // editor does not commit anything.
            connect(line, &QLineEdit::textEdited, self,
                    [self, line]() { emit self->commitData(line); });
        }
        return editor;
    }

    // An empty cell with a default shows it in grey.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        const QString placeholder = index.data(kPlaceholderRole).toString();
        // Grey text is drawn only when the cell has a default and its own text is empty; a typed
        // factor hides it.
        if (placeholder.isEmpty() || !index.data(Qt::DisplayRole).toString().isEmpty()) return;
        painter->save();
        painter->setPen(option.palette.color(QPalette::Disabled, QPalette::Text));
        // The 4-pixel inset on either side keeps the grey text off the cell borders.
        painter->drawText(option.rect.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          placeholder);
        painter->restore();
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
      btnDetect(new QPushButton(tr("Detect"))),
      btnUndo(new QPushButton(tr("Undo"))),
      thresholdField(new QDoubleSpinBox),
      averageField(new QSpinBox),
      uncertaintiesField(new QCheckBox(tr("Write uncertainties"))) {
    // Registers SensorTable at run time so that sensorsChanged can carry it through queued
    // connections.
    qRegisterMetaType<SensorTable>();
    grid->setObjectName("sensorTable");
    messageLabel->setObjectName("sensorMessage");
    btnAdd->setObjectName("btnAddSensor");
    btnRemove->setObjectName("btnRemoveSensor");
    btnImport->setObjectName("btnImportSensors");
    btnExport->setObjectName("btnExportSensors");
    btnDetect->setObjectName("btnDetectSensors");
    btnDetect->setToolTip(tr("One sensor per peak of the latest spectrum"));
    btnUndo->setObjectName("btnUndoSensors");
    btnUndo->setToolTip(tr("Bring back the rows before the last Detect, Import or Remove (%1)")
                            .arg(QKeySequence(QKeySequence::Undo).toString()));

    // kHeaders and kHeaderTips hold untranslated strings; tr() translates them here, and
    // validate() later reads these translated header texts for its messages.
    for (int col = 0; col < ColumnCount; ++col) {
        auto* header = new QTableWidgetItem(tr(kHeaders[col]));
        header->setToolTip(tr(kHeaderTips[col]));
        grid->setHorizontalHeaderItem(col, header);
    }
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The delegate is owned by the grid and applies to every cell, giving each text editor live
    // commits and its grey default.
    grid->setItemDelegate(new CommitWhileTyping(grid));
    messageLabel->setWordWrap(true);
    messageLabel->setStyleSheet(QStringLiteral("color: #a00000"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnAdd);
    buttons->addWidget(btnRemove);
    buttons->addWidget(btnDetect);
    buttons->addWidget(btnUndo);
    buttons->addStretch(1);
    buttons->addWidget(btnImport);
    buttons->addWidget(btnExport);

    const NumberSetting& threshold = SettingsTable::SENSOR_THRESHOLD;
    thresholdField->setObjectName("sensorThreshold");
    thresholdField->setDecimals(threshold.limits.decimals);
    thresholdField->setRange(threshold.limits.minimum, threshold.limits.maximum);
    thresholdField->setToolTip(
        tr("A sensor's peak counts when its fitted height reaches this many times the noise"));
    const NumberSetting& average = SettingsTable::SENSOR_AVERAGE;
    averageField->setObjectName("sensorAverage");
    averageField->setRange(int(average.limits.minimum), int(average.limits.maximum));
    averageField->setToolTip(tr("One sensors line per N steps, each value their mean"));
    uncertaintiesField->setObjectName("sensorUncertainties");
    uncertaintiesField->setToolTip(
        tr("A standard error column beside every sensor's value in the file and the messages"));
    // Runs after the ranges are set, so the default options are clamped into the settings table's
    // limits by the spin boxes themselves.
    setSensorOptions(SensorOptions());
    auto* options = new QHBoxLayout;
    auto* thresholdLabel = new QLabel(tr("Threshold (x noise):"));
    thresholdLabel->setBuddy(thresholdField);
    auto* averageLabel = new QLabel(tr("Average N steps:"));
    averageLabel->setBuddy(averageField);
    options->addWidget(thresholdLabel);
    options->addWidget(thresholdField);
    options->addSpacing(12);
    options->addWidget(averageLabel);
    options->addWidget(averageField);
    options->addSpacing(12);
    options->addWidget(uncertaintiesField);
    options->addStretch(1);

    auto* layout = new QVBoxLayout;
    layout->addWidget(grid);
    layout->addWidget(messageLabel);
    layout->addLayout(buttons);
    layout->addLayout(options);
    setLayout(layout);

    // Any change to an item's text, including the hidden text behind the compensator choice,
    // reaches validate().
    connect(grid, &QTableWidget::itemChanged, this, &SensorsPanel::validate);
    connect(btnAdd, &QPushButton::clicked, this, &SensorsPanel::addSensor);
    connect(btnRemove, &QPushButton::clicked, this, &SensorsPanel::removeSelected);
    connect(btnImport, &QPushButton::clicked, this, &SensorsPanel::importTable);
    connect(btnExport, &QPushButton::clicked, this, &SensorsPanel::exportTable);
    connect(btnDetect, &QPushButton::clicked, this, &SensorsPanel::detect);
    connect(btnUndo, &QPushButton::clicked, this, &SensorsPanel::undo);
    auto* undoAction = new QAction(tr("Undo"), this);
    undoAction->setShortcut(QKeySequence::Undo);
    // The shortcut fires only while the focus is inside this panel, so Ctrl+Z elsewhere in the
    // window does not touch the sensor rows.
    undoAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(undoAction, &QAction::triggered, this, &SensorsPanel::undo);
    addAction(undoAction);
    // Sets the initial button states; Detect stays disabled until setLatestPeaks() supplies peaks.
    updateButtons();
}

SensorOptions SensorsPanel::sensorOptions() const {
    SensorOptions options;
    options.threshold = thresholdField->value();
    options.averageSteps = averageField->value();
    options.uncertainties = uncertaintiesField->isChecked();
    return options;
}

void SensorsPanel::setSensorOptions(const SensorOptions& options) {
    thresholdField->setValue(options.threshold);
    averageField->setValue(options.averageSteps);
    uncertaintiesField->setChecked(options.uncertainties);
}

QString SensorsPanel::message() const {
    return messageLabel->text();
}

void SensorsPanel::appendRow(const Sensor& sensor) {
    // An absent optional value becomes an empty cell, which validate() reads back as absent.
    auto optional = [](const std::optional<double>& v) { return v ? numberText(*v) : QString(); };
    appendRowTexts({sensor.name, numberText(sensor.lowNm), numberText(sensor.highNm),
                    sensorUnitName(sensor.unit), optional(sensor.lambda0Nm),
                    optional(sensor.factor), sensor.compensator, optional(sensor.alarmLow),
                    optional(sensor.alarmHigh), optional(sensor.deadband)});
}

void SensorsPanel::appendRowTexts(const RowTexts& texts) {
    // The flag is saved and restored rather than cleared, so that a call from replaceRows(),
    // setSensors() or detect() does not end their own filling early; setItem would otherwise fire
    // itemChanged and validate() for each cell.
    const bool wasFilling = filling;
    filling = true;
    const int row = grid->rowCount();
    grid->insertRow(row);
    for (int col = 0; col < ColumnCount; ++col) {
        // The unit and compensator cells hold their text under the choice,
        // so that the table is read the same way for every column.
        grid->setItem(row, col, new QTableWidgetItem(col == Unit ? QString() : texts.value(col)));
    }
    auto* unit = new QComboBox;
    for (SensorUnit u : kUnits) unit->addItem(sensorUnitName(u), static_cast<int>(u));
    // findText gives -1 for an unknown or empty unit name, and max() turns that into the first
    // unit.
    unit->setCurrentIndex(std::max(0, unit->findText(texts.value(Unit))));
    unit->setEnabled(editable);
    connect(unit, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SensorsPanel::validate);
    grid->setCellWidget(row, Unit, unit);
    auto* compensator = new QComboBox;
    compensator->setEnabled(editable);
    connect(compensator, QOverload<int>::of(&QComboBox::activated), this,
            [this, compensator](int index) {
                for (int r = 0; r < grid->rowCount(); ++r) {
                    if (grid->cellWidget(r, Compensator) != compensator) continue;
                    grid->item(r, Compensator)->setText(compensator->itemData(index).toString());
                }
            });
    grid->setCellWidget(row, Compensator, compensator);
    filling = wasFilling;
}

QVector<SensorsPanel::RowTexts> SensorsPanel::rowTexts() const {
    QVector<RowTexts> rows;
    for (int row = 0; row < grid->rowCount(); ++row) {
        RowTexts texts;
        for (int col = 0; col < ColumnCount; ++col) {
            if (col == Unit) {
                const auto* unit = qobject_cast<QComboBox*>(grid->cellWidget(row, Unit));
                // The unit is stored by its shown name, matching what appendRowTexts() looks up
                // with findText.
                texts.append(unit ? unit->currentText() : QString());
            } else {
                const QTableWidgetItem* item = grid->item(row, col);
                texts.append(item ? item->text() : QString());
            }
        }
        rows.append(texts);
    }
    return rows;
}

void SensorsPanel::replaceRows(const QVector<RowTexts>& rows) {
    filling = true;
    // Dropping all rows also deletes their cell widgets, so each row gets fresh combo boxes.
    grid->setRowCount(0);
    for (const RowTexts& texts : rows) appendRowTexts(texts);
    filling = false;
    validate();
}

bool SensorsPanel::confirmReplace(const QString& title) {
    // An empty table is replaced without asking.
    if (grid->rowCount() == 0) return true;
    const auto answer = QMessageBox::question(
        this, title,
        tr("Replace the %n sensor(s) in the table?\nUndo (%1) brings them back.", nullptr,
           grid->rowCount())
            .arg(QKeySequence(QKeySequence::Undo).toString(QKeySequence::NativeText)),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void SensorsPanel::rememberForUndo() {
    // An empty table is not pushed, so replacing an empty table leaves nothing for Undo to bring
    // back.
    if (grid->rowCount() == 0) return;
    undoStack.append(rowTexts());
}

void SensorsPanel::undo() {
    if (!editable || undoStack.isEmpty()) return;
    // Rebuilding from texts runs validate(), which adopts the restored rows and emits
    // sensorsChanged if they form a different valid table.
    replaceRows(undoStack.takeLast());
    updateButtons();
}

// Rebuilds each row's compensator list from the table's current names, trimmed and without
// duplicates, in row order.
void SensorsPanel::updateCompensatorChoices() {
    QStringList names;
    for (int row = 0; row < grid->rowCount(); ++row) {
        const QTableWidgetItem* item = grid->item(row, Name);
        const QString name = item ? item->text().trimmed() : QString();
        if (!name.isEmpty() && !names.contains(name)) names.append(name);
    }
    for (int row = 0; row < grid->rowCount(); ++row) {
        auto* box = qobject_cast<QComboBox*>(grid->cellWidget(row, Compensator));
        const QTableWidgetItem* item = grid->item(row, Compensator);
        if (!box || !item) continue;
        const QString own = grid->item(row, Name) ? grid->item(row, Name)->text().trimmed() : "";
        const QString current = item->text().trimmed();
        QStringList choices = names;
        // A sensor cannot choose itself as its compensator.
        choices.removeAll(own);
        // A name that is no longer a choice stays shown (and marked) until changed.
        if (!current.isEmpty() && !choices.contains(current)) choices.append(current);
        // The list is rebuilt without notifying the connected slots, so clearing and refilling it
        // cannot write to the hidden item.
        const QSignalBlocker blocker(box);
        box->clear();
        box->addItem(tr("(none)"), QString());
        for (const QString& name : choices) box->addItem(name, name);
        // An empty compensator, or one not found, selects "(none)" at index 0.
        box->setCurrentIndex(std::max(0, box->findData(current)));
    }
}

void SensorsPanel::setSensors(const SensorTable& sensors) {
    // Rows are appended without validating each one; validate() runs once over the whole table.
    filling = true;
    grid->setRowCount(0);
    for (const Sensor& sensor : sensors.sensors()) appendRow(sensor);
    filling = false;
    validate();
}

void SensorsPanel::setLatestPeaks(const QVector<double>& peaks) {
    // Only the emptiness of the list affects the buttons; the values are used by detect().
    latestPeaks = peaks;
    updateButtons();
}

void SensorsPanel::setEditable(bool on) {
    editable = on;
    grid->setEditTriggers(on ? QAbstractItemView::DoubleClicked |
                                   QAbstractItemView::EditKeyPressed |
                                   QAbstractItemView::AnyKeyPressed
                             : QAbstractItemView::NoEditTriggers);
    // Turning editing back on needs no such step; only the triggers and the enabled states change
    // back.
    if (!on) {
        // An editor left open would still change the table during the run;
        // moving the current cell away commits and closes it.
        grid->setCurrentIndex(QModelIndex());
    }
    // The run keeps the options it started with.
    thresholdField->setEnabled(on);
    averageField->setEnabled(on);
    uncertaintiesField->setEnabled(on);
    for (int row = 0; row < grid->rowCount(); ++row) {
        for (int col : {int(Unit), int(Compensator)}) {
            if (QWidget* choice = grid->cellWidget(row, col)) choice->setEnabled(on);
        }
    }
    updateButtons();
}

void SensorsPanel::updateButtons() {
    btnAdd->setEnabled(editable);
    btnRemove->setEnabled(editable);
    btnImport->setEnabled(editable);
    btnDetect->setEnabled(editable && !latestPeaks.isEmpty());
    btnUndo->setEnabled(editable && !undoStack.isEmpty());
    // Export depends only on validity, so it stays available during a run.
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
    // The band cells start empty instead of showing the default Sensor's band, so the new row is
    // marked "empty" until the user types its band.
    grid->item(row, Low)->setText(QString());
    grid->item(row, High)->setText(QString());
    filling = false;
    // Puts the cursor on Low so the user can type the band straight away.
    grid->setCurrentCell(row, Low);
    validate();
}

void SensorsPanel::removeSelected() {
    if (!editable) return;
    QList<int> rows;
    for (const QModelIndex& index : grid->selectionModel()->selectedRows())
        rows.append(index.row());
    // Without a selection the current row is removed; with neither, nothing happens and nothing is
    // pushed for Undo.
    if (rows.isEmpty() && grid->currentRow() >= 0) rows.append(grid->currentRow());
    if (rows.isEmpty()) return;
    rememberForUndo();
    // Removing from the highest row down keeps the indices of the rows still to remove valid.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    for (int row : rows) grid->removeRow(row);
    validate();
}

// Parses the rows in two stages: each cell on its own, then, only if every cell passed, the whole
// table through SensorTable::assign. The message shows the first reason found, and every cell that
// might cause it is marked.
void SensorsPanel::validate() {
    if (filling) return;
    // Done first, so the compensator boxes already list the names that this pass checks against.
    updateCompensatorChoices();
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
        // A cell keeps its first reason; firstError is the first reason in row order, then in the
        // order the checks run within a row.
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
            // The band counts as known only when both ends parsed; the whole-table checks below
            // skip rows whose band is not known.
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
        // assign() returns an empty reason when it accepts the sensors; any other text makes the
        // rows invalid and candidate is not adopted.
        reason = candidate.assign(sensors);
    }

    // Cells to mark for what only the whole table shows; the reason itself
    // is the table's own.
    if (!reason.isEmpty()) {
        // This pass runs whenever the rows are invalid. It marks every cell that could break a
        // whole-table rule with the same reason text, since only that one reason is known.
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
                // Overlapping bands are marked on both rows: 1540–1545 and 1544–1550 overlap (1540
                // < 1550 and 1544 < 1545), while bands that only touch, 1540–1545 and 1545–1550,
                // do not.
                if (j != i && parsed[i].bandKnown && parsed[j].bandKnown && a.lowNm < b.highNm &&
                    b.lowNm < a.highNm) {
                    fail(i, Low, reason);
                    fail(i, High, reason);
                }
                if (!a.compensator.isEmpty() && b.name == a.compensator) compensatorRow = j;
            }
            // A compensator is marked when it names no row, names its own row, or names a sensor
            // that has a compensator itself; compensatorRow is the last row bearing that name.
            if (!a.compensator.isEmpty() &&
                (compensatorRow < 0 || compensatorRow == i ||
                 !parsed[compensatorRow].sensor.compensator.isEmpty())) {
                fail(i, Compensator, reason);
            }
            // The low alarm must lie strictly below the high one, so limits of 5 and 5 are both
            // marked.
            if ((a.alarmLow && a.alarmHigh && !(*a.alarmLow < *a.alarmHigh))) {
                fail(i, AlarmLow, reason);
                fail(i, AlarmHigh, reason);
            }
            if (a.deadband && *a.deadband < 0.0) fail(i, Deadband, reason);
        }
    }

    {
        // Setting the background and tooltip changes items, and without the blocker each change
        // would fire itemChanged and re-enter validate().
        const QSignalBlocker blocker(grid);
        for (int row = 0; row < rows; ++row) {
            for (int col = 0; col < ColumnCount; ++col) {
                QTableWidgetItem* item = grid->item(row, col);
                if (!item) continue;
                const QString& error = cellError[row][col];
                item->setBackground(error.isEmpty() ? QBrush() : QBrush(kInvalid));
                item->setToolTip(error);
                if (QWidget* choice = grid->cellWidget(row, col)) {
                    // The combo boxes cover their items, so a marked choice gets the same
                    // background through its own style sheet.
                    choice->setStyleSheet(
                        error.isEmpty() ? QString()
                                        : QStringLiteral("background: %1").arg(kInvalid.name()));
                    choice->setToolTip(error);
                }
            }
            // The grey default follows the unit chosen in the same pass, so switching a row from
            // ue to K changes its default at once.
            if (QTableWidgetItem* factor = grid->item(row, Factor))
                factor->setData(kPlaceholderRole, defaultFactorText(parsed[row].sensor.unit));
        }
    }
    messageLabel->setText(reason);
    valid = reason.isEmpty();
    updateButtons();
    // The table in force changes, and the signal is sent, only for a valid table that differs from
    // the current one; invalid rows leave the last valid table as it is.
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
        // parse() returns an empty reason on success; the file is read as UTF-8.
        reason = SensorTable::parse(QString::fromUtf8(file.readAll()), imported);
    }
    if (!reason.isEmpty()) {
        QMessageBox::warning(
            this, tr("Import sensors"),
            tr("%1 was not imported:\n%2").arg(QDir::toNativeSeparators(fileName), reason));
        return;
    }
    // The question comes only after the file has parsed, so an unreadable file leaves the rows and
    // the undo stack untouched.
    if (!confirmReplace(tr("Import sensors"))) return;
    rememberForUndo();
    setSensors(imported);
    updateButtons();
}

void SensorsPanel::exportTable() {
    if (!valid) return;
    QFileDialog dialog(this, tr("Export sensors"), QString(), fileFilter());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    // The default suffix adds ".csv" to a name typed without one.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString fileName = dialog.selectedFiles().first();
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves an existing file as it was.
    QSaveFile file(fileName);
    // The last valid table is written; since Export requires validity, it matches the rows as they
    // stand.
    if (!file.open(QIODevice::WriteOnly) || file.write(table.toText().toUtf8()) < 0 ||
        !file.commit()) {
        QMessageBox::warning(this, tr("Export sensors"),
                             tr("Could not write %1:\n%2")
                                 .arg(QDir::toNativeSeparators(fileName), file.errorString()));
    }
}

void SensorsPanel::detect() {
    if (!editable || latestPeaks.isEmpty()) return;
    if (!confirmReplace(tr("Detect sensors"))) return;
    rememberForUndo();
    filling = true;
    grid->setRowCount(0);
    // Each proposed sensor becomes a row; validate() at the end marks whatever the proposal leaves
    // invalid.
    for (const Sensor& sensor : proposeSensors(latestPeaks)) appendRow(sensor);
    filling = false;
    validate();
}

void SensorsPanel::loadSettings(QSettings& settings) {
    const QString text = settings.value(SENSORS_SETTINGS_KEY).toString();
    SensorTable loaded;
    // A missing or blank entry gives an empty table without a warning; a parse failure is only
    // logged.
    if (!text.trimmed().isEmpty()) {
        const QString reason = SensorTable::parse(text, loaded);
        if (!reason.isEmpty()) {
            qWarning().noquote() << "Ignoring the stored sensor table:" << reason;
        }
    }
    setSensors(loaded);
}

void SensorsPanel::saveSettings(QSettings& settings) const {
    // An empty table is stored as an empty string rather than as a table text.
    settings.setValue(SENSORS_SETTINGS_KEY, table.isEmpty() ? QString() : table.toText());
}
