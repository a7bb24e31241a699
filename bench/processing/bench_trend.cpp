// The trend history at the program's shortest period (11 ms) with 16 curves:
// the memory of a whole day, the cost of one step's append, the cost of the
// query behind one redraw of a 1000-pixel-wide plot per time window, and that
// cost for a fixed window as the history grows from 10 minutes to a day.
//
// Run:  build/bench/processing/bench_trend
// The counters of Fill24h are the figures: "held_MB" is what the buffer holds
// (fixed when the curves are set) and "rss_MB" the resident memory of the
// whole process after a day of samples, read from /proc/self/status.
// QueryAfterHistory/<minutes>/<window s> should be flat along <minutes>;
// "columns" is what a redraw hands the plot per curve (at most the width).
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
    TrendBuffer::View out;
    for (auto _ : state) {
        buffer.query(buffer.lastTime() - span, buffer.lastTime(), 1000, out);
        benchmark::DoNotOptimize(out.time.data());
    }
    state.counters["columns"] = out.time.size();
}
BENCHMARK(QueryWindow)
    ->Arg(10)
    ->Arg(60)
    ->Arg(600)
    ->Arg(3600)
    ->Arg(6 * 3600)
    ->Arg(24 * 3600)
    ->Unit(benchmark::kMicrosecond);

// The query of one redraw of a 1600-pixel-wide plot showing the last
// state.range(1) seconds, after state.range(0) minutes of history. One buffer
// grows from one case to the next (the cases are registered in increasing
// history), so the day is filled once.
void QueryAfterHistory(benchmark::State& state) {
    static std::unique_ptr<TrendBuffer> buffer;
    static long long filled = 0;
    static QVector<double> values(kCurves);
    const auto samples = static_cast<long long>(state.range(0) * 60 / kPeriod);
    if (!buffer || filled > samples) {
        buffer = std::make_unique<TrendBuffer>();
        buffer->setCurves(curveNames(), QStringList());
        filled = 0;
    }
    for (; filled < samples; ++filled) step(*buffer, values, filled);
    const double span = static_cast<double>(state.range(1));
    TrendBuffer::View out;
    for (auto _ : state) {
        buffer->query(buffer->lastTime() - span, buffer->lastTime(), 1600, out);
        benchmark::DoNotOptimize(out.time.data());
    }
    state.counters["columns"] = out.time.size();
}
BENCHMARK(QueryAfterHistory)
    ->ArgNames({"history_min", "window_s"})
    ->ArgsProduct({{10, 60, 6 * 60, 24 * 60}, {600, 3600}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
