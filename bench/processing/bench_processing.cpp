// Times the processing chain of one acquisition on the mock spectrometer with
// the default settings: acquire, removeBaseline(7, 20), setRange(1509, 1597),
// calcBounds, scaleX and scaleY to (0, 1), detectPeaks(1.0, 0.5, 9).
//
// Run:  build/bench/processing/bench_processing --benchmark_repetitions=10
//           --benchmark_report_aggregates_only=true   (one command line)
// and read the median lines. The mock's debug line per spectrum is discarded
// (a message handler that drops it), so the figures are those of the
// computation, not of the terminal.
//
// The counter "allocs" is the number of heap allocations per call, counted by
// wrapping the C allocator of this program (Qt and Eigen allocate through it).
#include <benchmark/benchmark.h>

#include <QtGlobal>
#include <atomic>
#include <cstdlib>

#include "data.h"
#include "imon.h"
#ifdef BRYTH_BENCH_DIRECT
#include "direct.h"
#endif

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {
std::atomic<long> allocations{0};
}

extern "C" {
void* malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
}

namespace {

// Heap allocations per iteration of the loop that ran since `before`.
void countAllocations(benchmark::State& state, long before) {
    state.counters["allocs"] =
        benchmark::Counter(double(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void discard(QtMsgType, const QMessageLogContext&, const QString&) {}

// One spectrum of each stage's input, prepared outside the timed loop.
struct Stages {
    Data raw{512};
    Data baselined;
    Data cropped;
    Data normalised;
    Stages() {
        IMON imon;
        imon.acquire(raw);
        baselined = raw;
        baselined.removeBaseline(7, 20);
        cropped = baselined;
        cropped.setRange(1509.0, 1597.0);
        normalised = cropped;
        normalised.calcBounds();
        normalised.scaleX(ScaleInfo(0, 1));
        normalised.scaleY(ScaleInfo(0, 1));
    }
};

const Stages& stages() {
    static const Stages s;
    return s;
}

void Acquire(benchmark::State& state) {
    IMON imon;
    Data data(512);
    const long before = allocations.load();
    for (auto _ : state) {
        imon.acquire(data);
        benchmark::DoNotOptimize(data.y.constData());
    }
    countAllocations(state, before);
}

void RemoveBaseline(benchmark::State& state) {
    Data data = stages().raw;
    const long before = allocations.load();
    for (auto _ : state) {
        std::copy(stages().raw.y.begin(), stages().raw.y.end(), data.y.begin());
        data.removeBaseline(7, 20);
        benchmark::DoNotOptimize(data.y.constData());
    }
    countAllocations(state, before);
}

void SetRange(benchmark::State& state) {
    Data data = stages().baselined;
    const long before = allocations.load();
    for (auto _ : state) {
        data.checkSize(512);
        data.setRange(1509.0, 1597.0);
        benchmark::DoNotOptimize(data.x.constData());
    }
    countAllocations(state, before);
}

void BoundsAndScale(benchmark::State& state) {
    Data data = stages().cropped;
    const long before = allocations.load();
    for (auto _ : state) {
        std::copy(stages().cropped.x.begin(), stages().cropped.x.end(), data.x.begin());
        std::copy(stages().cropped.y.begin(), stages().cropped.y.end(), data.y.begin());
        data.calcBounds();
        data.scaleX(ScaleInfo(0, 1));
        data.scaleY(ScaleInfo(0, 1));
        benchmark::DoNotOptimize(data.y.constData());
    }
    countAllocations(state, before);
}

void DetectPeaks(benchmark::State& state) {
    const Data& data = stages().normalised;
    const long before = allocations.load();
    for (auto _ : state) {
        const QVector<double> peaks = data.detectPeaks(1.0, 0.5, 9);
        benchmark::DoNotOptimize(peaks.constData());
    }
    countAllocations(state, before);
}

void WholeChain(benchmark::State& state) {
    IMON imon;
    Data data(512);
    int peaks = 0;
    const long before = allocations.load();
    for (auto _ : state) {
        imon.acquire(data);
        data.removeBaseline(7, 20);
        data.setRange(1509.0, 1597.0);
        data.calcBounds();
        data.scaleX(ScaleInfo(0, 1));
        data.scaleY(ScaleInfo(0, 1));
        const QVector<double> found = data.detectPeaks(1.0, 0.5, 9);
        peaks += found.size();
    }
    countAllocations(state, before);
    state.counters["peaks"] = benchmark::Counter(peaks, benchmark::Counter::kAvgIterations);
}

BENCHMARK(Acquire);
BENCHMARK(RemoveBaseline);
BENCHMARK(SetRange);
BENCHMARK(BoundsAndScale);
BENCHMARK(DetectPeaks);
BENCHMARK(WholeChain);

#ifdef BRYTH_BENCH_DIRECT
void DirectRemoveBaseline(benchmark::State& state) {
    QVector<double> y = stages().raw.y;
    const long before = allocations.load();
    for (auto _ : state) {
        std::copy(stages().raw.y.begin(), stages().raw.y.end(), y.begin());
        direct::removeBaseline(y, 7, 20);
        benchmark::DoNotOptimize(y.constData());
    }
    countAllocations(state, before);
}

void DirectDetectPeaks(benchmark::State& state) {
    const Data& data = stages().normalised;
    const long before = allocations.load();
    for (auto _ : state) {
        const QVector<double> peaks = direct::detectPeaks(data, 1.0, 0.5, 9);
        benchmark::DoNotOptimize(peaks.constData());
    }
    countAllocations(state, before);
}

BENCHMARK(DirectRemoveBaseline);
BENCHMARK(DirectDetectPeaks);
#endif

}  // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(discard);
    std::srand(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
