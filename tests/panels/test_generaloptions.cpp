/*
 * Exercises the general options panel through real widgets. A name line edit is passed to the
 * constructor and feeds the experiment path, while the recording check boxes and combo boxes are
 * driven by clicks and setters. loadSettings and saveSettings are checked against INI files in a
 * temporary directory. Each test builds its own panel, so only files carry over, and the fixture
 * removes them before reuse. The solver group is checked for staying hidden and for clamping
 * values to its fields' range, and a final test writes a screenshot of the panel.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "generaloptions.h"
#include "panels_guitest.h"
#include "paramspinbox.h"
#include "utils.h"

namespace {

// ---------------------------------------------------------------------------
// Storage location and experiment path

TEST(StorageLocation, IsTheApplicationDataFolderInTheDataHome) {
    // The expected path is built from testHome(), so this holds only while the test environment
    // points the data home under that directory.
    EXPECT_EQ(getStorageLocation(), testHome() + "/.local/share/Veltr/BRYTH");
}

// One row of the path table: the text set as the experiment name, the state of the
// current-directory box, and the path getExperimentPath should then return.
struct PathCase {
    const char* name;
    bool useCurrentDir;
    const char* expected;  // "@" stands for the storage location
};

// The rows show the rule. A blank or whitespace-only name gives an empty path whatever the box
// says; otherwise the name is trimmed and, with the box off, joined to the storage location with a
// slash: "  run1  " off gives "@/run1". A leading slash is not taken as absolute: "/abs/run4" with
// the box off gives "@//abs/run4", with a double slash.
TEST(ExperimentPath, FollowsTheNameAndTheCurrentDirectoryBox) {
    const PathCase cases[] = {
        {"", false, ""},
        {"  ", false, ""},
        {"  ", true, ""},
        {"\t ", false, ""},
        {"  run1  ", false, "@/run1"},
        {"  run1  ", true, "run1"},
        {"run 2", false, "@/run 2"},
        {"sub/run3", false, "@/sub/run3"},
        {"/abs/run4", false, "@//abs/run4"},
        {"/abs/run4", true, "/abs/run4"},
    };
    QLineEdit name;
    // One panel serves every row and nothing resets between iterations, so each row must set both
    // the name and the box.
    GeneralOptions options(&name);
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string("name '") + c.name + "', current directory " +
                     (c.useCurrentDir ? "on" : "off"));
        name.setText(c.name);
        options.setUseCurrentDir(c.useCurrentDir);
        QString expected = QString::fromUtf8(c.expected);
        // "@" is expanded here rather than written into the table because the storage location is
        // only known at run time.
        expected.replace("@", getStorageLocation());
        EXPECT_EQ(options.getExperimentPath(), expected);
    }
}

// Drives the panel through simulated input rather than setters. The name is typed with surrounding
// spaces, so trimming must also apply to typed text.
TEST(ExperimentPath, FollowsTheBoxAsTheUserClicksIt) {
    QLineEdit name;
    GeneralOptions options(&name);
    auto* box = child<QCheckBox>(&options, "checkCurrentDir");
    ASSERT_NE(box, nullptr);
    QTest::keyClicks(&name, " today ");
    EXPECT_EQ(options.getExperimentPath(), getStorageLocation() + "/today");
    // The click turns the unchecked box on; the path then drops the storage prefix and is the
    // trimmed name alone.
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(options.getUseCurrentDir());
    EXPECT_EQ(options.getExperimentPath(), "today");
}

// ---------------------------------------------------------------------------
// Recording options

TEST(RecordingOptions, CheckBoxesAndTheirEnabledState) {
    QLineEdit name;
    GeneralOptions options(&name);
    auto* raw = child<QCheckBox>(&options, "checkRaw");
    auto* current = child<QCheckBox>(&options, "checkCurrentDir");
    ASSERT_TRUE(raw && current);
    EXPECT_EQ(options.title(), "General");
    EXPECT_EQ(child<QGroupBox>(&options, "recording")->title(), "Recording");
    EXPECT_EQ(raw->text(), "&Raw spectra");
    EXPECT_EQ(current->text(), "&Use current directory");
    // Both boxes start unchecked.
    EXPECT_FALSE(options.getRawSpectra());
    EXPECT_FALSE(options.getUseCurrentDir());

    // A click changes the getter and a setter changes the box's check state, so getters, setters
    // and widgets share one state.
    QTest::mouseClick(raw, Qt::LeftButton);
    EXPECT_TRUE(options.getRawSpectra());
    options.setRawSpectra(false);
    EXPECT_FALSE(raw->isChecked());
    options.setUseCurrentDir(true);
    EXPECT_TRUE(current->isChecked());

    // Disabling the recording options greys both boxes. A mouse click on a disabled box is then
    // ignored, so the stored value stays false.
    options.setRecordingOptionsEnabled(false);
    EXPECT_FALSE(raw->isEnabled());
    EXPECT_FALSE(current->isEnabled());
    QTest::mouseClick(raw, Qt::LeftButton);
    EXPECT_FALSE(options.getRawSpectra()) << "a disabled box does not change";
    options.setRecordingOptionsEnabled(true);
    EXPECT_TRUE(raw->isEnabled());
    EXPECT_TRUE(current->isEnabled());
}

// Gives each test a fresh temporary directory for INI files, and a name line edit that outlives
// the panels built from it. SetUp aborts the test if the directory could not be created.
class GeneralSettings : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // Returns a path inside the temporary directory; the file need not exist yet.
    QString file(const char* name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    QLineEdit name;
};

// Loading an INI that has no keys resets both boxes to unchecked instead of keeping the true
// values set just before, so absent keys fall back to false.
TEST_F(GeneralSettings, AbsentKeysLeaveBothBoxesUnchecked) {
    GeneralOptions options(&name);
    options.setRawSpectra(true);
    options.setUseCurrentDir(true);
    QSettings settings(file("empty.ini"), QSettings::IniFormat);
    options.loadSettings(settings);
    EXPECT_FALSE(options.getRawSpectra());
    EXPECT_FALSE(options.getUseCurrentDir());
}

TEST_F(GeneralSettings, StoredValuesAreLoadedAndSavedUnderTheirKeys) {
    // Each row is {raw spectra, use current directory}. The all-false case is covered by the test
    // above.
    const bool combos[][2] = {{true, false}, {false, true}, {true, true}};
    for (const auto& combo : combos) {
        SCOPED_TRACE(testing::Message() << "raw " << combo[0] << ", current " << combo[1]);
        const QString path = file("stored.ini");
        // The same file name is reused for every row, so it is removed first to keep the previous
        // row's keys out.
        QFile::remove(path);
        {
            // Scoped so that the QSettings destructor writes the file before the panel opens it.
            QSettings settings(path, QSettings::IniFormat);
            settings.setValue("recordingRawSpectra", combo[0]);
            settings.setValue("recordingUseCurrentDir", combo[1]);
        }
        GeneralOptions options(&name);
        {
            QSettings settings(path, QSettings::IniFormat);
            options.loadSettings(settings);
        }
        EXPECT_EQ(options.getRawSpectra(), combo[0]);
        EXPECT_EQ(options.getUseCurrentDir(), combo[1]);

        const QString out = file("saved.ini");
        QFile::remove(out);
        {
            QSettings settings(out, QSettings::IniFormat);
            options.saveSettings(settings);
        }
        QSettings saved(out, QSettings::IniFormat);
        // The two options and the raw format, rotation, sets kept, free space.
        EXPECT_EQ(saved.allKeys().size(), 6);
        EXPECT_EQ(saved.value("recordingRawSpectra").toBool(), combo[0]);
        EXPECT_EQ(saved.value("recordingUseCurrentDir").toBool(), combo[1]);
    }
}

// The long-recording options: what the user picks reaches the recording
// settings and the store, and a stored period the menu does not list (set for
// the headless programs) survives a load and a save.
TEST_F(GeneralSettings, RawFormatRotationAndLimitsRoundTrip) {
    // formatIndex is the expected combo index and also picks the word stored (0 for "text", any
    // other for "hdf5"). rotateSeconds, keep and minFree are written to the store, and format is
    // the RawFormat the panel should report after loading.
    struct Case {
        const char* name;
        int formatIndex;
        qint64 rotateSeconds;  // stored before loading
        int keep;
        int minFree;
        RawFormat format;
    } cases[] = {
        {"defaults", 0, 0, 0, 0, RawFormat::Text},
        {"hdf5 hourly", 1, ROTATE_HOURLY_SECONDS, 24, 500, RawFormat::Hdf5},
        {"daily", 0, ROTATE_DAILY_SECONDS, 30, 0, RawFormat::Text},
        {"unlisted period", 1, 90, 3, 10, RawFormat::Hdf5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file("long.ini");
        QFile::remove(path);
        {
            QSettings settings(path, QSettings::IniFormat);
            settings.setValue("recordingRawFormat", c.formatIndex ? "hdf5" : "text");
            settings.setValue("recordingRotateSeconds", c.rotateSeconds);
            settings.setValue("recordingKeepSets", c.keep);
            settings.setValue("recordingMinFreeMiB", c.minFree);
        }
        GeneralOptions options(&name);
        {
            QSettings settings(path, QSettings::IniFormat);
            options.loadSettings(settings);
        }
        // The assert below stops the test before a null combo is dereferenced.
        auto* format = options.findChild<QComboBox*>("rawFormat");
        auto* rotate = options.findChild<QComboBox*>("rotateFiles");
        ASSERT_TRUE(format && rotate);
        EXPECT_EQ(format->currentIndex(), c.formatIndex);
        const RecordingSettings values = options.recordingSettings();
        EXPECT_EQ(values.rawFormat, c.format);
        // In the "unlisted period" case the stored 90 seconds is not a menu entry, yet
        // recordingSettings still reports 90, so a loaded period survives without a matching
        // choice.
        EXPECT_EQ(values.rotateSeconds, c.rotateSeconds);
        EXPECT_EQ(values.keepSets, c.keep);
        EXPECT_EQ(values.minFreeMiB, c.minFree);

        // Flips the format (0 to 1, 1 to 0) before saving, so the saved word must follow the
        // user's pick, not the loaded value. Rotation is untouched and must be saved as loaded.
        format->setCurrentIndex(1 - c.formatIndex);
        const QString out = file("long_saved.ini");
        QFile::remove(out);
        {
            QSettings settings(out, QSettings::IniFormat);
            options.saveSettings(settings);
        }
        QSettings saved(out, QSettings::IniFormat);
        EXPECT_EQ(saved.value("recordingRawFormat").toString(), c.formatIndex ? "text" : "hdf5");
        EXPECT_EQ(saved.value("recordingRotateSeconds").toLongLong(), c.rotateSeconds);
    }
}

// ---------------------------------------------------------------------------
// Solver parameters

TEST(SolverParameters, AreHiddenAndClampedToTheirFields) {
    QLineEdit name;
    GeneralOptions options(&name);
    // The panel must be shown for isVisible to mean anything. The solver group stays hidden while
    // the raw box in the same panel is visible.
    options.show();
    auto* solver = child<QGroupBox>(&options, "solver");
    ASSERT_NE(solver, nullptr);
    EXPECT_FALSE(solver->isVisible());
    EXPECT_TRUE(child<QCheckBox>(&options, "checkRaw")->isVisible());
    EXPECT_EQ(solver->title(), "&Solver parameters");

    EXPECT_EQ(options.getSolverParams(), (QVector<double>{0, 0, 0, 0, 0}));
    options.setSolverParams({1, 2, 3, 4, 5});
    EXPECT_EQ(options.getSolverParams(), (QVector<double>{1, 2, 3, 4, 5}));
    // Six values for five fields. 100001 is clamped to the 100000 maximum and -1 to the 0 minimum.
    // 1e-10 rounds to 0 at nine decimals, and the sixth value, 99, is dropped.
    options.setSolverParams({100001, -1, 1.23456789, 0.00001, 1e-10, 99});
    EXPECT_EQ(options.getSolverParams(), (QVector<double>{100000, 0, 1.23456789, 0.00001, 0}));
    options.setSolverParams({7, 8});  // a short vector sets what it reaches
    EXPECT_EQ(options.getSolverParams(), (QVector<double>{7, 8, 1.23456789, 0.00001, 0}));

    // Each row is the label's object name, the field's object name and the expected label text.
    // The ampersand marks the mnemonic, and the buddy check ties that shortcut to its field.
    const char* const labels[][3] = {{"labelA", "paramA", "Para&m A:"},
                                     {"labelB", "paramB", "Param &B:"},
                                     {"labelC", "paramC", "Param &C:"},
                                     {"labelD", "paramD", "Param &D:"},
                                     {"labelE", "paramE", "Param &E:"}};
    for (const auto& row : labels) {
        auto* label = child<QLabel>(&options, row[0]);
        auto* field = child<ParamSpinBox>(&options, row[1]);
        ASSERT_TRUE(label && field);
        EXPECT_EQ(label->text(), row[2]);
        EXPECT_EQ(label->buddy(), field) << row[0];
        EXPECT_EQ(field->decimals(), 9) << row[1];
        EXPECT_EQ(field->minimum(), 0.0) << row[1];
        EXPECT_EQ(field->maximum(), 100000.0) << row[1];
    }
    // The texts are applied in order, the first to labelA and the last to labelE.
    options.setSolverLabels({"a", "b", "c", "d", "e"});
    EXPECT_EQ(child<QLabel>(&options, "labelA")->text(), "a");
    EXPECT_EQ(child<QLabel>(&options, "labelE")->text(), "e");
    auto* form = qobject_cast<QFormLayout*>(solver->layout());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->labelAlignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_EQ(form->formAlignment(), Qt::AlignLeft | Qt::AlignTop);
}

// Checks the text both from textFromValue and as shown after setValue. Values keep six significant
// digits with trailing zeros dropped: 1.23456789 shows as 1.23457 and 123456.7 as 123457. Very
// small values switch to exponent form, so 0.00001 shows as 1e-05, while 0.000123456 stays
// fixed-point.
TEST(ParamSpinBoxText, ShowsSixSignificantDigits) {
    const std::pair<double, const char*> cases[] = {
        {0.5, "0.5"},    {100000, "100000"}, {1.23456789, "1.23457"}, {0.00001, "1e-05"},
        {0, "0"},        {12.5, "12.5"},     {123456.7, "123457"},    {0.000123456, "0.000123456"},
        {1e-9, "1e-09"},
    };
    ParamSpinBox spin;
    spin.setDecimals(9);
    // The range is widened to 1e6 so that 123456.7 is not clamped before it is shown.
    spin.setRange(0, 1e6);
    for (const auto& c : cases) {
        EXPECT_EQ(spin.textFromValue(c.first), c.second) << c.first;
        spin.setValue(c.first);
        EXPECT_EQ(spin.text(), c.second) << "shown for " << c.first;
    }
}

TEST(GeneralOptionsLayout, Rendering) {
    QLineEdit name;
    GeneralOptions options(&name);
    options.setRawSpectra(true);
    // At least 200 by 160, so a small size hint cannot give an empty image.
    options.resize(options.sizeHint().expandedTo(QSize(200, 160)));
    options.show();
    // Lets pending layout and paint events run before the screenshot is taken.
    QCoreApplication::processEvents();
    const QString path = saveScreenshot(&options, "generaloptions.png");
    ASSERT_FALSE(path.isEmpty());
    // Checks only that an image was written and can be read back, not what it shows.
    EXPECT_FALSE(QImage(path).isNull());
}

}  // namespace
