// The live sensor table with real widgets: the figures since Start per sensor,
// the latest value in large digits, missing rows greyed, a new run starting
// afresh, and the note without sensors.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <limits>

#include "panels_guitest.h"
#include "sensorreadings.h"
#include "steprecord.h"

namespace {

// Marks a sensor with no value in a step.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Three sensors from CSV text: ref, strain and temp, with bands around 1530, 1550 and 1560 nm.
// parse returns an empty string on success, otherwise the reason, which the expectation prints.
SensorTable threeSensors() {
    SensorTable table;
    const QString reason = SensorTable::parse(
        "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
        "ref,1529,1531,nm,,,\n"
        "strain,1549,1551,ue,1550,,\n"
        "temp,1559,1561,K,1560,,\n",
        table);
    EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    return table;
}

// Values and heights are per sensor in table order, and peaks is the raw peak list. An empty
// heights vector leaves the Height column at "-".
StepRecord step(QVector<double> values, QVector<double> heights, QVector<double> peaks) {
    StepRecord s;
    s.sensorValues = std::move(values);
    s.sensorHeights = std::move(heights);
    s.peaks = std::move(peaks);
    return s;
}

class SensorReadingsTest : public testing::Test {
protected:
    // Sized and shown before the sensors are set, so each test starts with three visible rows and
    // no steps.
    void SetUp() override {
        readings.resize(900, 300);
        showActive(&readings);
        grid = child<QTableWidget>(&readings, "sensorReadings");
        note = child<QLabel>(&readings, "sensorReadingsNote");
        ASSERT_TRUE(grid && note);
        readings.setSensors(threeSensors());
    }
    QString cell(int row, int col) { return grid->item(row, col)->text(); }
    // A row counts as greyed only if every column has a background brush. An alarm row's red also
    // fills the brush, so this check alone cannot tell grey from red.
    bool greyed(int row) {
        for (int col = 0; col < SensorReadings::ColumnCount; ++col) {
            if (grid->item(row, col)->background().style() == Qt::NoBrush) return false;
        }
        return true;
    }

    SensorReadings readings;
    QTableWidget* grid = nullptr;
    QLabel* note = nullptr;
};

TEST_F(SensorReadingsTest, ShowsTheFiguresSinceStartPerSensor) {
    ASSERT_EQ(grid->rowCount(), 3);
    EXPECT_TRUE(grid->isVisible());
    EXPECT_FALSE(note->isVisible());
    EXPECT_EQ(cell(1, SensorReadings::Name), "strain");
    EXPECT_EQ(cell(1, SensorReadings::Unit), "ue");
    EXPECT_EQ(cell(1, SensorReadings::Value), "-") << "nothing before the first step";
    EXPECT_FALSE(greyed(1));

    // Four steps: temp missing in the second and the last; two peaks in the
    // strain band in the third.
    readings.addStep(step({1530.1, 10.0, 1.0}, {2000, 1500, 900}, {1530.1, 1550.0, 1560.0}));
    readings.addStep(step({1530.2, 20.0, NaN}, {2100, 1400, NaN}, {1530.2, 1550.1}));
    readings.addStep(step({1530.3, -6.0, 3.0}, {2200, 1300, 800}, {1530.3, 1549.5, 1550.5, 1560}));
    readings.addStep(step({1530.4, 12.0, NaN}, {2300, 1200, NaN}, {1530.4, 1550.2}));
    readings.refresh();

    // For the four steps, ref's mean is (1530.1+1530.2+1530.3+1530.4)/4 = 1530.25. Strain's is
    // (10+20-6+12)/4 = 9, with one ambiguous step where two peaks fell in its 1549-1551 band. Temp
    // averages only its present values, (1+3)/2 = 2. Temp is missing in 2 of 4 steps, shown as
    // 50.0 percent, and its latest value and height are "-", so its row is greyed.
    struct Expected {
        const char* value;
        const char* minimum;
        const char* maximum;
        const char* mean;
        const char* missing;
        const char* ambiguous;
        const char* height;
        bool greyed;
    } const expected[] = {
        {"1530.4000", "1530.1000", "1530.4000", "1530.2500", "0.0", "0", "2300", false},
        {"12.000", "-6.000", "20.000", "9.000", "0.0", "1", "1200", false},
        {"-", "1.000", "3.000", "2.000", "50.0", "0", "-", true},
    };
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        const Expected& e = expected[row];
        EXPECT_EQ(cell(row, SensorReadings::Value), e.value);
        EXPECT_EQ(cell(row, SensorReadings::Minimum), e.minimum);
        EXPECT_EQ(cell(row, SensorReadings::Maximum), e.maximum);
        EXPECT_EQ(cell(row, SensorReadings::Mean), e.mean);
        EXPECT_EQ(cell(row, SensorReadings::Missing), e.missing);
        EXPECT_EQ(cell(row, SensorReadings::Ambiguous), e.ambiguous);
        EXPECT_EQ(cell(row, SensorReadings::Height), e.height);
        EXPECT_EQ(greyed(row), e.greyed);
    }
    // The latest value must be drawn at more than 1.5 times the name's point size.
    EXPECT_GT(grid->item(0, SensorReadings::Value)->font().pointSizeF(),
              1.5 * grid->item(0, SensorReadings::Name)->font().pointSizeF())
        << "large digits";
    saveScreenshot(&readings, "sensorreadings.png");

    // The value comes back: no longer greyed.
    readings.addStep(step({1530.5, 11.0, 2.5}, {2300, 1200, 850}, {}));
    readings.refresh();
    EXPECT_FALSE(greyed(2));
    // A fifth step with temp present: missing drops to 2 of 5, 40.0, and the grey goes.
    EXPECT_EQ(cell(2, SensorReadings::Missing), "40.0");

    // A new run starts afresh.
    readings.reset();
    // reset keeps the rows but clears the figures. Minimum is back to "-", Ambiguous to 0, and
    // Missing to "-" rather than 0.0 because there are no steps.
    EXPECT_EQ(cell(1, SensorReadings::Minimum), "-");
    EXPECT_EQ(cell(1, SensorReadings::Ambiguous), "0");
    EXPECT_EQ(cell(1, SensorReadings::Missing), "-");
    EXPECT_EQ(readings.figures()[1].steps, 0);
}

// Steps arriving while shown are displayed without a call to refresh.
TEST_F(SensorReadingsTest, StepsShowUpByThemselves) {
    // Only addStep is called. qWaitFor polls for up to five seconds, leaving time for the panel's
    // own update to run.
    readings.addStep(step({1530.0, 1.0, 2.0}, {}, {}));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return cell(0, SensorReadings::Value) == "1530.0000"; }, 5000));
    EXPECT_EQ(cell(0, SensorReadings::Height), "-") << "no heights in the step";
}

// The latest value with its standard error where the step has one; a sensor
// in alarm is red whatever else its row shows, and plain again once cleared.
TEST_F(SensorReadingsTest, UncertaintiesBesideTheValueAndAlarmRowsInRed) {
    // Only ref has an uncertainty, strain's is NaN, and temp is missing; strain and temp are then
    // put in alarm.
    StepRecord first = step({1530.1, 10.0, NaN}, {}, {});
    first.sensorUncertainties = {0.0012, NaN, NaN};
    readings.addStep(first);
    readings.setAlarms({false, true, true});
    EXPECT_EQ(cell(0, SensorReadings::Value), QString::fromUtf8("1530.1000 \u00b1 0.0012"));
    EXPECT_EQ(cell(1, SensorReadings::Value), "10.000") << "no uncertainty: the value alone";
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        // Red is judged loosely, as a filled brush with red above 150 and green below 50, so the
        // exact shade may vary.
        const QColor background = grid->item(row, SensorReadings::Name)->background().color();
        const bool red = grid->item(row, SensorReadings::Name)->background().style() !=
                             Qt::NoBrush &&
                         background.red() > 150 && background.green() < 50;
        EXPECT_EQ(red, row > 0) << "the missing sensor in alarm is red, not grey";
    }
    // Clearing alarms leaves strain plain and temp grey, since temp is missing in the only step.
    readings.setAlarms({false, false, false});
    EXPECT_FALSE(greyed(1));
    EXPECT_TRUE(greyed(2)) << "still missing";
}

// After every refresh each column is as wide as its widest text at least, a
// wider value widens it, and the last column reaches the right edge.
TEST_F(SensorReadingsTest, ColumnsFitTheirContentsAfterEachRefresh) {
    QHeaderView* header = grid->horizontalHeader();
    // The widest rendered text in a column, measured with each item's own font so the large Value
    // digits count at their size.
    auto textWidth = [&](int col) {
        int widest = 0;
        for (int row = 0; row < grid->rowCount(); ++row) {
            const QTableWidgetItem* item = grid->item(row, col);
            widest = std::max(widest, QFontMetrics(item->font()).horizontalAdvance(item->text()));
        }
        return widest;
    };
    // The second value is far wider, so the Value column must grow after the second refresh
    // instead of keeping its first width.
    const double values[] = {1530.1, 123456789.5};
    for (double value : values) {
        SCOPED_TRACE(value);
        readings.addStep(step({value, 10.0, 1.0}, {2000, 1500, 900}, {}));
        readings.refresh();
        // The width can settle after refresh returns, so the test waits for the Value column
        // before checking all columns.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return header->sectionSize(SensorReadings::Value) >=
                       textWidth(SensorReadings::Value);
            },
            5000));
        // Every column but the last resizes to its contents; the last must reach at least the
        // viewport's right edge.
        for (int col = 0; col < SensorReadings::ColumnCount - 1; ++col) {
            EXPECT_EQ(header->sectionResizeMode(col), QHeaderView::ResizeToContents) << col;
            EXPECT_GE(header->sectionSize(col), textWidth(col)) << col;
        }
        EXPECT_GE(header->sectionViewportPosition(SensorReadings::ColumnCount - 1) +
                      header->sectionSize(SensorReadings::ColumnCount - 1),
                  grid->viewport()->width());
    }
}

TEST_F(SensorReadingsTest, WithoutSensorsANoteInstead) {
    // An empty table leaves no rows, hides the grid and shows the note in its place.
    readings.setSensors(SensorTable());
    EXPECT_EQ(grid->rowCount(), 0);
    EXPECT_FALSE(grid->isVisible());
    EXPECT_TRUE(note->isVisible());
    readings.addStep(step({1.0}, {}, {}));  // a step of an older table: nothing to show
    readings.refresh();
    // figures() stays empty, so the one-value step added nothing.
    EXPECT_TRUE(readings.figures().isEmpty());
}

}  // namespace
