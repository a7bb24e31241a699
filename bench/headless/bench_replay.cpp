// Replay throughput: one thread against the chain's own cost per spectrum,
// measured in the same run, and the speed-up with every core; from the text
// raw file and from the same spectra in HDF5.
//
//   bench_replay [SPECTRA [REPEATS]]
//
// Targets: reading and writing cost no more than the chain itself (ratio at
// most 2), and all cores give at least 0.7 x the number of cores.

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

// Microseconds per spectrum of the chain alone, on the recorded spectra.
double chainMicroseconds(const std::vector<Data>& spectra) {
    const ChainSettings settings;
    Data work(static_cast<int>(IMON_N_WAVELENGHTS));
    StepResult result;
    const auto start = Clock::now();
    for (const Data& spectrum : spectra) {
        work.x = spectrum.x;
        work.y = spectrum.y;
        runChain(work, settings, result);
    }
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

}  // namespace

int main(int argc, char* argv[]) {
    // The mock's debug line per spectrum would time the terminal.
    qInstallMessageHandler(discard);
    const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));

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
    std::vector<double> h5One, h5All;

    std::vector<double> chain, one, all, allCpu, allSystem;
    for (int r = 0; r < repeats; ++r) {
        chain.push_back(chainMicroseconds(spectra));
        one.push_back(replayMicroseconds(input, dir.path(), 1, count).wall);
        const Timing t = replayMicroseconds(input, dir.path(), cores, count);
        all.push_back(t.wall);
        allCpu.push_back(t.user + t.system);
        allSystem.push_back(t.system);
        h5One.push_back(replayMicroseconds(h5Input, dir.path(), 1, count).wall);
        h5All.push_back(replayMicroseconds(h5Input, dir.path(), cores, count).wall);
    }
    const double chainUs = median(chain);
    const double oneUs = median(one);
    const double allUs = median(all);
    const double allCpuUs = median(allCpu);
    std::printf("spectra %d, repeats %d (medians), cores %d\n", count, repeats, cores);
    std::printf("chain alone          %8.2f us/spectrum\n", chainUs);
    std::printf("replay, 1 thread     %8.2f us/spectrum  ratio to chain %.2f (target <= 2)\n",
                oneUs, oneUs / chainUs);
    std::printf(
        "replay, %2d threads   %8.2f us/spectrum  speed-up %.2f = %.2f x cores (target >= 0.7)\n",
        cores, allUs, oneUs / allUs, oneUs / allUs / cores);
    std::printf(
        "          cpu (user + system) %8.2f us/spectrum (system %.2f) = %.2f threads busy "
        "on average\n",
        allCpuUs, median(allSystem), allCpuUs / allUs);
    const double h5OneUs = median(h5One);
    const double h5AllUs = median(h5All);
    std::printf("HDF5, 1 thread       %8.2f us/spectrum  ratio to chain %.2f (target <= 1.2)\n",
                h5OneUs, h5OneUs / chainUs);
    std::printf(
        "HDF5, %2d threads     %8.2f us/spectrum  speed-up %.2f = %.2f x cores (target >= 0.7)\n",
        cores, h5AllUs, h5OneUs / h5AllUs, h5OneUs / h5AllUs / cores);
    return 0;
}
