// The signal monitor on a controllable backend: signal order, parameters that
// reach the backend, the FBG selection, references, averaging and failures.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisitionoptions.h"
#include "data.h"
#include "guiwait.h"
#include "imon_double.h"
#include "signalmonitor.h"

namespace {

using Peaks = std::vector<ImonDouble::Peak>;

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The double's counters, errors and peak callback live for the whole process, so each test
        // starts from a reset block.
        imonDouble().reset();
        options = std::make_unique<AcquisitionOptions>();
        options->setDeviceName("/dev/imon-test");
        options->setExposureTime(1.0);  // the shortest period: 11 ms
        options->setExposureWait(0.0);
        // The monitor gets a callback instead of values, so it reads the panel's current settings
        // each time it asks. That is how a panel change reaches a running acquisition.
        monitor = std::make_unique<SignalMonitor>(
            [panel = options.get()]() { return panel->acquisitionSettings(); });
        // Each signal appends a short event name, so tests can check the exact order of all
        // signals as one vector; the payloads are kept in the vectors below.
        QObject::connect(monitor.get(), &SignalMonitor::workingChanged, [this](bool working) {
            events.push_back(working ? "working:1" : "working:0");
        });
        QObject::connect(monitor.get(), &SignalMonitor::signalAcquired, [this](const Data& raw) {
            events.push_back("acquired");
            rawRecords.push_back(raw);
        });
        QObject::connect(monitor.get(), &SignalMonitor::signalPrepared,
                         [this](const Data& prepared) {
                             events.push_back("prepared");
                             preparedRecords.push_back(prepared);
                         });
        QObject::connect(
            monitor.get(), &SignalMonitor::peaksComputed,
            [this](const QVector<double>& reference, const QVector<double>& current, int time) {
                events.push_back("peaks");
                references.push_back(reference);
                peaks.push_back(current);
                times.push_back(time);
            });
    }

    void TearDown() override {
        // The monitor goes first, because its settings callback points into the panel.
        monitor.reset();
        options.reset();
    }

    // Returns the monitor's first QTimer child found by type, or null if it has none.
    QTimer* timer() { return monitor->findChild<QTimer*>(); }

    int count(const std::string& event) const {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }

    // Runs repeated acquisitions until `steps` peak vectors arrived, then stops.
    void runSteps(int steps) {
        monitor->startAcquisition();
        // If the wait times out, the ASSERT returns from this helper before stopAcquisition, and
        // TearDown destroys the running monitor. More than steps vectors may arrive before the
        // stop takes effect.
        ASSERT_TRUE(waitUntil([&] { return static_cast<int>(peaks.size()) >= steps; }));
        monitor->stopAcquisition();
    }

    // The peaks of one single acquisition with the current options.
    QVector<double> singlePeaks() {
        // With true, the whole run happens inside the call, so the current peaks are ready when it
        // returns.
        monitor->singleAcquisition(true);
        return monitor->getCurrent();
    }

    std::unique_ptr<AcquisitionOptions> options;
    std::unique_ptr<SignalMonitor> monitor;
    std::vector<std::string> events;
    std::vector<Data> rawRecords;
    std::vector<Data> preparedRecords;
    std::vector<QVector<double>> references;
    std::vector<QVector<double>> peaks;
    std::vector<int> times;
};

struct TimingCase {
    const char* name;
    double exposureMs;
    double waitMs;
    int interval;       // ms
    double exposureUs;  // as the backend must receive it
    double cycleUs;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.name;
}

class MonitorTimingTest : public MonitorTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(MonitorTimingTest, StartPassesTimesInMicrosecondsAndTruncatesTheInterval) {
    const TimingCase& c = GetParam();
    options->setExposureTime(c.exposureMs);
    options->setExposureWait(c.waitMs);
    monitor->startAcquisition();

    // The double only records its arguments, so the exposure and cycle are read back exactly as
    // the monitor converted them.
    EXPECT_EQ(imonDouble().initializeCalls, 1);
    EXPECT_DOUBLE_EQ(imonDouble().lastExposure, c.exposureUs);
    EXPECT_DOUBLE_EQ(imonDouble().lastCycle, c.cycleUs);
    EXPECT_EQ(imonDouble().lastDevice, "/dev/imon-test");
    ASSERT_NE(timer(), nullptr);
    EXPECT_TRUE(timer()->isActive());
    EXPECT_FALSE(timer()->isSingleShot());
    EXPECT_EQ(timer()->interval(), c.interval);
    monitor->stopAcquisition();
}

// In every case the backend cycle is the exposure plus 10 ms, without the wait, and the timer
// interval is exposure plus wait plus 10 ms, truncated. For example, 10 + 79.9 + 10 = 99.9 gives
// 99, and 1.99 + 0.99 + 10 = 12.98 gives 12, while that cycle is 11.99 ms, that is 11990 µs.
INSTANTIATE_TEST_SUITE_P(
    Periods, MonitorTimingTest,
    ::testing::Values(TimingCase{"total99point9", 10.0, 79.9, 99, 10000.0, 20000.0},
                      TimingCase{"shortest", 1.0, 0.0, 11, 1000.0, 11000.0},
                      TimingCase{"fractions", 1.99, 0.99, 12, 1990.0, 11990.0},
                      TimingCase{"defaults", 10.0, 80.0, 100, 10000.0, 20000.0}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

TEST_F(MonitorTest, StartAnnouncesWorkingBeforeTheTimerAndStopBeforeFinalising) {
    bool timerRunningAtStart = true;
    int finalizedAtStop = -1;
    // This extra handler samples the state at the moment each workingChanged is emitted: the timer
    // must not be running yet when working turns on, and finalize must not have been called yet
    // when it turns off.
    QObject::connect(monitor.get(), &SignalMonitor::workingChanged, [&](bool working) {
        if (working)
            timerRunningAtStart = timer()->isActive();
        else
            finalizedAtStop = imonDouble().finalizeCalls;
    });

    monitor->startAcquisition();
    EXPECT_TRUE(monitor->isWorking());
    EXPECT_EQ(events, std::vector<std::string>{"working:1"});
    EXPECT_FALSE(timerRunningAtStart);

    monitor->stopAcquisition();
    EXPECT_FALSE(monitor->isWorking());
    EXPECT_FALSE(timer()->isActive());
    EXPECT_EQ(events, (std::vector<std::string>{"working:1", "working:0"}));
    // Zero finalize calls at the moment "working:0" arrived shows that the signal comes before the
    // backend's finalize().
    EXPECT_EQ(finalizedAtStop, 0);
    EXPECT_EQ(imonDouble().finalizeCalls, 1);
}

TEST_F(MonitorTest, StopWhileIdleEmitsNothingAndLeavesTheBackendAlone) {
    monitor->stopAcquisition();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(imonDouble().finalizeCalls, 0);
}

TEST_F(MonitorTest, RepeatedStepsEmitRawPreparedAndPeaksInOrder) {
    runSteps(3);

    ASSERT_GE(peaks.size(), 3u);
    std::vector<std::string> expected{"working:1"};
    // The loop uses peaks.size() rather than 3, because more steps than asked for may complete
    // before the stop.
    for (size_t i = 0; i < peaks.size(); ++i)
        for (const char* e : {"acquired", "prepared", "peaks"}) expected.push_back(e);
    expected.push_back("working:0");
    EXPECT_EQ(events, expected);

    for (size_t i = 0; i < rawRecords.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(rawRecords[i].x.size(), 512);
        EXPECT_DOUBLE_EQ(rawRecords[i].x.front(), 1509.770);
        EXPECT_DOUBLE_EQ(rawRecords[i].x.back(), 1596.345);
        EXPECT_EQ(peaks[i].size(), 3);
        for (int p = 0; p < peaks[i].size(); ++p)
            EXPECT_NEAR(peaks[i][p], 1530.0 + 15.0 * p, 0.02) << "peak " << p;
        // No reference was added, so every peaks signal carries an empty reference.
        EXPECT_TRUE(references[i].isEmpty());
        if (i > 0) {
            EXPECT_GE(times[i], times[i - 1]);
        }
    }
}

TEST_F(MonitorTest, SingleAcquisitionNowRunsOneCompleteRunInsideTheCall) {
    // With true, initialize, one step and finalize all happen before the call returns, so all five
    // events are already recorded.
    monitor->singleAcquisition(true);
    EXPECT_EQ(events, (std::vector<std::string>{"working:1", "acquired", "prepared", "peaks",
                                                "working:0"}));
    EXPECT_FALSE(monitor->isWorking());
    EXPECT_FALSE(timer()->isActive());
    EXPECT_EQ(imonDouble().initializeCalls, 1);
    EXPECT_EQ(imonDouble().finalizeCalls, 1);
}

TEST_F(MonitorTest, SingleAcquisitionLaterStepsAtTheFirstTick) {
    // With false, the call only starts the run; the step waits for the first timer tick, so no
    // acquire has happened yet.
    monitor->singleAcquisition(false);
    EXPECT_EQ(events, std::vector<std::string>{"working:1"});
    EXPECT_EQ(imonDouble().acquireCalls, 0);

    // The run ends by itself after its one step, without a call to stopAcquisition.
    ASSERT_TRUE(waitUntil([&] { return !monitor->isWorking(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"working:1", "acquired", "prepared", "peaks",
                                                "working:0"}));
    EXPECT_EQ(imonDouble().acquireCalls, 1);
    EXPECT_EQ(imonDouble().finalizeCalls, 1);
}

struct SelectionCase {
    const char* name;
    const char* text;
    std::vector<int> indices;  // into the peaks selected by "all"
};

void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.name;
}

class MonitorSelectionTest : public MonitorTest,
                             public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(MonitorSelectionTest, SelectionPicksPeaksInItsOrderWithRepetitions) {
    // The first acquisition uses the default selection and finds all three peaks; the case indices
    // pick from this vector.
    const QVector<double> all = singlePeaks();
    ASSERT_EQ(all.size(), 3);

    options->setSelectedFBGs(GetParam().text);
    const QVector<double> selected = singlePeaks();
    QVector<double> expected;
    for (int index : GetParam().indices) expected.append(all[index]);
    EXPECT_EQ(selected, expected);
    // The peaks signal carries the selected vector, not every peak found.
    EXPECT_EQ(peaks.back(), expected);
}

// Selection numbers are 1-based ("3,1" picks indices 2 and 0) and keep their order and repeats. An
// empty text selects nothing, and a number beyond the found peaks ("4" of three) gives all of
// them.
INSTANTIATE_TEST_SUITE_P(Texts, MonitorSelectionTest,
                         ::testing::Values(SelectionCase{"all", "all", {0, 1, 2}},
                                           SelectionCase{"reversed", "3,1", {2, 0}},
                                           SelectionCase{"repeated", "2,2", {1, 1}},
                                           SelectionCase{"repeatedAndMore", "1,3,1", {0, 2, 0}},
                                           SelectionCase{"empty", "", {}},
                                           SelectionCase{"beyondTheFound", "4", {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<SelectionCase>& info) {
                             return info.param.name;
                         });

TEST_F(MonitorTest, PanelChangeAppliesFromTheNextStepOfARunningAcquisition) {
    // Qt calls slots in the order they were connected, so this handler runs after the fixture's,
    // when peaks already holds the first vector. The change must then affect only later steps.
    QObject::connect(monitor.get(), &SignalMonitor::peaksComputed,
                     [this](const QVector<double>&, const QVector<double>&, int) {
                         if (peaks.size() == 1) options->setSelectedFBGs("2");
                     });
    runSteps(3);
    ASSERT_GE(peaks.size(), 3u);
    EXPECT_EQ(peaks[0].size(), 3);
    // Every step after the change carries only the second of the first step's three peaks, so the
    // change takes effect at the very next step.
    for (size_t i = 1; i < peaks.size(); ++i) EXPECT_EQ(peaks[i], QVector<double>{peaks[0][1]});
}

TEST_F(MonitorTest, StepCompletedCarriesTheWholeStepAfterItsPeaks) {
    std::vector<StepRecord> steps;
    QObject::connect(monitor.get(), &SignalMonitor::stepCompleted, [&](const StepRecord& step) {
        events.push_back("step");
        steps.push_back(step);
    });
    // The first run's peaks become the reference, and the second run uses the selection "3,1".
    monitor->singleAcquisition(true);
    monitor->addReference();
    options->setSelectedFBGs("3,1");
    const QDateTime before = QDateTime::currentDateTimeUtc();
    monitor->singleAcquisition(true);
    const QDateTime after = QDateTime::currentDateTimeUtc();

    ASSERT_EQ(steps.size(), 2u);
    // stepCompleted is emitted once per step, after peaks and before working turns off.
    EXPECT_EQ(events, (std::vector<std::string>{"working:1", "acquired", "prepared", "peaks",
                                                "step", "working:0", "working:1", "acquired",
                                                "prepared", "peaks", "step", "working:0"}));
    const StepRecord& step = steps[1];
    // timeMs is the same time that the peaks signal carried for that step.
    EXPECT_EQ(step.timeMs, times[1]);
    // utc is a UTC time taken between the two clock readings around the call.
    EXPECT_EQ(step.utc.timeSpec(), Qt::UTC);
    EXPECT_GE(step.utc, before);
    EXPECT_LE(step.utc, after);
    ASSERT_EQ(step.peaks.size(), 3);
    // peaks holds every peak found, selected follows the selection's order, and reference is the
    // whole vector from the first run.
    EXPECT_EQ(step.selected, (QVector<double>{step.peaks[2], step.peaks[0]}));
    EXPECT_EQ(step.selected, peaks[1]);
    EXPECT_EQ(step.reference, peaks[0]);
    EXPECT_TRUE(step.sensorValues.isEmpty()) << "no sensors defined";
}

TEST_F(MonitorTest, SensorsTakeTheirPeaksAndFollowTheReference) {
    // Every acquisition moves the peaks by 0.1 nm.
    imonDouble().peaks = [](int call) {
        const double shift = 0.1 * call;
        return Peaks{{1530.0 + shift, 20000.0}, {1545.0 + shift, 15000.0}};
    };
    SensorTable table;
    // parse returns an empty text on success. The table defines a band from 1529 to 1532 nm around
    // the first peak, reported in pm, and a band from 1580 to 1581 nm where there is no peak.
    ASSERT_EQ(SensorTable::parse("name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
                                 "shift,1529,1532,pm,,,\nabsent,1580,1581,nm,,,\n",
                                 table),
              "");
    // The table is accepted while the monitor is idle; the same call is refused while working
    // further down.
    ASSERT_TRUE(monitor->setSensorTable(table));
    std::vector<StepRecord> steps;
    QObject::connect(monitor.get(), &SignalMonitor::stepCompleted,
                     [&](const StepRecord& step) { steps.push_back(step); });

    monitor->singleAcquisition(true);  // a run: its first value is the rest wavelength
    monitor->addReference();
    monitor->singleAcquisition(true);  // relative to the reference, in pm
    monitor->clearReference();
    monitor->singleAcquisition(true);  // a new run without reference: its first value

    ASSERT_EQ(steps.size(), 3u);
    for (size_t k = 0; k < steps.size(); ++k) {
        const StepRecord& step = steps[k];
        ASSERT_EQ(step.sensorWavelengths.size(), 2);
        ASSERT_EQ(step.sensorValues.size(), 2);
        ASSERT_EQ(step.sensorUncertainties.size(), 2);
        ASSERT_EQ(step.sensorHeights.size(), 2);
        // The band's own fit finds the grating where it was put.
        EXPECT_NEAR(step.sensorWavelengths[0], 1530.0 + 0.1 * double(k + 1), 1e-3);
        EXPECT_NEAR(step.sensorWavelengths[0], step.peaks[0], 0.02);
        EXPECT_GE(step.sensorUncertainties[0], 0.0);
        EXPECT_LT(step.sensorUncertainties[0], 1.0) << "pm";
        EXPECT_NEAR(step.sensorHeights[0], 20000.0, 200.0);
        // A band with no peak gives NaN for all four values instead of losing its entry, so every
        // vector keeps one slot per sensor.
        EXPECT_TRUE(std::isnan(step.sensorWavelengths[1]));
        EXPECT_TRUE(std::isnan(step.sensorValues[1]));
        EXPECT_TRUE(std::isnan(step.sensorUncertainties[1]));
        EXPECT_TRUE(std::isnan(step.sensorHeights[1]));
        // Blocks of one step: every step carries its own values.
        ASSERT_EQ(step.sensorAverageValues.size(), 2);
        EXPECT_EQ(step.sensorAverageValues[0], step.sensorValues[0]);
        EXPECT_EQ(step.sensorAverageUncertainties[0], step.sensorUncertainties[0]);
    }
    // Step 0 is the first of its run, so its value is 0. Step 1 is measured against the reference,
    // about 1000 × (1530.2 − 1530.1) = 100 pm. Step 2 starts a new run after clearReference, so it
    // is 0 again.
    EXPECT_NEAR(steps[0].sensorValues[0], 0.0, 1e-9);
    EXPECT_NEAR(steps[1].sensorValues[0],
                1000.0 * (steps[1].sensorWavelengths[0] - steps[0].sensorWavelengths[0]), 1e-6);
    EXPECT_GT(steps[1].sensorValues[0], 0.0);
    EXPECT_NEAR(steps[2].sensorValues[0], 0.0, 1e-9);

    monitor->startAcquisition();
    // While working, the table cannot be replaced, and the old table stays in place.
    EXPECT_FALSE(monitor->setSensorTable(SensorTable())) << "refused while working";
    EXPECT_EQ(monitor->sensorTable(), table);
    monitor->stopAcquisition();
}

// Without a panel: fixed values, replaced between runs by setSettings().
TEST(PlainMonitorTest, RunsOnFixedSettingsValues) {
    imonDouble().reset();
    AcquisitionSettings settings;
    settings.deviceName = "/dev/imon-plain";
    settings.exposureMs = 2.5;
    settings.sleepMs = 0.0;
    // The monitor is built from a value, not a callback, so later changes to settings do not reach
    // it until setSettings() is called.
    SignalMonitor monitor(settings);
    std::vector<QVector<double>> selected;
    QObject::connect(&monitor, &SignalMonitor::stepCompleted,
                     [&](const StepRecord& step) { selected.push_back(step.selected); });

    monitor.singleAcquisition(true);
    EXPECT_EQ(imonDouble().lastDevice, "/dev/imon-plain");
    EXPECT_DOUBLE_EQ(imonDouble().lastExposure, 2500.0);
    // The cycle is the exposure plus 10 ms, here 12.5 ms; the wait plays no part in it.
    EXPECT_DOUBLE_EQ(imonDouble().lastCycle, 12500.0);

    settings.chain.fbgSelection = "2";
    // A window from 1540 to 1570 nm leaves only the peaks at 1545 and 1560 nm, and selection "2"
    // takes the second of these.
    settings.chain.rangeMin = 1540.0;
    settings.chain.rangeMax = 1570.0;
    monitor.setSettings(settings);
    monitor.singleAcquisition(true);
    ASSERT_EQ(selected.size(), 2u);
    ASSERT_EQ(selected[0].size(), 3);
    ASSERT_EQ(selected[1].size(), 1);
    EXPECT_NEAR(selected[1][0], 1560.0, 0.05) << "the second of the two peaks in the window";
}

TEST_F(MonitorTest, SpectrumWithoutPeaksGivesAnEmptyVector) {
    // A flat spectrum normalises to no numbers at all, which finds nothing.
    imonDouble().peaks = [](int) { return Peaks{}; };
    // With zero baseline iterations, the flat input reaches the peak search without its baseline
    // removed.
    options->setBaselineIters(0);
    monitor->singleAcquisition(true);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_TRUE(peaks[0].isEmpty());
}

TEST_F(MonitorTest, BaselineIsRemovedOnlyWithAPositiveIterationLimit) {
    // The range 1509 to 1597 nm is wider than the whole table, which runs from 1509.770 to
    // 1596.345, so cropping keeps every point and raw and prepared records can be compared point
    // for point.
    options->setRange(1509.0, 1597.0);
    options->setBaselineIters(0);
    monitor->singleAcquisition(true);
    options->setBaselineIters(20);
    monitor->singleAcquisition(true);

    ASSERT_EQ(preparedRecords.size(), 2u);
    EXPECT_EQ(preparedRecords[0].y, rawRecords[0].y) << "iteration limit 0";
    // The flat 1000-count background goes with the baseline.
    EXPECT_LT(std::abs(preparedRecords[1].y.front()), 100.0) << "iteration limit 20";
    EXPECT_EQ(preparedRecords[1].x, rawRecords[1].x);
}

TEST_F(MonitorTest, RangeCropsThePreparedSpectrumAndThePeaks) {
    // Only the peak at 1545 nm lies between 1540 and 1550 nm, so exactly one peak is found.
    options->setRange(1540.0, 1550.0);
    monitor->singleAcquisition(true);
    ASSERT_EQ(preparedRecords.size(), 1u);
    const Data& prepared = preparedRecords[0];
    ASSERT_FALSE(prepared.x.isEmpty());
    EXPECT_EQ(prepared.x.size(), prepared.y.size());
    for (double x : prepared.x) {
        EXPECT_GE(x, 1540.0);
        EXPECT_LE(x, 1550.0);
    }
    ASSERT_EQ(peaks[0].size(), 1);
    EXPECT_NEAR(peaks[0][0], 1545.0, 0.05);
}

TEST_F(MonitorTest, ReferenceIsAddedAveragedAndCleared) {
    // Every acquisition moves the peaks by 0.1 nm.
    imonDouble().peaks = [](int call) {
        const double shift = 0.1 * call;
        return Peaks{{1530.0 + shift, 20000.0}, {1545.0 + shift, 15000.0}};
    };
    monitor->singleAcquisition(true);
    EXPECT_TRUE(references.back().isEmpty()) << "no reference before Add";
    const QVector<double> first = monitor->getCurrent();
    monitor->addReference();
    // The first reference is simply the current peaks.
    EXPECT_EQ(monitor->getReference(), first);

    monitor->singleAcquisition(true);
    EXPECT_EQ(references.back(), first) << "the reference travels with the peaks";
    const QVector<double> second = monitor->getCurrent();
    monitor->addReference();
    ASSERT_EQ(monitor->getReference().size(), 2);
    // A second addReference averages with the first; for the first peak, (1530.1 + 1530.2) / 2 =
    // 1530.15.
    for (int i = 0; i < 2; ++i)
        EXPECT_DOUBLE_EQ(monitor->getReference()[i], (first[i] + second[i]) / 2.0);

    monitor->clearReference();
    EXPECT_TRUE(monitor->getReference().isEmpty());
    monitor->singleAcquisition(true);
    EXPECT_TRUE(references.back().isEmpty()) << "after Clear";

    monitor->addReference();
    // setReference replaces whatever addReference built, and the new vector may have any length.
    monitor->setReference({1.5, 2.5, 3.5});
    EXPECT_EQ(monitor->getReference(), (QVector<double>{1.5, 2.5, 3.5}));
}

TEST_F(MonitorTest, AverageOfThreeSingleAcquisitions) {
    imonDouble().peaks = [](int call) {
        const double shift = 0.05 * call;
        return Peaks{{1530.0 + shift, 20000.0}, {1560.0 - shift, 18000.0}};
    };
    // getAverage(3) runs three complete single acquisitions, each with its own initialize and
    // finalize, and returns the element-wise mean of their peak vectors.
    const QVector<double> average = monitor->getAverage(3);

    EXPECT_EQ(count("working:1"), 3);
    EXPECT_EQ(count("working:0"), 3);
    EXPECT_EQ(imonDouble().initializeCalls, 3);
    EXPECT_EQ(imonDouble().finalizeCalls, 3);
    ASSERT_EQ(peaks.size(), 3u);
    ASSERT_EQ(average.size(), 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_NEAR(average[i], (peaks[0][i] + peaks[1][i] + peaks[2][i]) / 3.0, 1e-9);
    EXPECT_FALSE(monitor->isWorking());
}

TEST_F(MonitorTest, AverageRestartsWhenTheLastVectorHasAnotherLength) {
    imonDouble().peaks = [](int call) {
        if (call == 3) return Peaks{{1545.0, 15000.0}};
        return Peaks{{1530.0, 20000.0}, {1560.0, 18000.0}};
    };
    // The third call finds a single peak, and a vector of another length restarts the average, so
    // the result is just that last vector.
    const QVector<double> average = monitor->getAverage(3);
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_EQ(average, peaks[2]);

    events.clear();
    // An average of zero acquisitions returns empty without starting a run, so no signal is
    // emitted.
    EXPECT_TRUE(monitor->getAverage(0).isEmpty());
    EXPECT_TRUE(events.empty());
}

TEST_F(MonitorTest, FailingReadStopsTheRunAndReportsOnce) {
    // The second acquire throws, after the first step has already completed.
    imonDouble().failingAcquire = 2;
    imonDouble().acquireError = "IMON read failed";
    QSignalSpy failures(monitor.get(), &SignalMonitor::failed);
    bool stoppedBeforeReport = false;
    // Records whether the monitor was already idle when failed was emitted.
    QObject::connect(monitor.get(), &SignalMonitor::failed,
                     [&](const QString&) { stoppedBeforeReport = !monitor->isWorking(); });
    monitor->startAcquisition();
    ASSERT_TRUE(waitUntil([&] { return !monitor->isWorking() && !failures.isEmpty(); }));
    QTest::qWait(50);  // a second report, if one came, would be seen by now

    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0][0].toString(), "IMON read failed");
    EXPECT_TRUE(stoppedBeforeReport);
    EXPECT_EQ(count("working:0"), 1);
    EXPECT_EQ(count("peaks"), 1) << "no peaks for the failed step";
    EXPECT_EQ(imonDouble().finalizeCalls, 1);
    EXPECT_FALSE(timer()->isActive());
    // The current peaks stay those of the last step that completed.
    EXPECT_EQ(monitor->getCurrent(), peaks[0]);
}

TEST_F(MonitorTest, ReceiverThatThrowsFailsTheStepLikeTheBackend) {
    bool thrown = false;
    // The receiver throws once, from inside the monitor's emit in its step; the monitor must stop
    // and report the message just as it does for a backend error.
    QObject::connect(monitor.get(), &SignalMonitor::signalPrepared, [&](const Data&) {
        if (thrown) return;
        thrown = true;
        throw std::runtime_error("plot failed");
    });
    QSignalSpy failures(monitor.get(), &SignalMonitor::failed);
    monitor->startAcquisition();
    ASSERT_TRUE(waitUntil([&] { return !monitor->isWorking() && !failures.isEmpty(); }));

    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0][0].toString(), "plot failed");
    // The throw came before peaksComputed, so that step's peaks were never emitted.
    EXPECT_EQ(count("peaks"), 0);
    EXPECT_EQ(count("working:0"), 1);
}

TEST_F(MonitorTest, FailedStartLeavesTheMonitorIdleAndReachesTheCaller) {
    imonDouble().initializeError = "Could not open device";
    try {
        monitor->startAcquisition();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not open device");
    }
    // A single acquisition throws the same way, because the double still refuses to initialize.
    EXPECT_THROW(monitor->singleAcquisition(true), std::runtime_error);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(monitor->isWorking());
    EXPECT_FALSE(timer()->isActive());
    // Nothing started: no signal was emitted, no acquire was called and the timer is idle.
    EXPECT_EQ(imonDouble().acquireCalls, 0);
}

// A single acquisition that never completed must not turn the next repeated
// run into a single one.
TEST_F(MonitorTest, PendingSingleAcquisitionDoesNotOutliveItsRun) {
    struct Case {
        const char* name;
        std::function<void(SignalMonitor&)> abandonSingle;
    };
    const Case cases[] = {
        {"stopped before its step",
         [](SignalMonitor& m) {
             m.singleAcquisition(false);
             m.stopAcquisition();
         }},
        {"failed to start",
         [](SignalMonitor& m) {
             imonDouble().initializeError = "no device";
             EXPECT_THROW(m.singleAcquisition(false), std::runtime_error);
             imonDouble().initializeError.clear();
         }},
        {"failed in its step",
         [](SignalMonitor& m) {
             // Makes the very next acquire fail, whatever count the earlier cases left behind.
             imonDouble().failingAcquire = imonDouble().acquireCalls + 1;
             m.singleAcquisition(false);
             EXPECT_TRUE(waitUntil([&] { return !m.isWorking(); }));
         }},
    };
    // The cases run in turn on the same monitor, so each one also checks that the one before left
    // the monitor reusable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.abandonSingle(*monitor);
        ASSERT_FALSE(monitor->isWorking());
        const size_t before = peaks.size();
        monitor->startAcquisition();
        // Waits for three more peak vectors or for the run to end. A run that ends by itself after
        // one step shows up as isWorking being false.
        ASSERT_TRUE(waitUntil([&] { return peaks.size() >= before + 3 || !monitor->isWorking(); }));
        EXPECT_TRUE(monitor->isWorking()) << "the repeated run ended after its first step";
        monitor->stopAcquisition();
    }
}

}  // namespace
