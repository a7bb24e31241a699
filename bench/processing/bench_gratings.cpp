// The sensors' band measurement on physical grating spectra (coupled-mode
// reflectivity, slit, pixels, shot and read noise, even/odd offset, rippled
// source, clipping; processing/sim), against each line's truth and its
// Cramér-Rao bound.
//
// Run:  build/bench/processing/bench_gratings [SPECTRA [SEED [CASE]]]
// (default 2000 spectra, seed 1, every case; CASE: the cases whose name
// holds that text)
//
// Each case is a spectrum of several gratings with one sensor each (bands as
// Detect proposes them), plus three strong gratings without sensors, through
// the chain at its default settings (baseline order 7, 20 iterations, the
// default window). Per case, over its sensors:
// - present: fraction of sensor-steps with a reading;
// - bias: mean error against the noiseless line's peak, pm (a constant
//   offset cancels against lambda0: a chirped line's peak is not its
//   centre of mass);
// - rms: RMS error about each sensor's own bias, pm;
// - bound: the RMS of the Cramér-Rao bounds of the steps, pm;
// - rms/bound, and rms/u: rms over the RMS of the reported uncertainty;
// - false: readings in bands that hold only noise, per band-step;
// - noise: the spectrum's estimated noise over the true background noise;
// - cost: band measurement per sensor per step, us (median of the steps).
// Unless stated, a case moves its gratings to a random sub-pixel position
// every step (uniform over 0.2 nm, one pixel).
#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bandfit.h"
#include "data.h"
#include "fbgsim.h"
#include "sensorproposal.h"
#include "sensors.h"
#include "stepchain.h"

namespace {

using fbgsim::GratingDesign;
using fbgsim::Profile;

void discard(QtMsgType, const QMessageLogContext&, const QString&) {}

struct Case {
    std::string name;
    std::vector<GratingDesign> gratings;  // with sensors
    std::vector<double>
        peakCounts;  // per grating; negative: -x is x times full scale at the top pixel
    std::vector<double> noiseBandsNm;  // centres of 1 nm bands without a grating
    // Shift of all gratings at step s of n; empty: random sub-pixel.
    std::function<double(int, int)> motion;
};

GratingDesign design(Profile profile, double braggNm, double kappaL, double lengthMm = 4.0,
                     double chirpNm = 0.0) {
    GratingDesign d;
    d.profile = profile;
    d.braggNm = braggNm;
    d.kappaL = kappaL;
    d.lengthMm = lengthMm;
    d.chirpNm = chirpNm;
    return d;
}

const double SPREAD[] = {1528.3, 1536.1, 1543.7, 1551.2, 1559.9, 1567.4};

Case spread(const std::string& name, Profile profile, double kappaL, double counts,
            double lengthMm = 4.0, double chirpNm = 0.0) {
    Case c;
    c.name = name;
    for (double nm : SPREAD) {
        c.gratings.push_back(design(profile, nm, kappaL, lengthMm, chirpNm));
        c.peakCounts.push_back(counts);
    }
    return c;
}

struct Row {
    double noise = 0, present = 0, bias = 0, rms = 0, bound = 0, ratio = 0, calib = 0,
           falseRate = 0, cost = 0;
};

Row run(const Case& c, int spectra, unsigned seed, double trueNoise) {
    fbgsim::Instrument instrument;
    fbgsim::Simulator sim(instrument, seed);
    // Strong gratings without sensors, which drag a global baseline.
    for (double nm : {1532.0, 1555.6, 1571.3})
        sim.addLine(design(Profile::Uniform, nm, 1.5), 30000.0);
    std::vector<int> lines;
    for (size_t g = 0; g < c.gratings.size(); ++g) lines.push_back(sim.addLine(c.gratings[g], 1.0));
    // Heights: an SNR is given as counts, saturation as a multiple of full
    // scale at the line's top pixel.
    std::vector<double> mu;
    sim.means(mu);
    const std::vector<double>& nm = sim.wavelengthsNm();
    auto pixelOf = [&](double w) {
        return int(std::lower_bound(nm.begin(), nm.end(), w) - nm.begin());
    };
    for (size_t g = 0; g < lines.size(); ++g) {
        double counts = c.peakCounts[g];
        if (counts < 0.0) {
            const int p = pixelOf(c.gratings[g].braggNm);
            double base = 1e300, unit = 0.0;
            for (int i = p - 6; i <= p + 6; ++i) base = std::min(base, mu[size_t(i)]);
            sim.setPeakCounts(lines[g], 1000.0);
            std::vector<double> probe;
            sim.means(probe);
            for (int i = p - 3; i <= p + 3; ++i) unit = std::max(unit, probe[size_t(i)] - base);
            counts = 1000.0 * (-counts * instrument.fullScale - base) / unit;
        }
        sim.setPeakCounts(lines[g], counts);
    }

    QVector<double> peaks;
    for (const GratingDesign& d : c.gratings) peaks.append(d.braggNm);
    QVector<Sensor> sensors = proposeSensors(peaks);
    for (double centre : c.noiseBandsNm) {
        Sensor s;
        s.name = QString("noise%1").arg(sensors.size());
        s.lowNm = centre - 0.5;
        s.highNm = centre + 0.5;
        sensors.append(s);
    }
    SensorTable table;
    const QString problem = table.assign(sensors);
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s: %s\n", c.name.c_str(), qPrintable(problem));
        std::exit(1);
    }
    const int graded = int(lines.size());
    BandFitter fitter(sensorBands(table));
    const ChainSettings chain;
    QVector<BandReading> readings;
    StepResult result;
    Data data(1);
    std::mt19937 positions(seed);
    std::uniform_real_distribution<double> subPixel(-0.1, 0.1);

    std::vector<std::vector<double>> errors(static_cast<size_t>(graded)),
        us(static_cast<size_t>(graded));
    double boundSquares = 0;
    long boundCount = 0, falseReadings = 0;
    double noiseSum = 0;
    std::vector<double> costs;
    for (int s = 0; s < spectra; ++s) {
        const double shift = c.motion ? c.motion(s, spectra) : subPixel(positions);
        for (int line : lines) sim.setShift(line, c.motion ? shift : subPixel(positions));
        sim.sample(data);
        prepareSpectrum(data, chain, &fitter);
        const auto start = std::chrono::steady_clock::now();
        fitter.measure(data, chain.points, readings);
        noiseSum += fitter.noise();
        costs.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e6 /
            table.size());
        for (int k = 0; k < graded; ++k) {
            const BandReading& r = readings[k];
            if (s % 10 == 0) {
                const double b = 1000.0 * sim.shiftBound(lines[size_t(k)]);
                boundSquares += b * b;
                ++boundCount;
            }
            if (std::isnan(r.centreNm)) continue;
            errors[size_t(k)].push_back(1000.0 * (r.centreNm - sim.truth(lines[size_t(k)]).peakNm));
            us[size_t(k)].push_back(1000.0 * r.uncertaintyNm);
        }
        for (int k = graded; k < table.size(); ++k)
            falseReadings += !std::isnan(readings[k].centreNm);
    }
    Row row;
    row.noise = noiseSum / spectra / trueNoise;
    double sumBias = 0, squares = 0, u2 = 0;
    long present = 0;
    for (int k = 0; k < graded; ++k) {
        const std::vector<double>& e = errors[size_t(k)];
        if (e.empty()) continue;
        double mean = 0;
        for (double v : e) mean += v;
        mean /= double(e.size());
        for (double v : e) squares += (v - mean) * (v - mean);
        for (double v : us[size_t(k)]) u2 += v * v;
        sumBias += mean * double(e.size());
        present += long(e.size());
    }
    row.present = double(present) / (double(spectra) * graded);
    row.bias = present ? sumBias / double(present) : NAN;
    row.rms = present ? std::sqrt(squares / double(present)) : NAN;
    row.bound = std::sqrt(boundSquares / double(boundCount));
    row.ratio = row.rms / row.bound;
    row.calib = present ? row.rms / std::sqrt(u2 / double(present)) : NAN;
    const int noiseBands = table.size() - graded;
    row.falseRate = noiseBands ? double(falseReadings) / (double(spectra) * noiseBands) : NAN;
    std::sort(costs.begin(), costs.end());
    row.cost = costs[costs.size() / 2];
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const int spectra = argc > 1 ? std::atoi(argv[1]) : 2000;
    const unsigned seed = argc > 2 ? unsigned(std::atoi(argv[2])) : 1u;
    qInstallMessageHandler(discard);

    // The background noise where the sensors are, for the SNR cases.
    fbgsim::Instrument instrument;
    double noise;
    {
        fbgsim::Simulator sim(instrument);
        std::vector<double> mu;
        sim.means(mu);
        const int p = int(
            std::lower_bound(sim.wavelengthsNm().begin(), sim.wavelengthsNm().end(), SPREAD[3]) -
            sim.wavelengthsNm().begin());
        noise = std::sqrt(sim.variance(p, mu[size_t(p)]));
    }

    std::vector<Case> cases;
    cases.push_back(spread("uniform kL 0.5", Profile::Uniform, 0.5, 4000.0));
    cases.push_back(spread("uniform kL 1.8", Profile::Uniform, 1.8, 4000.0));
    cases.push_back(spread("apodized kL 2", Profile::GaussianApodized, 2.0, 4000.0, 6.0));
    cases.push_back(spread("chirped 0.4 nm", Profile::Chirped, 3.0, 4000.0, 4.0, 0.4));
    for (double snr : {6.0, 10.0, 15.0, 20.0, 30.0, 50.0}) {
        Case c = spread("weak SNR " + std::to_string(int(snr)), Profile::Uniform, 1.0, snr * noise);
        c.noiseBandsNm = {1547.5, 1563.6};
        cases.push_back(c);
    }
    for (double apart : {0.3, 0.45, 0.7, 1.0, 1.5}) {
        Case c;
        c.name = "pair " + std::to_string(apart).substr(0, 4) + " nm";
        for (double centre : {1536.1, 1559.9}) {
            for (double side : {-0.5, 0.5}) {
                c.gratings.push_back(
                    design(Profile::GaussianApodized, centre + side * apart, 2.0, 6.0));
                c.peakCounts.push_back(4000.0);
            }
        }
        cases.push_back(c);
    }
    for (double over : {1.2, 1.5}) {
        Case c = spread("saturated " + std::to_string(over).substr(0, 3) + "x", Profile::Uniform,
                        1.8, -over);
        cases.push_back(c);
    }
    {
        Case c = spread("ramp 1 nm", Profile::Uniform, 1.8, 4000.0);
        c.motion = [](int s, int n) { return -0.5 + double(s) / n; };
        cases.push_back(c);
        c.name = "sine 0.3 nm";
        c.motion = [](int s, int) { return 0.3 * std::sin(2.0 * 3.14159265358979 * s / 97.0); };
        cases.push_back(c);
    }

    std::printf("%d spectra per case, seed %u, background noise %.1f counts, threshold %.1f\n",
                spectra, seed, noise, SENSOR_THRESHOLD);
    std::printf("%-16s %6s %8s %8s %8s %8s %9s %7s %8s %8s\n", "case", "noise", "present",
                "bias_pm", "rms_pm", "bound_pm", "rms/bound", "rms/u", "false", "us/sens");
    const std::string only = argc > 3 ? argv[3] : "";
    for (const Case& c : cases) {
        if (c.name.find(only) == std::string::npos) continue;
        const Row r = run(c, spectra, seed, noise);
        std::printf("%-16s %6.2f %8.4f %8.3f %8.3f %8.3f %9.2f %7.2f %8.4f %8.3f\n", c.name.c_str(),
                    r.noise, r.present, r.bias, r.rms, r.bound, r.ratio, r.calib, r.falseRate,
                    r.cost);
        std::fflush(stdout);
    }
    return 0;
}
