// The trend view with real widgets: one pane per unit with the legend beside
// them, the envelope drawn per pixel column, the redraw bounded by the width,
// ranges held with hysteresis, the legend toggle, zoom, pan, live follow, the
// cursor read-out, the local time axis, export, and the rate limit.
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "panels_guitest.h"
#include "trendview.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPeriod = 0.011;
constexpr double kEpoch = 1.8e9;  // 2027-01-15, seconds since 1970

struct Sample {
    double time;
    QVector<double> values;
};

// The graphs of curve c: the band's lower and upper edge and the mean line.
QCPGraph* lowGraph(QCustomPlot* chart, int c) {
    return chart->graph(3 * c);
}
QCPGraph* highGraph(QCustomPlot* chart, int c) {
    return chart->graph(3 * c + 1);
}
QCPGraph* meanGraph(QCustomPlot* chart, int c) {
    return chart->graph(3 * c + 2);
}

QVector<double> keys(QCPGraph* graph) {
    QVector<double> out;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        out.append(it->key);
    return out;
}
QVector<double> values(QCPGraph* graph) {
    QVector<double> out;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        out.append(it->value);
    return out;
}

class TrendViewTest : public testing::Test {
protected:
    void SetUp() override {
        view.resize(900, 500);
        view.setCurves({"S1", "strain", "S2", "T"}, {"nm", "ue", "nm", "K"});
        chart = child<QCustomPlot>(&view, "trendPlot");
        picker = child<QComboBox>(&view, "trendWindow");
        live = child<QPushButton>(&view, "trendLive");
        legend = child<QListWidget>(&view, "trendLegend");
        ASSERT_TRUE(chart && picker && live && legend);
    }

    // Samples from `from` to `to` seconds after kEpoch: S1 a noisy sine,
    // strain a ramp, S2 missing, T constant.
    void feed(double from, double to, double period = kPeriod) {
        std::normal_distribution<double> noise(0.0, 0.02);
        const long long steps = std::llround(std::ceil((to - from) / period));
        for (long long i = 0; i < steps; ++i) {
            const double t = kEpoch + from + i * period;
            Sample s{t,
                     {1550.0 + 0.1 * std::sin(t) + noise(random), 10.0 * (t - kEpoch), NaN, 21.5}};
            view.append(s.time, s.values);
            if (keep) samples.push_back(s);
            last = t;
        }
    }

    QRect legendRect(int row) { return legend->visualItemRect(legend->item(row)); }

    TrendView view;
    QCustomPlot* chart = nullptr;
    QComboBox* picker = nullptr;
    QPushButton* live = nullptr;
    QListWidget* legend = nullptr;
    std::mt19937 random{20261217u};
    std::vector<Sample> samples;
    bool keep = true;
    double last = 0;
};

// Units nm, ue and K: three panes stacked top to bottom with aligned edges,
// each curve's band and line in its unit's pane, the legend beside them.
TEST_F(TrendViewTest, OnePanePerUnitStackedWithTheLegendBeside) {
    showActive(&view);
    view.redraw();
    EXPECT_EQ(view.paneUnits(), (QStringList{"nm", "ue", "K"}));
    const QList<QCPAxisRect*> panes = chart->axisRects();
    ASSERT_EQ(panes.size(), 3);
    for (int p = 1; p < 3; ++p) {
        EXPECT_GT(panes[p]->top(), panes[p - 1]->bottom() - 1) << "pane " << p << " below";
        EXPECT_EQ(panes[p]->left(), panes[0]->left());
        EXPECT_EQ(panes[p]->right(), panes[0]->right());
    }
    EXPECT_EQ(panes[0]->axis(QCPAxis::atLeft)->label(), "[nm]");
    EXPECT_EQ(panes[2]->axis(QCPAxis::atLeft)->label(), "[K]");
    ASSERT_EQ(chart->graphCount(), 12);
    const int paneOf[] = {0, 1, 0, 2};
    for (int c = 0; c < 4; ++c) {
        for (QCPGraph* g : {lowGraph(chart, c), highGraph(chart, c), meanGraph(chart, c)}) {
            EXPECT_EQ(g->keyAxis()->axisRect(), panes[paneOf[c]]) << "curve " << c;
        }
        EXPECT_EQ(highGraph(chart, c)->channelFillGraph(), lowGraph(chart, c));
    }
    EXPECT_EQ(meanGraph(chart, 1)->name(), "strain [ue]");
    EXPECT_FALSE(panes[0]->axis(QCPAxis::atBottom)->tickLabels()) << "time labels once, below";
    EXPECT_TRUE(panes[2]->axis(QCPAxis::atBottom)->tickLabels());

    ASSERT_EQ(legend->count(), 4);
    EXPECT_EQ(legend->item(0)->text(), "S1 [nm]");
    const QRect plotArea(chart->mapTo(&view, QPoint(0, 0)), chart->size());
    const QRect legendArea(legend->mapTo(&view, QPoint(0, 0)), legend->size());
    EXPECT_FALSE(plotArea.intersects(legendArea)) << "the legend never covers the data";
    EXPECT_GE(legendArea.left(), plotArea.right());

    // At least 16 colours, each pair clearly apart, and the curves' lines
    // taking them in turn.
    const QVector<QColor>& colours = TrendView::curveColours();
    ASSERT_GE(colours.size(), 16);
    for (int i = 0; i < colours.size(); ++i) {
        for (int j = i + 1; j < colours.size(); ++j) {
            const double d = std::hypot(colours[i].red() - colours[j].red(),
                                        colours[i].green() - colours[j].green(),
                                        colours[i].blue() - colours[j].blue());
            EXPECT_GT(d, 40.0) << "colours " << i << " and " << j;
        }
    }
    for (int c = 0; c < 4; ++c) EXPECT_EQ(meanGraph(chart, c)->pen().color(), colours[c]);

    view.setCurves({"FBG 1", "FBG 2"}, {"nm", "nm"});
    EXPECT_EQ(chart->axisRects().size(), 1);
    EXPECT_EQ(legend->count(), 2);
    view.setCurves({}, {});
    EXPECT_EQ(chart->graphCount(), 0);
    EXPECT_EQ(chart->axisRects().size(), 1) << "an empty pane still shows the time";
    EXPECT_EQ(legend->count(), 0);
}

// More samples than pixel columns: every column's band is exactly the
// brute-force minimum and maximum of the samples in it and the line their
// mean; fewer: no band, the line goes through the samples themselves.
TEST_F(TrendViewTest, EnvelopeEqualsBruteForcePerColumn) {
    showActive(&view);
    view.setWindowSeconds(10.0);
    feed(0.0, 30.0);  // all within the full-resolution history
    view.redraw();
    const double t0 = view.viewStart(), t1 = view.viewEnd();
    const int pixels = view.queryPixels();
    ASSERT_EQ(pixels, chart->axisRects().first()->width());
    ASSERT_LT(pixels, 10.0 / kPeriod) << "more samples than columns";
    EXPECT_DOUBLE_EQ(t1, last);
    EXPECT_DOUBLE_EQ(t1 - t0, 10.0);

    QMap<int, std::vector<double>> columns;
    const double perPixel = pixels / (t1 - t0);
    for (const Sample& s : samples) {
        if (s.time < t0 || s.time > t1) continue;
        const int col = std::clamp(static_cast<int>((s.time - t0) * perPixel), 0, pixels - 1);
        columns[col].push_back(s.values[0]);
    }
    const QVector<double> lows = values(lowGraph(chart, 0));
    const QVector<double> highs = values(highGraph(chart, 0));
    const QVector<double> means = values(meanGraph(chart, 0));
    ASSERT_EQ(lows.size(), columns.size());
    ASSERT_EQ(highs.size(), columns.size());
    ASSERT_EQ(means.size(), columns.size());
    EXPECT_EQ(keys(lowGraph(chart, 0)), keys(meanGraph(chart, 0)));
    int k = 0;
    int banded = 0;
    for (auto it = columns.cbegin(); it != columns.cend(); ++it, ++k) {
        const std::vector<double>& in = it.value();
        double sum = 0;
        for (double v : in) sum += v;
        SCOPED_TRACE("column " + std::to_string(it.key()));
        EXPECT_EQ(lows[k], *std::min_element(in.begin(), in.end()));
        EXPECT_EQ(highs[k], *std::max_element(in.begin(), in.end()));
        EXPECT_NEAR(means[k], sum / in.size(), 1e-9);
        if (in.size() > 1) ++banded;
    }
    EXPECT_GT(banded, pixels / 4);
    EXPECT_EQ(highGraph(chart, 0)->brush().color().alpha(), 70) << "a filled, see-through band";
    for (double v : values(meanGraph(chart, 2))) EXPECT_TRUE(std::isnan(v)) << "S2 never seen";

    // 200 samples over 10 s in a wider plot: one sample per column at most.
    view.setCurves({"S1", "strain", "S2", "T"}, {"nm", "ue", "nm", "K"});
    samples.clear();
    feed(100.0, 110.0, 0.05);
    view.redraw();
    ASSERT_GT(view.queryPixels(), 200);
    EXPECT_EQ(lowGraph(chart, 0)->data()->size(), 0) << "no band";
    const QVector<double> line = values(meanGraph(chart, 0));
    const QVector<double> at = keys(meanGraph(chart, 0));
    ASSERT_EQ(line.size(), 200);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(line[i], samples[i].values[0]);
        EXPECT_DOUBLE_EQ(at[i], samples[i].time);
    }
}

// The points a redraw hands the plot depend on its width, not on how much
// history lies behind: the same after 10 minutes and after a day, at the
// 10-minute and at the 24-hour window.
TEST_F(TrendViewTest, RedrawIsBoundedByThePixelWidth) {
    showActive(&view);
    keep = false;
    QMap<double, int> afterTenMinutes;
    for (double history : {600.0, 24 * 3600.0}) {
        view.clear();
        feed(0.0, history, 0.1);
        for (double window : {600.0, 24 * 3600.0}) {
            SCOPED_TRACE(std::to_string(history) + " s of history, " + std::to_string(window) +
                         " s window");
            view.setWindowSeconds(window);
            view.redraw();
            const int pixels = view.queryPixels();
            ASSERT_GT(pixels, 100);
            EXPECT_LE(view.shown().time.size(), pixels);
            for (int g = 0; g < chart->graphCount(); ++g) {
                EXPECT_LE(chart->graph(g)->data()->size(), pixels) << "graph " << g;
            }
            const int points = meanGraph(chart, 0)->data()->size();
            if (history == 600.0) {
                afterTenMinutes[window] = points;
            } else if (window == 600.0) {
                EXPECT_EQ(points, afterTenMinutes[window]) << "same window, same points";
            } else {
                EXPECT_GT(points, pixels / 2) << "a day fills the width";
            }
        }
    }
}

// A pane's range stays put while its curves move inside it, grows when one
// leaves it, shrinks when they fill too little of it; Fit fits at once.
TEST_F(TrendViewTest, PaneRangesFollowWithHysteresis) {
    struct Case {
        const char* name;
        std::pair<double, double> current;
        double low, high;
        std::pair<double, double> expected;
    } const cases[] = {
        {"inside, well filled", {0, 10}, 2, 8, {0, 10}},
        {"inside, just filled enough", {0, 10}, 4, 7.5, {0, 10}},
        {"too little of it", {0, 10}, 4, 6, {3.8, 6.2}},
        {"above", {0, 10}, 5, 11, {4.4, 11.6}},
        {"below", {0, 10}, -1, 5, {-1.6, 5.6}},
        {"no range yet", {0, 0}, 1, 2, {0.9, 2.1}},
        {"flat", {0, 0}, 1550, 1550, {1549.9225, 1550.0775}},
        {"flat at zero", {0, 0}, 0, 0, {-0.0005, 0.0005}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = TrendView::holdOrFit(c.current, c.low, c.high);
        EXPECT_NEAR(got.first, c.expected.first, 1e-9);
        EXPECT_NEAR(got.second, c.expected.second, 1e-9);
    }

    showActive(&view);
    view.setWindowSeconds(60.0);
    feed(0.0, 30.0);
    view.redraw();
    const auto strain = view.paneRange(1);  // the ramp 0..300 ue
    EXPECT_LE(strain.first, 0.0);
    EXPECT_GE(strain.second, 300.0 - 0.2);
    const auto temperature = view.paneRange(2);
    EXPECT_LT(temperature.first, 21.5);
    EXPECT_GT(temperature.second, 21.5);
    feed(30.0, 31.0);
    view.redraw();
    EXPECT_EQ(view.paneRange(1), strain) << "the ramp left no room yet";
    EXPECT_EQ(view.paneRange(2), temperature);
    feed(31.0, 40.0);
    view.redraw();
    EXPECT_GT(view.paneRange(1).second, strain.second) << "grown to hold the ramp";

    // A zoom into the last second: the ramp spans a fortieth of the range.
    view.setView(last - 1.0, last);
    const auto zoomed = view.paneRange(1);
    EXPECT_LT(zoomed.second - zoomed.first, 20.0) << "shrunk to what is shown";
    view.setView(last - 0.9, last);
    const auto held = view.paneRange(1);
    EXPECT_EQ(held, zoomed) << "the ramp still fits and fills enough";
    QTest::mouseClick(child<QPushButton>(&view, "trendFit"), Qt::LeftButton);
    EXPECT_NE(view.paneRange(1), held) << "Fit fits the 0.9 s shown";
    EXPECT_NEAR(view.paneRange(1).second - view.paneRange(1).first, 9.0 * 1.2, 0.5);
}

// A click on an entry hides its curve (and its pane no longer fits it); a
// second click shows it again.
TEST_F(TrendViewTest, LegendClickHidesAndShowsACurve) {
    showActive(&view);
    view.setWindowSeconds(60.0);
    // Two curves far apart in one pane.
    view.setCurves({"S1", "far"}, {"nm", "nm"});
    for (int i = 0; i < 100; ++i) view.append(kEpoch + i * 0.1, {1550.0 + 0.001 * i, 1530.0});
    view.redraw();
    EXPECT_LT(view.paneRange(0).first, 1530.0);

    QTest::mouseClick(legend->viewport(), Qt::LeftButton, {}, legendRect(1).center());
    EXPECT_FALSE(view.isCurveVisible(1));
    EXPECT_TRUE(view.isCurveVisible(0));
    EXPECT_FALSE(meanGraph(chart, 1)->visible());
    EXPECT_FALSE(highGraph(chart, 1)->visible());
    EXPECT_TRUE(meanGraph(chart, 0)->visible());
    EXPECT_GT(view.paneRange(0).first, 1549.0) << "refitted to the curve left";
    EXPECT_EQ(legend->item(1)->foreground().color(), QColor(150, 150, 150));

    QTest::mouseClick(legend->viewport(), Qt::LeftButton, {}, legendRect(1).center());
    EXPECT_TRUE(view.isCurveVisible(1));
    EXPECT_TRUE(meanGraph(chart, 1)->visible());
    EXPECT_LT(view.paneRange(0).first, 1530.0);
}

// The wheel zooms about the pointer and a drag pans: both leave live follow,
// new samples no longer move the view, and Live returns to the latest window.
TEST_F(TrendViewTest, WheelZoomsDragPansAndLiveReturns) {
    showActive(&view);
    view.setWindowSeconds(60.0);
    feed(0.0, 120.0);
    view.redraw();
    EXPECT_TRUE(view.isLive());
    EXPECT_DOUBLE_EQ(view.viewEnd(), last);

    QCPAxisRect* pane = chart->axisRects().last();
    const QPoint middle = pane->center();
    const double anchor = pane->axis(QCPAxis::atBottom)->pixelToCoord(middle.x());
    QWheelEvent wheel(QPointF(middle), QPointF(chart->mapToGlobal(middle)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(chart, &wheel);
    EXPECT_FALSE(view.isLive());
    EXPECT_FALSE(live->isChecked());
    EXPECT_NEAR(view.viewEnd() - view.viewStart(), 60.0 * 0.8, 1e-6) << "zoomed in";
    EXPECT_NEAR((anchor - view.viewStart()) / (view.viewEnd() - view.viewStart()),
                (anchor - (last - 60.0)) / 60.0, 1e-9)
        << "the time under the pointer stays there";

    const double start = view.viewStart(), end = view.viewEnd();
    const int width = pane->width();
    auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, chart->mapToGlobal(at),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(chart, &event);
    };
    mouse(QEvent::MouseButtonPress, middle, Qt::LeftButton);
    mouse(QEvent::MouseMove, middle + QPoint(100, 0), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, middle + QPoint(100, 0), Qt::NoButton);
    const double shift = 100.0 * (end - start) / width;
    EXPECT_NEAR(view.viewStart(), start - shift, 1e-6) << "dragged right: earlier times";
    EXPECT_NEAR(view.viewEnd(), end - shift, 1e-6);

    feed(120.0, 125.0);
    view.redraw();
    EXPECT_NEAR(view.viewEnd(), end - shift, 1e-6) << "not following";
    QTest::mouseClick(live, Qt::LeftButton);
    EXPECT_TRUE(view.isLive());
    EXPECT_DOUBLE_EQ(view.viewEnd(), last);
    EXPECT_DOUBLE_EQ(view.viewEnd() - view.viewStart(), 60.0);
}

// The cursor follows the pointer: a line in every pane, the time above the
// legend and each visible curve's value in its entry.
TEST_F(TrendViewTest, CursorShowsEveryVisibleCurvesValue) {
    showActive(&view);
    view.setWindowSeconds(10.0);
    feed(0.0, 5.0, 0.05);  // fewer samples than columns: values exact
    view.redraw();
    const Sample& s = samples[40];
    view.setCursorTime(s.time);
    const QVector<double> at = view.cursorValues();
    ASSERT_EQ(at.size(), 4);
    EXPECT_EQ(at[0], s.values[0]);
    EXPECT_EQ(at[1], s.values[1]);
    EXPECT_TRUE(std::isnan(at[2]));
    EXPECT_EQ(at[3], 21.5);
    EXPECT_EQ(legend->item(3)->text(), "T [K]: 21.5");
    EXPECT_EQ(legend->item(2)->text(), "S2 [nm]: -");
    EXPECT_EQ(child<QLabel>(&view, "trendCursor")->text(),
              QDateTime::fromMSecsSinceEpoch(std::llround(s.time * 1000))
                  .toString("yyyy-MM-dd HH:mm:ss.zzz"));
    int lines = 0;
    for (int i = 0; i < chart->itemCount(); ++i) {
        auto* line = qobject_cast<QCPItemStraightLine*>(chart->item(i));
        if (line && line->visible()) {
            ++lines;
            EXPECT_DOUBLE_EQ(line->point1->coords().x(), s.time);
        }
    }
    EXPECT_EQ(lines, 3) << "one per pane";

    view.setCurveVisible(0, false);
    EXPECT_TRUE(std::isnan(view.cursorValues()[0]));
    EXPECT_EQ(legend->item(0)->text(), "S1 [nm]");

    // The pointer moved over a pane, no button held.
    QCPAxisRect* pane = chart->axisRects().first();
    const QPoint over(pane->left() + pane->width() / 3, pane->center().y());
    QMouseEvent move(QEvent::MouseMove, over, chart->mapToGlobal(over), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(chart, &move);
    EXPECT_NEAR(view.cursorTime(), pane->axis(QCPAxis::atBottom)->pixelToCoord(over.x()), 1e-6);
    EXPECT_TRUE(view.isLive()) << "pointing is not panning";
    view.setCursorTime(NaN);
    EXPECT_EQ(legend->item(3)->text(), "T [K]");
}

// Local wall-clock time: hours, minutes and seconds within a day, the date
// as well when the view spans midnight; the latest sample at the right edge.
TEST_F(TrendViewTest, TimeAxisInLocalWallClockTime) {
    showActive(&view);
    feed(0.0, 5.0);
    view.setWindowSeconds(60.0);
    view.redraw();
    QCPAxis* time = chart->axisRects().last()->axis(QCPAxis::atBottom);
    auto ticker = qSharedPointerCast<QCPAxisTickerDateTime>(time->ticker());
    ASSERT_FALSE(ticker.isNull());
    EXPECT_EQ(ticker->dateTimeSpec(), Qt::LocalTime);
    EXPECT_EQ(ticker->dateTimeFormat(), "HH:mm:ss");
    EXPECT_DOUBLE_EQ(time->range().upper, last);

    const QDateTime midnight(QDate(2027, 3, 2), QTime(0, 0), Qt::LocalTime);
    const double m = midnight.toMSecsSinceEpoch() / 1000.0;
    view.setView(m - 3600, m + 3600);
    EXPECT_TRUE(ticker->dateTimeFormat().contains("yyyy-MM-dd"));
    EXPECT_DOUBLE_EQ(time->range().lower, m - 3600);
    view.setView(m + 1, m + 5);
    EXPECT_EQ(ticker->dateTimeFormat(), "HH:mm:ss.zzz") << "seconds split when zoomed in";
}

// CSV holds what is shown: the visible curves' mean, minimum and maximum per
// column with its UTC time; PNG the panes with the legend.
TEST_F(TrendViewTest, ExportsWhatIsVisible) {
    showActive(&view);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    view.setWindowSeconds(10.0);
    feed(0.0, 2.0, 0.25);
    view.redraw();
    view.setCurveVisible(1, false);
    const QString csv = dir.filePath("trend.csv");
    ASSERT_TRUE(view.exportCsv(csv));
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 8 + 2);  // header, 8 samples, the empty rest
    EXPECT_EQ(lines[0],
              "utc,S1 [nm],S1 [nm] min,S1 [nm] max,S2 [nm],S2 [nm] min,S2 [nm] max,"
              "T [K],T [K] min,T [K] max");
    for (int i = 0; i < 8; ++i) {
        const QList<QByteArray> fields = lines[i + 1].split(',');
        ASSERT_EQ(fields.size(), 10) << i;
        EXPECT_EQ(fields[0],
                  QDateTime::fromMSecsSinceEpoch(std::llround(samples[i].time * 1000), Qt::UTC)
                      .toString(Qt::ISODateWithMs)
                      .toLatin1());
        EXPECT_DOUBLE_EQ(fields[1].toDouble(), samples[i].values[0]);
        EXPECT_EQ(fields[2], fields[1]);
        EXPECT_EQ(fields[4], "") << "S2 missing";
        EXPECT_EQ(fields[7], "21.5");
    }
    EXPECT_TRUE(lines.last().isEmpty());
    EXPECT_FALSE(view.exportCsv(dir.filePath("no/such/dir/trend.csv")));

    const QString png = dir.filePath("trend.png");
    ASSERT_TRUE(view.exportPng(png));
    QImage image(png);
    EXPECT_FALSE(image.isNull());
    EXPECT_GT(image.width(), chart->width()) << "the legend is in the picture";
    saveScreenshot(&view, "trendview.png");
}

// A sensor name with a quote (a table allows it) stays one CSV field of the
// header, quoted as CSV quotes it; the other names keep their bytes.
TEST_F(TrendViewTest, ExportQuotesANameHoldingAQuote) {
    view.setCurves({"S1", "gauge \"A\"", "S2", "T"}, {"nm", "ue", "nm", "K"});
    view.setWindowSeconds(10.0);
    feed(0.0, 1.0, 0.25);
    view.redraw();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString csv = dir.filePath("trend.csv");
    ASSERT_TRUE(view.exportCsv(csv));
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readLine(),
              "utc,S1 [nm],S1 [nm] min,S1 [nm] max,\"gauge \"\"A\"\" [ue]\",\"gauge \"\"A\"\" "
              "[ue] min\",\"gauge \"\"A\"\" [ue] max\",S2 [nm],S2 [nm] min,S2 [nm] max,T [K],"
              "T [K] min,T [K] max\n");
}

TEST_F(TrendViewTest, RemembersTheWindowLength) {
    const QString path = testHome() + "/trend-settings.conf";
    QFile::remove(path);
    QSettings settings(path, QSettings::IniFormat);
    view.setWindowSeconds(3600.0);
    view.saveSettings(settings);
    EXPECT_EQ(settings.value("trend/windowSeconds").toDouble(), 3600.0);
    TrendView other;
    other.loadSettings(settings);
    EXPECT_EQ(other.windowSeconds(), 3600.0);
    settings.setValue("trend/windowSeconds", 42);  // not a choice: unchanged
    other.loadSettings(settings);
    EXPECT_EQ(other.windowSeconds(), 3600.0);

    view.setWindowSeconds(42.0);
    EXPECT_EQ(view.windowSeconds(), 3600.0) << "only the picker's choices";
    QStringList labels;
    for (int i = 0; i < picker->count(); ++i) labels << picker->itemText(i);
    EXPECT_EQ(labels, (QStringList{"10 s", "1 min", "10 min", "1 h", "6 h", "24 h"}));
}

// New samples are drawn at most MAX_REDRAWS_PER_SECOND times a second however
// fast they arrive, at a long window no more often than a pixel column's span
// of time allows (yet within MAX_REDRAW_INTERVAL_MS), not at all while hidden,
// and memory stays fixed.
TEST_F(TrendViewTest, RedrawsAreRateLimitedAndMemoryStaysFixed) {
    keep = false;
    feed(0.0, 5.0);
    QTest::qWait(150);
    EXPECT_EQ(view.redrawCount(), 1) << "only setCurves drew; hidden views do not redraw";

    showActive(&view);
    const std::size_t bytes = view.history().memoryBytes();
    double t = kEpoch + 5.0;
    const struct {
        double window;
        int intervalMs;
    } cases[] = {{10.0, 1000 / TrendView::MAX_REDRAWS_PER_SECOND},
                 {24 * 3600.0, TrendView::MAX_REDRAW_INTERVAL_MS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        view.setWindowSeconds(c.window);
        EXPECT_EQ(view.redrawIntervalMs(), c.intervalMs);
        const int before = view.redrawCount();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 1000) {
            for (int i = 0; i < 20; ++i) {
                t += kPeriod;
                view.append(t, {1550.0, t, 1.0, 2.0});
            }
            QTest::qWait(2);
        }
        const double seconds = clock.elapsed() / 1000.0;
        for (int i = 0; i < 100 && view.viewEnd() != t; ++i) QTest::qWait(50);
        const int redraws = view.redrawCount() - before;
        EXPECT_GE(redraws, 1);
        EXPECT_LE(redraws, seconds * 1000 / c.intervalMs + 2);
        EXPECT_EQ(view.viewEnd(), t) << "the last samples are drawn";
    }
    EXPECT_EQ(view.history().memoryBytes(), bytes);

    view.clear();
    EXPECT_TRUE(view.history().isEmpty());
    EXPECT_EQ(meanGraph(chart, 0)->data()->size(), 0);
}

}  // namespace
