// The trend view with real widgets: graphs, legend and one value axis per
// unit, the time window, pause, and the limits that keep it cheap.
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <cmath>

#include "panels_guitest.h"
#include "trendview.h"

namespace {

constexpr double kPeriod = 0.011;

class TrendViewTest : public testing::Test {
protected:
    void SetUp() override {
        view.resize(900, 500);
        view.setCurves({"S1", "strain", "S2", "T"}, {"nm", "ue", "nm", "K"});
        chart = child<QCustomPlot>(&view, "trendPlot");
        picker = child<QComboBox>(&view, "trendWindow");
        pause = child<QPushButton>(&view, "trendPause");
        ASSERT_TRUE(chart && picker && pause);
    }

    // Samples from `from` to `to` seconds: S1 a slow sine, strain a ramp,
    // S2 missing, T constant.
    void feed(double from, double to) {
        const int steps = static_cast<int>(std::ceil((to - from) / kPeriod));
        for (int i = 0; i < steps; ++i) {
            const double t = from + i * kPeriod;
            view.append(t, {1550.0 + 0.1 * std::sin(t), 10.0 * t, std::nan(""), 21.5});
            last = t;
        }
    }

    TrendView view;
    QCustomPlot* chart = nullptr;
    QComboBox* picker = nullptr;
    QPushButton* pause = nullptr;
    double last = 0;
};

TEST_F(TrendViewTest, OneGraphPerCurveAndOneAxisPerUnit) {
    ASSERT_EQ(chart->graphCount(), 4);
    EXPECT_EQ(chart->legend->itemCount(), 4);
    EXPECT_TRUE(chart->legend->visible());
    EXPECT_EQ(chart->graph(0)->name(), "S1 [nm]");
    EXPECT_EQ(chart->graph(1)->name(), "strain [ue]");
    EXPECT_EQ(chart->graph(0)->valueAxis(), chart->graph(2)->valueAxis())
        << "nm curves share an axis";
    EXPECT_NE(chart->graph(0)->valueAxis(), chart->graph(1)->valueAxis());
    EXPECT_NE(chart->graph(1)->valueAxis(), chart->graph(3)->valueAxis());
    EXPECT_NE(chart->graph(0)->valueAxis(), chart->graph(3)->valueAxis());
    EXPECT_EQ(chart->graph(0)->valueAxis()->label(), "[nm]");
    EXPECT_EQ(chart->graph(1)->valueAxis()->label(), "[ue]");
    EXPECT_EQ(chart->graph(3)->valueAxis()->label(), "[K]");
    EXPECT_EQ(chart->axisRect()->axes(QCPAxis::atLeft | QCPAxis::atRight).size(), 3);
    EXPECT_NE(chart->graph(0)->pen().color(), chart->graph(2)->pen().color());

    // Fewer units later: the extra axes go away.
    view.setCurves({"FBG 1", "FBG 2"}, {"nm", "nm"});
    ASSERT_EQ(chart->graphCount(), 2);
    int visible = 0;
    for (QCPAxis* axis : chart->axisRect()->axes(QCPAxis::atLeft | QCPAxis::atRight)) {
        visible += axis->visible() ? 1 : 0;
    }
    EXPECT_EQ(visible, 1);
    view.setCurves({}, {});
    EXPECT_EQ(chart->graphCount(), 0);
    EXPECT_FALSE(chart->legend->visible());
}

// The window ends at the latest sample; each value axis fits its curves; the
// data drawn are at most two points per pixel column; a missing curve draws
// nothing but a gap.
TEST_F(TrendViewTest, WindowEndsAtTheLatestSampleAndAxesFitTheirCurves) {
    QStringList labels;
    for (int i = 0; i < picker->count(); ++i) labels << picker->itemText(i);
    EXPECT_EQ(labels, (QStringList{"10 s", "1 min", "10 min", "1 h", "6 h", "24 h"}));
    EXPECT_EQ(view.windowSeconds(), 600.0) << "default";

    feed(0.0, 120.0);
    view.setWindowSeconds(60.0);
    EXPECT_EQ(picker->currentText(), "1 min");
    view.redraw();
    EXPECT_NEAR(chart->xAxis->range().upper, last, 1e-9);
    EXPECT_NEAR(chart->xAxis->range().lower, last - 60.0, 1e-9);
    const int pixels = chart->axisRect()->width();
    for (int c = 0; c < 4; ++c) EXPECT_LE(chart->graph(c)->data()->size(), 2 * pixels) << c;
    EXPECT_GT(chart->graph(0)->data()->size(), pixels / 2);

    const QCPRange strain = chart->graph(1)->valueAxis()->range();
    EXPECT_LT(strain.lower, 10.0 * (last - 60.0) + 1e-6);
    EXPECT_GT(strain.upper, 10.0 * last - 1e-6);
    EXPECT_LT(strain.size(), 600.0 * 1.2) << "fitted to the window, not the whole run";
    const QCPRange temp = chart->graph(3)->valueAxis()->range();
    EXPECT_TRUE(temp.contains(21.5));
    EXPECT_GT(temp.size(), 0.0);
    for (auto it = chart->graph(2)->data()->constBegin(); it != chart->graph(2)->data()->constEnd();
         ++it) {
        EXPECT_TRUE(std::isnan(it->value));
    }

    view.setWindowSeconds(42.0);  // not a choice: ignored
    EXPECT_EQ(view.windowSeconds(), 60.0);
    picker->setCurrentIndex(0);  // the user picks 10 s: redrawn at once
    EXPECT_NEAR(chart->xAxis->range().lower, last - 10.0, 1e-9);
    saveScreenshot(&view, "trendview.png");
}

// Pause freezes the view while the samples keep coming into the history;
// resuming shows the latest window again.
TEST_F(TrendViewTest, PauseFreezesTheViewNotTheRecording) {
    showActive(&view);
    view.setWindowSeconds(10.0);
    feed(0.0, 20.0);
    view.redraw();
    const double frozen = chart->xAxis->range().upper;
    QTest::mouseClick(pause, Qt::LeftButton);
    EXPECT_TRUE(view.isPaused());
    const int redraws = view.redrawCount();
    feed(20.0, 40.0);
    QTest::qWait(250);
    EXPECT_EQ(view.redrawCount(), redraws) << "no redraws while paused";
    EXPECT_EQ(chart->xAxis->range().upper, frozen);
    picker->setCurrentIndex(1);  // a wider window while paused still ends where it froze
    EXPECT_EQ(chart->xAxis->range().upper, frozen);
    EXPECT_NEAR(view.history().lastTime(), last, 1e-9);

    QTest::mouseClick(pause, Qt::LeftButton);
    EXPECT_FALSE(view.isPaused());
    EXPECT_NEAR(chart->xAxis->range().upper, last, 1e-9);
}

// Redraws come at most MAX_REDRAWS_PER_SECOND times a second however fast
// the samples arrive, not at all while hidden, and memory stays fixed.
TEST_F(TrendViewTest, RedrawsAreRateLimitedAndMemoryStaysFixed) {
    feed(0.0, 5.0);
    QTest::qWait(150);
    EXPECT_EQ(view.redrawCount(), 1) << "only setCurves drew; hidden views do not redraw";

    showActive(&view);
    const std::size_t bytes = view.history().memoryBytes();
    const int before = view.redrawCount();
    QElapsedTimer clock;
    clock.start();
    double t = 5.0;
    while (clock.elapsed() < 1000) {
        for (int i = 0; i < 20; ++i) {
            t += kPeriod;
            view.append(t, {1550.0, t, 1.0, 2.0});
        }
        QTest::qWait(2);
    }
    const double seconds = clock.elapsed() / 1000.0;
    QTest::qWait(150);
    const int redraws = view.redrawCount() - before;
    EXPECT_GE(redraws, 1);
    EXPECT_LE(redraws, TrendView::MAX_REDRAWS_PER_SECOND * seconds + 2);
    EXPECT_EQ(chart->xAxis->range().upper, t) << "the last samples are drawn";
    EXPECT_EQ(view.history().memoryBytes(), bytes);

    view.clear();
    EXPECT_TRUE(view.history().isEmpty());
    EXPECT_EQ(chart->graph(0)->data()->size(), 0);
}

}  // namespace
