// The main window's sensors, trend view and MQTT with real widgets on the
// offscreen platform, on the IMON double: the Sensors tab drives the monitor
// and is locked during a run, Detect proposes the latest spectrum's peaks, the
// plot marks peaks and shades bands, the peak line with sensors is elided with
// the whole text as its tooltip, the trend dock is hidden until opened and fed
// every step, and a broker URL under Options publishes every step.

#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "acquisitionoptions.h"
#include "advancedplot.h"
#include "elidedlabel.h"
#include "generaloptions.h"
#include "guiwait.h"
#include "imon_double.h"
#include "isolation.h"
#include "mainwindow.h"
#include "mosquittobroker.h"
#include "mqttoptions.h"
#include "mqttsubscriber.h"
#include "panels_guitest.h"
#include "runsession.h"
#include "sensorspanel.h"
#include "sensortext.h"
#include "settingstable.h"
#include "signalmonitor.h"
#include "steprecord.h"
#include "sensorreadings.h"
#include "trendview.h"

namespace {

// Three peaks of the double: two inside the table's bands, one outside.
const char* const TABLE_TEXT =
    "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
    "first,1529,1531,nm,,,\n"
    "strain,1544,1546,ue,1545,,\n"
    "nothing,1580,1581,nm,,,\n";

SensorTable parsed(const QString& text) {
    SensorTable table;
    EXPECT_EQ(SensorTable::parse(text, table), "");
    return table;
}

// Messages on `topic` whose payload contains `part`. (The subscriber calls a
// wait's condition under its lock: the condition must not call it back.)
size_t count(const std::vector<testsupport::MqttSubscriber::Message>& messages,
             const std::string& topic, const std::string& part) {
    size_t n = 0;
    for (const auto& m : messages)
        if (m.topic == topic && m.payload.find(part) != std::string::npos) ++n;
    return n;
}

class WindowSensorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        imonDouble().reset();
        imonDouble().peaks = [](int call) {
            return std::vector<ImonDouble::Peak>{
                {1530.0 + 0.001 * call, 20000.0}, {1545.0, 15000.0}, {1560.0, 18000.0}};
        };
        {
            QSettings store(QCoreApplication::organizationName(),
                            QCoreApplication::applicationName());
            store.clear();
            // Most runs here have no experiment name, as the form had none.
            store.setValue("askBeforeUnrecordedRun", false);
        }
        window = std::make_unique<MainWindow>();
        window->show();
        session = window->findChild<RunSession*>();
        ASSERT_NE(session, nullptr);
        monitor = session->monitor();
        panel = window->findChild<SensorsPanel*>();
        plot = window->findChild<AdvancedPlot*>();
        trend = window->findChild<TrendView*>();
        ASSERT_TRUE(monitor && panel && plot && trend);
        auto* acquisition = window->findChild<AcquisitionOptions*>();
        acquisition->setExposureTime(1.0);
        acquisition->setExposureWait(100000.0);  // the steps come from the test
        QObject::connect(monitor, &SignalMonitor::stepCompleted, window.get(),
                         [this](const StepRecord& step) { steps.push_back(step); });
    }

    void TearDown() override { window.reset(); }

    QPushButton* button(const char* name) { return child<QPushButton>(window.get(), name); }
    // What the session's thread did before the click returned has arrived
    // here when click() returns.
    void click(const char* name) {
        QTest::mouseClick(button(name), Qt::LeftButton);
        QCoreApplication::processEvents();
    }
    void step() {
        ASSERT_TRUE(QMetaObject::invokeMethod(monitor, "acquire", Qt::BlockingQueuedConnection));
        QCoreApplication::processEvents();
    }
    // A single acquisition whose step runs before this returns, on the
    // session's thread.
    void singleNow() {
        ASSERT_TRUE(QMetaObject::invokeMethod(
            monitor, [this]() { monitor->singleAcquisition(true); }, Qt::BlockingQueuedConnection));
        QCoreApplication::processEvents();
    }
    QLabel* status() { return child<QLabel>(window.get(), "labelStatus"); }
    ElidedLabel* sensorLine() { return child<ElidedLabel>(window.get(), "labelSensors"); }
    QCustomPlot* chart() { return plot->findChild<QCustomPlot*>(); }

    template <class Item>
    int visibleItems() {
        int n = 0;
        for (int i = 0; i < chart()->itemCount(); ++i) {
            auto* item = qobject_cast<Item*>(chart()->item(i));
            if (item && item->visible()) ++n;
        }
        return n;
    }

    std::unique_ptr<MainWindow> window;
    RunSession* session = nullptr;
    SignalMonitor* monitor = nullptr;
    SensorsPanel* panel = nullptr;
    AdvancedPlot* plot = nullptr;
    TrendView* trend = nullptr;
    std::vector<StepRecord> steps;
};

TEST_F(WindowSensorsTest, SensorsTabDrivesTheMonitorAndIsLockedDuringARun) {
    auto* tabs = child<QTabWidget>(window.get(), "tabWidget");
    EXPECT_EQ(panel->parentWidget(), child<QWidget>(window.get(), "tabSensors"));
    EXPECT_EQ(tabs->indexOf(child<QWidget>(window.get(), "tabSensorsScroll")), 2);

    const SensorTable table = parsed(TABLE_TEXT);
    panel->setSensors(table);  // as Import or editing leaves it
    EXPECT_EQ(session->config().sensors, table);
    EXPECT_EQ(window->sensorTable(), table);
    EXPECT_TRUE(panel->isEditable());

    click("btnStart");
    EXPECT_FALSE(panel->isEditable());
    EXPECT_FALSE(button("btnAddSensor")->isEnabled());
    EXPECT_FALSE(button("btnDetectSensors")->isEnabled());
    step();
    ASSERT_EQ(steps.size(), 1u);
    ASSERT_EQ(steps[0].sensorValues.size(), 3) << "the monitor assigns the tab's sensors";
    EXPECT_NEAR(steps[0].sensorValues[0], steps[0].peaks[0], 0.02) << "its own fit of the peak";
    EXPECT_TRUE(std::isnan(steps[0].sensorValues[2]));
    EXPECT_FALSE(window->setSensorTable(SensorTable())) << "refused during a run";
    click("btnStop");
    EXPECT_TRUE(panel->isEditable());
    EXPECT_TRUE(button("btnAddSensor")->isEnabled());

    // Removing every row leaves no sensors, in the monitor and in the store.
    ASSERT_TRUE(window->setSensorTable(table));
    panel->setSensors(SensorTable());
    EXPECT_TRUE(session->config().sensors.isEmpty());
    panel->setSensors(table);
    window.reset();
    QSettings store(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    EXPECT_EQ(store.value("sensors").toString(), table.toText());
    window = std::make_unique<MainWindow>();
    EXPECT_EQ(window->findChild<SensorsPanel*>()->sensors(), table) << "the tab shows the store";
}

// The sensors' options under the table reach the next run's sensors file
// (uncertainty columns, one line per N steps) and the store.
TEST_F(WindowSensorsTest, SensorOptionsFieldsReachTheRunAndTheStore) {
    auto* threshold = child<QDoubleSpinBox>(panel, "sensorThreshold");
    auto* average = child<QSpinBox>(panel, "sensorAverage");
    auto* uncertainties = child<QCheckBox>(panel, "sensorUncertainties");
    EXPECT_EQ(threshold->minimum(), SettingsTable::SENSOR_THRESHOLD.limits.minimum);
    EXPECT_EQ(threshold->maximum(), SettingsTable::SENSOR_THRESHOLD.limits.maximum);
    EXPECT_EQ(threshold->decimals(), SettingsTable::SENSOR_THRESHOLD.limits.decimals);
    EXPECT_EQ(average->maximum(), int(SettingsTable::SENSOR_AVERAGE.limits.maximum));
    EXPECT_EQ(threshold->value(), SettingsTable::SENSOR_THRESHOLD.defaultValue);
    EXPECT_EQ(average->value(), 1);
    EXPECT_FALSE(uncertainties->isChecked());

    threshold->setValue(7.5);
    average->setValue(3);
    uncertainties->setChecked(true);
    ASSERT_TRUE(window->setSensorTable(parsed(TABLE_TEXT)));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    window->findChild<GeneralOptions*>()->setUseCurrentDir(true);
    window->findChild<GeneralOptions*>()->setRawSpectra(false);
    // A name, never a path: in the working directory.
    const QString startDir = QDir::currentPath();
    QDir::setCurrent(dir.path());
    child<QLineEdit>(window.get(), "lineName")->setText("opts");

    click("btnStart");
    EXPECT_FALSE(threshold->isEnabled() || average->isEnabled() || uncertainties->isEnabled())
        << "a run keeps the options it started with";
    EXPECT_EQ(session->config().recording.sensorOptions.threshold, 7.5);
    const int stepCount = 10;
    for (int i = 0; i < stepCount; ++i) step();
    click("btnStop");
    QDir::setCurrent(startDir);
    EXPECT_TRUE(threshold->isEnabled() && average->isEnabled() && uncertainties->isEnabled());

    QFile file(dir.filePath("opts_sensors.csv"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines =
        QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines[0],
              "time_ms,utc,first [nm],first u [nm],strain [ue],strain u [ue],nothing [nm],"
              "nothing u [nm]");
    EXPECT_EQ(lines.size() - 1, stepCount / 3) << "one line per three steps, the rest dropped";
    for (int i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].split(',').size(), 8);

    window.reset();  // saves its settings
    window = std::make_unique<MainWindow>();
    auto* stored = window->findChild<SensorsPanel*>();
    EXPECT_EQ(child<QDoubleSpinBox>(stored, "sensorThreshold")->value(), 7.5);
    EXPECT_EQ(child<QSpinBox>(stored, "sensorAverage")->value(), 3);
    EXPECT_TRUE(child<QCheckBox>(stored, "sensorUncertainties")->isChecked());
    EXPECT_EQ(stored->sensorOptions(), (SensorOptions{7.5, 3, true}));
}

// A sensor beyond its alarm limit shows in the status bar until it is back
// inside by the deadband; the monitor tells which sensors are in alarm.
TEST_F(WindowSensorsTest, ActiveAlarmsShowInTheStatusBar) {
    double first = 1530.0;
    imonDouble().peaks = [&first](int) {
        return std::vector<ImonDouble::Peak>{{first, 20000.0}, {1545.0, 15000.0}};
    };
    ASSERT_TRUE(window->setSensorTable(
        parsed("name,low_nm,high_nm,unit,lambda0_nm,factor,compensator,alarm_low,alarm_high,"
               "deadband\n"
               "first,1529,1531,nm,,,,,1530.5,0.2\n"
               "strain,1544,1546,ue,1545,,,,,\n")));
    EXPECT_EQ(window->findChild<QLabel*>("alarmStatus"), nullptr) << "made before it is needed";
    click("btnStart");
    step();
    QLabel* label = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (label = window->findChild<QLabel*>("alarmStatus")); },
                          5000));
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), "No active alarms");
    EXPECT_NE(window->findChild<QCheckBox*>("alarmMute"), nullptr);

    struct Case {
        double peak;
        bool inAlarm;
    } const cases[] = {{1530.6, true}, {1530.4, true}, {1530.2, false}, {1530.6, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peak);
        first = c.peak;
        step();
        EXPECT_TRUE(waitUntil(
            [&] { return label->text().startsWith("Alarms: first high since ") == c.inAlarm; },
            5000))
            << label->text().toStdString();
        EXPECT_EQ(window->sensorsInAlarm(), (QVector<bool>{c.inAlarm, false}));
    }
    click("btnStop");
}

TEST_F(WindowSensorsTest, DetectProposesTheLatestSpectrumsPeaks) {
    EXPECT_FALSE(button("btnDetectSensors")->isEnabled()) << "no spectrum yet";
    singleNow();
    ASSERT_EQ(steps.size(), 1u);
    ASSERT_TRUE(button("btnDetectSensors")->isEnabled());
    click("btnDetectSensors");

    const SensorTable& proposed = session->config().sensors;
    ASSERT_EQ(proposed.size(), steps[0].peaks.size());
    for (int i = 0; i < proposed.size(); ++i) {
        const Sensor& s = proposed.sensors()[i];
        EXPECT_EQ(s.name, QString("S%1").arg(i + 1));
        EXPECT_LE(s.lowNm, steps[0].peaks[i]);
        EXPECT_GE(s.highNm, steps[0].peaks[i]);
    }
    // The next step assigns every peak to its sensor.
    singleNow();
    ASSERT_EQ(steps.back().sensorValues.size(), proposed.size());
    for (int i = 0; i < proposed.size(); ++i)
        EXPECT_NEAR(steps.back().sensorValues[i], steps.back().peaks[i], 0.02);
}

TEST_F(WindowSensorsTest, PlotMarksThePeaksAndShadesTheBands) {
    ASSERT_TRUE(window->setSensorTable(parsed(TABLE_TEXT)));
    EXPECT_EQ(visibleItems<QCPItemRect>(), 3);
    int names = 0;
    for (int i = 0; i < chart()->itemCount(); ++i)
        if (auto* text = qobject_cast<QCPItemText*>(chart()->item(i)))
            names += QStringList{"first", "strain", "nothing"}.contains(text->text());
    EXPECT_EQ(names, 3);

    singleNow();
    ASSERT_TRUE(waitUntil([&] { return visibleItems<QCPItemTracer>() == 3; }, 5000))
        << "one mark per detected peak";
    for (int i = 0; i < chart()->itemCount(); ++i) {
        auto* mark = qobject_cast<QCPItemTracer*>(chart()->item(i));
        if (mark && mark->visible()) {
            EXPECT_NEAR(mark->position->key(), 1545.0, 15.1);
        }
    }

    ASSERT_TRUE(window->setSensorTable(SensorTable()));
    EXPECT_EQ(visibleItems<QCPItemRect>(), 0) << "no sensors, no bands";
}

// The Single button runs one step through the session with the table's
// sensors: the sensor line shows their readings, a relative sensor reads
// against its stored reference, and the table keeps that reference.
TEST_F(WindowSensorsTest, SingleWithSensorsShowsTheSensorLine) {
    const SensorTable table = parsed(
        "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
        "first,1529,1531,nm,,,\n"
        "strain,1544,1546,ue,1544.9,,\n");
    ASSERT_TRUE(window->setSensorTable(table));

    click("btnSingle");
    step();  // the single's tick, which the long wait would bring much later
    ASSERT_EQ(steps.size(), 1u);
    ASSERT_EQ(steps[0].sensorValues.size(), 2);
    EXPECT_NEAR(steps[0].sensorValues[0], 1530.0, 0.02);
    // 0.1 nm above its reference: a clearly positive strain, not 0.
    EXPECT_GT(steps[0].sensorValues[1], 10.0);
    const QString expected = sensorPeakLine(table, steps[0].sensorValues);
    ASSERT_TRUE(waitUntil([&] { return sensorLine()->fullText() == expected; }, 5000))
        << sensorLine()->fullText().toStdString();
    EXPECT_TRUE(sensorLine()->isVisible());
    EXPECT_FALSE(status()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return button("btnStart")->isEnabled(); }, 5000))
        << "the single step ends the run";
    EXPECT_EQ(window->sensorTable(), table) << "the reference stays as Add left it";
    EXPECT_EQ(session->config().sensors, table);
}

TEST_F(WindowSensorsTest, PeakLineWithSensorsIsElidedWithTheWholeLineAsTooltip) {
    // Long names: the line cannot fit the window.
    QString text = SensorTable::HEADER;
    for (int i = 0; i < 12; ++i)
        text += QString("\nsensor_with_a_long_name_%1,%2,%3,nm,,,")
                    .arg(i)
                    .arg(1528.25 + i * 1.5)
                    .arg(1529.25 + i * 1.5);
    const SensorTable table = parsed(text);
    ASSERT_TRUE(window->setSensorTable(table));
    const QString title = status()->text();

    singleNow();
    const QString expected = sensorPeakLine(table, steps.back().sensorValues);
    ASSERT_TRUE(waitUntil([&] { return sensorLine()->fullText() == expected; }, 5000))
        << sensorLine()->fullText().toStdString();
    EXPECT_TRUE(expected.startsWith("sensor_with_a_long_name_0 - nm  sensor_with_a_long_name_1 "))
        << expected.toStdString();
    EXPECT_TRUE(sensorLine()->isVisible());
    EXPECT_FALSE(status()->isVisible());
    EXPECT_TRUE(sensorLine()->isElided());
    EXPECT_TRUE(sensorLine()->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(sensorLine()->toolTip(), expected);
    EXPECT_EQ(status()->text(), title) << "the peak line without sensors is left alone";

    // Without sensors the line is the peaks' line again.
    ASSERT_TRUE(window->setSensorTable(SensorTable()));
    singleNow();
    ASSERT_TRUE(waitUntil([&] { return status()->text().startsWith("Peaks (3):  "); }, 5000))
        << status()->text().toStdString();
    EXPECT_TRUE(status()->isVisible());
    EXPECT_FALSE(sensorLine()->isVisible());
}

TEST_F(WindowSensorsTest, TrendDockIsHiddenUntilOpenedAndFedEveryStep) {
    auto* dock = child<QDockWidget>(window.get(), "trendDock");
    EXPECT_FALSE(dock->isVisible());
    EXPECT_FALSE(button("btnTrend")->isChecked());
    click("btnTrend");
    EXPECT_TRUE(dock->isVisible());
    EXPECT_TRUE(trend->isVisible());

    // Without sensors: one curve per selected FBG, in nm.
    click("btnStart");
    for (int i = 0; i < 5; ++i) step();
    click("btnStop");
    EXPECT_EQ(trend->history().names(), (QStringList{"FBG 1", "FBG 2", "FBG 3"}));
    EXPECT_EQ(trend->history().units(), (QStringList{"nm", "nm", "nm"}));
    EXPECT_EQ(trend->history().samplesAppended(), 5);
    EXPECT_DOUBLE_EQ(trend->history().lastTime(), steps.back().utc.toMSecsSinceEpoch() / 1000.0);

    // With sensors: one curve per sensor in its unit; a new run starts afresh.
    ASSERT_TRUE(window->setSensorTable(parsed(TABLE_TEXT)));
    EXPECT_EQ(trend->history().names(), (QStringList{"first", "strain", "nothing"}));
    EXPECT_EQ(trend->history().units(), (QStringList{"nm", "ue", "nm"}));
    click("btnStart");
    step();
    step();
    click("btnStop");
    EXPECT_EQ(trend->history().samplesAppended(), 2);
    ASSERT_TRUE(waitUntil([&] { return trend->redrawCount() > 0; }, 5000)) << "drawn while shown";
    // The live table beside the panes counts the same steps.
    auto* readings = window->findChild<SensorReadings*>();
    ASSERT_NE(readings, nullptr);
    EXPECT_TRUE(dock->isAncestorOf(readings));
    ASSERT_EQ(readings->figures().size(), 3);
    EXPECT_EQ(readings->figures()[0].steps, 2);
    EXPECT_FALSE(saveScreenshot(window.get(), "mainwindow-trend.png").isEmpty());

    // Its own close button hides it, and the button follows.
    dock->close();
    EXPECT_FALSE(button("btnTrend")->isChecked());
}

// Opened for the first time the dock takes about half the window's height; the next window has it
// open again with the same time window.
TEST_F(WindowSensorsTest, TrendDockSizeAndStateAreRemembered) {
    window->resize(1600, 1000);
    auto* dock = child<QDockWidget>(window.get(), "trendDock");
    click("btnTrend");
    ASSERT_TRUE(
        waitUntil([&] { return std::abs(dock->height() - window->height() / 2) < 60; }, 5000))
        << dock->height() << " of " << window->height();
    trend->setWindowSeconds(3600.0);
    window.reset();  // saves its settings

    window = std::make_unique<MainWindow>();
    window->show();
    auto* again = child<QDockWidget>(window.get(), "trendDock");
    EXPECT_TRUE(waitUntil([&] { return again->isVisible(); }, 5000));
    EXPECT_TRUE(button("btnTrend")->isChecked());
    EXPECT_EQ(window->findChild<TrendView*>()->windowSeconds(), 3600.0);
}

// Each step published while a broker URL is set, the status shown in the
// window's status bar, and "offline" when the window goes.
TEST_F(WindowSensorsTest, BrokerUrlPublishesEveryStep) {
    testsupport::MosquittoBroker broker;
    if (!broker.start()) BRYTH_REQUIRE_SETUP("no broker: " + broker.error());
    testsupport::MqttSubscriber subscriber("window-test", false);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "win/#", 1, &error)) << error;

    auto* options = window->findChild<MqttOptions*>();
    MqttSettings settings;
    settings.broker = MqttBrokerAddress::fromUrl(QString::fromStdString(broker.url("win")));
    options->setSettings(settings);
    emit options->settingsEdited();
    auto* bar = window->findChild<QStatusBar*>();
    ASSERT_NE(bar, nullptr);
    auto* state = child<QLabel>(window.get(), "mqttStatus");
    ASSERT_TRUE(waitUntil([&] { return state->text().endsWith("connected"); }, 10000))
        << state->text().toStdString();

    ASSERT_TRUE(window->setSensorTable(parsed(TABLE_TEXT)));
    click("btnStart");
    for (int i = 0; i < 4; ++i) step();
    click("btnStop");
    ASSERT_TRUE(subscriber.waitFor(
        [](const auto& messages) { return count(messages, "win/peaks", "") >= 4; },
        std::chrono::seconds(10)));
    const std::vector<std::string> published = subscriber.payloads("win/peaks");
    ASSERT_EQ(published.size(), 4u);
    for (size_t i = 0; i < published.size(); ++i) {
        SCOPED_TRACE(published[i]);
        EXPECT_NE(published[i].find("\"time_ms\":" + std::to_string(steps[i].timeMs)),
                  std::string::npos);
        EXPECT_NE(published[i].find("\"strain\":{"), std::string::npos);
    }

    window.reset();
    ASSERT_TRUE(subscriber.waitFor(
        [](const auto& messages) { return count(messages, "win/status", "offline") > 0; },
        std::chrono::seconds(10)))
        << "no offline status at exit";
    EXPECT_EQ(QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
                  .value("mqtt/url")
                  .toString(),
              settings.broker.url);
}

}  // namespace
