// Replay throughput: one thread against the chain's own cost per spectrum,
// measured in the same run, and the speed-up with 1, 2, 4, ... threads up to
// the cores this process may use (taskset limits them); from the text raw
// file and from the same spectra in HDF5.
//
//   bench_replay [SPECTRA [REPEATS]]
//
// Targets: on one thread, reading and writing add at most a fifth to the
// chain (HDF5; the text is reported beside it), and all cores give at least
// 0.7 x the number of cores. The machine's load average is printed before
// and after: on a shared machine the figures are only as good as it is quiet.

#include <sched.h>
#include <time.h>
#include <sys/resource.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "data.h"
#include "imon.h"
#include "rawh5file.h"
#include "recordformat.h"
#include "replay.h"
#include "stepchain.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double cpuNow() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// The chain on every `step`-th spectrum from `first`, copied into the one
// record as the replay does, so that the chain's changes in place allocate
// nothing; a few spectra in turn, which stay in the processor's caches: the
// chain's cost alone, without that of bringing the spectra from memory, which
// the replay pays.
void runChainOn(const std::vector<Data>& spectra, size_t first, size_t step) {
    const ChainSettings settings;
    Data work(static_cast<int>(IMON_N_WAVELENGHTS));
    StepResult result;
    constexpr size_t HOT_SPECTRA = 64;
    for (size_t i = first; i < spectra.size(); i += step) {
        const Data& spectrum = spectra[i % std::min(HOT_SPECTRA, spectra.size())];
        work.checkSize(spectrum.x.size());
        std::copy(spectrum.x.cbegin(), spectrum.x.cend(), work.x.begin());
        std::copy(spectrum.y.cbegin(), spectrum.y.cend(), work.y.begin());
        runChain(work, settings, result);
    }
}

// Processor microseconds per spectrum of the chain alone, on the recorded
// spectra: the process's processor time, which a loaded machine stretches
// less than the wall time.
double chainMicroseconds(const std::vector<Data>& spectra) {
    const double start = cpuNow();
    runChainOn(spectra, 0, 1);
    return (cpuNow() - start) / double(spectra.size());
}

// Wall microseconds per spectrum of the chain alone on `jobs` threads, each
// on its share of the spectra: what the machine gives with that many threads
// when nothing is read or written, the ceiling of the replay's speed-up.
double chainWallMicroseconds(const std::vector<Data>& spectra, int jobs) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < jobs; ++t)
        threads.emplace_back(runChainOn, std::cref(spectra), size_t(t), size_t(jobs));
    for (std::thread& thread : threads) thread.join();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
           double(spectra.size());
}

double cpuMicroseconds(const timeval& t) {
    return double(t.tv_sec) * 1e6 + double(t.tv_usec);
}

// Wall time per spectrum of one replay, and the process's user and system
// time per spectrum during it: with n threads fully busy, user + system is n
// times the wall time; less means the threads waited (for each other, or for
// a processor the machine's other load held).
struct Timing {
    double wall, user, system;
};

Timing replayMicroseconds(const QString& input, const QString& out, int jobs, int spectra) {
    ReplayConfig config;
    config.jobs = jobs;
    ReplayReport report;
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    if (!replayFile(input, out, config, report)) {
        std::fprintf(stderr, "replay failed: %s\n", report.error.toLocal8Bit().constData());
        std::exit(1);
    }
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    return {wall / spectra,
            (cpuMicroseconds(after.ru_utime) - cpuMicroseconds(before.ru_utime)) / spectra,
            (cpuMicroseconds(after.ru_stime) - cpuMicroseconds(before.ru_stime)) / spectra};
}

void discard(QtMsgType, const QMessageLogContext&, const QString&) {}

void printLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char* argv[]) {
    // The mock's debug line per spectrum would time the terminal.
    qInstallMessageHandler(discard);
    const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    cpu_set_t allowed;
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                          ? CPU_COUNT(&allowed)
                          : int(std::max(1u, std::thread::hardware_concurrency()));
    printLoad("before");

    std::vector<Data> spectra;
    QByteArray raw;
    IMON imon;
    imon.initialize(20000.0, 10000.0, "/dev/imon512e20");
    for (int i = 0; i < count; ++i) {
        Data data(static_cast<int>(IMON_N_WAVELENGHTS));
        imon.acquire(data);
        appendRawBlock(raw, data);
        spectra.push_back(data);
    }
    imon.finalize();

    QTemporaryDir dir;
    const QString input = dir.filePath("bench_raw");
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly) || file.write(raw) != raw.size()) return 1;
    file.close();
    const QString h5Input = dir.filePath("bench_raw.h5");
    {
        RawH5File h5;
        if (!h5.open(h5Input, int(IMON_N_WAVELENGHTS), RAW_COUNT_MAX, {})) return 1;
        for (int i = 0; i < count; ++i) h5.append(spectra[size_t(i)], i, i, 0);
        if (!h5.close()) return 1;
    }

    std::vector<int> jobCounts;
    for (int jobs = 1; jobs < cores; jobs *= 2) jobCounts.push_back(jobs);
    jobCounts.push_back(cores);
    // [input][jobs]: wall and cpu per spectrum of every repeat.
    const QString inputs[2] = {input, h5Input};
    std::vector<std::vector<std::vector<double>>> wall(2), cpu(2);
    std::vector<double> chain;
    std::vector<std::vector<double>> chainWall(jobCounts.size());
    for (int f = 0; f < 2; ++f) {
        wall[size_t(f)].resize(jobCounts.size());
        cpu[size_t(f)].resize(jobCounts.size());
    }
    for (int r = 0; r < repeats; ++r) {
        chain.push_back(chainMicroseconds(spectra));
        for (size_t j = 0; j < jobCounts.size(); ++j)
            chainWall[j].push_back(chainWallMicroseconds(spectra, jobCounts[j]));
        for (int f = 0; f < 2; ++f) {
            for (size_t j = 0; j < jobCounts.size(); ++j) {
                const Timing t = replayMicroseconds(inputs[f], dir.path(), jobCounts[j], count);
                wall[size_t(f)][j].push_back(t.wall);
                cpu[size_t(f)][j].push_back(t.user + t.system);
            }
        }
    }
    const double chainUs = median(chain);
    std::printf("spectra %d, repeats %d (medians), cores %d\n", count, repeats, cores);
    std::printf("processor time per spectrum, one thread:\n");
    std::printf("  chain alone  %8.2f us\n", chainUs);
    const char* names[2] = {"text", "HDF5"};
    for (int f = 0; f < 2; ++f) {
        const double oneCpu = median(cpu[size_t(f)][0]);
        std::printf("  replay %-5s %8.2f us  ratio to chain %.2f (target <= 1.2; wall %.2f us)\n",
                    names[f], oneCpu, oneCpu / chainUs, median(wall[size_t(f)][0]));
    }
    std::printf("wall time per spectrum (speed-up target: >= 0.7 x cores at %d):\n", cores);
    std::printf("threads  input  us/spectrum  speed-up  x cores  threads busy\n");
    const double chainOneUs = median(chainWall[0]);
    for (size_t j = 0; j < jobCounts.size(); ++j) {
        const double us = median(chainWall[j]);
        std::printf("%7d  chain  %11.2f  %8.2f  %7.2f\n", jobCounts[j], us, chainOneUs / us,
                    chainOneUs / us / jobCounts[j]);
    }
    for (int f = 0; f < 2; ++f) {
        const double oneUs = median(wall[size_t(f)][0]);
        for (size_t j = 0; j < jobCounts.size(); ++j) {
            const double us = median(wall[size_t(f)][j]);
            std::printf("%7d  %-5s  %11.2f  %8.2f  %7.2f  %12.2f\n", jobCounts[j], names[f], us,
                        oneUs / us, oneUs / us / jobCounts[j], median(cpu[size_t(f)][j]) / us);
        }
    }
    printLoad("after");
    return 0;
}
