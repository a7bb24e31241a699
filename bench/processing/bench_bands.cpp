// The sensors' band measurement on the mock spectrometer, against the truth
// the mock's spectrum was generated from and the Cramér-Rao bound that truth
// sets.
//
// Run:  build/bench/processing/bench_bands [SPECTRA [SEED]]   (default 5000, 1)
//
// The mock adds uniform integer noise from 0 to 499 counts (standard
// deviation 144.3) to a fixed spectrum with twelve Gaussian gratings. Each
// spectrum goes through the chain at the default settings with one sensor per
// grating (bands half-way to the neighbours, at most 1.5 nm, as Detect
// proposes them). Per grating it prints:
// - bound: the smallest standard deviation of an unbiased centre estimate from
//   the grating's 17 pixels (a Gaussian of unknown centre, amplitude, width
//   and background in normal noise of the same deviation), pm;
// - rms: the RMS error of the readings against the true centre, pm, and
//   rms/bound (target at most 1.05);
// - bias: the mean error, pm;
// - present: the fraction of spectra with a reading (target 1), and beside it
//   the fraction in which the chain's global peaks had one in the band;
// - calib: RMS error / RMS reported uncertainty (target 0.9 to 1.1);
// - rms30: the RMS error of means of 30 consecutive readings, pm.
// Then the cost of the band measurement per spectrum and per sensor: the
// first spectra (at most 256) are kept after the chain and measured again in
// repeated passes, each pass timed whole; the least and the median pass show
// the cost without and with the machine's other load. Pin the bench to a
// core (taskset -c N) on a shared machine.
//
// The truth: the table below is make_tables.py's (pixel, standard deviation
// in pixels, offset of the centre from the pixel), and the pixel wavelengths
// are its calibration polynomial, of which the mock serves the values
// rounded to whole picometres. The bench checks the table against the
// recorded spectrum (each grating's pixel a maximum) before it starts.
#include <Eigen/Dense>
#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bandfit.h"
#include "data.h"
#include "imon.h"
#include "imon_mock_count.h"
#include "sensorproposal.h"
#include "sensors.h"
#include "stepchain.h"

namespace {

struct Grating {
    int pixel;
    double width;   // pixels
    double offset;  // of the true centre from the pixel, pixels
};

const Grating GRATINGS[] = {{73, 1.05, 0.03},  {80, 1.10, -0.02}, {109, 1.00, 0.04},
                            {124, 1.08, -0.03}, {131, 1.02, 0.02}, {143, 1.12, -0.04},
                            {180, 1.04, 0.03},  {212, 1.10, -0.02}, {247, 1.06, 0.01},
                            {267, 1.00, 0.03},  {294, 1.08, -0.03}, {314, 1.04, 0.02}};
constexpr int kGratings = sizeof GRATINGS / sizeof GRATINGS[0];
const double POLY[] = {1509769.5785,    202.78537317,    -0.065626817973,
                       -4.8584634762e-6, 1.7034335863e-8, -1.2199370258e-11};
// rand() % 500: uniform on 0..499.
const double NOISE = std::sqrt((500.0 * 500.0 - 1.0) / 12.0);
constexpr int kSupport = 8;  // the mock adds each grating to its pixel +- 8
constexpr int kBlock = 30;
constexpr int kTimedSpectra = 256;
constexpr int kTimedPasses = 41;

double wavelengthPm(double pixel) {
    double p = 0.0;
    for (int k = 5; k >= 0; --k) p = p * pixel + POLY[k];
    return p;
}

double dispersionPm(double pixel) {
    double p = 0.0;
    for (int k = 5; k >= 1; --k) p = p * pixel + k * POLY[k];
    return p;
}

bool nearGrating(int i) {
    for (const Grating& g : GRATINGS)
        if (std::abs(i - g.pixel) <= kSupport - 2) return true;
    return false;
}

// The background at `pixel` from the nearest clean pixels of the same parity
// (the mock's background alternates between even and odd pixels).
double backgroundAt(int pixel) {
    int left = pixel - 2, right = pixel + 2;
    while (left > 0 && nearGrating(left)) left -= 2;
    while (right < IMON_N_WAVELENGHTS - 1 && nearGrating(right)) right += 2;
    const double t = double(pixel - left) / double(right - left);
    return (1.0 - t) * COUNT[left] + t * COUNT[right];
}

// The bound on the centre (pixels) of a grating of amplitude a and width w at
// c, from the pixels c +- kSupport.
double boundPixels(const Grating& g, double amplitude) {
    const double c = g.pixel + g.offset, w = g.width;
    Eigen::Matrix4d fisher = Eigen::Matrix4d::Zero();
    for (int i = g.pixel - kSupport; i <= g.pixel + kSupport; ++i) {
        const double u = i - c, e = std::exp(-u * u / (2 * w * w));
        const Eigen::Vector4d d(e, amplitude * e * u / (w * w), amplitude * e * u * u / (w * w * w),
                                1.0);
        fisher += d * d.transpose();
    }
    return NOISE * std::sqrt(fisher.inverse()(1, 1));
}

void discard(QtMsgType, const QMessageLogContext&, const QString&) {}

struct Tally {
    double sumError = 0, sumSquares = 0, sumU2 = 0;
    long present = 0, globalPresent = 0;
    double blockSum = 0;
    int blockCount = 0;
    double blockSquares = 0;
    long blocks = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int spectra = argc > 1 ? std::atoi(argv[1]) : 5000;
    const unsigned seed = argc > 2 ? unsigned(std::atoi(argv[2])) : 1u;
    qInstallMessageHandler(discard);

    for (const Grating& g : GRATINGS) {
        if (!(COUNT[g.pixel] > COUNT[g.pixel - 1] && COUNT[g.pixel] > COUNT[g.pixel + 1])) {
            std::fprintf(stderr, "the truth table does not match the mock at pixel %d\n", g.pixel);
            return 1;
        }
    }
    QVector<double> truthNm;
    std::vector<double> boundPm;
    for (const Grating& g : GRATINGS) {
        const double c = g.pixel + g.offset;
        const double shape = std::exp(-g.offset * g.offset / (2 * g.width * g.width));
        const double amplitude = (COUNT[g.pixel] - backgroundAt(g.pixel)) / shape;
        truthNm.append(wavelengthPm(c) / 1000.0);
        boundPm.push_back(boundPixels(g, amplitude) * dispersionPm(c));
    }
    SensorTable table;
    const QString problem = table.assign(proposeSensors(truthNm));
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }

    std::srand(seed);
    IMON imon;
    Data data(static_cast<int>(IMON_N_WAVELENGHTS));
    const ChainSettings chain;
    BandFitter fitter(sensorBands(table));
    QVector<BandReading> readings;
    StepResult result;
    std::vector<Tally> tally(kGratings);
    std::vector<Data> kept;
    for (int s = 0; s < spectra; ++s) {
        imon.acquire(data);
        prepareSpectrum(data, chain);
        if (s < kTimedSpectra) kept.push_back(data);
        fitter.measure(data, chain.points, readings);
        findStepPeaks(data, chain, result);
        for (int k = 0; k < kGratings; ++k) {
            Tally& t = tally[size_t(k)];
            const Sensor& sensor = table.sensors()[k];
            for (double peak : result.peaks) {
                if (peak >= sensor.lowNm && peak <= sensor.highNm) {
                    ++t.globalPresent;
                    break;
                }
            }
            const BandReading& r = readings[k];
            if (std::isnan(r.centreNm)) continue;
            const double error = 1000.0 * (r.centreNm - truthNm[k]);
            const double u = 1000.0 * r.uncertaintyNm;
            ++t.present;
            t.sumError += error;
            t.sumSquares += error * error;
            t.sumU2 += u * u;
            t.blockSum += error;
            if (++t.blockCount == kBlock) {
                const double mean = t.blockSum / kBlock;
                t.blockSquares += mean * mean;
                ++t.blocks;
                t.blockSum = 0;
                t.blockCount = 0;
            }
        }
    }

    std::printf("%d spectra, seed %u, noise %.1f counts, threshold %.1f\n", spectra, seed, NOISE,
                fitter.threshold());
    std::printf("%-8s %10s %8s %8s %9s %8s %8s %8s %8s %8s\n", "grating", "truth_nm", "bound",
                "rms", "rms/bound", "bias", "present", "global", "calib", "rms30");
    double worstRatio = 0, worstCalib = 1, lowestPresence = 1;
    for (int k = 0; k < kGratings; ++k) {
        const Tally& t = tally[size_t(k)];
        const double n = t.present > 0 ? double(t.present) : NAN;
        const double rms = std::sqrt(t.sumSquares / n);
        const double ratio = rms / boundPm[size_t(k)];
        const double calib = rms / std::sqrt(t.sumU2 / n);
        const double rms30 = t.blocks > 0 ? std::sqrt(t.blockSquares / double(t.blocks)) : NAN;
        const double presence = double(t.present) / spectra;
        worstRatio = std::max(worstRatio, ratio);
        if (std::fabs(calib - 1) > std::fabs(worstCalib - 1)) worstCalib = calib;
        lowestPresence = std::min(lowestPresence, presence);
        std::printf("%-8d %10.4f %8.3f %8.3f %9.3f %8.3f %8.4f %8.4f %8.3f %8.3f\n",
                    GRATINGS[k].pixel, truthNm[k], boundPm[size_t(k)], rms, ratio,
                    t.sumError / n, presence, double(t.globalPresent) / spectra, calib, rms30);
    }
    std::printf("worst rms/bound %.3f (target <= 1.05), lowest presence %.4f (target 1), "
                "calibration furthest from 1: %.3f (target 0.9 to 1.1)\n",
                worstRatio, lowestPresence, worstCalib);
    std::vector<double> passes;
    for (int pass = 0; pass < kTimedPasses && !kept.empty(); ++pass) {
        const auto start = std::chrono::steady_clock::now();
        for (const Data& spectrum : kept) fitter.measure(spectrum, chain.points, readings);
        passes.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
            double(kept.size()) * 1e6);
    }
    if (!passes.empty()) {
        std::sort(passes.begin(), passes.end());
        const double least = passes.front(), middle = passes[passes.size() / 2];
        std::printf(
            "band measurement (%d passes over %d spectra): least %.2f us per spectrum, "
            "%.3f us per sensor; median %.2f us, %.3f us per sensor (target <= 1)\n",
            int(passes.size()), int(kept.size()), least, least / kGratings, middle,
            middle / kGratings);
    }
    return 0;
}
