// The trend history at the program's shortest period (11 ms) with 16 curves:
// the memory of a whole day, the cost of one step's append, and the cost of
// the query behind one redraw of a 1000-pixel-wide plot per time window.
//
// Run:  build/bench/processing/bench_trend
// The counters of Fill24h are the figures: "held_MB" is what the buffer holds
// (fixed when the curves are set) and "rss_MB" the resident memory of the
// whole process after a day of samples, read from /proc/self/status.
#include <benchmark/benchmark.h>

#include <QFile>
#include <cmath>
#include <memory>

#include "trendbuffer.h"

namespace {

constexpr int kCurves = 16;
constexpr double kPeriod = 0.011;
constexpr long long kDaySamples = static_cast<long long>(24 * 3600 / kPeriod);

double residentMegabytes() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return -1;
}

QStringList curveNames() {
    QStringList names;
    for (int c = 0; c < kCurves; ++c) names << QStringLiteral("S%1").arg(c + 1);
    return names;
}

void step(TrendBuffer& buffer, QVector<double>& values, long long i) {
    const double t = i * kPeriod;
    for (int c = 0; c < kCurves; ++c) {
        values[c] = (i + c) % 97 == 0 ? NAN : 1530.0 + 3 * c + 0.01 * std::sin(t * (c + 1));
    }
    buffer.append(t, values);
}

// A shared buffer holding a full day, built once for the query benchmarks.
TrendBuffer& dayBuffer() {
    static std::unique_ptr<TrendBuffer> buffer;
    if (!buffer) {
        buffer = std::make_unique<TrendBuffer>();
        buffer->setCurves(curveNames(), QStringList());
        QVector<double> values(kCurves);
        for (long long i = 0; i < kDaySamples; ++i) step(*buffer, values, i);
    }
    return *buffer;
}

void Fill24h(benchmark::State& state) {
    const double before = residentMegabytes();
    for (auto _ : state) {
        TrendBuffer& buffer = dayBuffer();
        benchmark::DoNotOptimize(buffer.lastTime());
        state.counters["held_MB"] = buffer.memoryBytes() / (1024.0 * 1024.0);
        state.counters["samples"] = static_cast<double>(buffer.samplesAppended());
    }
    state.counters["rss_MB"] = residentMegabytes();
    state.counters["rss_before_MB"] = before;
}
BENCHMARK(Fill24h)->Iterations(1)->Unit(benchmark::kMillisecond);

// One step of 16 values into a buffer whose rings are all full.
void AppendStep(benchmark::State& state) {
    TrendBuffer buffer;
    buffer.setCurves(curveNames(), QStringList());
    QVector<double> values(kCurves);
    long long i = 0;
    for (; i < 200000; ++i) step(buffer, values, i);
    for (auto _ : state) step(buffer, values, i++);
}
BENCHMARK(AppendStep);

// The query of one redraw: a window ending at the last sample, 1000 pixels.
void QueryWindow(benchmark::State& state) {
    const TrendBuffer& buffer = dayBuffer();
    const double span = static_cast<double>(state.range(0));
    QVector<TrendBuffer::Series> out;
    for (auto _ : state) {
        buffer.query(buffer.lastTime() - span, buffer.lastTime(), 1000, out);
        benchmark::DoNotOptimize(out.data());
    }
    int points = 0;
    for (const auto& series : out) points += series.time.size();
    state.counters["points"] = points;
}
BENCHMARK(QueryWindow)
    ->Arg(10)
    ->Arg(60)
    ->Arg(600)
    ->Arg(3600)
    ->Arg(6 * 3600)
    ->Arg(24 * 3600)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
