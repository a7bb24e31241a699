#pragma once

#include <QTimer>
#include <QVector>
#include <QWidget>

#include "sensors.h"

class QLabel;
class QTableWidget;
struct StepRecord;

// The live sensor table: per sensor of the table in force, its latest value in
// large digits, its unit, the minimum, maximum and mean since Start, the part
// of the steps without a value (%), the steps with two or more peaks in its
// band, and the height of the spectrum at its peak (counts above the
// baseline). The latest value shows its standard error (" ± u") when the step
// carries one. The rows of sensors without a value in the latest step are
// greyed; the rows of sensors in alarm (setAlarms()) are red. Steps are counted at once; the table is redrawn at most
// MAX_REDRAWS_PER_SECOND times a second, and not while hidden.
class SensorReadings : public QWidget {
    Q_OBJECT

public:
    enum Column {
        Name,
        Value,
        Unit,
        Minimum,
        Maximum,
        Mean,
        Missing,
        Ambiguous,
        Height,
        ColumnCount
    };
    static constexpr int MAX_REDRAWS_PER_SECOND = 5;

    // One sensor's figures since Start.
    struct Figures {
        double latest = 0, minimum = 0, maximum = 0, sum = 0, height = 0;
        double uncertainty = 0;  // of the latest value; NaN: none
        long long steps = 0, present = 0, ambiguous = 0;
    };

    explicit SensorReadings(QWidget* parent = nullptr);

    // Replaces the rows by the table's sensors and forgets the figures.
    void setSensors(const SensorTable& table);
    // Forgets the figures (a new run) and keeps the rows.
    void reset();
    // One step of the run: its values, heights and peaks (for the ambiguous count).
    void addStep(const StepRecord& step);

    const QVector<Figures>& figures() const { return sensorFigures; }
    // Per sensor of the table, true while one of its alarms is raised.
    void setAlarms(const QVector<bool>& inAlarm);

public slots:
    // Shows the figures now.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QTableWidget* grid;
    QLabel* emptyNote;
    QTimer refreshTimer;
    SensorTable table;
    QVector<Figures> sensorFigures;
    QVector<bool> alarms;
    bool pending = false;
};
