// The main window as a monitoring console, with real widgets on the offscreen
// platform and the IMON double: a layout that fits a laptop's screen with the
// trend open, settings stored as soon as they are edited, the recording state
// at a glance, alarms that wait and beep sparingly, and unique mnemonics.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDockWidget>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "acquisitionoptions.h"
#include "advancedplot.h"
#include "generaloptions.h"
#include "guiwait.h"
#include "imon_double.h"
#include "mainwindow.h"
#include "panels_guitest.h"
#include "runsession.h"
#include "sensors.h"
#include "signalmonitor.h"
#include "trendview.h"

namespace {

class WindowConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        imonDouble().reset();
        QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .clear();
        QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .setValue("askBeforeUnrecordedRun", false);
        window = std::make_unique<MainWindow>();
        window->show();
        session = window->findChild<RunSession*>();
        ASSERT_NE(session, nullptr);
        monitor = session->monitor();
        auto* acquisition = window->findChild<AcquisitionOptions*>();
        ASSERT_NE(acquisition, nullptr);
        acquisition->setExposureTime(1.0);
        acquisition->setExposureWait(100000.0);  // the steps come from the test
    }

    void TearDown() override { window.reset(); }

    QPushButton* button(const char* name) { return child<QPushButton>(window.get(), name); }
    void click(const char* name) {
        QTest::mouseClick(button(name), Qt::LeftButton);
        QCoreApplication::processEvents();
    }
    void step() {
        ASSERT_TRUE(QMetaObject::invokeMethod(monitor, "acquire", Qt::BlockingQueuedConnection));
        QCoreApplication::processEvents();
    }
    GeneralOptions* general() { return window->findChild<GeneralOptions*>(); }
    QDockWidget* dock() { return child<QDockWidget>(window.get(), "trendDock"); }
    // Where `widget` lies in the window's coordinates.
    QRect inWindow(QWidget* widget) {
        return QRect(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
    }

    std::unique_ptr<MainWindow> window;
    RunSession* session = nullptr;
    SignalMonitor* monitor = nullptr;
};

// A title bar and a panel take some 60 lines of a screen.
const int SCREEN_DECORATION = 60;

struct Screen {
    int width, height;
};

// At a laptop's 1280x720 and at 1920x1080 the window with the trend open
// fits the screen, shows the status bar, gives the trend about half the
// height and the spectrum at least 120 lines; F11 gives the trend the whole
// window and back. Closed, the plot keeps its own minimum size.
TEST_F(WindowConsoleTest, TrendOpenFitsTheScreenWithTheStatusBar) {
    for (const Screen screen : {Screen{1280, 720}, Screen{1920, 1080}}) {
        SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
        SetUp();
        if (HasFatalFailure()) return;
        auto* plot = child<AdvancedPlot>(window.get(), "plot");
        auto* trend = window->findChild<TrendView*>();
        ASSERT_NE(trend, nullptr);
        const QSize available(screen.width, screen.height - SCREEN_DECORATION);
        window->resize(available);
        EXPECT_EQ(plot->minimumSize(), QSize(800, 400));
        window->statusBar()->show();
        click("btnTrend");
        ASSERT_TRUE(dock()->isVisible());
        QCoreApplication::processEvents();
        EXPECT_LE(window->minimumSizeHint().height(), available.height());
        EXPECT_LE(window->minimumSize().height(), available.height());
        ASSERT_TRUE(waitUntil([&] { return window->size() == available; }, 2000))
            << window->width() << "x" << window->height();
        const QRect status = inWindow(window->statusBar());
        EXPECT_TRUE(window->statusBar()->isVisible());
        EXPECT_LE(status.bottom(), window->height() - 1) << "the status bar is off the window";
        EXPECT_TRUE(window->rect().contains(inWindow(dock())));
        // About half of what the tabs and the trend share.
        const int shared = dock()->height() + window->centralWidget()->height();
        EXPECT_NEAR(dock()->height(), shared / 2, shared / 8)
            << dock()->height() << " of " << shared;
        EXPECT_GE(plot->height(), 120);
        EXPECT_GE(trend->height(), 120);

        // F11: the trend alone, then back.
        showActive(window.get());
        QTest::keyClick(window.get(), Qt::Key_F11);
        ASSERT_TRUE(waitUntil([&] { return window->isTrendOnly(); }, 2000));
        EXPECT_FALSE(window->centralWidget()->isVisible());
        EXPECT_TRUE(waitUntil(
            [&] {
                return dock()->height() >= window->height() - window->statusBar()->height() - 20;
            },
            2000))
            << dock()->height() << " of " << window->height();
        QTest::keyClick(window.get(), Qt::Key_F11);
        ASSERT_TRUE(waitUntil([&] { return !window->isTrendOnly(); }, 2000));
        EXPECT_TRUE(window->centralWidget()->isVisible());
        EXPECT_TRUE(dock()->isVisible());
        EXPECT_FALSE(
            saveScreenshot(window.get(),
                           QString("console-trend-%1x%2.png").arg(screen.width).arg(screen.height))
                .isEmpty());

        // Closed: the plot's own minimum again.
        click("btnTrend");
        EXPECT_FALSE(dock()->isVisible());
        EXPECT_EQ(plot->minimumSize(), QSize(800, 400));
        TearDown();
    }
}

// The indicator in the status bar: grey "Not recording", red "REC <elapsed>
// <base path>" while the files are open, grey again after Stop.
TEST_F(WindowConsoleTest, RecordingIndicatorShowsWhetherFilesAreOpen) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto* indicator = child<QLabel>(window.get(), "recordIndicator");
    EXPECT_TRUE(window->statusBar()->isVisible());
    EXPECT_TRUE(indicator->isVisible());
    EXPECT_EQ(indicator->text(), "Not recording");

    general()->setUseCurrentDir(true);
    child<QLineEdit>(window.get(), "lineName")->setText(dir.path() + "/rec");
    click("btnStart");
    ASSERT_TRUE(session->isWorking());
    EXPECT_EQ(indicator->text(), "REC 00:00:00 " + dir.path() + "/rec");
    EXPECT_TRUE(indicator->styleSheet().contains("#c00000"));
    click("btnStop");
    EXPECT_EQ(indicator->text(), "Not recording");
    EXPECT_FALSE(indicator->styleSheet().contains("#c00000"));
}

// With the question asked for (askBeforeUnrecordedRun), an empty name asks as
// a failed open does; No (the default) starts nothing, Yes acquires without
// recording, and "do not ask again" is kept. Unset, an empty name acquires
// without asking, as it always has.
TEST_F(WindowConsoleTest, EmptyNameAsksBeforeAcquiring) {
    QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
        .setValue("askBeforeUnrecordedRun", true);
    QString asked;
    {
        ModalAnswerer<QMessageBox> answer([&](QMessageBox* box) {
            asked = box->text();
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            box->button(QMessageBox::No)->click();
        });
        click("btnStart");
        ASSERT_TRUE(waitUntil([&] { return answer.wasAnswered(); }, 5000));
    }
    EXPECT_EQ(asked,
              "No experiment name is given: nothing will be recorded.\nAcquire without recording?");
    EXPECT_FALSE(session->isWorking());

    {
        ModalAnswerer<QMessageBox> answer([&](QMessageBox* box) {
            ASSERT_NE(box->checkBox(), nullptr);
            box->checkBox()->setChecked(true);
            box->button(QMessageBox::Yes)->click();
        });
        click("btnStart");
        ASSERT_TRUE(waitUntil([&] { return answer.wasAnswered(); }, 5000));
    }
    EXPECT_TRUE(session->isWorking());
    EXPECT_EQ(child<QLabel>(window.get(), "recordIndicator")->text(), "Not recording");
    click("btnStop");

    // Not asked again: the run starts at once.
    MessageBoxWatcher boxes;
    click("btnStart");
    EXPECT_TRUE(session->isWorking());
    click("btnStop");
    EXPECT_TRUE(boxes.boxes().empty());
}

// Closing during a run asks only when files are open.
TEST_F(WindowConsoleTest, CloseAsksOnlyWhenFilesAreOpen) {
    MessageBoxWatcher boxes;
    click("btnStart");  // no name: nothing recorded
    ASSERT_TRUE(session->isWorking());
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_FALSE(session->isWorking());
}

// A chosen data folder is where the files go, and it is kept; none chosen
// is the program's own folder.
TEST_F(WindowConsoleTest, DataFolderIsUsedAndKept) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EQ(general()->dataFolder(), "");
    EXPECT_EQ(general()->recordingSettings().dataFolder, "");
    general()->setDataFolder(dir.path());
    child<QLineEdit>(window.get(), "lineName")->setText("kept");
    EXPECT_EQ(general()->getExperimentPath(), dir.path() + "/kept");
    click("btnStart");
    ASSERT_TRUE(session->isWorking());
    step();
    click("btnStop");
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/kept_peaks"));
    window.reset();
    window = std::make_unique<MainWindow>();
    EXPECT_EQ(window->findChild<GeneralOptions*>()->dataFolder(), dir.path());
}

// With an on-delay, an alarm shows (status bar, live table) only once it has
// lasted that long on the steps' clock; the beep comes once per raise and at
// most once a minute; Stop clears what the window shows.
TEST_F(WindowConsoleTest, AlarmWaitsForItsOnDelayBeepsSparinglyAndStopClearsIt) {
    window.reset();
    QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
        .setValue("alarmDelaySeconds", 0.3);
    window = std::make_unique<MainWindow>();
    window->show();
    session = window->findChild<RunSession*>();
    monitor = session->monitor();
    window->findChild<AcquisitionOptions*>()->setExposureWait(100000.0);
    double first = 1530.6;
    imonDouble().peaks = [&first](int) {
        return std::vector<ImonDouble::Peak>{{first, 20000.0}, {1545.0, 15000.0}};
    };
    SensorTable table;
    ASSERT_EQ(SensorTable::parse("name,low_nm,high_nm,unit,lambda0_nm,factor,compensator,"
                                 "alarm_low,alarm_high,deadband\n"
                                 "first,1529,1531,nm,,,,,1530.5,0.2\n"
                                 "strain,1544,1546,ue,1545,,,,,\n",
                                 table),
              "");
    ASSERT_TRUE(window->setSensorTable(table));
    click("btnStart");
    step();
    QLabel* label = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (label = window->findChild<QLabel*>("alarmStatus")); }, 5000));
    // Raised by the session, not yet shown.
    QTest::qWait(50);
    EXPECT_EQ(label->text(), "No active alarms");
    EXPECT_EQ(window->sensorsInAlarm(), (QVector<bool>{false, false}));
    EXPECT_EQ(window->alarmBeeps(), 0);

    QTest::qWait(400);
    step();
    ASSERT_TRUE(waitUntil([&] { return label->text().startsWith("Alarms: first high"); }, 5000))
        << label->text().toStdString();
    EXPECT_EQ(window->sensorsInAlarm(), (QVector<bool>{true, false}));
    EXPECT_EQ(window->alarmBeeps(), 1);

    // Cleared, raised again for longer than the delay: shown, no second beep
    // within the minute.
    first = 1530.0;
    step();
    ASSERT_TRUE(waitUntil([&] { return label->text() == "No active alarms"; }, 5000));
    first = 1530.7;
    step();
    QTest::qWait(400);
    step();
    ASSERT_TRUE(waitUntil([&] { return label->text().startsWith("Alarms: first high"); }, 5000));
    EXPECT_EQ(window->alarmBeeps(), 1);

    click("btnStop");
    QTest::qWait(50);
    EXPECT_EQ(label->text(), "No active alarms");
    EXPECT_EQ(window->sensorsInAlarm(), (QVector<bool>{false, false}));
}

// The letter that Alt selects in `text` ("S&tart": T); 0 when none.
QChar mnemonicOf(const QString& text) {
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        return text[i + 1].toUpper();
    }
    return QChar();
}

// On every page, with the trend open, no two visible controls share an
// Alt letter, except the pairs that the program has always had.
TEST_F(WindowConsoleTest, MnemonicsAreUniqueOnEveryPage) {
    const QStringList allowedPairs = {"&Today|S&tart", "&Acquisition|&Add",
                                      "&Raw spectra|&Rising threshold:"};
    click("btnTrend");
    auto* tabs = child<QTabWidget>(window.get(), "tabWidget");
    for (int page = 0; page < tabs->count(); ++page) {
        tabs->setCurrentIndex(page);
        QCoreApplication::processEvents();
        SCOPED_TRACE(tabs->tabText(page).toStdString());
        QMap<QChar, QStringList> owners;
        for (int t = 0; t < tabs->count(); ++t)
            owners[mnemonicOf(tabs->tabText(t))] << tabs->tabText(t);
        for (QWidget* widget : window->findChildren<QWidget*>()) {
            if (!widget->isVisible()) continue;
            QString text;
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                text = button->text();
            else if (auto* label = qobject_cast<QLabel*>(widget))
                text = label->buddy() ? label->text() : QString();
            else if (auto* group = qobject_cast<QGroupBox*>(widget))
                text = group->title();
            const QChar letter = mnemonicOf(text);
            if (!letter.isNull()) owners[letter] << text;
        }
        int checked = 0;
        for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
            if (it.key().isNull()) continue;
            ++checked;
            if (it.value().size() < 2) continue;
            QStringList sorted = it.value();
            sorted.sort();
            bool allowed = false;
            for (const QString& pair : allowedPairs) {
                QStringList names = pair.split('|');
                names.sort();
                allowed |= names == sorted;
            }
            EXPECT_TRUE(allowed) << "Alt+" << QString(it.key()).toStdString() << ": "
                                 << it.value().join(", ").toStdString();
        }
        EXPECT_GE(checked, 4) << "the tabs and the trend's own at least";
    }
}

}  // namespace
