// The settings as plain values against the panels that show them: whatever the
// settings store holds, loadAcquisitionSettings() and loadRecordingSettings()
// give exactly what the window's panels would show after loading it, so a
// program without a window works with the window's values.

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QVariant>
#include <ostream>
#include <utility>
#include <vector>

#include "acquisitionoptions.h"
#include "acquisitionsettings.h"
#include "generaloptions.h"
#include "panels_guitest.h"
#include "recordingsettings.h"

namespace {

// One parameter of the store tests: a name and the keys written into a fresh INI store before the
// test runs; an empty list leaves the store with no keys at all.
struct StoreCase {
    const char* name;
    std::vector<std::pair<const char*, QVariant>> stored;
};

// gtest finds this overload by argument-dependent lookup and prints a failing case by its name
// instead of its raw bytes.
void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.name;
}

// Every field the acquisition panel shows, plus the derived cycleMs() and totalMs(), is compared
// with exact equality, so any rounding or clamping in the loader must match the panel's to the
// last bit.
void expectSame(const AcquisitionSettings& loaded, const AcquisitionSettings& shown) {
    EXPECT_EQ(loaded.deviceName, shown.deviceName);
    EXPECT_EQ(loaded.exposureMs, shown.exposureMs);
    EXPECT_EQ(loaded.sleepMs, shown.sleepMs);
    EXPECT_EQ(loaded.cycleMs(), shown.cycleMs());
    EXPECT_EQ(loaded.totalMs(), shown.totalMs());
    EXPECT_EQ(loaded.chain.baselineOrder, shown.chain.baselineOrder);
    EXPECT_EQ(loaded.chain.baselineIterations, shown.chain.baselineIterations);
    EXPECT_EQ(loaded.chain.rangeMin, shown.chain.rangeMin);
    EXPECT_EQ(loaded.chain.rangeMax, shown.chain.rangeMax);
    EXPECT_EQ(loaded.chain.rising, shown.chain.rising);
    EXPECT_EQ(loaded.chain.falling, shown.chain.falling);
    EXPECT_EQ(loaded.chain.points, shown.chain.points);
    EXPECT_EQ(loaded.chain.fbgSelection, shown.chain.fbgSelection);
}

class StoreTest : public ::testing::TestWithParam<StoreCase> {
protected:
    // Each test gets its own temporary directory, so no parameter sees keys written by another,
    // and the keys go in through QSettings so they are stored the way QSettings writes each
    // QVariant type.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<QSettings>(dir.path() + "/store.conf", QSettings::IniFormat);
        for (const auto& entry : GetParam().stored) store->setValue(entry.first, entry.second);
    }

    // Declared before store, so it is destroyed after it and the directory outlives the QSettings
    // that writes into it.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> store;
};

using AcquisitionStoreTest = StoreTest;

TEST_P(AcquisitionStoreTest, LoaderGivesWhatThePanelShows) {
    AcquisitionOptions panel;
    // The panel loads the same store, and what it then shows is the reference the plain loader
    // must match.
    panel.loadSettings(*store);
    expectSame(loadAcquisitionSettings(*store), panel.acquisitionSettings());

    // Written back by either side, the store reads the same again.
    QSettings written(dir.path() + "/written.conf", QSettings::IniFormat);
    // Saving the loaded values and loading them again through the loader and a fresh panel must
    // give the same values as the first panel, so already-clamped values survive a write and read
    // unchanged.
    saveAcquisitionSettings(written, loadAcquisitionSettings(*store));
    AcquisitionOptions reloaded;
    reloaded.loadSettings(written);
    expectSame(loadAcquisitionSettings(written), reloaded.acquisitionSettings());
    expectSame(loadAcquisitionSettings(written), panel.acquisitionSettings());
}

// gtest allows only letters, digits and underscores in the names the lambda returns, which is why
// every case name is written in camelCase.
INSTANTIATE_TEST_SUITE_P(
    Stores, AcquisitionStoreTest,
    ::testing::Values(
        StoreCase{"empty", {}},
        StoreCase{"everyKeyInRange",
                  {{"deviceName", "/dev/imon-x"},
                   {"exposureTime", 12.5},
                   {"exposureWait", 3.25},
                   {"baselineOrder", 4},
                   {"baselineIterations", 0},
                   {"peakRising", 0.0},
                   {"peakFalling", 0.0},
                   {"peakPoints", 10},
                   {"selectedFBGs", " 2 , 3"},
                   {"rangeMin", 1520.5},
                   {"rangeMax", 1560.0}}},
        StoreCase{"belowTheLimits",
                  {{"exposureTime", 0.0},
                   {"exposureWait", -5.0},
                   {"baselineOrder", -1},
                   {"baselineIterations", -3},
                   {"peakRising", -1.0},
                   {"peakFalling", -0.5},
                   {"peakPoints", 0},
                   {"rangeMin", 1000.0},
                   {"rangeMax", 1000.0}}},
        StoreCase{"aboveTheLimits",
                  {{"exposureTime", 5000.0},
                   {"exposureWait", 1e9},
                   {"baselineOrder", 11},
                   {"baselineIterations", 100000},
                   {"peakRising", 10.5},
                   {"peakFalling", 99.0},
                   {"peakPoints", 52},
                   {"rangeMin", 1600.0},
                   {"rangeMax", 1500.0}}},
        StoreCase{"moreDecimalsThanTheFields",
                  {{"exposureTime", 1.005},
                   {"exposureWait", 0.125},
                   {"peakRising", 0.555},
                   {"peakFalling", 1.23456},
                   {"rangeMin", 1520.25},
                   {"rangeMax", 1521.24}}},
        StoreCase{"windowNarrowerThanOneNanometre", {{"rangeMin", 1549.5}, {"rangeMax", 1550.0}}},
        StoreCase{"minimumAtItsTop", {{"rangeMin", 1596.0}, {"rangeMax", 1590.0}}},
        StoreCase{"textsThatAreNoNumbers",
                  {{"exposureTime", "fast"},
                   {"exposureWait", "x"},
                   {"baselineOrder", "seven"},
                   {"peakPoints", "1.5"},
                   {"rangeMin", "low"},
                   {"rangeMax", "high"}}},
        StoreCase{"emptySelectionAndDevice", {{"deviceName", ""}, {"selectedFBGs", ""}}}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

// The limits the loader applies are the fields' own.
TEST(AcquisitionLimitsTest, AreThoseOfThePanelsFields) {
    // The real widgets are looked up by object name, so renaming a spin box makes child() return
    // null and stops this test at the ASSERT.
    AcquisitionOptions panel;
    // One anonymous struct type holds both tables; the integer table leaves FieldLimits::decimals
    // unchecked, since QSpinBox has no decimals.
    const struct {
        const char* field;
        FieldLimits limits;
    } doubles[] = {{"spinExposure", AcquisitionLimits::EXPOSURE},
                   {"spinWait", AcquisitionLimits::EXPOSURE_WAIT},
                   {"spinMin", AcquisitionLimits::RANGE_MIN},
                   {"spinMax", AcquisitionLimits::RANGE_MAX},
                   {"spinRising", AcquisitionLimits::PEAK_RISING},
                   {"spinFalling", AcquisitionLimits::PEAK_FALLING}},
      ints[] = {{"spinOrder", AcquisitionLimits::BASELINE_ORDER},
                {"spinIter", AcquisitionLimits::BASELINE_ITERATIONS},
                {"spinPoints", AcquisitionLimits::PEAK_POINTS}};
    for (const auto& d : doubles) {
        SCOPED_TRACE(d.field);
        auto* spin = child<QDoubleSpinBox>(&panel, d.field);
        ASSERT_NE(spin, nullptr);
        // Exact equality matters here: if the loader's limits differed from the field's even
        // slightly, the loader could keep a value that the panel would cut or round.
        EXPECT_EQ(spin->minimum(), d.limits.minimum);
        EXPECT_EQ(spin->maximum(), d.limits.maximum);
        EXPECT_EQ(spin->decimals(), d.limits.decimals);
    }
    for (const auto& i : ints) {
        SCOPED_TRACE(i.field);
        auto* spin = child<QSpinBox>(&panel, i.field);
        ASSERT_NE(spin, nullptr);
        EXPECT_EQ(spin->minimum(), i.limits.minimum);
        EXPECT_EQ(spin->maximum(), i.limits.maximum);
    }
}

TEST(AcquisitionSettingsTest, PanelTakesPlainValuesBackAndClampsThemAsTheLoaderDoes) {
    AcquisitionSettings values;
    values.deviceName = "/dev/imon-y";
    // The value 2000 is above the exposure field's maximum, so the panel must cut it down exactly
    // as clampAcquisitionSettings() does.
    values.exposureMs = 2000.0;
    values.sleepMs = 7.125;
    values.chain.baselineOrder = 3;
    values.chain.baselineIterations = 5;
    values.chain.rising = 0.25;
    values.chain.falling = 0.125;
    values.chain.points = 7;
    values.chain.fbgSelection = "3,1";
    values.chain.rangeMin = 1590.04;
    values.chain.rangeMax = 1590.5;

    AcquisitionOptions panel;
    panel.setAcquisitionSettings(values);
    expectSame(clampAcquisitionSettings(values), panel.acquisitionSettings());
    EXPECT_EQ(panel.acquisitionSettings().chain.rangeMax, 1591.0);
    // The exposure is cut from 2000 to 1000, totalMs() adds 10, and the wait of 7.125 is rounded
    // to two decimals, giving 7.13.
    EXPECT_EQ(panel.acquisitionSettings().totalMs(), 1000.0 + 10.0 + 7.13);
}

using RecordingStoreTest = StoreTest;

TEST_P(RecordingStoreTest, LoaderGivesWhatThePanelShows) {
    QLineEdit name;
    // GeneralOptions reads the experiment name from this line edit, so setting its text is how the
    // test types a name into the panel.
    GeneralOptions panel(&name);
    panel.loadSettings(*store);
    const RecordingSettings loaded = loadRecordingSettings(*store);
    EXPECT_EQ(loaded.rawSpectra, panel.getRawSpectra());
    EXPECT_EQ(loaded.useCurrentDir, panel.getUseCurrentDir());
    // Blank, padded, relative-subfolder and absolute names check that values.experimentPath() and
    // the panel turn the same text into the same path.
    for (const char* typed : {"", "  ", " run1 ", "sub/run2", "/abs/run3"}) {
        SCOPED_TRACE(typed);
        name.setText(typed);
        // A fresh copy for each text, so every iteration starts from the values loaded from the
        // store.
        RecordingSettings values = loaded;
        values.experimentName = typed;
        EXPECT_EQ(values.experimentPath(), panel.getExperimentPath());
        EXPECT_EQ(panel.recordingSettings().experimentPath(), panel.getExperimentPath());
    }
}

// The "both" case stores the booleans as the text "true", which must load the same as stored
// booleans.
INSTANTIATE_TEST_SUITE_P(
    Stores, RecordingStoreTest,
    ::testing::Values(
        StoreCase{"empty", {}}, StoreCase{"raw", {{"recordingRawSpectra", true}}},
        StoreCase{"currentDir", {{"recordingUseCurrentDir", true}}},
        StoreCase{"both", {{"recordingRawSpectra", "true"}, {"recordingUseCurrentDir", "true"}}}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

TEST(RecordingSettingsTest, ExperimentPathAndTheDefaultFolder) {
    const QString home = defaultDataFolder();
    // The default data folder lies under the test home's .local/share, in a folder named after the
    // organisation and the application.
    EXPECT_EQ(home, testHome() + "/.local/share/Veltr/BRYTH");
    const struct {
        const char* name;
        const char* experiment;
        bool currentDir;
        const char* folder;
        QString path;
        bool inDefault;
    } cases[] = {
        {"empty", "  ", false, "", "", false},
        {"defaultFolder", " run1 ", false, "", home + "/run1", true},
        {"currentDir", "run1", true, "", "run1", false},
        {"chosenFolder", "run1", false, "/data/x", "/data/x/run1", false},
        {"currentDirBeatsFolder", "run1", true, "/data/x", "run1", false},
    };
    // The cases show that the name is trimmed (" run1 " gives "run1"), that a blank name gives an
    // empty path, and that useCurrentDir keeps the name relative and wins over a chosen folder.
    // Only the default folder counts as inDefaultFolder().
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSettings values;
        values.experimentName = c.experiment;
        values.useCurrentDir = c.currentDir;
        values.dataFolder = c.folder;
        EXPECT_EQ(values.experimentPath(), c.path);
        EXPECT_EQ(values.inDefaultFolder(), c.inDefault);
    }
}

TEST(RecordingSettingsTest, SensorTableIsStoredAsItsText) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings store(dir.path() + "/store.conf", QSettings::IniFormat);
    // A store without the key gives an empty table.
    EXPECT_TRUE(loadRecordingSettings(store).sensorsTable.isEmpty());
    const QString table = "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\nA,1,2,nm,,,\n";
    // The CSV text is stored as one value under "sensors", newlines included, and read back
    // unchanged.
    saveSensorsTable(store, table);
    EXPECT_EQ(store.value("sensors").toString(), table);
    EXPECT_EQ(loadRecordingSettings(store).sensorsTable, table);
    // Saving an empty table removes the key instead of storing an empty text.
    saveSensorsTable(store, QString());
    EXPECT_FALSE(store.contains("sensors"));
}

}  // namespace
