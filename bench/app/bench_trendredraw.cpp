// The trend view's redraw with real widgets (offscreen): twelve curves in one
// unit, as the mock's sensors, at 1200x330 pixels, after 2, 12 and 30
// minutes of history at the 11 ms period, at the 10 min, 1 h and 24 h
// windows. A redraw's cost should follow the columns drawn (the window's
// part that holds data), never the length of the history.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QStringList>
#include <cmath>
#include <map>
#include <memory>
#include <random>

#include "trendview.h"

namespace {

constexpr double kPeriod = 0.011;
constexpr double kEpoch = 1.8e9;
constexpr int kCurves = 12;

// One view per history length, filled once.
TrendView& viewWithHistory(int minutes) {
    static std::map<int, std::unique_ptr<TrendView>> views;
    std::unique_ptr<TrendView>& view = views[minutes];
    if (view) return *view;
    view = std::make_unique<TrendView>();
    view->resize(1200, 330);
    QStringList names, units;
    for (int c = 0; c < kCurves; ++c) {
        names << QStringLiteral("S%1").arg(c + 1);
        units << QStringLiteral("nm");
    }
    view->setCurves(names, units);
    view->show();
    std::mt19937 random(20261218u);
    std::normal_distribution<double> noise(0.0, 0.002);
    QVector<double> values(kCurves);
    const long long steps = std::llround(minutes * 60 / kPeriod);
    for (long long i = 0; i < steps; ++i) {
        const double t = kEpoch + i * kPeriod;
        for (int c = 0; c < kCurves; ++c)
            values[c] = 1525.0 + 3.5 * c + 0.01 * std::sin(t / 60.0 + c) + noise(random);
        view->append(t, values);
    }
    QApplication::processEvents();
    return *view;
}

void Redraw(benchmark::State& state) {
    TrendView& view = viewWithHistory(static_cast<int>(state.range(0)));
    view.setWindowSeconds(static_cast<double>(state.range(1)));
    for (auto _ : state) view.redraw();
    state.counters["columns"] = view.shown().time.size();
}
BENCHMARK(Redraw)
    ->ArgNames({"history_min", "window_s"})
    ->ArgsProduct({{2, 12, 30}, {600, 3600, 86400}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
