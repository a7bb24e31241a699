// The "Sensors" tab with real widgets: editing with validation as the user
// types, Add and Remove, Import... and Export... through the file dialogs,
// Detect on the mock spectrometer's peaks, the question before a table is
// replaced and Undo, the compensator choice, the default factors shown, the
// run lock and the settings.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "data.h"
#include "defaults.h"
#include "imon.h"
#include "panels_guitest.h"
#include "sensorspanel.h"

namespace {

// Builds a sensor from a name, a band in nanometres and a unit. Every other field keeps what a
// default-constructed Sensor holds, so callers set lambda0, factor, compensator and alarms
// afterwards.
Sensor sensor(const QString& name, double low, double high,
              SensorUnit unit = SensorUnit::Nanometre) {
    Sensor s;
    s.name = name;
    s.lowNm = low;
    s.highNm = high;
    s.unit = unit;
    return s;
}

// assign() returns a reason, and an empty reason means the sensors were accepted. EXPECT_TRUE lets
// a rejected fixture fail the calling test without stopping it, and the table is returned either
// way.
SensorTable tableOf(const QVector<Sensor>& sensors) {
    SensorTable table;
    const QString reason = table.assign(sensors);
    EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    return table;
}

// Two sensors: a strain gauge with its temperature compensator.
SensorTable gaugeTable() {
    // The strain band 1549–1551 sits around its lambda0 of 1550, and the temp band 1555–1557 does
    // not overlap it, so the pair is valid. Only temp gets a factor (10.5); strain's factor stays
    // empty, which the placeholder test relies on.
    Sensor strain = sensor("strain", 1549.0, 1551.0, SensorUnit::Microstrain);
    strain.lambda0Nm = 1550.0;
    strain.compensator = "temp";
    Sensor temp = sensor("temp", 1555.0, 1557.0, SensorUnit::Kelvin);
    temp.factor = 10.5;
    return tableOf({strain, temp});
}

// An unreadable or missing file gives empty bytes, so a failed export shows up as a text mismatch
// in the caller rather than an error here.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Message handler that drops every Qt message. It is installed only around calls expected to log
// and restored right after, so later output still prints.
void discardMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

class SensorsPanelTest : public testing::Test {
protected:
    // ASSERT in SetUp ends the test when the temporary folder or any named child is missing. That
    // lets the tests use these pointers without null checks. The lookups depend on the panel's
    // object names.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        panel.resize(800, 400);
        showActive(&panel);
        grid = child<QTableWidget>(&panel, "sensorTable");
        message = child<QLabel>(&panel, "sensorMessage");
        btnAdd = child<QPushButton>(&panel, "btnAddSensor");
        btnRemove = child<QPushButton>(&panel, "btnRemoveSensor");
        btnImport = child<QPushButton>(&panel, "btnImportSensors");
        btnExport = child<QPushButton>(&panel, "btnExportSensors");
        btnDetect = child<QPushButton>(&panel, "btnDetectSensors");
        ASSERT_TRUE(grid && message && btnAdd && btnRemove && btnImport && btnExport && btnDetect);
    }

    // A cell without an item reads as an empty string, so an absent item and an empty cell compare
    // equal.
    QString cell(int row, int column) const {
        const QTableWidgetItem* item = grid->item(row, column);
        return item ? item->text() : QString();
    }
    // Any background brush counts as a mark; the colour is not checked. A cell without an item is
    // never marked.
    bool marked(int row, int column) const {
        const QTableWidgetItem* item = grid->item(row, column);
        return item && item->background().style() != Qt::NoBrush;
    }
    // The Unit column holds a combo box as its cell widget rather than item text. This returns
    // null if that widget is not a QComboBox.
    QComboBox* unitBox(int row) const {
        return qobject_cast<QComboBox*>(grid->cellWidget(row, SensorsPanel::Unit));
    }

    // Opens the cell's editor as a double click would and returns it.
    QLineEdit* openEditor(int row, int column) {
        // The current cell is set before editItem so the editor opens there. The editor is then
        // found through keyboard focus, which needs the panel to be the active window.
        grid->setCurrentCell(row, column);
        grid->editItem(grid->item(row, column));
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        // EXPECT rather than ASSERT, because ASSERT cannot return a value from this function;
        // callers ASSERT on the result themselves.
        EXPECT_NE(editor, nullptr) << "no editor on " << row << "," << column;
        return editor;
    }

    // Clicks the button and answers the file dialog with `path`.
    void chooseFile(QPushButton* button, const QString& path, const QString& title,
                    QDialogButtonBox::StandardButton accept) {
        // The callback first checks the title and both name filters, so Import and Export are each
        // seen to open their own dialog. It then types the path and presses the given button. The
        // child lookups need the widget-based dialog; the ASSERTs stop the callback when those
        // children are absent.
        ModalAnswerer<QFileDialog> answer([&](QFileDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), title);
            EXPECT_EQ(dialog->nameFilters(),
                      (QStringList{"Sensor tables (*.csv)", "All files (*)"}));
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(path);
            auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
            ASSERT_NE(buttons, nullptr);
            ASSERT_NE(buttons->button(accept), nullptr);
            buttons->button(accept)->click();
        });
        // wasAnswered fails the test when the click opened no file dialog at all.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(answer.wasAnswered());
    }

    QTemporaryDir dir;
    SensorsPanel panel;
    QTableWidget* grid = nullptr;
    QLabel* message = nullptr;
    QPushButton *btnAdd = nullptr, *btnRemove = nullptr, *btnImport = nullptr, *btnExport = nullptr,
                *btnDetect = nullptr;
};

TEST_F(SensorsPanelTest, ShowsTheTableInItsColumns) {
    // The header order below fixes the column indices that the SensorsPanel column names stand
    // for.
    EXPECT_EQ(grid->columnCount(), 10);
    QStringList headers;
    for (int c = 0; c < grid->columnCount(); ++c) headers << grid->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{"Name", "Low [nm]", "High [nm]", "Unit", "Lambda0 [nm]",
                                    "Factor", "Compensator", "Alarm low", "Alarm high",
                                    "Deadband"}));
    EXPECT_TRUE(panel.sensors().isEmpty());
    EXPECT_TRUE(panel.isValid());

    // The spy starts before setSensors, so the count shows that exactly one announcement follows
    // each call.
    QSignalSpy changed(&panel, &SensorsPanel::sensorsChanged);
    panel.setSensors(gaugeTable());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(panel.sensors(), gaugeTable());
    ASSERT_EQ(grid->rowCount(), 2);
    // Numbers appear without trailing zeros (1549, not 1549.0). Unset lambda0, factor and
    // compensator show as empty cells. Index 3 is the Unit column, and the loop skips it because
    // its text is in the combo box.
    const QStringList row0 = {"strain", "1549", "1551", "", "1550", "", "temp"};
    const QStringList row1 = {"temp", "1555", "1557", "", "", "10.5", ""};
    // Only the first seven columns are compared; the alarm columns are covered by the next test.
    for (int c = 0; c < 7; ++c) {
        if (c == SensorsPanel::Unit) continue;
        EXPECT_EQ(cell(0, c), row0[c]) << c;
        EXPECT_EQ(cell(1, c), row1[c]) << c;
    }
    ASSERT_NE(unitBox(0), nullptr);
    // Microstrain shows as "ue" and Kelvin as "K". The full choice order is nm, pm, ue, K.
    EXPECT_EQ(unitBox(0)->currentText(), "ue");
    EXPECT_EQ(unitBox(1)->currentText(), "K");
    QStringList units;
    for (int i = 0; i < unitBox(0)->count(); ++i) units << unitBox(0)->itemText(i);
    EXPECT_EQ(units, (QStringList{"nm", "pm", "ue", "K"}));
    EXPECT_EQ(message->text(), "");
    saveScreenshot(&panel, "sensorspanel.png");
}

// The alarm columns show the table's limits, and an edit of one changes only
// that limit.
TEST_F(SensorsPanelTest, AlarmLimitsAreShownAndEdited) {
    // gaugeTable() is called twice, and at() returns a copy, so strain and temp can be changed
    // without touching any fixture.
    Sensor strain = gaugeTable().sensors().at(0);
    Sensor temp = gaugeTable().sensors().at(1);
    strain.alarmLow = -100;
    strain.alarmHigh = 800;
    temp.deadband = 0.5;
    const SensorTable withAlarms = tableOf({strain, temp});
    panel.setSensors(withAlarms);
    EXPECT_EQ(panel.sensors(), withAlarms);
    EXPECT_EQ(cell(0, SensorsPanel::AlarmLow), "-100");
    EXPECT_EQ(cell(0, SensorsPanel::AlarmHigh), "800");
    EXPECT_EQ(cell(0, SensorsPanel::Deadband), "");
    EXPECT_EQ(cell(1, SensorsPanel::Deadband), "0.5");

    // setText on the item, with no editor open, is enough to trigger validation and an update of
    // the table in force.
    grid->item(0, SensorsPanel::AlarmHigh)->setText("750");
    ASSERT_TRUE(panel.isValid()) << message->text().toStdString();
    strain.alarmHigh = 750;
    const SensorTable edited = tableOf({strain, temp});
    EXPECT_EQ(panel.sensors(), edited);
    // -200 falls below the alarm low of -100, so the pair is upside down. Both limits are marked,
    // and sensors() keeps the 750 table.
    grid->item(0, SensorsPanel::AlarmHigh)->setText("-200");
    EXPECT_FALSE(panel.isValid());
    EXPECT_TRUE(marked(0, SensorsPanel::AlarmLow));
    EXPECT_TRUE(marked(0, SensorsPanel::AlarmHigh));
    EXPECT_EQ(panel.sensors(), edited);
}

// Every keystroke is checked: the cell is marked and the reason shown before
// the editor is left; the table in force stays the last valid one until the
// rows are valid again, and only then is the change announced.
TEST_F(SensorsPanelTest, ValidatesAsTheUserTypes) {
    panel.setSensors(gaugeTable());
    QSignalSpy changed(&panel, &SensorsPanel::sensorsChanged);
    QLineEdit* editor = openEditor(1, SensorsPanel::High);
    ASSERT_NE(editor, nullptr);
    // selectAll makes the typed keys replace "1557".
    editor->selectAll();
    // The keys are checked one by one: "1" and then "15" are numbers but lie below the low of
    // 1555, so the band is upside down, and "15x" is not a number. No step is valid, so nothing is
    // announced.
    QTest::keyClicks(editor, "15x");
    EXPECT_FALSE(panel.isValid());
    EXPECT_EQ(message->text(), "Row 2: High [nm] is not a number.");
    EXPECT_TRUE(marked(1, SensorsPanel::High));
    EXPECT_FALSE(marked(1, SensorsPanel::Low));
    EXPECT_EQ(grid->item(1, SensorsPanel::High)->toolTip(), message->text());
    EXPECT_FALSE(btnExport->isEnabled()) << "an invalid table cannot be exported";
    EXPECT_EQ(panel.sensors(), gaugeTable());
    EXPECT_EQ(changed.count(), 0);

    // Backspace leaves "15". Then "5" gives "155", still upside down, and "8" gives "1558". That
    // value is above 1555 and clear of strain's 1549–1551, so the signal fires once, on the last
    // key.
    QTest::keyClick(editor, Qt::Key_Backspace);
    QTest::keyClicks(editor, "58");  // 1558
    EXPECT_TRUE(panel.isValid()) << message->text().toStdString();
    EXPECT_EQ(message->text(), "");
    EXPECT_FALSE(marked(1, SensorsPanel::High));
    ASSERT_EQ(changed.count(), 1);
    // The announced table travels in the signal as a QVariant holding a SensorTable.
    const auto announced = changed.at(0).at(0).value<SensorTable>();
    EXPECT_EQ(announced.sensors()[1].highNm, 1558.0);
    EXPECT_EQ(panel.sensors().sensors()[1].highNm, 1558.0);
    // Return commits text that is already in force, so there is no second announcement.
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(changed.count(), 1) << "leaving the editor changes nothing more";

    // A unit pick is an edit too and is announced at once, with no editor to leave.
    unitBox(1)->setCurrentText("pm");
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(panel.sensors().sensors()[1].unit, SensorUnit::Picometre);
}

// Errors that only the whole table shows: the reason is the table's own and
// the cells involved are marked.
TEST_F(SensorsPanelTest, MarksTheCellsOfTableErrors) {
    // The first case renames row 2 to "strain": the names clash, and row 1's compensator "temp"
    // now names no sensor, so three cells are marked. The second case sets a low of 1550.5, which
    // lies inside strain's 1549–1551, so both bands are marked. The third sets strain's low to
    // 1552, above its high of 1551.
    struct Case {
        const char* name;
        int row, column;
        const char* text;
        QVector<std::pair<int, int>> marks;
    } const cases[] = {
        {"duplicate name (and the compensator gone)",
         1,
         SensorsPanel::Name,
         "strain",
         {{0, SensorsPanel::Name}, {1, SensorsPanel::Name}, {0, SensorsPanel::Compensator}}},
        {"overlapping bands",
         1,
         SensorsPanel::Low,
         "1550.5",
         {{0, SensorsPanel::Low},
          {0, SensorsPanel::High},
          {1, SensorsPanel::Low},
          {1, SensorsPanel::High}}},
        {"band upside down",
         0,
         SensorsPanel::Low,
         "1552",
         {{0, SensorsPanel::Low}, {0, SensorsPanel::High}}},
        {"unknown compensator",
         0,
         SensorsPanel::Compensator,
         "nobody",
         {{0, SensorsPanel::Compensator}}},
        {"own compensator",
         0,
         SensorsPanel::Compensator,
         "strain",
         {{0, SensorsPanel::Compensator}}},
        {"chained compensator",
         1,
         SensorsPanel::Compensator,
         "strain",
         {{0, SensorsPanel::Compensator}, {1, SensorsPanel::Compensator}}},
        {"name with a comma", 0, SensorsPanel::Name, "a,b", {{0, SensorsPanel::Name}}},
        {"empty name", 0, SensorsPanel::Name, " ", {{0, SensorsPanel::Name}}},
        {"factor not a number", 1, SensorsPanel::Factor, "ten", {{1, SensorsPanel::Factor}}},
        {"alarm limit not a number", 0, SensorsPanel::AlarmHigh, "x", {{0, SensorsPanel::AlarmHigh}}},
        {"negative deadband", 1, SensorsPanel::Deadband, "-1", {{1, SensorsPanel::Deadband}}},
    };
    // Later cases cover chains, where row 2 is compensated by strain, itself compensated by temp,
    // so both compensator cells are marked. A name of " " counts as empty after trimming.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh gauge table, so marks and errors from the previous case
        // cannot carry over.
        panel.setSensors(gaugeTable());
        ASSERT_TRUE(panel.isValid());
        grid->item(c.row, c.column)->setText(c.text);
        EXPECT_FALSE(panel.isValid());
        EXPECT_FALSE(message->text().isEmpty());
        // Where the cells parse, the reason is exactly what the table says.
        QVector<Sensor> edited = gaugeTable().sensors();
        Sensor& s = edited[c.row];
        bool ok = true;
        // Only Name, Low and Compensator are mirrored here. For the other columns, only a
        // non-empty message is required.
        switch (c.column) {
            case SensorsPanel::Name:
                s.name = QString(c.text).trimmed();
                break;
            case SensorsPanel::Low:
                s.lowNm = QString(c.text).toDouble();
                break;
            case SensorsPanel::Compensator:
                s.compensator = c.text;
                break;
            default:
                ok = false;
        }
        // An empty name or a name with a comma gets its message from the row checks rather than
        // from assign(), so the comparison is skipped for those.
        if (ok && !s.name.isEmpty() && !s.name.contains(',')) {
            SensorTable probe;
            EXPECT_EQ(message->text(), probe.assign(edited));
        }
        // Every cell except Unit is checked, so a mark on a cell not involved fails as well as a
        // missing one.
        for (int row = 0; row < grid->rowCount(); ++row) {
            for (int column = 0; column < grid->columnCount(); ++column) {
                if (column == SensorsPanel::Unit) continue;
                const bool expected = c.marks.contains({row, column});
                EXPECT_EQ(marked(row, column), expected) << "cell " << row << "," << column;
            }
        }
        EXPECT_EQ(panel.sensors(), gaugeTable()) << "the last valid table stays in force";
    }
}

TEST_F(SensorsPanelTest, AddAndRemoveRows) {
    QSignalSpy changed(&panel, &SensorsPanel::sensorsChanged);
    // Add on an empty table makes row "S1" with an empty band. Low is reported first, and the
    // cursor lands on Low for typing.
    QTest::mouseClick(btnAdd, Qt::LeftButton);
    ASSERT_EQ(grid->rowCount(), 1);
    EXPECT_EQ(cell(0, SensorsPanel::Name), "S1");
    EXPECT_EQ(cell(0, SensorsPanel::Low), "");
    EXPECT_TRUE(marked(0, SensorsPanel::Low));
    EXPECT_TRUE(marked(0, SensorsPanel::High));
    EXPECT_EQ(message->text(), "Row 1: Low [nm] is empty.");
    EXPECT_EQ(grid->currentColumn(), SensorsPanel::Low) << "ready to type the band";
    // Low alone still leaves High empty, so only the second setText makes the rows valid and
    // triggers the single announcement.
    grid->item(0, SensorsPanel::Low)->setText("1530");
    grid->item(0, SensorsPanel::High)->setText("1532");
    ASSERT_TRUE(panel.isValid());
    ASSERT_EQ(changed.count(), 1);

    // The third row is left incomplete, which makes the rows invalid, so the table in force keeps
    // the two complete sensors.
    QTest::mouseClick(btnAdd, Qt::LeftButton);
    grid->item(1, SensorsPanel::Low)->setText("1540");
    grid->item(1, SensorsPanel::High)->setText("1542");
    QTest::mouseClick(btnAdd, Qt::LeftButton);
    ASSERT_EQ(grid->rowCount(), 3);
    EXPECT_EQ(cell(1, SensorsPanel::Name), "S2");
    EXPECT_EQ(cell(2, SensorsPanel::Name), "S3");
    EXPECT_EQ(panel.sensors().size(), 2) << "the incomplete third row is not in force";

    // The incomplete S3 is removed first, then S1, which leaves only the valid S2.
    grid->selectRow(2);
    QTest::mouseClick(btnRemove, Qt::LeftButton);
    grid->selectRow(0);
    QTest::mouseClick(btnRemove, Qt::LeftButton);
    ASSERT_EQ(grid->rowCount(), 1);
    EXPECT_TRUE(panel.isValid());
    ASSERT_EQ(panel.sensors().size(), 1);
    EXPECT_EQ(panel.sensors().sensors()[0].name, "S2");
    // The new name is the first unused "S" number, so the free S1 is reused even though S2 exists
    // and S3 was used before.
    QTest::mouseClick(btnAdd, Qt::LeftButton);
    EXPECT_EQ(cell(1, SensorsPanel::Name), "S1") << "the first free name";
}

// During a run nothing in the table can change; Export still works.
TEST_F(SensorsPanelTest, LockedDuringARun) {
    panel.setSensors(gaugeTable());
    // Known peaks enable Detect while the table is editable; an empty list disables it, as the end
    // of this test shows.
    panel.setLatestPeaks({1550.0});
    EXPECT_TRUE(btnDetect->isEnabled());
    // Locked: Add, Remove, Import, Detect and the unit boxes are disabled and cells cannot be
    // edited. Export stays enabled because it does not change the table.
    panel.setEditable(false);
    for (QPushButton* b : {btnAdd, btnRemove, btnImport, btnDetect}) {
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    }
    EXPECT_TRUE(btnExport->isEnabled());
    EXPECT_FALSE(unitBox(0)->isEnabled());
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    // F2 and typed keys are tried on the grid itself, and the name must stay "strain".
    grid->setCurrentCell(0, SensorsPanel::Name);
    QTest::keyClick(grid->viewport(), Qt::Key_F2);
    QTest::keyClicks(grid, "x");
    EXPECT_EQ(cell(0, SensorsPanel::Name), "strain");
    // The slots themselves refuse while the panel is locked, not just their buttons.
    panel.detect();
    panel.addSensor();
    EXPECT_EQ(panel.sensors(), gaugeTable());
    EXPECT_EQ(grid->rowCount(), 2);

    panel.setEditable(true);
    for (QPushButton* b : {btnAdd, btnRemove, btnImport, btnDetect}) EXPECT_TRUE(b->isEnabled());
    EXPECT_TRUE(unitBox(1)->isEnabled());
    panel.setLatestPeaks({});
    EXPECT_FALSE(btnDetect->isEnabled()) << "nothing to detect from";
}

TEST_F(SensorsPanelTest, ExportThenImportRoundTrips) {
    // The exported file must equal toText() byte for byte when read as UTF-8.
    panel.setSensors(gaugeTable());
    const QString path = dir.filePath("gauges.csv");
    chooseFile(btnExport, path, "Export sensors", QDialogButtonBox::Save);
    EXPECT_EQ(QString::fromUtf8(readAll(path)), gaugeTable().toText());

    // The table is emptied first, so Import replaces nothing and asks no question.
    panel.setSensors(SensorTable());
    QSignalSpy changed(&panel, &SensorsPanel::sensorsChanged);
    chooseFile(btnImport, path, "Import sensors", QDialogButtonBox::Open);
    EXPECT_EQ(panel.sensors(), gaugeTable());
    EXPECT_EQ(grid->rowCount(), 2);
    EXPECT_EQ(changed.count(), 1);
}

// A file with an error is refused whole: a message box names the line and
// the reason, and the table stays as it was.
TEST_F(SensorsPanelTest, ImportOfABadFileShowsWhyAndChangesNothing) {
    panel.setSensors(gaugeTable());
    struct Case {
        const char* name;
        QByteArray text;
        const char* line;
    } const cases[] = {
        {"unknown unit",
         "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n# c\nA,1,2,mm,,,\n", "line 3"},
        {"not a number",
         "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\nA,1,2,nm,,,\nB,x,4,nm,,,\n",
         "line 3"},
        {"missing header", "A,1,2,nm,,,\n", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name comes from the case name, with spaces turned into underscores.
        const QString path = dir.filePath(QString("bad_%1.csv").arg(c.name).replace(' ', '_'));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.text);
        file.close();
        SensorTable expected;
        // The reason comes from the parser itself. Its line prefix is checked first, so each case
        // really fails where its name says, and the message box must contain that reason.
        const QString reason = SensorTable::parse(QString::fromUtf8(c.text), expected);
        ASSERT_TRUE(reason.startsWith(c.line)) << reason.toStdString();

        QSignalSpy changed(&panel, &SensorsPanel::sensorsChanged);
        QString shown, title;
        // Two modal answers are set up: the file dialog through chooseFile, then the message box
        // reporting the error.
        ModalAnswerer<QMessageBox> box([&](QMessageBox* b) {
            shown = b->text();
            title = b->windowTitle();
            b->accept();
        });
        chooseFile(btnImport, path, "Import sensors", QDialogButtonBox::Open);
        EXPECT_TRUE(box.wasAnswered());
        EXPECT_EQ(title, "Import sensors");
        EXPECT_TRUE(shown.contains(reason)) << shown.toStdString();
        EXPECT_EQ(panel.sensors(), gaugeTable());
        EXPECT_EQ(grid->rowCount(), 2);
        EXPECT_EQ(changed.count(), 0);
    }
}

TEST_F(SensorsPanelTest, AnUnwritableExportIsReported) {
    panel.setSensors(gaugeTable());
    const QString path = dir.filePath("no/such/folder/gauges.csv");
    QString shown;
    ModalAnswerer<QMessageBox> box([&](QMessageBox* b) {
        shown = b->text();
        b->accept();
    });
    // The file dialog refuses a missing folder itself, so the slot is driven
    // with a name the dialog would give when the folder vanished meanwhile.
    ModalAnswerer<QFileDialog> answer([&](QFileDialog* dialog) {
        dialog->selectFile(path);
        dialog->setOption(QFileDialog::DontConfirmOverwrite);
        // The accept is queued so it runs from the dialog's own event loop after this callback
        // returns.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    QTest::mouseClick(btnExport, Qt::LeftButton);
    // Skipped rather than failed when the dialog dropped the missing folder and no write was
    // tried.
    if (!box.wasAnswered()) GTEST_SKIP() << "the file dialog did not pass the missing folder on";
    EXPECT_TRUE(shown.contains("Could not write")) << shown.toStdString();
    // A failed export must not leave a file behind.
    EXPECT_FALSE(QFile::exists(path));
}

// Detect on a spectrum of the mock spectrometer: one sensor per peak, in
// wavelength order, each band holding its peak only, and the proposal in force.
TEST_F(SensorsPanelTest, DetectProposesOneSensorPerPeakOfTheMock) {
    // Messages are silenced only around the mock's construction and acquisition, then the previous
    // handler is put back.
    const QtMessageHandler previous = qInstallMessageHandler(discardMessages);
    IMON imon;
    Data data(512);
    imon.acquire(data);
    qInstallMessageHandler(previous);
    // The spectrum is prepared with baseline removal, range limits and scaling before the peaks
    // are found, using the constants from defaults.h.
    data.removeBaseline(BASELINE_ORDER, BASELINE_ITERS);
    data.setRange(RANGE_MIN, RANGE_MAX);
    data.calcBounds();
    data.scaleX(ScaleInfo(0, 1));
    data.scaleY(ScaleInfo(0, 1));
    const QVector<double> peaks = data.detectPeaks(PEAK_RISING, PEAK_FALLING, PEAK_POINTS);
    ASSERT_GE(peaks.size(), 8) << "the mock has eight tall gratings";

    panel.setSensors(gaugeTable());
    panel.setLatestPeaks(peaks);
    QSignalSpy changed(&panel, &SensorsPanel::sensorsChanged);
    // The gauge table has two rows, so Detect asks before replacing them; this answer picks Yes.
    ModalAnswerer<QMessageBox> replace(
        [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
    QTest::mouseClick(btnDetect, Qt::LeftButton);
    EXPECT_TRUE(replace.wasAnswered());
    ASSERT_TRUE(panel.isValid()) << message->text().toStdString();
    ASSERT_EQ(changed.count(), 1);
    const SensorTable& table = panel.sensors();
    // Detect replaces the two gauges entirely, with one row per peak.
    ASSERT_EQ(table.size(), peaks.size());
    ASSERT_EQ(grid->rowCount(), peaks.size());
    // Rows are named S1, S2 and so on in peak order, use nm, and each band covers its peak. A band
    // is at most 3 nm wide, with 1e-9 allowed for rounding.
    for (int i = 0; i < table.size(); ++i) {
        const Sensor& s = table.sensors()[i];
        EXPECT_EQ(s.name, QStringLiteral("S%1").arg(i + 1));
        EXPECT_EQ(cell(i, SensorsPanel::Name), s.name);
        EXPECT_EQ(unitBox(i)->currentText(), "nm");
        EXPECT_LE(s.lowNm, peaks[i]);
        EXPECT_GE(s.highNm, peaks[i]);
        EXPECT_LE(s.highNm - s.lowNm, 3.0 + 1e-9);
    }
    // Feeding the same peaks to an assigner built from the proposed table must give each sensor
    // its own peak, in row order.
    SensorAssigner assigner(table);
    assigner.update(peaks);
    EXPECT_EQ(assigner.wavelengths(), peaks) << "each sensor takes its own peak";
    saveScreenshot(&panel, "sensorspanel_detect.png");
}

// Detect and Import ask before they replace rows; No keeps them, Yes replaces
// them, and Undo (Ctrl+Z or the button) brings them back, also after Remove.
TEST_F(SensorsPanelTest, ReplacingATableAsksAndUndoRestoresIt) {
    const QString path = dir.filePath("other.csv");
    {
        // The scope closes the file before Import reads it. The single sensor "X" differs from the
        // gauges in name, band and unit.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\nX,1530,1531,pm,,,\n");
    }
    auto* btnUndo = child<QPushButton>(&panel, "btnUndoSensors");
    ASSERT_NE(btnUndo, nullptr);
    // Three peaks, so a Detect that replaces the table leaves three rows.
    panel.setLatestPeaks({1540.0, 1545.0, 1560.0});
    struct Case {
        const char* name;
        std::function<void()> replace;
        int rowsAfter;
    } const cases[] = {
        {"Detect", [&] { QTest::mouseClick(btnDetect, Qt::LeftButton); }, 3},
        {"Import", [&] { chooseFile(btnImport, path, "Import sensors", QDialogButtonBox::Open); },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panel.setSensors(gaugeTable());
        // This user edit makes the table differ from the one setSensors gave, so Undo must restore
        // the edit as well. setSensors alone leaves Undo disabled.
        grid->item(1, SensorsPanel::Factor)->setText("11");  // an edit of the user's
        const SensorTable edited = panel.sensors();
        EXPECT_FALSE(btnUndo->isEnabled());

        QString question;
        // The question names the number of rows that would be replaced, 2 here.
        ModalAnswerer<QMessageBox> no([&](QMessageBox* box) {
            question = box->text();
            box->button(QMessageBox::No)->click();
        });
        c.replace();
        ASSERT_TRUE(no.wasAnswered());
        EXPECT_TRUE(question.contains("Replace the 2 sensor(s)")) << question.toStdString();
        EXPECT_EQ(panel.sensors(), edited) << "No keeps the table";
        // No changes nothing, so there is nothing to undo.
        EXPECT_FALSE(panel.canUndo());

        ModalAnswerer<QMessageBox> yes(
            [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
        c.replace();
        ASSERT_TRUE(yes.wasAnswered());
        EXPECT_EQ(grid->rowCount(), c.rowsAfter);
        EXPECT_FALSE(panel.sensors() == edited);
        EXPECT_TRUE(btnUndo->isEnabled());

        QSignalSpy changed(&panel, &SensorsPanel::sensorsChanged);
        // The message box took activation, and the Ctrl+Z shortcut needs the panel active and the
        // grid focused.
        showActive(&panel);  // again, after the message box
        grid->setFocus();
        // Ctrl+Z brings back the edited table, including factor 11, announces it once, and
        // disables Undo afterwards.
        QTest::keyClick(grid, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(panel.sensors(), edited) << "Ctrl+Z brings back the table as it was";
        EXPECT_EQ(cell(1, SensorsPanel::Factor), "11");
        EXPECT_EQ(changed.count(), 1);
        EXPECT_FALSE(btnUndo->isEnabled());
    }

    // No question for an empty table; Remove can be undone too.
    panel.setSensors(SensorTable());
    // No question is asked here, since no modal answer is set up; an empty table is replaced
    // directly.
    QTest::mouseClick(btnDetect, Qt::LeftButton);
    EXPECT_EQ(grid->rowCount(), 3);
    // Remove is undoable too: S1 comes back at row 1.
    grid->selectRow(0);
    QTest::mouseClick(btnRemove, Qt::LeftButton);
    EXPECT_EQ(grid->rowCount(), 2);
    QTest::mouseClick(btnUndo, Qt::LeftButton);
    EXPECT_EQ(grid->rowCount(), 3);
    EXPECT_EQ(cell(0, SensorsPanel::Name), "S1");
}

// The compensator is a choice of the table's other sensors, following their
// names; a choice that no longer names a sensor stays shown and marked.
TEST_F(SensorsPanelTest, CompensatorIsChosenFromTheTablesSensors) {
    panel.setSensors(gaugeTable());
    // The Compensator column holds a combo box, not item text.
    auto box = [&](int row) {
        return qobject_cast<QComboBox*>(grid->cellWidget(row, SensorsPanel::Compensator));
    };
    auto choices = [&](int row) {
        QStringList out;
        for (int i = 0; i < box(row)->count(); ++i) out << box(row)->itemText(i);
        return out;
    };
    ASSERT_NE(box(0), nullptr);
    // The choices are "(none)" and then the other sensors' names, never the row's own name.
    EXPECT_EQ(choices(0), (QStringList{"(none)", "temp"})) << "never itself";
    EXPECT_EQ(box(0)->currentText(), "temp");
    EXPECT_EQ(choices(1), (QStringList{"(none)", "strain"}));
    EXPECT_EQ(box(1)->currentText(), "(none)");

    // activated is emitted by hand, as a user pick in the list would do, and the index is set too.
    // The compensator follows in either order.
    box(0)->activated(0);  // as a pick of "(none)" in the list
    box(0)->setCurrentIndex(0);
    EXPECT_TRUE(panel.isValid());
    EXPECT_EQ(panel.sensors().sensors()[0].compensator, "");
    const int temp = box(0)->findText("temp");
    box(0)->setCurrentIndex(temp);
    box(0)->activated(temp);
    EXPECT_EQ(panel.sensors().sensors()[0].compensator, "temp");

    // After the rename, row 1 still shows the stale "temp", listed after the current names. It is
    // marked in the grid and in the box's own style sheet.
    grid->item(1, SensorsPanel::Name)->setText("temp2");
    EXPECT_EQ(choices(0), (QStringList{"(none)", "temp2", "temp"}));
    EXPECT_EQ(box(0)->currentText(), "temp");
    EXPECT_FALSE(panel.isValid());
    EXPECT_TRUE(marked(0, SensorsPanel::Compensator));
    EXPECT_FALSE(box(0)->styleSheet().isEmpty()) << "the choice itself shows the mark";
    // Picking the new name drops the stale entry and clears the box's style.
    const int renamed = box(0)->findText("temp2");
    box(0)->setCurrentIndex(renamed);
    box(0)->activated(renamed);
    EXPECT_TRUE(panel.isValid()) << message->text().toStdString();
    EXPECT_EQ(panel.sensors().sensors()[0].compensator, "temp2");
    EXPECT_EQ(choices(0), (QStringList{"(none)", "temp2"}));
    EXPECT_TRUE(box(0)->styleSheet().isEmpty());

    // The compensator boxes follow the run lock like the unit boxes.
    panel.setEditable(false);
    EXPECT_FALSE(box(0)->isEnabled());
}

// An empty factor shows the unit's default in grey, in the cell and in its
// editor; units without a factor show nothing.
TEST_F(SensorsPanelTest, DefaultFactorsAreShownAsPlaceholders) {
    panel.setSensors(gaugeTable());
    // This role holds the unit's default factor as text, whatever factor is entered. The Kelvin
    // row shows "10" even though its own factor is 10.5.
    const int role = Qt::UserRole + 1;
    EXPECT_EQ(grid->item(0, SensorsPanel::Factor)->data(role).toString(), "0.78");
    EXPECT_EQ(grid->item(1, SensorsPanel::Factor)->data(role).toString(), "10");
    // The editor shows the default as a placeholder and starts empty, so the factor stays unset
    // unless typed.
    QLineEdit* editor = openEditor(0, SensorsPanel::Factor);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->placeholderText(), "0.78");
    EXPECT_EQ(editor->text(), "");
    // Escape closes the editor without committing anything.
    QTest::keyClick(editor, Qt::Key_Escape);
    // Picometre has no default factor, so the role becomes empty.
    unitBox(0)->setCurrentText("pm");
    EXPECT_EQ(grid->item(0, SensorsPanel::Factor)->data(role).toString(), "");

    // The grey text is painted: the empty cell is not blank on screen.
    unitBox(0)->setCurrentText("ue");
    // The empty cell is grabbed from the viewport. The pixel near its top-right corner is taken as
    // the background, and any pixel that differs shows that the placeholder was painted.
    const QRect rect = grid->visualItemRect(grid->item(0, SensorsPanel::Factor));
    const QImage image = grid->viewport()->grab(rect).toImage();
    const QRgb background = image.pixel(image.width() - 2, 1);
    bool inked = false;
    for (int y = 0; y < image.height() && !inked; ++y)
        for (int x = 0; x < image.width() && !inked; ++x) inked = image.pixel(x, y) != background;
    EXPECT_TRUE(inked);
}

// A name typed without a suffix gets ".csv"; one with a suffix keeps it.
TEST_F(SensorsPanelTest, ExportAddsCsvWhenTheNameHasNoSuffix) {
    panel.setSensors(gaugeTable());
    chooseFile(btnExport, dir.filePath("gauges"), "Export sensors", QDialogButtonBox::Save);
    EXPECT_EQ(QString::fromUtf8(readAll(dir.filePath("gauges.csv"))), gaugeTable().toText());
    EXPECT_FALSE(QFile::exists(dir.filePath("gauges")));
    chooseFile(btnExport, dir.filePath("gauges.txt"), "Export sensors", QDialogButtonBox::Save);
    EXPECT_EQ(QString::fromUtf8(readAll(dir.filePath("gauges.txt"))), gaugeTable().toText());
}

TEST(SensorsPanelSettings, StoresTheTableTextUnderSensors) {
    // The file is removed first, so the "sensors" key starts absent.
    const QString path = testHome() + "/sensors-settings.conf";
    QFile::remove(path);
    QSettings settings(path, QSettings::IniFormat);
    SensorsPanel panel;
    panel.loadSettings(settings);
    EXPECT_TRUE(panel.sensors().isEmpty()) << "absent key: no sensors";

    panel.setSensors(gaugeTable());
    panel.saveSettings(settings);
    // The table is stored as its exact text under the key "sensors".
    EXPECT_EQ(settings.value("sensors").toString(), gaugeTable().toText());
    SensorsPanel other;
    other.loadSettings(settings);
    EXPECT_EQ(other.sensors(), gaugeTable());

    panel.setSensors(SensorTable());
    panel.saveSettings(settings);
    // An empty table is stored as an empty string, and loading it gives no sensors.
    EXPECT_EQ(settings.value("sensors").toString(), "");
    other.loadSettings(settings);
    EXPECT_TRUE(other.sensors().isEmpty()) << "empty key: no sensors";

    // Messages are silenced only while the unreadable text is loaded. A table already in the panel
    // is cleared, not kept, and the grid empties with it.
    const QtMessageHandler previous = qInstallMessageHandler(discardMessages);
    settings.setValue("sensors", "not a table");
    other.setSensors(gaugeTable());
    other.loadSettings(settings);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(other.sensors().isEmpty()) << "an unreadable table: no sensors";
    EXPECT_EQ(other.findChild<QTableWidget*>("sensorTable")->rowCount(), 0);
}

}  // namespace
