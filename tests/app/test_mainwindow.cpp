// The main window with real widgets on the offscreen platform, on the IMON
// double: the form, the control states of a run, the peak line, smoothing,
// recording around a run, failures shown in message boxes, and the settings.

#include <gtest/gtest.h>
#include <qcustomplot.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QSpacerItem>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTemporaryDir>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "acquisitionoptions.h"
#include "data.h"
#include "defaults.h"
#include "filesetlock.h"
#include "generaloptions.h"
#include "guiwait.h"
#include "imon_double.h"
#include "logger.h"
#include "mainwindow.h"
#include "mqttoptions.h"
#include "panels_guitest.h"
#include "runsession.h"
#include "settingsstore.h"
#include "signalmonitor.h"

namespace {

// Descriptors of this process that are open on `path`.
int openDescriptors(const QString& path) {
    // canonicalFilePath resolves links and gives an empty string for a file that does not exist,
    // so a missing file never matches any descriptor and the count stays 0.
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    // Every entry in /proc/self/fd is a symbolic link to what that descriptor has open, so a
    // descriptor counts when its link target equals the canonical path; the System flag widens the
    // listing beyond plain files, and entries that do not match only cost a comparison.
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files))
        if (!target.isEmpty() && fd.symLinkTarget() == target) ++count;
    return count;
}

// Empty lines are skipped, so a trailing newline adds no entry; a file that cannot be opened gives
// the single entry "<missing>", which then shows in the failure message.
QStringList lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {"<missing>"};
    return QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Builds the expected peak line independently of the window: the count, each value after its own
// space with three decimals, then the largest magnitude in parentheses; {0.0234, -0.1} gives
// "Peaks (2):  0.023 -0.100 (0.100)", with two spaces after the colon.
QString line(const QVector<double>& values) {
    QString text = QString("Peaks (%1): ").arg(values.size());
    // Starting at 0.0 makes an empty vector end in "(0.000)", and std::abs lets a negative value
    // be the largest, as -1.000 gives (1.000).
    double largest = 0.0;
    for (double v : values) {
        text += " " + QString::number(v, 'f', 3);
        largest = std::max(largest, std::abs(v));
    }
    return text + " (" + QString::number(largest, 'f', 3) + ")";
}

// Element-wise average; front() needs at least one vector, and every vector is read up to its own
// size into a sum sized by the first, so all must be of the first one's length; {1, 3} and {3, 5}
// give {2, 4}.
QVector<double> mean(const std::vector<QVector<double>>& vectors) {
    QVector<double> sum(vectors.front().size(), 0.0);
    for (const auto& v : vectors)
        for (int i = 0; i < v.size(); ++i) sum[i] += v[i];
    // Divides each sum by the number of vectors, not by the number of values.
    for (double& s : sum) s /= vectors.size();
    return sum;
}

// Enabled states of the controls that a run changes.
struct Controls {
    // In order: the name line, Today, Single, Start, Stop and the general panel's widget named
    // "recording".
    bool name, today, single, start, stop, recording;
    bool operator==(const Controls& o) const {
        return name == o.name && today == o.today && single == o.single && start == o.start &&
               stop == o.stop && recording == o.recording;
    }
};

// Each test gets a reset IMON double, a cleared settings store, a temporary folder and a shown
// window; the session, monitor and panel pointers are children of that window and dangle once the
// window is reset.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears counters such as finalizeCalls and any injected error or peak function that an
        // earlier test set.
        imonDouble().reset();
        {
            // The inner scope destroys the QSettings before the window is made, so the cleared
            // store is what the window reads.
            QSettings store(QCoreApplication::organizationName(),
                            QCoreApplication::applicationName());
            store.clear();
            // Most runs here have no experiment name, as the form had none.
            store.setValue("askBeforeUnrecordedRun", false);
        }
        // Recordings of the tests go into this folder; an invalid one aborts the test before a
        // window exists.
        ASSERT_TRUE(dir.isValid());
        window = std::make_unique<MainWindow>();
        window->show();
        // Found by type, not by name; an ASSERT in SetUp stops the test, so the bodies can use
        // these pointers without checking them.
        session = window->findChild<RunSession*>();
        ASSERT_NE(session, nullptr);
        monitor = session->monitor();
        general = window->findChild<GeneralOptions*>();
        acquisition = window->findChild<AcquisitionOptions*>();
        ASSERT_NE(general, nullptr);
        ASSERT_NE(acquisition, nullptr);
        acquisition->setExposureTime(1.0);  // 11 ms steps
        // No wait between steps, so a run reaches the counts the tests wait for quickly; tests
        // that drive the steps by hand raise this instead.
        acquisition->setExposureWait(0.0);
        // Queued into this thread, after the step's files were written.
        QObject::connect(monitor, &SignalMonitor::peaksComputed, window.get(),
                         [this](const QVector<double>&, const QVector<double>& current, int) {
                             // Only the second vector, the current peaks, is kept; the tests index
                             // these entries in arrival order to compare them with the peak line
                             // and the recorded files.
                             peaks.push_back(current);
                         });
    }

    void TearDown() override {
        // The window goes first, so its settings are written and its run ends before the working
        // directory that recordAs or the tests changed is set back.
        window.reset();
        QDir::setCurrent(startDir);
    }

    // Lookups by object name as the form names them; status() is the peak line label, name() the
    // experiment name line.
    QPushButton* button(const char* name) { return child<QPushButton>(window.get(), name); }
    QLabel* status() { return child<QLabel>(window.get(), "labelStatus"); }
    QLineEdit* name() { return child<QLineEdit>(window.get(), "lineName"); }

    // What the session's thread did before the click returned has arrived
    // here when click() returns.
    void click(const char* name) {
        QTest::mouseClick(button(name), Qt::LeftButton);
        // Delivers the events already posted from the session's thread, such as the peaks and the
        // run's state changes.
        QCoreApplication::processEvents();
    }

    // One acquisition step by hand on the session's thread, as the monitor's
    // timer would run it.
    void step() {
        // BlockingQueuedConnection runs acquire in the monitor's thread and waits for it to
        // finish; this only works because the monitor lives in the session's thread, not in this
        // one, where the call would wait on itself.
        ASSERT_TRUE(QMetaObject::invokeMethod(monitor, "acquire", Qt::BlockingQueuedConnection));
        QCoreApplication::processEvents();
    }
    // A single acquisition whose step runs before this returns, on the
    // session's thread.
    void singleNow() {
        // The same blocking pattern with a functor, so the whole single acquisition has run in the
        // session's thread before the events are processed here.
        ASSERT_TRUE(QMetaObject::invokeMethod(
            monitor, [this]() { monitor->singleAcquisition(true); }, Qt::BlockingQueuedConnection));
        QCoreApplication::processEvents();
    }

    // The peak line is redrawn at most 10 times a second, but always ends on
    // the latest peaks.
    bool eventuallyShows(const QString& line) {
        // The label is compared again and again within a limit of 5000 ms, since a rate-limited
        // redraw may still hold older peaks when the step's signal has arrived.
        return waitUntil([&] { return status()->text() == line; }, 5000);
    }

    // Records into the test's folder under the given experiment name: a
    // name, never a path, in the working directory.
    void recordAs(const QString& experiment, bool raw) {
        // Current-directory recording plus a working directory of the test's folder puts files
        // such as <experiment>_peaks, and with raw spectra <experiment>_raw, into dir.
        general->setUseCurrentDir(true);
        general->setRawSpectra(raw);
        QDir::setCurrent(dir.path());
        name()->setText(experiment);
    }

    // Start, `steps` steps, Stop, all through the buttons.
    void run(int steps) {
        // Counting from the peaks already seen lets a test call run more than once; at least
        // `steps` new peaks arrive before Stop, and a few more may come before the stop takes
        // effect.
        const size_t before = peaks.size();
        click("btnStart");
        ASSERT_TRUE(waitUntil([&] { return peaks.size() >= before + steps; }));
        click("btnStop");
    }

    // The recording widget belongs to the general panel, so it is looked up there rather than in
    // the window.
    Controls controls() {
        return {name()->isEnabled(),
                button("btnToday")->isEnabled(),
                button("btnSingle")->isEnabled(),
                button("btnStart")->isEnabled(),
                button("btnStop")->isEnabled(),
                child<QWidget>(general, "recording")->isEnabled()};
    }

    QTemporaryDir dir;
    // Taken when the fixture is constructed, before SetUp or a test changes the working directory,
    // so TearDown can go back to it.
    const QString startDir = QDir::currentPath();
    std::unique_ptr<MainWindow> window;
    RunSession* session = nullptr;
    SignalMonitor* monitor = nullptr;
    GeneralOptions* general = nullptr;
    AcquisitionOptions* acquisition = nullptr;
    // One vector of current peaks per finished step, in the order the window's thread received
    // them.
    std::vector<QVector<double>> peaks;
};

// Idle enables everything but Stop; a run is the exact opposite, leaving only Stop enabled.
const Controls IDLE{true, true, true, true, false, true};
const Controls WORKING{false, false, false, false, true, false};

// The compiler's "Mmm dd yyyy" form, with the day padded by a space, becomes yyyy.MM.dd, so "Oct
// 1 2022" gives "2022.10.01"; text that does not parse gives an empty string.
TEST(BuildDate, CompilerDateBecomesTheTitleDate) {
    const struct {
        const char* compiler;
        const char* title;
    } cases[] = {{"Oct  1 2022", "2022.10.01"},
                 {"Feb 29 2024", "2024.02.29"},
                 {"Dec 31 1999", "1999.12.31"},
                 {"Jan 15 2030", "2030.01.15"},
                 {"not a date", ""}};
    for (const auto& c : cases) EXPECT_EQ(formatBuildDate(c.compiler), c.title) << c.compiler;
}

TEST_F(MainWindowTest, FirstStartShowsTheFormInItsIdleState) {
    {
        // The form's size; once shown, the layout may widen it to its minimum.
        MainWindow unshown;
        EXPECT_EQ(unshown.size(), QSize(812, 511));
    }
    EXPECT_GE(window->width(), 812);
    EXPECT_GE(window->height(), 511);
    EXPECT_EQ(window->windowTitle(), "BRYTH");
    EXPECT_EQ(child<QTabWidget>(window.get(), "tabWidget")->currentIndex(), 0);
    EXPECT_EQ(controls(), IDLE);
    EXPECT_TRUE(name()->isClearButtonEnabled());
    EXPECT_EQ(name()->placeholderText(), "Experiment name");
    // The status text is the title, a date in yyyy.MM.dd form, " - " and then text starting with a
    // non-space character.
    EXPECT_TRUE(QRegularExpression("^BRYTH \\d{4}\\.\\d\\d\\.\\d\\d - \\S.*$")
                    .match(status()->text())
                    .hasMatch())
        << status()->text().toStdString();
    // Ties the date to formatBuildDate applied to the compilation date of this test file.
    EXPECT_TRUE(status()->text().startsWith("BRYTH " + formatBuildDate(__DATE__) + " - "));
    EXPECT_EQ(status()->textFormat(), Qt::PlainText);

    // Texts carry the ampersand of their keyboard mnemonic; an empty tooltip means the button has
    // none.
    const struct {
        const char* name;
        const char* text;
        const char* toolTip;
    } buttons[] = {
        {"btnToday", "&Today", ""},
        {"btnSingle", "&Single", "Performs a single acquisition."},
        {"btnStart", "S&tart", "Start repeated acquisitions."},
        {"btnStop", "Sto&p", "Stop the repeated acquisitions."},
        {"btnClear", "&Clear",
         "Clears the references for the peaks (the peak values will become absolute)."},
        {"btnAdd", "&Add",
         "Sets the current peak values as references (the peak values will become relative to "
         "the reference)."},
    };
    for (const auto& b : buttons) {
        // Names the button in any failure message of this loop iteration.
        SCOPED_TRACE(b.name);
        EXPECT_EQ(button(b.name)->text(), b.text);
        EXPECT_EQ(button(b.name)->toolTip(), b.toolTip);
    }
    auto* smooth = child<QCheckBox>(window.get(), "checkSmooth");
    EXPECT_EQ(smooth->text(), "Smoot&h");
    EXPECT_FALSE(smooth->isChecked());

    // The Options tab: a column of the general and MQTT panels, the
    // acquisition panel, stretch.
    auto* options = child<QHBoxLayout>(window.get(), "optionsLayout");
    // Three items: the column layout, the acquisition panel and a trailing spacer.
    ASSERT_EQ(options->count(), 3);
    QLayout* column = options->itemAt(0)->layout();
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->objectName(), "optionsColumn");
    // Inside the column: the general panel, the MQTT panel and a spacer below them.
    ASSERT_EQ(column->count(), 3);
    EXPECT_EQ(column->itemAt(0)->widget(), general);
    EXPECT_EQ(column->itemAt(1)->widget(), window->findChild<MqttOptions*>());
    EXPECT_NE(column->itemAt(2)->spacerItem(), nullptr);
    EXPECT_EQ(options->itemAt(1)->widget(), acquisition);
    EXPECT_NE(options->itemAt(2)->spacerItem(), nullptr);
    // Nothing of the sensors, the trend or MQTT shows until it is used; the
    // status bar holds only the recording indicator.
    EXPECT_FALSE(child<QWidget>(window.get(), "trendDock")->isVisible());
    EXPECT_FALSE(child<QWidget>(window.get(), "labelSensors")->isVisible());
    // The message names the one label expected to end in "Status".
    EXPECT_EQ(window->findChildren<QLabel*>(QRegularExpression("Status$")).size(), 1)
        << "only labelStatus";
    EXPECT_EQ(child<QLabel>(window.get(), "recordIndicator")->text(), "Not recording");

    // An empty reference leaves the values absolute, so the screenshot shows a filled peak line.
    window->displaySignalInfo({}, {1524.2302, 1525.5672, 1531.0969});
    // A non-empty result is taken as a written screenshot; the second one is taken on the Options
    // tab.
    EXPECT_FALSE(saveScreenshot(window.get(), "mainwindow.png").isEmpty());
    child<QTabWidget>(window.get(), "tabWidget")->setCurrentIndex(1);
    EXPECT_FALSE(saveScreenshot(window.get(), "mainwindow-options.png").isEmpty());
}

// The form's properties that the idle-state test above does not look at.
TEST_F(MainWindowTest, FormHasItsLayoutPoliciesAndFlags) {
    // Properties of the form itself: object names, fixed size policies, no dock animation and the
    // central widget.
    MainWindow* w = window.get();
    EXPECT_EQ(w->objectName(), "MainWindow");
    EXPECT_EQ(w->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(w->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_FALSE(w->isAnimated());
    auto* central = child<QWidget>(w, "centralWidget");
    EXPECT_EQ(w->centralWidget(), central);

    auto* tabs = child<QTabWidget>(w, "tabWidget");
    EXPECT_EQ(tabs->parentWidget(), central);
    EXPECT_FALSE(tabs->usesScrollButtons());
    EXPECT_TRUE(tabs->documentMode());
    ASSERT_EQ(tabs->count(), 3);
    // The first page is the widget named "tabAqcquisition" directly, unlike the two pages that
    // follow.
    auto* acquisitionTab = child<QWidget>(w, "tabAqcquisition");
    EXPECT_EQ(tabs->widget(0), acquisitionTab);
    EXPECT_EQ(tabs->tabText(0), "&Acquisition");
    // The other pages scroll, so that their height does not hold up the
    // window's minimum.
    auto pageOf = [&](int index) {
        // A page that is not wrapped in a scroll area gives null, so the comparison fails instead
        // of the test crashing.
        auto* scroll = qobject_cast<QScrollArea*>(tabs->widget(index));
        return scroll ? scroll->widget() : nullptr;
    };
    EXPECT_EQ(pageOf(1), child<QWidget>(w, "tabOptions"));
    EXPECT_EQ(tabs->tabText(1), "&Options");
    EXPECT_EQ(pageOf(2), child<QWidget>(w, "tabSensors"));
    EXPECT_EQ(tabs->tabText(2), "S&ensors");

    // Only the form's own size policies are checked; the others are Qt's defaults.
    const struct {
        const char* name;
        QSize minimum;
        bool ownPolicy;
        QSizePolicy::Policy horizontal, vertical;
        int horizontalStretch;
        const char* toolTip;  // null: checked with the texts above
    } widgets[] = {
        {"label_2", {0, 24}, false, QSizePolicy::Preferred, QSizePolicy::Preferred, 0, ""},
        {"lineName",
         {0, 0},
         true,
         QSizePolicy::Expanding,
         QSizePolicy::Fixed,
         0,
         "Output file prefix. Peaks and raw data are appended to existing files."},
        {"btnToday", {0, 0}, false, QSizePolicy::Preferred, QSizePolicy::Preferred, 0, nullptr},
        {"btnSingle", {0, 24}, false, QSizePolicy::Preferred, QSizePolicy::Preferred, 0, nullptr},
        {"btnStart", {0, 24}, false, QSizePolicy::Preferred, QSizePolicy::Preferred, 0, nullptr},
        {"btnStop", {0, 24}, false, QSizePolicy::Preferred, QSizePolicy::Preferred, 0, nullptr},
        {"plot",
         {800, 400},
         true,
         QSizePolicy::MinimumExpanding,
         QSizePolicy::MinimumExpanding,
         0,
         ""},
        {"labelStatus", {0, 0}, true, QSizePolicy::Ignored, QSizePolicy::Minimum, 1, ""},
        {"checkSmooth",
         {0, 21},
         false,
         QSizePolicy::Preferred,
         QSizePolicy::Preferred,
         0,
         "If the peaks shown on the interface must be smoothed (recordings always uses the "
         "original peaks)."},
        {"btnClear", {0, 24}, false, QSizePolicy::Preferred, QSizePolicy::Preferred, 0, nullptr},
        {"btnAdd", {0, 24}, false, QSizePolicy::Preferred, QSizePolicy::Preferred, 0, nullptr},
    };
    // Every listed widget must be a direct child of the acquisition page, as the layouts below
    // expect.
    for (const auto& c : widgets) {
        SCOPED_TRACE(c.name);
        auto* widget = child<QWidget>(w, c.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget(), acquisitionTab);
        EXPECT_EQ(widget->minimumSize(), c.minimum);
        // Policies are compared only for rows marked with an own policy, since the others keep
        // Qt's defaults.
        if (c.ownPolicy) {
            EXPECT_EQ(widget->sizePolicy().horizontalPolicy(), c.horizontal);
            EXPECT_EQ(widget->sizePolicy().verticalPolicy(), c.vertical);
        }
        // The stretch is compared for all rows; only labelStatus has 1, so it takes the free width
        // of the bottom row.
        EXPECT_EQ(widget->sizePolicy().horizontalStretch(), c.horizontalStretch);
        if (c.toolTip) {
            EXPECT_EQ(widget->toolTip(), c.toolTip);
        }
    }

    auto* label = child<QLabel>(w, "label_2");
    EXPECT_EQ(label->text(), "&Name");
    // With the name line as buddy, the label's mnemonic moves focus to that line.
    EXPECT_EQ(label->buddy(), name());
    EXPECT_TRUE(button("btnToday")->isFlat());
    EXPECT_FALSE(button("btnSingle")->isFlat());
    QLabel* statusLabel = status();
    EXPECT_TRUE(statusLabel->font().bold());
    EXPECT_EQ(statusLabel->font().weight(), 75);
    EXPECT_EQ(statusLabel->textInteractionFlags(), Qt::LinksAccessibleByMouse |
                                                       Qt::TextSelectableByKeyboard |
                                                       Qt::TextSelectableByMouse);

    // Spacing and margins; -1 stands for the style's margin on that side.
    const struct {
        const char* name;
        QWidget* scope;  // where the name is unique: the panels reuse layout names
        QWidget* owner;  // the widget the layout is set on; null when nested
        int left, top, right, bottom;
        std::vector<const char*> items;  // object names, "" for a spacer
    } layouts[] = {
        {"horizontalLayout", central, central, -1, -1, -1, 0, {"tabWidget"}},
        {"verticalLayout_2",
         acquisitionTab,
         acquisitionTab,
         0,
         -1,
         0,
         0,
         {"toolLayout", "plot", "bottom"}},
        {"toolLayout",
         acquisitionTab,
         nullptr,
         0,
         0,
         0,
         0,
         {"label_2", "lineName", "btnToday", "", "btnTrend", "btnSingle", "btnStart", "btnStop"}},
        {"bottom",
         acquisitionTab,
         nullptr,
         0,
         0,
         0,
         0,
         {"labelStatus", "labelSensors", "checkSmooth", "btnClear", "btnAdd"}},
        {"optionsLayout",
         child<QWidget>(w, "tabOptions"),
         child<QWidget>(w, "tabOptions"),
         0,
         -1,
         0,
         -1,
         {}},
    };
    for (const auto& c : layouts) {
        SCOPED_TRACE(c.name);
        // Searched within the scope widget because the panels use the same layout names; a layout
        // of another kind would not be found and fails the ASSERT.
        auto* layout = c.scope->findChild<QBoxLayout*>(QLatin1String(c.name));
        ASSERT_NE(layout, nullptr);
        // All five layouts use a spacing of 6 pixels.
        EXPECT_EQ(layout->spacing(), 6);
        if (c.owner) {
            // Only top-level layouts are compared with their widget's layout; nested ones have no
            // owner.
            EXPECT_EQ(c.owner->layout(), layout);
        }
        auto margin = [&](int given, QStyle::PixelMetric metric) {
            // A -1 margin is replaced by the owner's style metric; the nested rows give all four
            // margins as 0, so the null owner is never dereferenced, and a -1 in such a row would
            // break that.
            return given >= 0 ? given : c.owner->style()->pixelMetric(metric, nullptr, c.owner);
        };
        EXPECT_EQ(layout->contentsMargins(),
                  QMargins(margin(c.left, QStyle::PM_LayoutLeftMargin),
                           margin(c.top, QStyle::PM_LayoutTopMargin),
                           margin(c.right, QStyle::PM_LayoutRightMargin),
                           margin(c.bottom, QStyle::PM_LayoutBottomMargin)));
        // An empty item list skips the item check; the options layout's items are checked in the
        // idle-state test.
        if (c.items.empty()) continue;
        ASSERT_EQ(layout->count(), static_cast<int>(c.items.size()));
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            // An item is a widget or a nested layout; a spacer gives neither, so object is null
            // for it.
            const QObject* object = item->widget() ? static_cast<QObject*>(item->widget())
                                                   : static_cast<QObject*>(item->layout());
            // An empty name marks a spacer, which must expand horizontally and keep its minimum
            // height.
            if (*c.items[i] == '\0') {
                ASSERT_NE(item->spacerItem(), nullptr) << "item " << i;
                EXPECT_EQ(item->spacerItem()->sizePolicy().horizontalPolicy(),
                          QSizePolicy::Expanding);
                EXPECT_EQ(item->spacerItem()->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
            } else {
                ASSERT_NE(object, nullptr) << "item " << i;
                EXPECT_EQ(object->objectName(), c.items[i]) << "item " << i;
            }
        }
    }
}

TEST_F(MainWindowTest, ControlsFollowTheRun) {
    click("btnStart");
    // The controls change before click returns, so they are already in the working state here.
    EXPECT_EQ(controls(), WORKING);
    EXPECT_TRUE(session->isWorking());
    // At least two steps must finish before Stop, so the run has produced peaks to show.
    ASSERT_TRUE(waitUntil([&] { return peaks.size() >= 2; }));
    click("btnStop");
    EXPECT_EQ(controls(), IDLE);
    EXPECT_FALSE(session->isWorking());
    // The device double was finalized exactly once for the one run.
    EXPECT_EQ(imonDouble().finalizeCalls, 1);

    // The peak line stays after the stop.
    EXPECT_TRUE(eventuallyShows(line(peaks.back()))) << status()->text().toStdString();
}

// One case of the peak line: its name for the test's name, the reference, the values and the
// expected text.
struct PeakLineCase {
    const char* name;
    QVector<double> reference;
    QVector<double> values;
    const char* line;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const PeakLineCase& c, std::ostream* os) {
    *os << c.name;
}

class PeakLineTest : public MainWindowTest, public ::testing::WithParamInterface<PeakLineCase> {};

TEST_P(PeakLineTest, DisplaySignalInfo) {
    // Called on the window directly in this thread, so the label holds the result when the call
    // returns and no waiting is needed.
    window->displaySignalInfo(GetParam().reference, GetParam().values);
    EXPECT_EQ(status()->text(), GetParam().line);
}

// The reference is subtracted by index when it is at least as long as the values: 1530.1234 -
// 1530.1 = 0.023 and 1540.5 - 1540.6 = -0.100, largest 0.100; with one reference for two values
// both stay absolute; a longer reference gives 1530.5 - 1530.0 = 0.500 and 1544.75 - 1545.0 =
// -0.250.
INSTANTIATE_TEST_SUITE_P(
    Lines, PeakLineTest,
    ::testing::Values(
        PeakLineCase{
            "absolute", {}, {1530.1234, 1540.5}, "Peaks (2):  1530.123 1540.500 (1540.500)"},
        PeakLineCase{
            "relative", {1530.1, 1540.6}, {1530.1234, 1540.5}, "Peaks (2):  0.023 -0.100 (0.100)"},
        PeakLineCase{"none", {}, {}, "Peaks (0):  (0.000)"},
        PeakLineCase{"noneWithReference", {1530.0}, {}, "Peaks (0):  (0.000)"},
        PeakLineCase{"shorterReferenceLeavesAbsolute",
                     {1530.0},
                     {1530.5, 1545.25},
                     "Peaks (2):  1530.500 1545.250 (1545.250)"},
        PeakLineCase{"longerReferenceByIndex",
                     {1530.0, 1545.0, 1560.0},
                     {1530.5, 1544.75},
                     "Peaks (2):  0.500 -0.250 (0.500)"},
        PeakLineCase{
            "largestNegative", {10.0, 10.0}, {9.0, 10.5}, "Peaks (2):  -1.000 0.500 (1.000)"}),
    [](const ::testing::TestParamInfo<PeakLineCase>& info) { return info.param.name; });

TEST_F(MainWindowTest, SmoothingChangesTheDisplayOnly) {
    // Every acquisition moves both peaks by 0.1 nm, so averages differ from values.
    imonDouble().peaks = [](int call) {
        return std::vector<ImonDouble::Peak>{{1530.0 + 0.1 * call, 20000.0},
                                             {1545.0 + 0.1 * call, 15000.0}};
    };
    acquisition->setExposureWait(100000.0);  // the steps come from the test
    // A name is set, so the run records its peaks file into the test's folder; raw spectra are
    // off.
    recordAs("smooth", false);
    auto* smooth = child<QCheckBox>(window.get(), "checkSmooth");

    MessageBoxWatcher appending;  // the second run appends to the first one's file
    // Smoothing is on before the first step; with one sample the average equals the value itself.
    smooth->setChecked(true);
    click("btnStart");
    step();
    EXPECT_TRUE(eventuallyShows(line(peaks[0])));
    smooth->setChecked(false);
    // While smoothing is off, the line shows each step's own values.
    step();
    EXPECT_TRUE(eventuallyShows(line(peaks[1]))) << "unchecked: the values themselves";
    smooth->setChecked(true);
    step();
    // Back on, the average covers steps 0 and 2 only: the step made while smoothing was off was
    // not added to it.
    EXPECT_TRUE(eventuallyShows(line(mean({peaks[0], peaks[2]}))))
        << "the average did not advance while unchecked";
    step();
    EXPECT_TRUE(eventuallyShows(line(mean({peaks[0], peaks[2], peaks[3]}))));
    click("btnStop");

    // The recorder got the values themselves.
    const QStringList recorded = lines(dir.path() + "/smooth_peaks");
    // The peaks file has one line per step with the time and each peak to four decimals, and holds
    // the values themselves, never the averages.
    ASSERT_EQ(recorded.size(), static_cast<int>(peaks.size()));
    for (int i = 0; i < recorded.size(); ++i) {
        const QStringList fields = recorded[i].split(' ');
        ASSERT_EQ(fields.size(), 3) << recorded[i].toStdString();
        EXPECT_EQ(fields[1], QString::number(peaks[i][0], 'f', 4));
        EXPECT_EQ(fields[2], QString::number(peaks[i][1], 'f', 4));
    }

    // A new run starts the average afresh.
    click("btnStart");
    step();
    EXPECT_TRUE(eventuallyShows(line(peaks.back())));
    click("btnStop");
}

TEST_F(MainWindowTest, FastRunEndsShowingItsLastSpectrumAndPeaks) {
    // Kept on the session's thread, read here once the run has stopped.
    std::mutex preparedLock;
    std::vector<Data> prepared;
    QObject::connect(
        monitor, &SignalMonitor::signalPrepared, monitor,
        [&](const Data& data) {
            std::lock_guard<std::mutex> lock(preparedLock);
            prepared.push_back(data);
        },
        Qt::DirectConnection);
    // The peak line and the plot must still end on the run's last step.
    run(20);  // a step every 11 ms: more than the screen is redrawn
    // Held for the rest of the test, after the run has stopped, while prepared is read.
    std::lock_guard<std::mutex> lock(preparedLock);
    ASSERT_FALSE(prepared.empty());
    EXPECT_TRUE(eventuallyShows(line(peaks.back()))) << status()->text().toStdString();

    auto* chart = window->findChild<QCustomPlot*>();
    ASSERT_NE(chart, nullptr);
    const Data& last = prepared.back();
    // The first graph must hold as many points as the last prepared spectrum, with its first and
    // last values equal to that spectrum's, within 5000 ms.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto data = chart->graph(0)->data();
            return data->size() == last.x.size() && !data->isEmpty() &&
                   data->at(data->size() - 1)->value == last.y.back() &&
                   data->at(0)->value == last.y.front();
        },
        5000))
        << "the plot does not show the last spectrum";
}

TEST_F(MainWindowTest, TodayWritesTheDateIntoTheName) {
    name()->setText("old name");
    // Any previous text is replaced by the date.
    click("btnToday");
    EXPECT_EQ(name()->text(), QDate::currentDate().toString("yyyy_MM_dd"));
    // Besides matching today's date, the text must have the yyyy_MM_dd shape of four digits, two
    // and two joined by underscores.
    EXPECT_TRUE(QRegularExpression("^\\d{4}_\\d\\d_\\d\\d$").match(name()->text()).hasMatch());
}

TEST_F(MainWindowTest, RecordingFilesAreOpenExactlyDuringTheRun) {
    recordAs("run", true);
    click("btnStart");
    ASSERT_TRUE(waitUntil([&] { return peaks.size() >= 3; }));
    // During the run each file is held open by one descriptor of this process.
    EXPECT_EQ(openDescriptors(dir.path() + "/run_peaks"), 1);
    EXPECT_EQ(openDescriptors(dir.path() + "/run_raw"), 1);
    click("btnStop");
    // After Stop no descriptor refers to either file, so Stop closed them before the click
    // returned.
    EXPECT_EQ(openDescriptors(dir.path() + "/run_peaks"), 0);
    EXPECT_EQ(openDescriptors(dir.path() + "/run_raw"), 0);

    EXPECT_EQ(lines(dir.path() + "/run_peaks").size(), static_cast<int>(peaks.size()));
    // The raw file has 512 lines for every step whose peaks arrived, the peaks file one line per
    // step.
    EXPECT_EQ(lines(dir.path() + "/run_raw").size(), 512 * static_cast<int>(peaks.size()));
}

// Files that cannot be opened are named with the system's reason, and the
// question "Acquire without recording?" is answered No by default: the run
// does not start and nothing is written.
TEST_F(MainWindowTest, UnopenableFilesAskAndByDefaultNoRunStarts) {
    // The folder "missing-folder" does not exist in the test's folder, so the files cannot be
    // opened.
    recordAs("missing-folder/run", true);
    MessageBoxWatcher boxes;
    click("btnStart");
    ASSERT_TRUE(waitUntil([&] { return !boxes.boxes().empty(); }));
    // The short wait leaves time for a run that started anyway to become visible.
    QTest::qWait(50);
    EXPECT_FALSE(session->isWorking());
    EXPECT_TRUE(button("btnStart")->isEnabled());
    EXPECT_TRUE(peaks.empty());

    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Recording");
    EXPECT_EQ(boxes.boxes()[0].text,
              QString("Could not open files for recording under %1: No such file or "
                      "directory.\nAcquire without recording?")
                  .arg(dir.path() + "/missing-folder/run"));
    EXPECT_EQ(boxes.boxes()[0].icon, QMessageBox::Question);
    EXPECT_EQ(boxes.boxes()[0].parent, window.get());
}

// A name that is a path is refused with a message before anything starts.
// In the data folder; with "Use current directory" the name is the user's
// own path, as it always was.
TEST_F(MainWindowTest, NameThatIsAPathIsRefusedAndNothingRuns) {
    // The name "inner" only serves to set the raw option and the working directory; the folder
    // named so then becomes the working directory.
    recordAs("inner", true);
    ASSERT_TRUE(QDir(dir.path()).mkdir("inner"));
    QDir::setCurrent(dir.path() + "/inner");
    // With the data folder in use, "../escaped" has to be refused for its "/".
    general->setUseCurrentDir(false);
    name()->setText("../escaped");
    MessageBoxWatcher boxes;
    click("btnStart");
    ASSERT_TRUE(waitUntil([&] { return !boxes.boxes().empty(); }));
    EXPECT_FALSE(session->isWorking());
    EXPECT_EQ(controls(), IDLE);
    EXPECT_EQ(boxes.boxes()[0].title, "Warning");
    // The warning quotes the "/" character it refuses.
    EXPECT_TRUE(boxes.boxes()[0].text.contains("\"/\"")) << boxes.boxes()[0].text.toStdString();
    // No file appeared in the test's folder, which is where "../escaped" would lead from inner.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

// Another recorder of the name (here a lock this process holds): the window
// names it and asks, as with unopenable files; No starts nothing.
TEST_F(MainWindowTest, NameAnotherRecorderWritesIsNotRecorded) {
    recordAs("run", true);
    // A lock on the same name taken by this test stands for another recorder; the message then
    // names this process's own id.
    FileSetLock other;
    ASSERT_TRUE(other.acquire(dir.path() + "/run"));
    MessageBoxWatcher boxes;
    click("btnStart");
    ASSERT_TRUE(waitUntil([&] { return !boxes.boxes().empty(); }));
    QTest::qWait(50);
    EXPECT_FALSE(session->isWorking());
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text.toStdString(),
              QStringLiteral("Could not open files for recording under %1/run: %1/run is being "
                             "recorded by process %2.\nAcquire without recording?")
                  .arg(QDir::currentPath())
                  .arg(getpid())
                  .toStdString());
    // The other lock's file is the only file in the folder: no peaks or raw file was created.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"run.lock"});
}

TEST_F(MainWindowTest, NothingToRecordNeedsNoWarning) {
    MessageBoxWatcher boxes;
    // The working directory becomes the test's folder, so any file written by the run would show
    // in the folder check below.
    CurrentDirectory here(dir.path());
    ASSERT_TRUE(here.changed);
    run(2);
    QTest::qWait(20);
    EXPECT_TRUE(boxes.boxes().empty());
    // No name means no recording: no box, and the folder stays empty.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(MainWindowTest, WriteFailureWarnsOncePerRunAndTheRunGoesOn) {
    // full_peaks is a link to /dev/full, so each write to the peaks file fails with "No space left
    // on device".
    ASSERT_TRUE(QFile::link("/dev/full", dir.path() + "/full_peaks"));
    recordAs("full", false);
    MessageBoxWatcher boxes;
    for (size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t before = peaks.size();
        click("btnStart");
        // Each run adds exactly one warning, so run number n waits for box n.
        ASSERT_TRUE(waitUntil([&] { return boxes.boxes().size() >= run; }));
        const size_t atWarning = peaks.size();
        // At least three more steps must arrive after both the warning and the first five steps of
        // the run; with before 0 and the warning at 2 steps, that is 8.
        ASSERT_TRUE(waitUntil([&] { return peaks.size() >= std::max(atWarning, before + 5) + 3; }))
            << "the run went on after the warning";
        click("btnStop");
        QTest::qWait(20);
        // Once the run has stopped and a short wait passed, the run still has shown only one
        // warning.
        ASSERT_EQ(boxes.boxes().size(), run);
        EXPECT_EQ(boxes.boxes().back().title, "Warning");
        // The warning names the file by its file name, not by its full path.
        EXPECT_EQ(boxes.boxes().back().text,
                  QString("Could not write to %1: No space left on device\nThe acquisition goes "
                          "on, but this run is not completely recorded.")
                      .arg("full_peaks"));
        EXPECT_EQ(boxes.boxes().back().parent, window.get());
    }
}

TEST_F(MainWindowTest, SingleWithAnUnopenableDeviceShowsOneExceptionBox) {
    // The double's initialization fails with this text, which the box shows unchanged.
    imonDouble().initializeError = "Could not open device /dev/imon512e20";
    MessageBoxWatcher boxes;
    click("btnSingle");
    ASSERT_TRUE(waitUntil([&] { return !boxes.boxes().empty(); }));
    QTest::qWait(20);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Exception");
    EXPECT_EQ(boxes.boxes()[0].text, "Could not open device /dev/imon512e20");
    EXPECT_EQ(boxes.boxes()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.boxes()[0].parent, window.get());
    // The window is idle again after the failed Single.
    EXPECT_EQ(controls(), IDLE);

    // The failed single acquisition leaves nothing pending: Start runs on.
    imonDouble().initializeError.clear();
    click("btnStart");
    // Waits for three steps or for the session to stop, so a run that ended early fails at once
    // rather than at the time limit.
    ASSERT_TRUE(waitUntil([&] { return peaks.size() >= 3 || !session->isWorking(); }));
    EXPECT_TRUE(session->isWorking());
    click("btnStop");
}

TEST_F(MainWindowTest, StartWithAnUnopenableDeviceShowsOneExceptionBox) {
    imonDouble().initializeError = "Could not open device /dev/imon512e20";
    MessageBoxWatcher boxes;
    click("btnStart");
    ASSERT_TRUE(waitUntil([&] { return !boxes.boxes().empty(); }));
    QTest::qWait(20);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Exception");
    EXPECT_EQ(boxes.boxes()[0].text, "Could not open device /dev/imon512e20");
    EXPECT_EQ(boxes.boxes()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.boxes()[0].parent, window.get());
    // The failed start leaves the controls and the session idle.
    EXPECT_EQ(controls(), IDLE);
    EXPECT_FALSE(session->isWorking());
}

TEST_F(MainWindowTest, FailingStepStopsTheRunWithOneParentlessExceptionBox) {
    // With the double's failure set to call 3 and this text, the run produces peaks for two steps
    // and then stops.
    imonDouble().failingAcquire = 3;
    imonDouble().acquireError = "IMON read failed";
    MessageBoxWatcher boxes;
    click("btnStart");
    // Both conditions are needed: the session has stopped and the box has been shown.
    ASSERT_TRUE(waitUntil([&] { return !session->isWorking() && !boxes.boxes().empty(); }));
    QTest::qWait(50);  // a second box, if one came, would be seen by now

    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Exception");
    EXPECT_EQ(boxes.boxes()[0].text, "IMON read failed");
    EXPECT_EQ(boxes.boxes()[0].icon, QMessageBox::Critical);
    // Unlike the initialization failures, this box has no parent window.
    EXPECT_EQ(boxes.boxes()[0].parent, nullptr);
    EXPECT_EQ(peaks.size(), 2u) << "no peaks for the failed step";
    // The stopped run still finalizes the device once.
    EXPECT_EQ(imonDouble().finalizeCalls, 1);
    EXPECT_EQ(controls(), IDLE);
}

// On a new account the program's own data folder does not exist yet: the
// first recording creates it instead of losing the run.
TEST_F(MainWindowTest, FirstRecordingCreatesTheDefaultDataFolder) {
    // The data folder under the test's home is removed; removeRecursively also returns true when
    // it was absent.
    const QString folder = testHome() + "/.local/share/Veltr/BRYTH";
    ASSERT_TRUE(QDir(folder).removeRecursively());
    general->setUseCurrentDir(false);
    name()->setText("first");
    MessageBoxWatcher boxes;
    run(2);
    QTest::qWait(20);
    EXPECT_TRUE(boxes.boxes().empty());
    // The run was recorded into the created folder, one line per step.
    EXPECT_EQ(lines(folder + "/first_peaks").size(), static_cast<int>(peaks.size()));
}

// A CSV table with a header and three sensors; the third one's band receives no peak, as the
// recording test expects.
const char* const SENSOR_TABLE =
    "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
    "first,1529,1531,nm,,,\n"
    "strain,1544,1546,ue,1545,,\n"
    "nothing,1580,1581,nm,,,\n";

TEST_F(MainWindowTest, SensorsAreRecordedBesideThePeaksStepByStep) {
    SensorTable table;
    ASSERT_EQ(SensorTable::parse(SENSOR_TABLE, table), "");
    // A table is accepted while no run is going on.
    ASSERT_TRUE(window->setSensorTable(table));
    recordAs("sens", false);
    click("btnStart");
    ASSERT_TRUE(waitUntil([&] { return peaks.size() >= 4; }));
    // During a run a new table is refused, and the old one stays, as the check after Stop shows.
    EXPECT_FALSE(window->setSensorTable(SensorTable())) << "refused during a run";
    click("btnStop");
    EXPECT_EQ(window->sensorTable(), table);

    const QStringList peakLines = lines(dir.path() + "/sens_peaks");
    const QStringList sensorLines = lines(dir.path() + "/sens_sensors.csv");
    ASSERT_EQ(peakLines.size(), static_cast<int>(peaks.size()));
    // The sensors file has a header line and one row per line of the peaks file.
    ASSERT_EQ(sensorLines.size(), peakLines.size() + 1);
    // Each column after the two time columns is named after its sensor with its unit in brackets.
    EXPECT_EQ(sensorLines[0], "time_ms,utc,first [nm],strain [ue],nothing [nm]");
    const QRegularExpression utc("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$");
    for (int i = 0; i < peakLines.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const QStringList fields = sensorLines[i + 1].split(',');
        ASSERT_EQ(fields.size(), 5);
        // Both files share each step's millisecond time, the first field of the peaks line.
        EXPECT_EQ(fields[0], peakLines[i].section(' ', 0, 0)) << "the peaks file's milliseconds";
        EXPECT_TRUE(utc.match(fields[1]).hasMatch()) << fields[1].toStdString();
        // The sensors' own band fits (with a background term) and the
        // peaks' fits agree within the spectrum's sampling.
        EXPECT_NEAR(fields[2].toDouble(), peaks[i][0], 0.02);
        // Strain from the second peak with the table's lambda0 of 1545 nm: a peak at 1545.1545
        // gives 1e6 * 0.0001 / 0.78 = 128.2; the tolerance converts 0.02 nm in the same way, about
        // 16.6.
        const double strain = 1e6 * ((peaks[i][1] - 1545.0) / 1545.0) / 0.78;
        EXPECT_NEAR(fields[3].toDouble(), strain, 1e6 * 0.02 / 1545.0 / 0.78);
        // A sensor without a peak in its band leaves its field empty.
        EXPECT_EQ(fields[4], "") << "no peak in the band";
    }
}

TEST_F(MainWindowTest, SensorTableComesFromTheSettingsStoreAndGoesBack) {
    // The fixture's window goes first, so its own writing of the settings cannot overwrite the key
    // set below.
    window.reset();
    {
        QSettings store(QCoreApplication::organizationName(), QCoreApplication::applicationName());
        store.setValue("sensors", SENSOR_TABLE);
    }
    window = std::make_unique<MainWindow>();
    SensorTable expected;
    ASSERT_EQ(SensorTable::parse(SENSOR_TABLE, expected), "");
    // The new window reads the table from the "sensors" key of the store.
    EXPECT_EQ(window->sensorTable(), expected);

    ASSERT_TRUE(window->setSensorTable(SensorTable()));
    // Destroying the window writes the store; an empty table removes the key rather than storing
    // an empty value.
    window.reset();
    QSettings store(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    EXPECT_FALSE(store.contains("sensors")) << "no sensors: no key";
}

TEST_F(MainWindowTest, SingleIsACompleteRun) {
    recordAs("single", false);
    click("btnSingle");
    // Single switches the controls to the working state like Start.
    EXPECT_EQ(controls(), WORKING);
    // The window hears of the end after the step's peaks.
    ASSERT_TRUE(waitUntil([&] { return controls() == IDLE; }));
    EXPECT_FALSE(session->isWorking());
    EXPECT_EQ(peaks.size(), 1u);
    EXPECT_EQ(lines(dir.path() + "/single_peaks").size(), 1);
    // The single run closed its peaks file, which has one line.
    EXPECT_EQ(openDescriptors(dir.path() + "/single_peaks"), 0);
}

TEST_F(MainWindowTest, AddAndClearSetTheReference) {
    singleNow();
    // Add takes the last peaks as references, so the same peaks from the next single show as three
    // zeros.
    click("btnAdd");
    singleNow();
    EXPECT_TRUE(eventuallyShows(line({0.0, 0.0, 0.0}))) << status()->text().toStdString();
    click("btnClear");
    singleNow();
    // After Clear the line shows the absolute values again.
    EXPECT_TRUE(eventuallyShows(line(peaks.back()))) << status()->text().toStdString();
}

TEST_F(MainWindowTest, SettingsSurviveTheWindow) {
    acquisition->setExposureTime(12.5);
    acquisition->setSelectedFBGs("2,1");
    acquisition->setRange(1520.0, 1580.0);
    general->setRawSpectra(true);
    general->setUseCurrentDir(true);
    window->resize(900, 700);
    // Destroying the window, as the existing note says, stores every value checked below.
    window.reset();  // writes the settings

    QSettings stored(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    for (const char* key : {"windowGeometry", "windowState", "exposureTime", "selectedFBGs",
                            "recordingRawSpectra", "recordingUseCurrentDir"})
        EXPECT_TRUE(stored.contains(key)) << key;

    // A new window reads the same store and must show each value as set before.
    window = std::make_unique<MainWindow>();
    auto* loadedAcquisition = window->findChild<AcquisitionOptions*>();
    auto* loadedGeneral = window->findChild<GeneralOptions*>();
    EXPECT_DOUBLE_EQ(loadedAcquisition->getExposureTime(), 12.5);
    EXPECT_EQ(loadedAcquisition->getSelectedFBGs(), "2,1");
    double min = 0.0, max = 0.0;
    loadedAcquisition->getRange(min, max);
    EXPECT_DOUBLE_EQ(min, 1520.0);
    EXPECT_DOUBLE_EQ(max, 1580.0);
    EXPECT_TRUE(loadedGeneral->getRawSpectra());
    EXPECT_TRUE(loadedGeneral->getUseCurrentDir());
    // The stored geometry gives back the size set before the first window went.
    EXPECT_EQ(window->size(), QSize(900, 700)) << "the stored geometry";
}

// Values QSettings would deserialise (a list claiming 2^31 elements, the "@"
// escaped) neither stop the window nor stay in the store: the window starts
// on the defaults for them and writes the store without them at the end.
TEST_F(MainWindowTest, StoredObjectsNeitherStopTheWindowNorStayInTheStore) {
    window.reset();
    // The store's file is rewritten by hand while no window exists.
    const QString path = settingsStorePath();
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(
            "[General]\n"
            "exposureTime=@Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\n"
            "peakPoints=\"\\x40Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\"\n"
            "peakRising=2.5\n");
    }
    window = std::make_unique<MainWindow>();
    auto* loaded = window->findChild<AcquisitionOptions*>();
    ASSERT_NE(loaded, nullptr);
    // The two entries QSettings would read as objects fall back to the defaults, while peakRising
    // keeps its stored value.
    EXPECT_EQ(loaded->getExposureTime(), EXPOSURE_TIME_MS);
    EXPECT_EQ(loaded->getPeakPoints(), PEAK_POINTS);
    EXPECT_EQ(loaded->getPeakRising(), 2.5) << "the other values are read";
    window.reset();

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // After the window has written the store, no entry contains "Variant" and exposureTime holds a
    // plain value.
    EXPECT_FALSE(text.contains("Variant")) << text.toStdString();
    EXPECT_TRUE(text.contains("exposureTime=10")) << text.toStdString();
}

}  // namespace

namespace {

// One answer to the question: the case name, the button pressed by object name, and the experiment
// that then gets the run.
struct ExistingNameCase {
    const char* name;
    const char* button;      // the box's button that the user presses; null: Cancel
    const char* recordedAs;  // the experiment that receives the run, empty: none
};

// Lets gtest print a case by its name.
void PrintTo(const ExistingNameCase& c, std::ostream* os) {
    *os << c.name;
}

class ExistingNameTest : public MainWindowTest,
                         public ::testing::WithParamInterface<ExistingNameCase> {};

// Start with a name whose files exist asks; the next free name skips the
// names taken already.
TEST_P(ExistingNameTest, StartAsksToAppendOrTakeTheNextFreeName) {
    // Recording as "run" into the test's folder; the files created next make both "run" and
    // "run_2" taken.
    recordAs("run", false);
    // Any file of a recording counts, of any kind and of any of its sets.
    for (const char* taken : {"/run_peaks", "/run_2_20261211T150000Z_raw.h5"}) {
        QFile file(dir.path() + taken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One line in each file, so an append to run_peaks must end with one line more than the
        // run's steps.
        file.write("0 1530.0000\n");
    }
    QString question;
    // Answers the question box when it shows: by the case's button, found by object name, or by
    // Cancel when the case gives none.
    ModalAnswerer<QMessageBox> answer([&](QMessageBox* box) {
        question = box->text();
        QAbstractButton* button = GetParam().button
                                      ? box->findChild<QPushButton*>(GetParam().button)
                                      : box->button(QMessageBox::Cancel);
        ASSERT_NE(button, nullptr);
        button->click();
    });
    click("btnStart");
    ASSERT_TRUE(answer.wasAnswered());
    // With "run" and "run_2" taken, the question offers "run_3" as the next free name.
    EXPECT_TRUE(question.contains("run_3")) << question.toStdString();

    const QString recordedAs = GetParam().recordedAs;
    // Cancel starts nothing and leaves the name as it was.
    if (recordedAs.isEmpty()) {
        EXPECT_FALSE(session->isWorking());
        EXPECT_EQ(controls(), IDLE);
        EXPECT_EQ(name()->text(), "run");
        return;
    }
    ASSERT_TRUE(session->isWorking());
    ASSERT_TRUE(waitUntil([&] { return peaks.size() >= 2; }));
    click("btnStop");
    EXPECT_EQ(name()->text(), recordedAs);
    // Appending keeps the existing line; a new name starts an empty file.
    const int before = recordedAs == "run" ? 1 : 0;
    EXPECT_EQ(lines(dir.path() + "/" + recordedAs + "_peaks").size(),
              before + static_cast<int>(peaks.size()));
    if (recordedAs != "run") {
        // Taking the new name leaves run_peaks with its one line.
        EXPECT_EQ(lines(dir.path() + "/run_peaks").size(), 1);
    }
}

// The three answers: append to run, take run_3, or cancel.
INSTANTIATE_TEST_SUITE_P(Answers, ExistingNameTest,
                         ::testing::Values(ExistingNameCase{"append", "appendButton", "run"},
                                           ExistingNameCase{"newName", "newNameButton", "run_3"},
                                           ExistingNameCase{"cancel", nullptr, ""}),
                         [](const ::testing::TestParamInfo<ExistingNameCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ExperimentNames, NextFreeNameCountsOnFromTwo) {
    const QStringList taken = {"run_2", "run_3", "run_5"};
    // Counting starts at 2 and stops at the first free name: run_2 and run_3 are taken, so run_4;
    // run_5 is never reached; with nothing taken "x" gives "x_2".
    EXPECT_EQ(nextFreeExperimentName("run", [&](const QString& n) { return taken.contains(n); }),
              "run_4");
    EXPECT_EQ(nextFreeExperimentName("x", [](const QString&) { return false; }), "x_2");
}

// Closing during a recording asks; No keeps the run, Yes stops it cleanly
// before the window goes.
TEST_F(MainWindowTest, CloseDuringARecordingAsksAndStopsTheRunCleanly) {
    recordAs("closing", true);
    click("btnStart");
    ASSERT_TRUE(waitUntil([&] { return peaks.size() >= 2; }));
    auto* bar = window->findChild<QStatusBar*>();
    ASSERT_NE(bar, nullptr) << "the status bar shows the recording";
    auto* runStatus = child<QLabel>(window.get(), "runStatus");
    // Waits until the status shows more than zero steps, then reads the elapsed time and the
    // experiment name.
    ASSERT_TRUE(waitUntil([&] { return !runStatus->text().contains(" 0 steps"); }));
    // The status begins with "Recording" and the elapsed time in hh:mm:ss, and ends with the
    // experiment name.
    EXPECT_TRUE(runStatus->text().startsWith("Recording 00:00:"))
        << runStatus->text().toStdString();
    EXPECT_TRUE(runStatus->text().endsWith(" closing")) << runStatus->text().toStdString();

    {
        ModalAnswerer<QMessageBox> answer(
            [](QMessageBox* box) { box->button(QMessageBox::No)->click(); });
        // With No, close() returns false, the window stays and the run goes on.
        EXPECT_FALSE(window->close());
        EXPECT_TRUE(answer.wasAnswered());
    }
    EXPECT_TRUE(session->isWorking());
    EXPECT_TRUE(window->isVisible());

    ModalAnswerer<QMessageBox> answer(
        [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
    // With Yes, close() returns true, and the session has stopped by the time it returns.
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(answer.wasAnswered());
    EXPECT_FALSE(session->isWorking());
    QCoreApplication::processEvents();  // the peaks the session sent before it stopped
    EXPECT_EQ(openDescriptors(dir.path() + "/closing_peaks"), 0);
    EXPECT_EQ(openDescriptors(dir.path() + "/closing_raw"), 0);
    // Every step whose peaks arrived is in the peaks file, and in the raw file as 512 lines each,
    // with both files closed.
    EXPECT_EQ(lines(dir.path() + "/closing_peaks").size(), static_cast<int>(peaks.size()));
    EXPECT_EQ(lines(dir.path() + "/closing_raw").size(), 512 * static_cast<int>(peaks.size()));
}

}  // namespace
