/*
 * Tests the AcquisitionOptions panel through its public getters and setters and through its child
 * widgets, which are looked up by object name. The tests cover: FBG selection text turned into
 * zero-based peak indices, the form's limits, texts, buddies and mnemonics, rounding a typed even
 * point count down to odd, and keeping the wavelength window at least one nanometre wide. They
 * also cover saving and loading settings with clamping, and aligning the label column after a
 * resize. Each test builds its own panel. Settings tests write INI files in a temporary directory
 * owned by a fixture.
 */
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include "acquisitionoptions.h"
#include "defaults.h"
#include "panels_guitest.h"

namespace {

// ---------------------------------------------------------------------------
// FBG selection

struct FbgCase {
    // Text handed to setSelectedFBGs, which must also come back unchanged from getSelectedFBGs.
    const char* text;
    // Number of peaks passed to getSelectedFBGsVector, which bounds the valid one-based entries.
    int count;
    // Zero-based indices in the order they were typed.
    QVector<int> expected;
};

// Lets gtest print a readable name for a failing parameter instead of the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const FbgCase& c) {
    return os << "text '" << c.text << "' with " << c.count << " peaks";
}

class FbgSelection : public testing::TestWithParam<FbgCase> {};

// Checks both the index vector and that the stored text round-trips as typed.
TEST_P(FbgSelection, GivesTheIndicesOfTheListOrEveryPeak) {
    AcquisitionOptions options;
    options.setSelectedFBGs(QString::fromUtf8(GetParam().text));
    EXPECT_EQ(options.getSelectedFBGsVector(GetParam().count), GetParam().expected);
    EXPECT_EQ(options.getSelectedFBGs(), QString::fromUtf8(GetParam().text));
}

// Entries are one-based and keep their order and duplicates, so "4,1" with 4 peaks gives {3, 0},
// and spaces, a leading plus and a trailing comma are accepted. Empty text or only commas selects
// nothing. A zero, a negative or too-large number, an overflowing number, a non-number, a range
// such as "1-3" or a blank entry between numbers falls back to every peak. With 0 peaks, every
// text gives an empty vector.
INSTANTIATE_TEST_SUITE_P(
    Cases, FbgSelection,
    testing::Values(FbgCase{"all", 4, {0, 1, 2, 3}}, FbgCase{"", 4, {}}, FbgCase{",,,", 4, {}},
                    FbgCase{"4,1", 4, {3, 0}}, FbgCase{" 2 , 3", 4, {1, 2}},
                    FbgCase{"2,2", 4, {1, 1}}, FbgCase{"+2,1,", 4, {1, 0}},
                    FbgCase{"5", 4, {0, 1, 2, 3}}, FbgCase{"0", 4, {0, 1, 2, 3}},
                    FbgCase{"-1", 4, {0, 1, 2, 3}}, FbgCase{"1,x", 4, {0, 1, 2, 3}},
                    FbgCase{"1-3", 4, {0, 1, 2, 3}}, FbgCase{"1, ,2", 4, {0, 1, 2, 3}},
                    FbgCase{"-2147483648", 3, {0, 1, 2}}, FbgCase{"99999999999", 3, {0, 1, 2}},
                    FbgCase{"all", 0, {}}, FbgCase{"", 0, {}}, FbgCase{"1", 0, {}},
                    FbgCase{"1,x", 0, {}}));

// The line edit is read at each call rather than cached. After typing "3,1", 3 peaks give {2, 0},
// while 2 peaks make entry 3 invalid and so give every peak, {0, 1}.
TEST(FbgSelection, TypedTextIsReadAtEveryCall) {
    AcquisitionOptions options;
    auto* line = child<QLineEdit>(&options, "lineFBGs");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "all");
    line->clear();
    QTest::keyClicks(line, "3,1");
    EXPECT_EQ(options.getSelectedFBGsVector(3), (QVector<int>{2, 0}));
    EXPECT_EQ(options.getSelectedFBGsVector(2), (QVector<int>{0, 1}));
}

// ---------------------------------------------------------------------------
// Construction and form

// Every value of the panel equals the shared defaults; the device name is given.
void expectDefaults(const AcquisitionOptions& options, const char* deviceName) {
    double min = 0.0;
    double max = 0.0;
    options.getRange(min, max);
    EXPECT_EQ(options.getDeviceName(), deviceName);
    EXPECT_EQ(options.getExposureTime(), EXPOSURE_TIME_MS);
    EXPECT_EQ(options.getExposureWait(), EXPOSURE_WAIT_MS);
    EXPECT_EQ(options.getBaselineOrder(), BASELINE_ORDER);
    EXPECT_EQ(options.getBaselineIters(), BASELINE_ITERS);
    EXPECT_EQ(options.getPeakRising(), PEAK_RISING);
    EXPECT_EQ(options.getPeakFalling(), PEAK_FALLING);
    EXPECT_EQ(options.getPeakPoints(), PEAK_POINTS);
    EXPECT_EQ(options.getSelectedFBGs(), "all");
    EXPECT_EQ(min, RANGE_MIN);
    EXPECT_EQ(max, RANGE_MAX);
}

// A freshly built panel has an empty device name, unlike loading from an empty settings file,
// which fills in a default device name. The derived cycle and total times are checked at the
// defaults and again after changing exposure and wait.
TEST(AcquisitionOptionsForm, StartsWithTheSharedDefaults) {
    AcquisitionOptions options;
    EXPECT_EQ(options.title(), "Signal acquisition");
    expectDefaults(options, "");
    EXPECT_EQ(options.getCycleTime(), 20.0);
    EXPECT_EQ(options.getTotalTime(), 100.0);

    options.setExposureTime(25.5);
    options.setExposureWait(0.0);
    EXPECT_EQ(options.getCycleTime(), 35.5);
    EXPECT_EQ(options.getTotalTime(), 35.5);
}

// One expected spin box: its object name, optional label row, limits, step, decimals, suffix and
// tooltip.
struct SpinCase {
    const char* name;
    const char* label;  // object name of the row's label, empty for none
    const char* labelText;
    double minimum;
    double maximum;
    double step;
    int decimals;  // -1 for an integer spin box
    const char* suffix;
    const char* toolTip;
};

// The decimals field selects the widget type: -1 expects a QSpinBox, and anything else a
// QDoubleSpinBox with that many decimals. The two range fields have no label row and no tooltip.
TEST(AcquisitionOptionsForm, FieldsHaveTheirLimitsTextsAndBuddies) {
    const SpinCase cases[] = {
        {"spinExposure", "label1", "E&xposure time:", 1, 1000, 1, 2, " ms",
         "Integration time. Controls the acquisition rate and signal strength."},
        {"spinWait", "label2", "Sleep ti&me:", 0, 100000, 1, 2, " ms",
         "Extra time to wait between each measurement."},
        {"spinMin", "", "", 1509, 1596, 1, 1, " nm", ""},
        {"spinMax", "", "", 1509, 1597, 1, 1, " nm", ""},
        {"spinOrder", "label3", "Pol&ynomial order:", 0, 10, 1, -1, "",
         "Order of the polynomial to fit the baseline."},
        {"spinIter", "label4", "&Iteration limit:", 0, 1000, 1, -1, "",
         "Maximum number of iterations to perform. Set to 0 to disable baseline removal."},
        {"spinRising", "label5", "&Rising threshold:", 0, 10, 0.1, 2, "x", "Rising threshold."},
        {"spinFalling", "label6", "Fa&lling threshold:", 0, 10, 0.1, 2, "x", "Falling threshold."},
        {"spinPoints", "label7", "&Points:", 1, 51, 2, -1, "",
         "Number of points used in peak detection."},
    };
    AcquisitionOptions options;
    for (const SpinCase& c : cases) {
        SCOPED_TRACE(c.name);
        QAbstractSpinBox* field = child<QAbstractSpinBox>(&options, c.name);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->toolTip(), c.toolTip);
        if (c.decimals < 0) {
            auto* spin = qobject_cast<QSpinBox*>(field);
            ASSERT_NE(spin, nullptr);
            EXPECT_EQ(spin->minimum(), c.minimum);
            EXPECT_EQ(spin->maximum(), c.maximum);
            EXPECT_EQ(spin->singleStep(), c.step);
            EXPECT_EQ(spin->suffix(), c.suffix);
        } else {
            auto* spin = qobject_cast<QDoubleSpinBox*>(field);
            ASSERT_NE(spin, nullptr);
            EXPECT_EQ(spin->minimum(), c.minimum);
            EXPECT_EQ(spin->maximum(), c.maximum);
            // The tolerant comparison is needed because the 0.1 steps of the threshold fields are
            // not exact binary values.
            EXPECT_DOUBLE_EQ(spin->singleStep(), c.step);
            EXPECT_EQ(spin->decimals(), c.decimals);
            EXPECT_EQ(spin->suffix(), c.suffix);
        }
        // Only rows with a label get the buddy, minimum width and size policy checks, so an empty
        // label name skips them.
        if (*c.label) {
            auto* label = child<QLabel>(&options, c.label);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->text(), c.labelText);
            EXPECT_EQ(label->buddy(), field);
            EXPECT_GE(label->minimumWidth(), 120);
            EXPECT_EQ(field->sizePolicy().horizontalPolicy(), QSizePolicy::MinimumExpanding);
            EXPECT_EQ(field->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        }
    }
    // A single tooltip on the rising label describes both thresholds.
    EXPECT_EQ(child<QLabel>(&options, "label5")->toolTip(),
              "Thresholds (proportional to the mean)");
    EXPECT_EQ(child<QLabel>(&options, "rangeLabel")->text(), "to");
    EXPECT_EQ(child<QLabel>(&options, "label")->buddy(),
              child<QLineEdit>(&options, "lineDeviceName"));
    EXPECT_EQ(child<QLabel>(&options, "label7_2")->buddy(), child<QLineEdit>(&options, "lineFBGs"));
    // Each group box is checked for its title, for being flat and for not being checkable.
    const char* const groups[][2] = {{"groupBox_2", "Basic"},
                                     {"groupRange", "Range"},
                                     {"groupBox_4", "Baseline"},
                                     {"groupBox_3", "Peak detection"}};
    for (const auto& group : groups) {
        auto* box = child<QGroupBox>(&options, group[0]);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->title(), group[1]);
        EXPECT_TRUE(box->isFlat()) << group[0];
        EXPECT_FALSE(box->isCheckable()) << group[0];
    }
}

// Each letter is the one after '&' in its row's label, so Alt plus that letter must move focus
// into the buddy field. V and F belong to the device name and FBG rows.
TEST(AcquisitionOptionsForm, EveryMnemonicFocusesTheFieldOfItsRow) {
    const std::pair<Qt::Key, const char*> rows[] = {
        {Qt::Key_V, "lineDeviceName"}, {Qt::Key_X, "spinExposure"}, {Qt::Key_M, "spinWait"},
        {Qt::Key_Y, "spinOrder"},      {Qt::Key_I, "spinIter"},     {Qt::Key_R, "spinRising"},
        {Qt::Key_L, "spinFalling"},    {Qt::Key_P, "spinPoints"},   {Qt::Key_F, "lineFBGs"},
    };
    AcquisitionOptions options;
    // The panel must be shown and active for Alt shortcuts and focus changes to take effect.
    showActive(&options);
    for (const auto& row : rows) {
        QWidget* field = child<QWidget>(&options, row.second);
        ASSERT_NE(field, nullptr);
        QTest::keyClick(&options, row.first, Qt::AltModifier);
        EXPECT_TRUE(field->hasFocus()) << "Alt+" << QKeySequence(row.first).toString().toStdString()
                                       << " should focus " << row.second;
    }
}

// ---------------------------------------------------------------------------
// Odd number of fit points

enum class Leave { Return, FocusOut };

// Text typed into the points field, how editing ends, and the point count expected afterwards.
struct TypedPointsCase {
    const char* typed;
    Leave leave;
    int expected;
};

// Finishing an edit with Return or by losing focus turns an even count into the odd number below
// it: 10 gives 9, 2 gives 1 and 50 gives 49, while 1, 13 and 51 stay as typed.
TEST(OddPoints, FinishedEditingMakesAnEvenCountOdd) {
    const TypedPointsCase cases[] = {
        {"10", Leave::Return, 9},    {"10", Leave::FocusOut, 9},  {"1", Leave::Return, 1},
        {"1", Leave::FocusOut, 1},   {"2", Leave::Return, 1},     {"51", Leave::Return, 51},
        {"50", Leave::FocusOut, 49}, {"13", Leave::FocusOut, 13},
    };
    AcquisitionOptions options;
    showActive(&options);
    auto* points = child<QSpinBox>(&options, "spinPoints");
    auto* other = child<QLineEdit>(&options, "lineFBGs");
    ASSERT_NE(points, nullptr);
    for (const TypedPointsCase& c : cases) {
        SCOPED_TRACE(std::string("typed ") + c.typed +
                     (c.leave == Leave::Return ? " then Return" : " then focus out"));
        // Selecting all first makes the typed text replace the previous case's value instead of
        // appending to it.
        points->setFocus();
        points->selectAll();
        QTest::keyClicks(points, c.typed);
        if (c.leave == Leave::Return) {
            QTest::keyClick(points, Qt::Key_Return);
        } else {
            other->setFocus();
        }
        // Guards that the focus-out cases really moved focus away, otherwise the rounding would
        // not have been triggered.
        EXPECT_FALSE(points->hasFocus() && c.leave == Leave::FocusOut);
        EXPECT_EQ(options.getPeakPoints(), c.expected);
    }
}

// Only a finished edit rounds. A setter, loadSettings and arrow steps keep even values. Stepping
// from 9 by the field's step of 2 gives 11, then 13.
TEST(OddPoints, SettersAndArrowsLeaveTheValueAlone) {
    AcquisitionOptions options;
    options.setPeakPoints(10);
    EXPECT_EQ(options.getPeakPoints(), 10);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    // Only this key is stored, so loadSettings must apply it while taking defaults for every other
    // key.
    settings.setValue("peakPoints", 12);
    options.loadSettings(settings);
    EXPECT_EQ(options.getPeakPoints(), 12);

    options.setPeakPoints(9);
    auto* points = child<QSpinBox>(&options, "spinPoints");
    ASSERT_NE(points, nullptr);
    points->stepUp();
    EXPECT_EQ(options.getPeakPoints(), 11);
    QTest::keyClick(points, Qt::Key_Up);
    EXPECT_EQ(options.getPeakPoints(), 13);
}

// ---------------------------------------------------------------------------
// Wavelength window check

struct RangeCase {
    const char* what;
    double min0, max0;  // applied first through setRange
    const char* field;  // the field that is then changed
    double value;       // its new value
    double min1, max1;  // the resulting window
};

// After any change, the maximum is kept at least one nanometre above the minimum. For example,
// with a window of 1540 to 1540.5, raising the minimum to 1540.4 pushes the maximum to 1541.4. A
// minimum of 2000 is clamped to the field limit 1596, and the maximum follows to 1597. Raising the
// maximum never touches the minimum.
TEST(RangeCheck, KeepsTheMaximumOneNanometreAboveTheMinimum) {
    const RangeCase cases[] = {
        {"maximum lowered below the minimum + 1", 1549.5, 1560, "spinMax", 1550, 1549.5, 1550.5},
        {"minimum raised above the maximum", 1509, 1590, "spinMin", 1596, 1596, 1597},
        {"maximum lowered to its limit", 1509, 1597, "spinMax", 1509, 1509, 1510},
        {"minimum raised to exactly maximum - 1", 1509, 1560, "spinMin", 1559, 1559, 1560},
        {"minimum raised by less than a nanometre", 1540, 1540.5, "spinMin", 1540.4, 1540.4,
         1541.4},
        {"maximum raised", 1540, 1541, "spinMax", 1580, 1540, 1580},
        {"minimum beyond its limit", 1509, 1520, "spinMin", 2000, 1596, 1597},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new panel per case keeps one case's window from carrying into the next.
        AcquisitionOptions options;
        options.setRange(c.min0, c.max0);
        // A programmatic setValue must trigger the check too, not only typing.
        child<QDoubleSpinBox>(&options, c.field)->setValue(c.value);
        double min = 0.0;
        double max = 0.0;
        options.getRange(min, max);
        EXPECT_DOUBLE_EQ(min, c.min1);
        EXPECT_DOUBLE_EQ(max, c.max1);
    }
}

// The check applies to a typed value committed with Return and to setRange. Reversed arguments
// such as 1560 and 1520 keep the minimum and give a maximum of 1561.
TEST(RangeCheck, AppliesToTypedValuesAndToSetRange) {
    AcquisitionOptions options;
    showActive(&options);
    auto* spinMax = child<QDoubleSpinBox>(&options, "spinMax");
    ASSERT_NE(spinMax, nullptr);
    options.setRange(1549.5, 1570);
    spinMax->setFocus();
    spinMax->selectAll();
    QTest::keyClicks(spinMax, "1550");
    QTest::keyClick(spinMax, Qt::Key_Return);
    double min = 0.0;
    double max = 0.0;
    options.getRange(min, max);
    EXPECT_DOUBLE_EQ(min, 1549.5);
    EXPECT_DOUBLE_EQ(max, 1550.5);

    options.setRange(1560, 1520);
    options.getRange(min, max);
    EXPECT_DOUBLE_EQ(min, 1560);
    EXPECT_DOUBLE_EQ(max, 1561);
}

// ---------------------------------------------------------------------------
// Settings

class AcquisitionSettings : public testing::Test {
protected:
    // An invalid temporary directory would make every file path unusable, so the test stops early.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString file(const char* name) const { return dir.filePath(name); }

    // Owned by the fixture, so each test's INI files are removed when the test ends.
    QTemporaryDir dir;
};

// Moves every setting away from its default, so a later load must overwrite each one for the
// checks to pass.
void changeEverything(AcquisitionOptions& options) {
    options.setDeviceName("/dev/other");
    options.setExposureTime(33.25);
    options.setExposureWait(12.5);
    options.setBaselineOrder(3);
    options.setBaselineIters(0);
    options.setPeakRising(2.5);
    options.setPeakFalling(0.3);
    options.setPeakPoints(15);
    options.setSelectedFBGs("2,1");
    options.setRange(1520.5, 1580.2);
}

// Loading an empty file resets every value to its default, including the default device name, and
// must not add any keys to the file.
TEST_F(AcquisitionSettings, AbsentKeysGiveTheDefaults) {
    AcquisitionOptions options;
    changeEverything(options);
    QSettings settings(file("empty.ini"), QSettings::IniFormat);
    options.loadSettings(settings);
    expectDefaults(options, "/dev/imon512e20");
    EXPECT_TRUE(settings.allKeys().isEmpty()) << "loading must not write";
}

// The inner scope destroys the first panel and its QSettings, which flushes the file before it is
// reopened.
TEST_F(AcquisitionSettings, SavedValuesLoadBackIntoAFreshPanel) {
    {
        AcquisitionOptions options;
        changeEverything(options);
        QSettings settings(file("round.ini"), QSettings::IniFormat);
        options.saveSettings(settings);
    }
    QSettings settings(file("round.ini"), QSettings::IniFormat);
    // All 11 values are saved as top-level keys with no groups.
    EXPECT_EQ(settings.allKeys().size(), 11);
    EXPECT_TRUE(settings.childGroups().isEmpty()) << "keys lie at the top level";
    AcquisitionOptions options;
    options.loadSettings(settings);
    double min = 0.0;
    double max = 0.0;
    options.getRange(min, max);
    EXPECT_EQ(options.getDeviceName(), "/dev/other");
    EXPECT_EQ(options.getExposureTime(), 33.25);
    EXPECT_EQ(options.getExposureWait(), 12.5);
    EXPECT_EQ(options.getBaselineOrder(), 3);
    EXPECT_EQ(options.getBaselineIters(), 0);
    EXPECT_EQ(options.getPeakRising(), 2.5);
    EXPECT_EQ(options.getPeakFalling(), 0.3);
    EXPECT_EQ(options.getPeakPoints(), 15);
    EXPECT_EQ(options.getSelectedFBGs(), "2,1");
    EXPECT_DOUBLE_EQ(min, 1520.5);
    EXPECT_DOUBLE_EQ(max, 1580.2);
}

// Captures what a settings store is asked to write, with the value types.
QSettings::SettingsMap written;

// Reading yields nothing, so the captured store always starts empty.
bool readNothing(QIODevice&, QSettings::SettingsMap&) {
    return true;
}
// Keeps the map from the last write, which happens when the QSettings is synced or destroyed.
bool captureWrite(QIODevice&, const QSettings::SettingsMap& map) {
    written = map;
    return true;
}

// A custom format receives the QVariants themselves, so their types can be checked; an INI file
// would read them back as strings.
TEST_F(AcquisitionSettings, KeysAreWrittenWithTheirValueTypes) {
    const QSettings::Format format =
        QSettings::registerFormat("capture", readNothing, captureWrite);
    ASSERT_NE(format, QSettings::InvalidFormat);
    AcquisitionOptions options;
    options.setDeviceName("/dev/x");
    {
        QSettings settings(file("types.capture"), format);
        options.saveSettings(settings);
    }
    const std::pair<const char*, int> keys[] = {
        {"deviceName", QMetaType::QString},     {"exposureTime", QMetaType::Double},
        {"exposureWait", QMetaType::Double},    {"baselineOrder", QMetaType::Int},
        {"baselineIterations", QMetaType::Int}, {"peakRising", QMetaType::Double},
        {"peakFalling", QMetaType::Double},     {"peakPoints", QMetaType::Int},
        {"selectedFBGs", QMetaType::QString},   {"rangeMin", QMetaType::Double},
        {"rangeMax", QMetaType::Double},
    };
    EXPECT_EQ(written.size(), 11);
    for (const auto& key : keys) {
        ASSERT_TRUE(written.contains(key.first)) << key.first;
        EXPECT_EQ(written.value(key.first).userType(), key.second) << key.first;
    }
    EXPECT_EQ(written.value("deviceName").toString(), "/dev/x");
    // Only the device name was changed, so rangeMax holds the shared default.
    EXPECT_EQ(written.value("rangeMax").toDouble(), RANGE_MAX);
}

// Keys stored in an INI file before loading, and a predicate that the loaded panel must satisfy.
struct StoredCase {
    const char* what;
    std::vector<std::pair<const char*, QVariant>> stored;
    std::function<bool(const AcquisitionOptions&)> holds;
};

TEST_F(AcquisitionSettings, OutOfRangeOrUnreadableValuesAreClamped) {
    // Exact equality is used because clamped limits and defaults are stored exactly.
    auto range = [](const AcquisitionOptions& o, double wantMin, double wantMax) {
        double min = 0.0;
        double max = 0.0;
        o.getRange(min, max);
        return min == wantMin && max == wantMax;
    };
    // A reversed window past both limits becomes 1596 to 1597. A window under a nanometre wide
    // gets its maximum raised to the minimum plus one. Non-numbers, nan and infinities give the
    // defaults. Values past a field's limits are clamped to them. An exposure of 12.3456 is
    // rounded to the field's two decimals, giving 12.35.
    const StoredCase cases[] = {
        {"window beyond both limits",
         {{"rangeMin", 1600.0}, {"rangeMax", 1500.0}},
         [&](const AcquisitionOptions& o) { return range(o, 1596, 1597); }},
        {"window narrower than a nanometre",
         {{"rangeMin", 1550.0}, {"rangeMax", 1550.5}},
         [&](const AcquisitionOptions& o) { return range(o, 1550, 1551); }},
        {"exposure time not a number: the default",
         {{"exposureTime", "fast"}},
         [](const AcquisitionOptions& o) { return o.getExposureTime() == EXPOSURE_TIME_MS; }},
        {"exposure time nan: the default",
         {{"exposureTime", "nan"}},
         [](const AcquisitionOptions& o) { return o.getExposureTime() == EXPOSURE_TIME_MS; }},
        {"rising threshold infinite: the default",
         {{"peakRising", "-inf"}},
         [](const AcquisitionOptions& o) { return o.getPeakRising() == PEAK_RISING; }},
        {"exposure time too long",
         {{"exposureTime", 5000.0}},
         [](const AcquisitionOptions& o) { return o.getExposureTime() == 1000.0; }},
        {"negative sleep time",
         {{"exposureWait", -5.0}},
         [](const AcquisitionOptions& o) { return o.getExposureWait() == 0.0; }},
        {"exposure rounded to two decimals",
         {{"exposureTime", 12.3456}},
         [](const AcquisitionOptions& o) { return o.getExposureTime() == 12.35; }},
        {"too many points",
         {{"peakPoints", 100}},
         [](const AcquisitionOptions& o) { return o.getPeakPoints() == 51; }},
        {"order not a number: the default",
         {{"baselineOrder", "high"}},
         [](const AcquisitionOptions& o) { return o.getBaselineOrder() == BASELINE_ORDER; }},
        {"iterations too many",
         {{"baselineIterations", 5000}},
         [](const AcquisitionOptions& o) { return o.getBaselineIters() == 1000; }},
        {"thresholds too high",
         {{"peakRising", 11.0}, {"peakFalling", 20.0}},
         [](const AcquisitionOptions& o) {
             return o.getPeakRising() == 10.0 && o.getPeakFalling() == 10.0;
         }},
    };
    int n = 0;
    for (const StoredCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A separate file per case keeps keys from one case out of the next.
        const QString path = file("clamp") + QString::number(n++) + ".ini";
        {
            QSettings settings(path, QSettings::IniFormat);
            for (const auto& kv : c.stored) settings.setValue(kv.first, kv.second);
        }
        QSettings settings(path, QSettings::IniFormat);
        AcquisitionOptions options;
        options.loadSettings(settings);
        EXPECT_TRUE(c.holds(options));
    }
}

// ---------------------------------------------------------------------------
// Label column alignment and rendering

TEST(AcquisitionOptionsLayout, ANewWidthGivesEveryLabelTheWidestLabelsWidth) {
    // Loading from an empty file, showing the panel at 360 wide and then resizing to 420 exercises
    // the alignment done when the width changes.
    AcquisitionOptions options;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings none(dir.filePath("none.ini"), QSettings::IniFormat);
    options.loadSettings(none);
    options.resize(360, 460);
    options.show();
    QCoreApplication::processEvents();
    options.resize(420, 460);
    QCoreApplication::processEvents();

    auto* rangeLabel = child<QLabel>(&options, "rangeLabel");
    ASSERT_NE(rangeLabel, nullptr);
    // The "to" label between the range fields is left out of the shared width.
    EXPECT_EQ(rangeLabel->minimumWidth(), 0);

    // Every other label must share one minimum width that fits its own text and is at least 120.
    const QList<QLabel*> labels = options.findChildren<QLabel*>();
    int common = -1;
    for (QLabel* label : labels) {
        if (label == rangeLabel) continue;
        if (common < 0) common = label->minimumWidth();
        EXPECT_EQ(label->minimumWidth(), common) << label->objectName().toStdString();
        EXPECT_GE(common, label->sizeHint().width()) << label->objectName().toStdString();
    }
    EXPECT_GE(common, 120);

    // The field columns of the separate form layouts now line up.
    const int exposureX = child<QWidget>(&options, "spinExposure")->mapTo(&options, QPoint()).x();
    for (const char* field : {"spinOrder", "spinRising", "spinPoints"}) {
        EXPECT_EQ(child<QWidget>(&options, field)->mapTo(&options, QPoint()).x(), exposureX)
            << field;
    }
    // saveScreenshot returns the written path, or an empty string when nothing was saved.
    ASSERT_FALSE(saveScreenshot(&options, "acquisitionoptions.png").isEmpty());
}

}  // namespace
