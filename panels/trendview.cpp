#include "trendview.h"

#include <qcustomplot.h>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

constexpr double kDefaultWindow = 600.0;

// Colours that stay apart on a white background, used in turn.
const QColor kPalette[] = {QColor(31, 119, 180),  QColor(255, 127, 14),  QColor(44, 160, 44),
                           QColor(214, 39, 40),   QColor(148, 103, 189), QColor(140, 86, 75),
                           QColor(227, 119, 194), QColor(127, 127, 127), QColor(188, 189, 34),
                           QColor(23, 190, 207)};
constexpr int kPaletteSize = sizeof(kPalette) / sizeof(kPalette[0]);

}  // namespace

QVector<double> TrendView::windowChoices() {
    return {10.0, 60.0, 600.0, 3600.0, 6 * 3600.0, 24 * 3600.0};
}

TrendView::TrendView(QWidget* parent)
    : QWidget(parent),
      plot(new QCustomPlot),
      windowPicker(new QComboBox),
      // No accelerator: every letter of "Pause" already opens another control
      // of the window (Stop, Points, Add, Use current directory, Single, Sensors).
      pauseButton(new QPushButton(tr("Pause"))) {
    windowPicker->setObjectName("trendWindow");
    const QStringList labels = {tr("10 s"), tr("1 min"), tr("10 min"),
                                tr("1 h"),  tr("6 h"),   tr("24 h")};
    const QVector<double> choices = windowChoices();
    for (int i = 0; i < choices.size(); ++i) windowPicker->addItem(labels[i], choices[i]);
    windowPicker->setCurrentIndex(choices.indexOf(kDefaultWindow));
    pauseButton->setObjectName("trendPause");
    pauseButton->setCheckable(true);
    plot->setObjectName("trendPlot");
    plot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    plot->setMinimumSize(200, 120);

    auto* windowLabel = new QLabel(tr("&Window:"));
    windowLabel->setBuddy(windowPicker);
    auto* controls = new QHBoxLayout;
    controls->addWidget(windowLabel);
    controls->addWidget(windowPicker);
    controls->addStretch(1);
    controls->addWidget(pauseButton);
    auto* layout = new QVBoxLayout;
    layout->addLayout(controls);
    layout->addWidget(plot);
    setLayout(layout);

    QSharedPointer<QCPAxisTickerTime> ticker(new QCPAxisTickerTime);
    ticker->setTimeFormat("%h:%m:%s");
    plot->xAxis->setTicker(ticker);
    plot->xAxis->setLabel(tr("Time [h:min:s]"));
    plot->legend->setVisible(true);
    plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    unitAxes.append(plot->yAxis);
    rebuildGraphs();

    redrawTimer.setSingleShot(true);
    redrawTimer.setInterval(1000 / MAX_REDRAWS_PER_SECOND);
    connect(&redrawTimer, &QTimer::timeout, this, &TrendView::redraw);
    connect(windowPicker, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &TrendView::redraw);
    connect(pauseButton, &QPushButton::toggled, this, [this](bool paused) {
        if (paused) {
            frozenEnd = buffer.lastTime();
        } else {
            redraw();
        }
    });
}

void TrendView::setCurves(const QStringList& names, const QStringList& units) {
    buffer.setCurves(names, units);
    frozenEnd = 0;
    rebuildGraphs();
    redraw();
}

void TrendView::clear() {
    buffer.reset();
    frozenEnd = 0;
    redraw();
}

void TrendView::rebuildGraphs() {
    plot->clearGraphs();
    for (int i = 1; i < unitAxes.size(); ++i) {
        if (unitAxes[i] != plot->yAxis2) plot->axisRect()->removeAxis(unitAxes[i]);
    }
    unitAxes.resize(1);
    plot->yAxis2->setVisible(false);
    plot->yAxis->setLabel(QString());
    curveAxis.clear();

    QStringList axisUnits;
    const QStringList& names = buffer.names();
    for (int c = 0; c < names.size(); ++c) {
        const QString unit = buffer.units().value(c);
        int axisIndex = axisUnits.indexOf(unit);
        if (axisIndex < 0) {
            axisIndex = axisUnits.size();
            axisUnits.append(unit);
            QCPAxis* axis = nullptr;
            if (axisIndex == 0) {
                axis = plot->yAxis;
            } else if (axisIndex == 1) {
                axis = plot->yAxis2;
                axis->setVisible(true);
            } else {
                axis =
                    plot->axisRect()->addAxis(axisIndex % 2 ? QCPAxis::atRight : QCPAxis::atLeft);
            }
            axis->setLabel(unit.isEmpty() ? QString() : QStringLiteral("[%1]").arg(unit));
            if (axisIndex >= unitAxes.size()) unitAxes.append(axis);
        }
        QCPAxis* axis = unitAxes[axisIndex];
        curveAxis.append(axis);
        QCPGraph* graph = plot->addGraph(plot->xAxis, axis);
        graph->setPen(QPen(kPalette[c % kPaletteSize], 1.5));
        graph->setName(unit.isEmpty() ? names[c] : QStringLiteral("%1 [%2]").arg(names[c], unit));
        graph->setAdaptiveSampling(false);  // the history already gives one column's extremes
    }
    plot->legend->setVisible(!names.isEmpty());
}

void TrendView::append(double timeSeconds, const QVector<double>& values) {
    buffer.append(timeSeconds, values);
    if (isPaused()) return;
    pending = true;
    scheduleRedraw();
}

void TrendView::scheduleRedraw() {
    if (!isVisible()) return;  // drawn when shown
    if (!redrawTimer.isActive()) redrawTimer.start();
}

double TrendView::windowSeconds() const {
    return windowPicker->currentData().toDouble();
}

void TrendView::setWindowSeconds(double seconds) {
    const int index = windowChoices().indexOf(seconds);
    if (index >= 0) windowPicker->setCurrentIndex(index);
}

bool TrendView::isPaused() const {
    return pauseButton->isChecked();
}

void TrendView::setPaused(bool paused) {
    pauseButton->setChecked(paused);
}

void TrendView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (pending) scheduleRedraw();
}

void TrendView::redraw() {
    redrawTimer.stop();
    pending = false;
    ++redraws;
    const double end = isPaused() ? frozenEnd : buffer.lastTime();
    const double start = end - windowSeconds();
    const int pixels = std::max(1, plot->axisRect()->width());
    buffer.query(start, end, pixels, series);
    for (int c = 0; c < series.size() && c < plot->graphCount(); ++c) {
        plot->graph(c)->setData(series[c].time, series[c].value, true);
    }
    plot->xAxis->setRange(start, end);
    for (QCPAxis* axis : unitAxes) {
        bool any = false;
        QCPRange range;
        for (int c = 0; c < plot->graphCount(); ++c) {
            if (curveAxis.value(c) != axis) continue;
            bool found = false;
            const QCPRange r = plot->graph(c)->getValueRange(found);
            if (!found) continue;
            if (any) {
                range.expand(r);
            } else {
                range = r;
                any = true;
            }
        }
        if (!any) continue;  // nothing to show: the axis keeps its range
        // A little room above and below, so that curves do not sit on the
        // frame; a flat curve gets a span of a ten-thousandth of its value
        // (at least 0.001) so that the tick labels still differ.
        const double pad = range.size() > 0 ? range.size() * 0.05
                                            : std::max(std::abs(range.center()) * 1e-4, 1e-3);
        axis->setRange(range.lower - pad, range.upper + pad);
    }
    plot->replot();
}
