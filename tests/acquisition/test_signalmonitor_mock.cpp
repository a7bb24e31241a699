// The signal monitor on the mock backend, with plain settings values and no
// widget at all: the recorded spectrum goes through the whole processing chain
// and yields its tall peaks at every step.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acquisitionsettings.h"
#include "data.h"
#include "guiwait.h"
#include "signalmonitor.h"

namespace {

// The tallest peaks of the mock's recorded spectrum, nm.
const double TALL_PEAKS[] = {1524.222, 1525.571, 1531.089, 1533.900};

bool hasPeakNear(const QVector<double>& peaks, double wavelength) {
    for (double p : peaks)
        if (std::abs(p - wavelength) < 0.1) return true;
    return false;
}

class MockMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.exposureMs = 1.0;
        settings.sleepMs = 0.0;
        monitor = std::make_unique<SignalMonitor>(settings);
        QObject::connect(monitor.get(), &SignalMonitor::signalAcquired,
                         [this](const Data& raw) { raws.push_back(raw); });
        QObject::connect(monitor.get(), &SignalMonitor::peaksComputed,
                         [this](const QVector<double>&, const QVector<double>& current, int) {
                             peaks.push_back(current);
                         });
    }

    AcquisitionSettings settings;
    std::unique_ptr<SignalMonitor> monitor;
    std::vector<Data> raws;
    std::vector<QVector<double>> peaks;
};

TEST_F(MockMonitorTest, EveryStepOfARunFindsTheTallPeaks) {
    monitor->startAcquisition();
    ASSERT_TRUE(waitUntil([&] { return peaks.size() >= 5; }));
    monitor->stopAcquisition();

    ASSERT_EQ(raws.size(), peaks.size());
    for (size_t i = 0; i < peaks.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(raws[i].x.size(), 512);
        EXPECT_DOUBLE_EQ(raws[i].x[0], 1509.770);
        EXPECT_DOUBLE_EQ(raws[i].x[511], 1596.345);
        // The mock's count at the top of the tallest peak, plus its noise.
        EXPECT_GE(raws[i].y[80], 30735.0);
        EXPECT_LE(raws[i].y[80], 30735.0 + 499.0);
        for (double tall : TALL_PEAKS) EXPECT_TRUE(hasPeakNear(peaks[i], tall)) << tall;
    }
}

TEST_F(MockMonitorTest, SingleAcquisitionAndSelection) {
    settings.chain.fbgSelection = "2";
    monitor->setSettings(settings);
    monitor->singleAcquisition(true);
    ASSERT_EQ(peaks.size(), 1u);
    ASSERT_EQ(peaks[0].size(), 1);
    EXPECT_NEAR(peaks[0][0], TALL_PEAKS[1], 0.1) << "the second peak in detection order";
    EXPECT_FALSE(monitor->isWorking());
}

}  // namespace
