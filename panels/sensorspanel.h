#pragma once

#include <QMetaType>
#include <QVector>
#include <QWidget>

#include "sensors.h"

Q_DECLARE_METATYPE(SensorTable)

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QSettings;
class QTableWidget;

// The "Sensors" tab: the sensor table, edited in place with validation as
// the user types (invalid cells marked, the reason in a message line),
// Add, Remove, Import..., Export... (the sensor table file; ".csv" added to
// a name without a suffix) and Detect (one sensor per peak of the latest
// spectrum, for the user to rename and adjust). Columns: Name, Low [nm],
// High [nm], Unit (a choice of nm, pm, ue, K), Lambda0 [nm], Factor (an
// empty cell shows the unit's default in grey), Compensator (a choice of
// the table's other sensors) and the optional alarm limits Alarm low,
// Alarm high and Deadband (an empty cell: no such limit). Detect and Import
// ask before they replace a table that has rows; Undo (Ctrl+Z) brings back the rows as they were
// before the last Detect, Import or Remove.
//
// Below the table, the sensors' options for the next run: Threshold (x
// noise), Average N steps and Write uncertainties, in the settings table's
// limits. Like the table they cannot be changed while not editable.
//
// sensors() is the last valid table; sensorsChanged is emitted whenever the
// rows become a valid table that differs from it. While the rows are invalid
// the last valid table stays in force.
class SensorsPanel : public QWidget {
    Q_OBJECT

public:
    enum Column {
        Name,
        Low,
        High,
        Unit,
        Lambda0,
        Factor,
        Compensator,
        AlarmLow,
        AlarmHigh,
        Deadband,
        ColumnCount
    };

    explicit SensorsPanel(QWidget* parent = nullptr);

    const SensorTable& sensors() const { return table; }
    // Whether the rows as they stand form a valid table.
    bool isValid() const { return valid; }
    // Why the rows are invalid; empty when they are valid.
    QString message() const;

    // Replaces the rows with the table's sensors.
    void setSensors(const SensorTable& sensors);
    // The peaks (nm) of the latest spectrum, offered to Detect; an empty list
    // disables Detect.
    void setLatestPeaks(const QVector<double>& peaks);
    // While false (during a run) nothing in the table can be changed; Export
    // still works.
    void setEditable(bool editable);
    bool isEditable() const { return editable; }
    // The options fields as they stand.
    SensorOptions sensorOptions() const;
    // Sets the fields, each brought into its field's limits.
    void setSensorOptions(const SensorOptions& options);
    // Whether Undo has rows to bring back.
    bool canUndo() const { return !undoStack.isEmpty(); }

    // The table from SENSORS_SETTINGS_KEY (absent, empty or unreadable: none).
    void loadSettings(QSettings& settings);
    // The last valid table under SENSORS_SETTINGS_KEY; an empty string when
    // there are no sensors.
    void saveSettings(QSettings& settings) const;

public slots:
    void addSensor();
    void removeSelected();
    void importTable();
    void exportTable();
    void detect();
    // Restores the rows before the last Detect, Import or Remove.
    void undo();

signals:
    void sensorsChanged(const SensorTable& sensors);

private:
    // The texts of one row, in column order (the unit by its name).
    using RowTexts = QStringList;

    void appendRow(const Sensor& sensor);
    void appendRowTexts(const RowTexts& texts);
    QVector<RowTexts> rowTexts() const;
    void replaceRows(const QVector<RowTexts>& rows);
    // Whether rows may be replaced: asks when there are any.
    bool confirmReplace(const QString& title);
    void rememberForUndo();
    void updateCompensatorChoices();
    void validate();
    void updateButtons();

    QTableWidget* grid;
    QLabel* messageLabel;
    QPushButton* btnAdd;
    QPushButton* btnRemove;
    QPushButton* btnImport;
    QPushButton* btnExport;
    QPushButton* btnDetect;
    QPushButton* btnUndo;
    QDoubleSpinBox* thresholdField;
    QSpinBox* averageField;
    QCheckBox* uncertaintiesField;
    QVector<QVector<RowTexts>> undoStack;
    SensorTable table;
    QVector<double> latestPeaks;
    bool valid = true;
    bool editable = true;
    bool filling = false;  // rows being replaced: validate once at the end
};
