// The peak line with sensors, and the label that shows a line too long for it.
#include <gtest/gtest.h>

#include <QTest>
#include <cmath>

#include "elidedlabel.h"
#include "panels_guitest.h"
#include "sensortext.h"

namespace {

// Builds a Sensor from its name, its low and high bounds and its unit, so each case below fits on
// one line.
Sensor sensor(const QString& name, double low, double high, SensorUnit unit) {
    Sensor s;
    s.name = name;
    s.lowNm = low;
    s.highNm = high;
    s.unit = unit;
    return s;
}

TEST(SensorPeakLine, NameValueAndUnitPerSensor) {
    SensorTable table;
    // assign returns an empty QString on success, so a non-empty string here stops the test before
    // any line is checked.
    ASSERT_EQ(table.assign({sensor("S1", 1529, 1531, SensorUnit::Nanometre),
                            sensor("gap", 1540, 1542, SensorUnit::Picometre),
                            sensor("strain", 1549, 1551, SensorUnit::Microstrain),
                            sensor("T", 1555, 1557, SensorUnit::Kelvin)}),
              QString());
    // NaN marks a value that is missing, and the line shows it as "-".
    const double nan = std::nan("");
    struct Case {
        const char* name;
        QVector<double> values;
        const char* line;
    } const cases[] = {
        {"all present",
         {1529.87126, -12.3456, 12.82051, 5.0},
         "S1 1529.8713 nm  gap -12.346 pm  strain 12.821 ue  T 5.000 K"},
        {"missing values",
         {nan, 0.0, nan, -0.0004},
         "S1 - nm  gap 0.000 pm  strain - ue  T -0.000 K"},
        {"too few values", {1530.0}, "S1 1530.0000 nm  gap - pm  strain - ue  T - K"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sensorPeakLine(table, c.values).toStdString(), c.line) << c.name;
    }
    // With no sensors the line is empty, whatever values are passed.
    EXPECT_EQ(sensorPeakLine(SensorTable(), {1.0}), "");
}

// A text that does not fit is cut with an ellipsis; the tooltip always holds
// all of it; widening the label shows all of it again.
TEST(SensorPeakLine, AmbiguityNamesOnlyTheSensorsThatHadSeveralPeaks) {
    SensorTable table;
    ASSERT_EQ(table.assign({sensor("S1", 1529, 1531, SensorUnit::Nanometre),
                            sensor("S2", 1540, 1542, SensorUnit::Nanometre),
                            sensor("S3", 1549, 1551, SensorUnit::Nanometre)}),
              QString());
    // All-zero counts and an empty vector both give empty text, so nothing is shown when no step
    // was ambiguous.
    EXPECT_EQ(sensorAmbiguityText(table, {0, 0, 0}), QString());
    EXPECT_EQ(sensorAmbiguityText(table, {}), QString());
    // Only non-zero counts are named, in table order, so S2 with 0 is left out.
    EXPECT_EQ(sensorAmbiguityText(table, {2, 0, 17}),
              QStringLiteral("Ambiguous steps this run: S1 2, S3 17"));
}

TEST(ElidedLabel, CutsToItsWidthAndKeepsTheWholeTextInTheTooltip) {
    ElidedLabel label;
    const QString whole =
        "S1 1529.8713 nm  S2 1531.2000 nm  S3 1533.0001 nm  S4 1540.0000 nm  S5 1544.4444 nm  "
        "S6 1550.0000 nm  S7 1555.5555 nm  S8 1560.0000 nm  S9 - nm  S10 1570.1234 nm";
    // 200 pixels is far narrower than the text, so it has to be cut.
    label.resize(200, 30);
    label.show();
    label.setFullText(whole);
    EXPECT_EQ(label.fullText(), whole);
    EXPECT_EQ(label.toolTip(), whole);
    EXPECT_TRUE(label.isElided());
    EXPECT_TRUE(label.text().endsWith(QChar(0x2026))) << label.text().toStdString();
    // chopped(1) drops the ellipsis; what is left must be the start of the whole text.
    EXPECT_TRUE(whole.startsWith(label.text().chopped(1)));
    EXPECT_LE(label.fontMetrics().horizontalAdvance(label.text()), label.contentsRect().width());
    EXPECT_LE(label.minimumSizeHint().width(), 0) << "a long text never widens the window";

    // The 40 extra pixels leave room for the label's margins, so the whole text fits.
    label.resize(label.fontMetrics().horizontalAdvance(whole) + 40, 30);
    EXPECT_FALSE(label.isElided());
    EXPECT_EQ(label.text(), whole);

    // Setting a short text after a long one must replace both the shown text and the tooltip.
    label.setFullText("short");
    label.resize(200, 30);
    EXPECT_EQ(label.text(), "short");
    EXPECT_EQ(label.toolTip(), "short");
}

}  // namespace
