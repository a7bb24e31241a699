// The processing chain of one acquisition, run on spectra of the mock
// spectrometer: where the peaks come out, how often each is found, and
// agreement of the library with the direct computation on these spectra.
#include <gtest/gtest.h>

#include <QtGlobal>
#include <cmath>
#include <cstdlib>

#include "data.h"
#include "direct.h"
#include "imon.h"

namespace {

struct PeakPixel {
    int pixel;
    bool tall;  // top above 13,000 counts
};
const PeakPixel kPeaks[] = {{73, true},  {80, true},   {109, true},  {124, true},
                            {131, true}, {143, true},  {180, true},  {212, false},
                            {247, true}, {267, false}, {294, false}, {314, false}};
constexpr int kPeakCount = sizeof(kPeaks) / sizeof(kPeaks[0]);

void discardMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

// Silences the mock's debug line per acquisition for the length of a test.
class QuietMock : public ::testing::Test {
protected:
    void SetUp() override { previous = qInstallMessageHandler(discardMessages); }
    void TearDown() override { qInstallMessageHandler(previous); }
    QtMessageHandler previous = nullptr;
};

// acquire, baseline, crop, bounds, normalise, detect: the monitor's step with
// the default settings.
QVector<double> runChain(IMON& imon, Data& data) {
    imon.acquire(data);
    data.removeBaseline(7, 20);
    data.setRange(1509.0, 1597.0);
    data.calcBounds();
    data.scaleX(ScaleInfo(0, 1));
    data.scaleY(ScaleInfo(0, 1));
    return data.detectPeaks(1.0, 0.5, 9);
}

double pixelWavelength(int pixel) {
    return IMON_WAVELENGTHS[pixel] / 1000.0;
}

// Every peak found belongs to one of the twelve peaks of the recorded spectrum,
// once, in ascending order; the eight tall ones are found in every spectrum
// within 0.05 nm of their pixel. The four short ones stand near the rising
// threshold, so whether they are found depends on the noise; their centres
// scatter with the noise too (its standard deviation, about 0.016 nm, is
// what a fit of a peak 1,500 to 2,000 counts high under noise of 144 counts
// allows), so they are held to 0.08 nm and the share beyond 0.05 nm is
// measured.
TEST_F(QuietMock, PeaksOfMockSpectra) {
    const unsigned seed = 20240611u;
    std::srand(seed);
    const int spectra = 3000;
    IMON imon;
    Data data(512);
    int found[kPeakCount] = {};
    int shortFound = 0, shortBeyond = 0;
    double worstTall = 0, worstShort = 0;
    for (int k = 0; k < spectra; ++k) {
        const QVector<double> peaks = runChain(imon, data);
        bool seen[kPeakCount] = {};
        for (int p = 0; p < peaks.size(); ++p) {
            const std::string where = "seed " + std::to_string(seed) + " spectrum " +
                                      std::to_string(k) + " peak " + std::to_string(peaks[p]);
            if (p > 0) {
                ASSERT_LT(peaks[p - 1], peaks[p]) << where;
            }
            int nearest = 0;
            for (int j = 1; j < kPeakCount; ++j) {
                if (std::abs(peaks[p] - pixelWavelength(kPeaks[j].pixel)) <
                    std::abs(peaks[p] - pixelWavelength(kPeaks[nearest].pixel))) {
                    nearest = j;
                }
            }
            const double offset = std::abs(peaks[p] - pixelWavelength(kPeaks[nearest].pixel));
            ASSERT_FALSE(seen[nearest]) << where << " twice";
            seen[nearest] = true;
            if (kPeaks[nearest].tall) {
                worstTall = std::max(worstTall, offset);
                ASSERT_LE(offset, 0.05) << where;
            } else {
                worstShort = std::max(worstShort, offset);
                ASSERT_LE(offset, 0.08) << where;
                ++shortFound;
                shortBeyond += offset > 0.05;
            }
        }
        for (int j = 0; j < kPeakCount; ++j) {
            if (kPeaks[j].tall) {
                ASSERT_TRUE(seen[j])
                    << "seed " << seed << " spectrum " << k << " pixel " << kPeaks[j].pixel;
            }
            found[j] += seen[j];
        }
    }
    EXPECT_LT(shortBeyond, 0.01 * shortFound + 1);
    std::printf(
        "seed %u, %d spectra: largest offset %.4f nm (tall), %.4f nm (short); "
        "%d of %d short peaks beyond 0.05 nm\nfound:",
        seed, spectra, worstTall, worstShort, shortBeyond, shortFound);
    for (int j = 0; j < kPeakCount; ++j) {
        std::printf(" %d:%.1f%%", kPeaks[j].pixel, 100.0 * found[j] / spectra);
        RecordProperty("found_" + std::to_string(kPeaks[j].pixel), found[j]);
    }
    std::printf("\n");
}

TEST_F(QuietMock, AgreesWithDirectComputation) {
    const unsigned seed = 99u;
    std::srand(seed);
    IMON imon;
    for (int k = 0; k < 60; ++k) {
        Data fast(512);
        imon.acquire(fast);
        QVector<double> reference = fast.y;
        double largest = 0;
        for (double v : reference) largest = std::max(largest, v);

        const int order = k % 11;
        fast.removeBaseline(order, 20);
        direct::removeBaseline(reference, order, 20);
        for (int i = 0; i < 512; ++i) {
            ASSERT_NEAR(fast.y[i], reference[i], 1e-8 * largest)
                << "seed " << seed << " spectrum " << k << " order " << order << " point " << i;
        }

        fast.setRange(1509.0, 1597.0);
        fast.calcBounds();
        fast.scaleX(ScaleInfo(0, 1));
        fast.scaleY(ScaleInfo(0, 1));
        for (int points : {9, 5, 15}) {
            const QVector<double> peaks = fast.detectPeaks(1.0, 0.5, points);
            const QVector<double> expected = direct::detectPeaks(fast, 1.0, 0.5, points);
            ASSERT_EQ(peaks.size(), expected.size()) << "seed " << seed << " spectrum " << k;
            for (int p = 0; p < peaks.size(); ++p) {
                ASSERT_NEAR(peaks[p], expected[p], 1e-7) << "seed " << seed << " spectrum " << k
                                                         << " points " << points << " peak " << p;
            }
        }
    }
}

}  // namespace
