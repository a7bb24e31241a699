// Named sensors: assignment of peaks by wavelength band, conversion to the
// sensors' units, and the table file (round trip and refusals).
#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sensors.h"

namespace {

// Missing values are NaN, so the checks below test them with std::isnan; a NaN never compares
// equal or near to anything.
const double NONE = std::nan("");

// The plain seven-column header. Parse accepts only this exact line, in this case and with this
// field count, as the first line that is neither blank nor a comment; toText writes it whenever no
// sensor has an alarm field.
const QString HEADER = QStringLiteral("name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n");

// Builds a table from header plus rows. A parse error is reported as a non-fatal failure carrying
// its message, and the default table is still returned, so the calling test goes on and fails
// later as well.
SensorTable tableOf(const QString& rows) {
    SensorTable table;
    const QString error = SensorTable::parse(HEADER + rows, table);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return table;
}

// Renders every value for failure messages, with "-" for a missing one, so a failing check shows
// the whole row of sensors and not only the one sensor.
std::string describe(const QVector<double>& values) {
    std::string text;
    for (double v : values) text += (std::isnan(v) ? std::string("-") : std::to_string(v)) + " ";
    return text;
}

// ---------------------------------------------------------------------------
// Assignment and conversion

struct Step {
    QVector<double> peaks;
    QVector<double> expected;  // per sensor, NONE where missing
    // addReference is called only after this step's values are checked, so the new reference shows
    // from the next step on.
    bool addReferenceAfter = false;
};

// The steps of a case run in order on one assigner, so first values, the reference and the
// ambiguity counts carry from step to step.
struct AssignCase {
    const char* name;
    const char* rows;
    QVector<Step> steps;
    QVector<int> ambiguous;  // per sensor, after the last step
};

// Three disjoint 2 nm bands centred on 1530, 1540 and 1550 nm. The unit is nm, so each value is
// the assigned wavelength itself.
const char* const THREE_NM = "A,1529,1531,nm,,,\nB,1539,1541,nm,,,\nC,1549,1551,nm,,,\n";
// S reports microstrain against 1550 nm with factor 0.78 and is compensated by T, which comes
// after it in the table; T reports nm.
const char* const COMPENSATED = "S,1549,1551,ue,1550,0.78,T\nT,1539,1541,nm,1540,,\n";

// Traced ambiguity count for the single-band case: steps 0, 2, 3 and 4 each put two or three peaks
// in A's band and step 1 puts one, giving 4. A pm value is the shift times 1000: 1550.003 −
// 1550.001 gives 2.0. Kelvin uses the default factor, and a shift of 0.05 nm gives 5.0 K. In the
// reference case, the empty step's addReference keeps 1550.002, so the next 1550.002 gives 0.
const AssignCase ASSIGN_CASES[] = {
    {"flickering peaks stay with their sensor",
     THREE_NM,
     {{{1530.0, 1540.0, 1550.0}, {1530.0, 1540.0, 1550.0}},
      {{1530.01, 1550.02}, {1530.01, NONE, 1550.02}},
      {{1550.0, 1540.1}, {NONE, 1540.1, 1550.0}},
      {{1560.0, 1520.0}, {NONE, NONE, NONE}},
      {{}, {NONE, NONE, NONE}},
      {{1549.5}, {NONE, NONE, 1549.5}}},
     {0, 0, 0}},
    {"two or more peaks in a band: the one nearest the centre",
     "A,1529,1531,nm,,,\n",
     {{{1529.2, 1530.3, 1531.5}, {1530.3}},
      {{1530.1}, {1530.1}},
      // Equally near: the shorter wavelength, in either order.
      {{1529.5, 1530.5}, {1529.5}},
      {{1530.5, 1529.5}, {1529.5}},
      {{1529.0, 1530.9, 1529.8}, {1529.8}}},
     {4}},
    {"band ends are inside, a shared end belongs to both",
     "A,1529,1531,nm,,,\nB,1531,1533,nm,,,\n",
     {{{1529.0}, {1529.0, NONE}},
      {{1531.0}, {1531.0, 1531.0}},
      {{1533.0}, {NONE, 1533.0}},
      {{1528.9999, 1533.0001}, {NONE, NONE}}},
     {0, 0}},
    {"empty lambda0 takes the first value of the run",
     "P,1549,1551,pm,,,\nK,1529,1531,K,,,\n",
     {{{}, {NONE, NONE}},
      {{1550.001}, {0.0, NONE}},
      {{1550.003, 1530.2}, {2.0, 0.0}},
      {{1530.25}, {NONE, 5.0}},
      {{1549.999, 1530.15}, {-2.0, -5.0}}},
     {0, 0}},
    {"empty lambda0 takes the reference once one is added",
     "P,1549,1551,pm,,,\n",
     {{{1550.0}, {0.0}},
      {{1550.002}, {2.0}, true},
      {{1550.003}, {1.0}},
      // A missing wavelength keeps the previous reference.
      {{}, {NONE}, true},
      {{1550.002}, {0.0}}},
     {0}},
    {"a given lambda0 wins over the reference",
     "P,1549,1551,pm,1550,,\n",
     {{{1550.002}, {2.0}, true}, {{1550.003}, {3.0}}},
     {0}},
    {"compensated strain removes the compensator's relative shift",
     COMPENSATED,
     {// c = 0.0154 / 1540 = 1e-5 and (0.031 / 1550 - c) / 0.78 = 12.8205 ue.
      {{1540.0154, 1550.031}, {1e7 / 780000.0, 1540.0154}},
      {{1540.0, 1550.0}, {0.0, 1540.0}},
      {{1540.0154, 1550.0155}, {0.0, 1540.0154}}},
     {0, 0}},
    {"a missing compensator value makes the strain missing",
     COMPENSATED,
     {{{1550.031}, {NONE, NONE}}, {{1540.0154}, {NONE, 1540.0154}}},
     {0, 0}},
    {"the compensator's empty lambda0 follows the same rule",
     "S,1549,1551,ue,,,T\nT,1539,1541,pm,,,\n",
     {{{1540.0, 1550.0}, {0.0, 0.0}},
      {{1540.0154, 1550.031}, {1e7 / 780000.0, 15.4}},
      {{1550.031}, {NONE, NONE}}},
     {0, 0}},
};

TEST(SensorAssigner, CasesOfAssignmentAndConversion) {
    for (const AssignCase& c : ASSIGN_CASES) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh assigner, so no state leaks from one case into the next.
        SensorAssigner assigner(tableOf(QString::fromLatin1(c.rows)));
        for (int k = 0; k < c.steps.size(); ++k) {
            const Step& step = c.steps[k];
            assigner.update(step.peaks);
            const QVector<double>& values = assigner.values();
            // values has one entry per sensor in every step, including steps where no peak lands
            // in any band.
            ASSERT_EQ(values.size(), step.expected.size());
            for (int i = 0; i < values.size(); ++i) {
                const std::string where = "step " + std::to_string(k) + " sensor " +
                                          std::to_string(i) + ": " + describe(values);
                // A NaN expectation needs its own branch, because EXPECT_NEAR with a NaN operand
                // always fails.
                if (std::isnan(step.expected[i]))
                    EXPECT_TRUE(std::isnan(values[i])) << where;
                else
                    EXPECT_NEAR(values[i], step.expected[i], 1e-6) << where;
                // The wavelength is missing exactly where a value of a
                // sensor without compensator is.
                if (assigner.table().sensors()[i].compensator.isEmpty()) {
                    // Compensated sensors are left out of this check. Their value is missing
                    // whenever the compensator's is, even when their own wavelength exists: in the
                    // missing-compensator case, S has 1550.031 but no value.
                    EXPECT_EQ(std::isnan(assigner.wavelengths()[i]), std::isnan(values[i]))
                        << where;
                }
            }
            if (step.addReferenceAfter) assigner.addReference();
        }
        // Counts add up over the whole run, so they are checked once, after the last step.
        EXPECT_EQ(assigner.ambiguousCounts(), c.ambiguous);
    }
}

// The worked microstrain example runs 0.0155 / 1550 = 1e-5, then / 0.78 = 12.8205e-6, which prints
// as 12.821. The Kelvin example runs a 50 pm shift / 10 = 5 K. The rows with an empty factor must
// print the same text, so the defaults match 0.78 and 10 to the printed decimals.
TEST(SensorAssigner, WorkedExamples) {
    struct Example {
        const char* rows;
        double peak;
        const char* expected;
    };
    const Example examples[] = {
        {"E,1549,1551,ue,1550.000,0.78,\n", 1550.0155, "12.821"},
        {"E,1549,1551,ue,1550.000,,\n", 1550.0155, "12.821"},  // the default factor
        {"T,1529,1531,K,1530.000,10,\n", 1530.0500, "5.000"},
        {"T,1529,1531,K,1530.000,,\n", 1530.0500, "5.000"},
    };
    for (const Example& e : examples) {
        SensorAssigner assigner(tableOf(QString::fromLatin1(e.rows)));
        assigner.update({e.peak});
        const Sensor& sensor = assigner.table().sensors()[0];
        EXPECT_EQ(formatSensorValue(assigner.values()[0], sensor.unit).toStdString(), e.expected)
            << e.rows;
    }
}

// Each value's standard error is its band readings' carried through the
// unit's conversion: the square root of the sum, over the readings the value
// depends on (its own and its compensator's), of (d value / d lambda times
// the reading's standard error) squared. The derivatives are taken here from
// the values themselves, by central differences of the (linear) conversions,
// so the uncertainties are checked against the conversion actually done, for
// nm, pm, K with a factor of either sign and ue with and without a
// compensator; a worked example pins the compensated strain.
TEST(SensorAssigner, UncertaintiesAreTheReadingsCarriedThroughTheConversion) {
    // Six disjoint bands, one for each conversion path. C is a Kelvin sensor with a negative
    // factor, and it also compensates S. U is microstrain without a compensator.
    const SensorTable table = tableOf(
        "N,1529,1531,nm,,,\n"
        "P,1534,1536,pm,1535,,\n"
        "K,1544,1546,K,1545,12.5,\n"
        "C,1539,1541,K,1540,-8,\n"
        "S,1549,1551,ue,1550,0.8,C\n"
        "U,1554,1556,ue,1555,,\n");
    constexpr int COUNT = 6;
    const double centre[COUNT] = {1530.1, 1535.02, 1545.03, 1540.0006, 1550.031, 1555.004};
    // Each sensor gets its own standard error, so using another reading's sigma would show as a
    // mismatch.
    const double sigma[COUNT] = {0.0007, 0.0012, 0.0009, 0.0006, 0.0008, 0.0011};
    // The readings with sensor `moved`'s centre moved by `by` nm, and
    // sensor `missing`'s missing.
    auto readings = [&](int moved, double by, int missing = -1) {
        // Only centreNm changes between calls. Height and candidates stay fixed, so any change in
        // a value comes from the moved centre alone.
        QVector<BandReading> result(COUNT);
        for (int k = 0; k < COUNT; ++k) {
            // A missing reading keeps its sigma. The test therefore shows that the uncertainty
            // becomes NaN because the value is missing, and not because sigma was.
            result[k].centreNm = k == missing ? NONE : centre[k] + (k == moved ? by : 0.0);
            result[k].uncertaintyNm = sigma[k];
            result[k].height = 1000.0;
            result[k].candidates = 1;
        }
        return result;
    };
    SensorAssigner assigner(table);
    // Readings are indexed like the table's sensors, and the same index k picks the centre, the
    // sigma and the moved sensor.
    assigner.updateFromBands(readings(-1, 0.0));
    const QVector<double> u = assigner.uncertainties();
    ASSERT_EQ(u.size(), COUNT);

    // The conversions are linear, so a central difference gives the derivative up to rounding. 1
    // nm keeps every moved centre well inside its ±1 nm band.
    constexpr double STEP_NM = 1e-3;
    std::vector<double> variance(COUNT, 0.0);
    for (int moved = 0; moved < COUNT; ++moved) {
        // Fresh assigners for each direction, so neither update depends on what the other one or
        // the base update left behind.
        SensorAssigner up(table), down(table);
        up.updateFromBands(readings(moved, STEP_NM));
        down.updateFromBands(readings(moved, -STEP_NM));
        for (int i = 0; i < COUNT; ++i) {
            // Summed over every moved reading. S's variance therefore collects both its own term
            // and the term from C's move, while the other sensors only collect their own.
            const double term = (up.values()[i] - down.values()[i]) / (2 * STEP_NM) * sigma[moved];
            variance[i] += term * term;
        }
    }
    for (int i = 0; i < COUNT; ++i) {
        const std::string name = table.sensors()[i].name.toStdString();
        // Each value depends at least on its own reading, so a zero variance would mean the
        // perturbation never reached it.
        ASSERT_GT(variance[i], 0.0) << name;
        // The tolerance is relative, because the uncertainties range from 1e-4 K to about 1
        // microstrain.
        EXPECT_NEAR(u[i], std::sqrt(variance[i]), 1e-6 * std::sqrt(variance[i])) << name;
    }
    EXPECT_NEAR(u[0], 0.0007, 1e-12) << "nm";
    // 0.0012 nm × 1000 = 1.2 pm.
    EXPECT_NEAR(u[1], 1.2, 1e-9) << "pm";
    EXPECT_NEAR(u[2], 1000 * 0.0009 / 12.5, 1e-9) << "K";
    // The factor's sign drops out: the uncertainty divides by 8, not by −8.
    EXPECT_NEAR(u[3], 1000 * 0.0006 / 8, 1e-9) << "K, negative factor";
    // 1e6 / 0.8 * sqrt((0.0008 / 1550)^2 + (0.0006 / 1540)^2)
    EXPECT_NEAR(u[4], 0.808340733, 1e-8) << "compensated ue";

    // No value, no uncertainty: a missing compensator takes the compensated
    // sensor's, a missing reading its own, whatever standard error it came with.
    assigner.updateFromBands(readings(-1, 0.0, 3));
    // C's reading is missing, so S, which C compensates, loses both its value and its uncertainty,
    // and C has none either.
    EXPECT_TRUE(std::isnan(assigner.values()[4]) && std::isnan(assigner.uncertainties()[4]));
    EXPECT_TRUE(std::isnan(assigner.uncertainties()[3]));
    assigner.updateFromBands(readings(-1, 0.0, 4));
    EXPECT_TRUE(std::isnan(assigner.uncertainties()[4]));
    // A missing S leaves its compensator C untouched.
    EXPECT_FALSE(std::isnan(assigner.uncertainties()[3]));
}

TEST(SensorAssigner, RestartForgetsFirstValuesAndCountsButKeepsTheReference) {
    SensorAssigner assigner(tableOf("P,1549,1551,pm,,,\nQ,1559,1561,pm,,,\n"));
    // 1549.5 and 1550.5 are equally near P's centre, so the shorter one is chosen and P's
    // ambiguity count becomes 1.
    assigner.update({1549.5, 1550.5, 1560.0});
    // The reference stores the wavelengths just assigned, P 1549.5 and Q 1560.0.
    assigner.addReference();
    assigner.update({1550.001, 1560.002});
    EXPECT_EQ(assigner.ambiguousCounts(), (QVector<int>{1, 0}));

    // restart clears the counts and the current values, but the reference survives.
    assigner.restart();
    EXPECT_EQ(assigner.ambiguousCounts(), (QVector<int>{0, 0}));
    EXPECT_TRUE(std::isnan(assigner.values()[0]));
    assigner.update({1550.002, 1560.004});
    // The references: P's chosen peak 1549.5 (as near as 1550.5, shorter), Q's 1560.0.
    EXPECT_NEAR(assigner.values()[0], 1000.0 * (1550.002 - 1549.5), 1e-6);
    EXPECT_NEAR(assigner.values()[1], 4.0, 1e-6);

    // With the reference cleared and lambda0 empty, the first update after restart becomes the new
    // base.
    assigner.clearReference();
    assigner.restart();
    assigner.update({1550.002, 1560.004});
    EXPECT_NEAR(assigner.values()[0], 0.0, 1e-9);  // a new first value
    assigner.update({1550.003, 1560.004});
    EXPECT_NEAR(assigner.values()[0], 1.0, 1e-6);
}

TEST(SensorAssigner, EmptyTableGivesEmptyResults) {
    // A default-constructed assigner has no sensors, so peaks give empty results rather than an
    // error.
    SensorAssigner assigner;
    assigner.update({1530.0, 1540.0});
    EXPECT_TRUE(assigner.values().isEmpty());
    EXPECT_TRUE(assigner.wavelengths().isEmpty());
    EXPECT_TRUE(assigner.ambiguousCounts().isEmpty());
}

// ---------------------------------------------------------------------------
// Units and the table file

TEST(SensorUnits, NamesParseBackAndNothingElseParses) {
    // Every unit's name parses back to the same unit.
    for (SensorUnit unit : {SensorUnit::Nanometre, SensorUnit::Picometre, SensorUnit::Microstrain,
                            SensorUnit::Kelvin})
        EXPECT_EQ(parseSensorUnit(sensorUnitName(unit)), unit);
    // Parsing is exact: it rejects the empty string, other letter case, surrounding spaces,
    // trailing punctuation and other spellings.
    for (const char* text : {"", "NM", "k", "µe", "ue ", "mK", "pm,"})
        EXPECT_FALSE(parseSensorUnit(QString::fromUtf8(text))) << text;
    // nm prints with four decimals, rounded from 1530.12345. pm prints with three, and a missing
    // value prints as the empty string.
    EXPECT_EQ(formatSensorValue(1530.12345, SensorUnit::Nanometre), "1530.1235");
    EXPECT_EQ(formatSensorValue(-2.5, SensorUnit::Picometre), "-2.500");
    EXPECT_EQ(formatSensorValue(NONE, SensorUnit::Kelvin), "");
}

TEST(SensorTableFile, ParsesCommentsBlankLinesSpacesCrlfAndDefaults) {
    // The input mixes CRLF and LF endings, puts comment and blank lines before the header, pads a
    // number with spaces, and leaves the last row without a newline.
    const QByteArray text(
        "\xEF\xBB\xBF# bridge, north span\r\n"
        "\r\n"
        "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\r\n"
        "# strain with its temperature reference\n"
        "Girder 1, 1549.5 ,1551,ue,1550.25,0.8,Temp\n"
        "\n"
        "Temp,1539,1541,K,,,\n"
        "Raw,1529,1531,nm,,,");
    SensorTable table;
    // parse signals success with an empty error string.
    ASSERT_EQ(SensorTable::parse(QString::fromUtf8(text), table), "");
    ASSERT_EQ(table.size(), 3);
    const Sensor& g = table.sensors()[0];
    // Spaces inside a name are kept, while the spaces around " 1549.5 " are dropped. Compensator
    // "Temp" names a row further down, so a forward reference is accepted.
    EXPECT_EQ(g.name, "Girder 1");
    EXPECT_EQ(g.lowNm, 1549.5);
    EXPECT_EQ(g.highNm, 1551.0);
    EXPECT_EQ(g.unit, SensorUnit::Microstrain);
    EXPECT_EQ(g.lambda0Nm, 1550.25);
    EXPECT_EQ(g.factor, 0.8);
    EXPECT_EQ(g.compensator, "Temp");
    const Sensor& t = table.sensors()[1];
    // Empty lambda0 and factor fields are absent, not zero, and effectiveFactor falls back to the
    // unit's default.
    EXPECT_FALSE(t.lambda0Nm);
    EXPECT_FALSE(t.factor);
    EXPECT_EQ(t.effectiveFactor(), DEFAULT_KELVIN_FACTOR);
    // indexOf is case-sensitive and returns -1 for an unknown name.
    EXPECT_EQ(table.indexOf("Raw"), 2);
    EXPECT_EQ(table.indexOf("raw"), -1);

    // The settings store's absent or empty key: no sensors.
    for (const char* empty : {"", "\n\n", "# nothing yet\n"}) {
        // Each parse starts from a copy of the full table, so the checks show that empty input
        // clears the old sensors instead of leaving them in place.
        SensorTable none = table;
        EXPECT_EQ(SensorTable::parse(QString::fromLatin1(empty), none), "") << empty;
        EXPECT_TRUE(none.isEmpty()) << empty;
    }
}

TEST(SensorTableFile, RoundTripIsExact) {
    QVector<Sensor> sensors;
    Sensor a;
    a.name = QStringLiteral("Dehnung Süd");  // not only ASCII
    a.lowNm = 1529.1234567890123;
    // The case needs a value that a formatter with too few digits would change on the way back.
    a.highNm = 0.1 + 1530.2;  // not the nearest double to any short decimal
    a.unit = SensorUnit::Microstrain;
    a.lambda0Nm = 1529.9999999999998;
    a.factor = 1e-7;
    a.compensator = QStringLiteral("T");
    Sensor t;
    t.name = QStringLiteral("T");
    t.lowNm = 1540;
    t.highNm = 1541.5;
    t.unit = SensorUnit::Kelvin;
    sensors << a << t;

    // Many sensors with random bands, a fixed seed.
    const unsigned seed = 20261217;
    // The fixed seed makes the run reproducible, and it is printed with every failure.
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> fraction(0.0, 0.4);
    for (int i = 0; i < 100; ++i) {
        Sensor s;
        s.name = QStringLiteral("S%1").arg(i + 1);
        // Sensor i's band lies within [1550 + i, 1550 + i + 0.9), so none of the generated bands
        // overlap each other or the two fixed sensors.
        s.lowNm = 1550.0 + i + fraction(random);
        s.highNm = s.lowNm + 0.1 + fraction(random);
        // Cycles through the enum values 0 to 3.
        s.unit = static_cast<SensorUnit>(i % 4);
        // Two of every three sensors get a lambda0, and four of every five get a factor. The
        // factor lies in [−0.5, −0.1), so it is never zero, which the table refuses.
        if (i % 3) s.lambda0Nm = s.lowNm + fraction(random);
        if (i % 5) s.factor = fraction(random) - 0.5;
        sensors << s;
    }
    SensorTable table;
    // assign returns an empty string when it accepts the sensors.
    ASSERT_EQ(table.assign(sensors), "");

    // The settings value must survive a locale with a decimal comma.
    const QLocale before;
    // Under a locale with a decimal comma, toText and parse must still agree. The default locale
    // is restored before any ASSERT, so an early return cannot leave it changed for later tests.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString text = table.toText();
    SensorTable back;
    const QString error = SensorTable::parse(text, back);
    QLocale::setDefault(before);

    ASSERT_EQ(error, "") << "seed " << seed;
    // Exact equality, so every double must come back bit for bit.
    EXPECT_TRUE(back == table) << "seed " << seed << "\n" << text.toStdString();
    EXPECT_EQ(back.toText(), text) << "seed " << seed;
    EXPECT_TRUE(text.startsWith(HEADER));
    // Whole and short numbers are written without padding, and absent fields stay empty.
    EXPECT_TRUE(text.contains("T,1540,1541.5,K,,,\n")) << text.toStdString();
}

TEST(SensorTableFile, AlarmColumnsAreReadAndWrittenOnlyWhenUsed) {
    // The alarm header adds three fields, alarm_low, alarm_high and deadband, for ten in all.
    const QString alarmHeader = QLatin1String(SensorTable::ALARM_HEADER) + QLatin1Char('\n');
    SensorTable table;
    // C's alarm fields show that spaces around them are trimmed and an empty one is absent.
    ASSERT_EQ(SensorTable::parse(alarmHeader + "A,1529,1531,pm,,,,-50,50.5,2\n"
                                               "B,1539,1541,K,,,,,,\n"
                                               "C,1549,1551,ue,,,, , 800 ,\n",
                                 table),
              "");
    const QVector<Sensor>& s = table.sensors();
    EXPECT_EQ(s[0].alarmLow, -50.0);
    EXPECT_EQ(s[0].alarmHigh, 50.5);
    EXPECT_EQ(s[0].deadband, 2.0);
    // B has all three alarm fields empty, so it has no alarm. The table still has alarms, because
    // A and C do.
    EXPECT_FALSE(s[1].hasAlarm());
    EXPECT_FALSE(s[2].alarmLow);
    EXPECT_EQ(s[2].alarmHigh, 800.0);
    EXPECT_FALSE(s[2].deadband);
    EXPECT_TRUE(table.hasAlarms());

    const QString text = table.toText();
    EXPECT_TRUE(text.startsWith(alarmHeader)) << text.toStdString();
    EXPECT_TRUE(text.contains("A,1529,1531,pm,,,,-50,50.5,2\n")) << text.toStdString();
    // Once any sensor has an alarm, toText writes all ten fields for every row, even a row without
    // alarms.
    EXPECT_TRUE(text.contains("B,1539,1541,K,,,,,,\n")) << text.toStdString();
    SensorTable back;
    ASSERT_EQ(SensorTable::parse(text, back), "");
    EXPECT_TRUE(back == table);

    // Without any alarm field the table is written with the plain header,
    // whichever header it was read with.
    SensorTable plain;
    ASSERT_EQ(SensorTable::parse(alarmHeader + "B,1539,1541,K,,,,,,\n", plain), "");
    EXPECT_FALSE(plain.hasAlarms());
    // No alarm field is used anywhere, so the table goes back to the plain header and seven
    // fields.
    EXPECT_EQ(plain.toText(), HEADER + "B,1539,1541,K,,,\n");
    EXPECT_TRUE(plain == tableOf("B,1539,1541,K,,,\n"));
}

struct BadFile {
    const char* what;
    const char* text;
    int line;
    const char* reason;  // part of the message
};

const BadFile BAD_FILES[] = {
    {"missing header", "A,1529,1531,nm,,,\n", 1, "missing header"},
    {"header not exactly", "# table\n\nname,low_nm,high_nm,unit,lambda0_nm,factor\nA,1,2,nm,,,\n",
     3, "missing header"},
    {"header in other case", "Name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n", 1,
     "missing header"},
    {"too few fields", "@A,1529,1531,nm,,\n", 2, "6 fields instead of 7"},
    {"too many fields", "@A,1529,1531,nm,,,,\n", 2, "8 fields instead of 7"},
    {"unknown unit", "@A,1529,1531,nm,,,\n# next\nB,1539,1541,mK,,,\n", 4, "unknown unit \"mK\""},
    {"low not a number", "@A,15x9,1531,nm,,,\n", 2, "low_nm \"15x9\" is not a number"},
    {"high not a number", "@A,1529,,nm,,,\n", 2, "high_nm \"\" is not a number"},
    {"lambda0 not a number", "@A,1529,1531,pm,1530.0.1,,\n", 2, "lambda0_nm \"1530.0.1\""},
    {"factor not a number", "@A,1529,1531,ue,,0.78x,\n", 2, "factor \"0.78x\""},
    {"nan is not a number", "@A,1529,1531,ue,nan,,\n", 2, "not a number"},
    {"infinity is not a number", "@A,1529,inf,nm,,,\n", 2, "not a number"},
    {"low above high", "@A,1531,1529,nm,,,\n", 2, "low_nm 1531 is not below high_nm 1529"},
    {"low equal to high", "@A,1531,1531,nm,,,\n", 2, "is not below"},
    {"duplicate name", "@A,1529,1531,nm,,,\n\nB,1539,1541,nm,,,\nA,1549,1551,nm,,,\n", 5,
     "duplicate name \"A\""},
    {"empty name", "@,1529,1531,nm,,,\n", 2, "empty name"},
    {"overlapping bands", "@A,1529,1531,nm,,,\nB,1539,1541,nm,,,\nC,1530.5,1532,nm,,,\n", 4,
     "band of \"C\" overlaps the band of \"A\""},
    {"band inside another", "@A,1529,1535,nm,,,\nB,1530,1531,nm,,,\n", 3, "overlaps"},
    {"unknown compensator", "@A,1529,1531,ue,,,X\nB,1539,1541,nm,,,\n", 2,
     "unknown compensator \"X\""},
    {"own compensator", "@A,1529,1531,ue,,,B\nB,1539,1541,ue,,,B\n", 3, "its own compensator"},
    {"chained compensators", "@A,1529,1531,ue,,,B\nB,1539,1541,ue,,,C\nC,1549,1551,K,,,\n", 2,
     "compensator \"B\" has a compensator itself"},
    {"circular compensators", "@A,1529,1531,ue,,,B\nB,1539,1541,ue,,,A\n", 2, "chained"},
    {"zero lambda0", "@A,1529,1531,ue,0,,\n", 2, "lambda0_nm of \"A\" must be a positive"},
    {"zero factor", "@A,1529,1531,K,,0,\n", 2, "factor of \"A\" must be a number other than 0"},
    // '!' stands for the header with the alarm columns.
    {"alarm fields under the plain header", "@A,1529,1531,pm,,,,1,2,0\n", 2,
     "10 fields instead of 7"},
    {"seven fields under the alarm header", "!A,1529,1531,pm,,,\n", 2, "7 fields instead of 10"},
    {"alarm_low not a number", "!A,1529,1531,pm,,,,1x,,\n", 2, "alarm_low \"1x\" is not a number"},
    {"alarm_high infinite", "!A,1529,1531,pm,,,,,inf,\n", 2, "alarm_high \"inf\""},
    {"alarm low above high", "!A,1529,1531,pm,,,,5,1,\n", 2,
     "alarm_low 5 is not below alarm_high 1"},
    {"alarm low equal to high", "!A,1529,1531,pm,,,,5,5,\n", 2, "is not below alarm_high"},
    {"negative deadband", "!A,1529,1531,pm,,,,,,-0.5\n", 2, "deadband of \"A\" must be"},
};

TEST(SensorTableFile, BadFilesAreRefusedWholeWithTheirLine) {
    // A non-empty previous table makes it visible whether a refused parse left the table
    // untouched.
    const SensorTable previous = tableOf("Old,1500,1501,nm,,,\n");
    for (const BadFile& bad : BAD_FILES) {
        // '@' at the start stands for the header line.
        QString text = QString::fromLatin1(bad.text);
        if (text.startsWith('@')) text = HEADER + text.mid(1);
        if (text.startsWith('!'))
            text = QLatin1String(SensorTable::ALARM_HEADER) + QLatin1Char('\n') + text.mid(1);
        SensorTable table = previous;
        const QString error = SensorTable::parse(text, table);
        const QString prefix = QStringLiteral("line %1: ").arg(bad.line);
        // Every error begins with "line N: ", where N is the line counted as described above.
        EXPECT_TRUE(error.startsWith(prefix)) << bad.what << ": " << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(bad.reason)))
            << bad.what << ": " << error.toStdString();
        // The whole file is refused, even when the rows before the bad one are valid.
        EXPECT_TRUE(table == previous) << bad.what;
    }
}

TEST(SensorTableAssign, RefusesNamingTheSensorAndKeepsTheTable) {
    Sensor good;
    good.name = "A";
    good.lowNm = 1529;
    good.highNm = 1531;
    struct Bad {
        QString name;
        QString expected;
    };
    // Errors name the sensor by its quoted name, or by its 1-based position when the name is empty
    // ("sensor 2").
    const Bad cases[] = {
        {"B,1", "sensor \"B,1\": name \"B,1\" contains a comma"},
        {" B", "begins or ends with a space"},
        {"B\n", "control character"},
        {"", "sensor 2: empty name"},
        {"A", "sensor \"A\": duplicate name \"A\""},
    };
    for (const Bad& c : cases) {
        SensorTable table;
        ASSERT_EQ(table.assign({good}), "");
        Sensor other = good;
        other.name = c.name;
        // other gets its own band, so the name is its only fault.
        other.lowNm = 1540;
        other.highNm = 1541;
        const QString error = table.assign({good, other});
        EXPECT_TRUE(error.contains(c.expected)) << error.toStdString();
        // A refused assign keeps the one sensor that was assigned before it.
        EXPECT_EQ(table.size(), 1) << c.expected.toStdString();
    }
}

}  // namespace

namespace {

TEST(SensorAverager, BlocksOfStepsWithMissingReadingsAndShortRuns) {
    const double nan = std::nan("");
    // Blocks of three steps: add returns true only on the step that completes a block.
    SensorAverager averager(3);
    // Sensor 0 always read, sensor 1 once, sensor 2 never.
    EXPECT_FALSE(averager.add({1.0, nan, nan}, {0.1, nan, nan}));
    EXPECT_FALSE(averager.add({2.0, 5.0, nan}, {0.1, 0.5, nan}));
    // Sensor 0's readings 1, 2, 3 give mean 2 and sample standard deviation 1, so its uncertainty
    // is 1/√3. Sensor 1 has a single reading, which keeps its own 0.5. Sensor 2 has none, so both
    // results are NaN.
    ASSERT_TRUE(averager.add({3.0, nan, nan}, {0.1, nan, nan}));
    EXPECT_DOUBLE_EQ(averager.values()[0], 2.0);
    EXPECT_DOUBLE_EQ(averager.uncertainties()[0], 1.0 / std::sqrt(3.0)) << "s / sqrt(n), s = 1";
    EXPECT_DOUBLE_EQ(averager.values()[1], 5.0);
    EXPECT_DOUBLE_EQ(averager.uncertainties()[1], 0.5) << "one reading keeps its own";
    EXPECT_TRUE(std::isnan(averager.values()[2]));
    EXPECT_TRUE(std::isnan(averager.uncertainties()[2]));
    // A run shorter than a block gives nothing; a new run starts afresh.
    EXPECT_FALSE(averager.add({10.0, 10.0, 10.0}, {1.0, 1.0, 1.0}));
    averager.restart();
    // Values near 1550 with spread 1e-4 check the mean and the spread without the large offset
    // swamping them.
    EXPECT_FALSE(averager.add({1550.0001, nan, nan}, {0.1, nan, nan}));
    EXPECT_FALSE(averager.add({1550.0002, nan, nan}, {0.1, nan, nan}));
    ASSERT_TRUE(averager.add({1550.0003, nan, nan}, {0.1, nan, nan}));
    EXPECT_NEAR(averager.values()[0], 1550.0002, 1e-12);
    EXPECT_NEAR(averager.uncertainties()[0], 0.0001 / std::sqrt(3.0), 1e-12);

    // With a block of one, every add completes a block, and each value and uncertainty passes
    // through unchanged.
    SensorAverager single(1);
    ASSERT_TRUE(single.add({4.0, nan}, {0.25, nan}));
    EXPECT_EQ(single.values()[0], 4.0);
    EXPECT_EQ(single.uncertainties()[0], 0.25);
}

}  // namespace
