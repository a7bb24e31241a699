/*
 * Implements the trend widget. Samples go into a TrendBuffer through append, and each redraw
 * queries the buffer for one column per pane pixel over the shown time range. The columns feed
 * three graphs per curve (low, high, mean), and each pane's value range is refitted. rebuildPanes
 * makes one pane per distinct unit, each with its own cursor line, and curves find their pane by
 * index, so it must run after any change of curves and before drawing. Live mode recomputes the
 * shown range from the latest sample on every redraw. Wheel, drag and setView set shownStart and
 * shownEnd directly and turn live off, while new samples only arm a single-shot timer.
 */
#include "trendview.h"

#include <qcustomplot.h>

#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include "benchlog.h"
#include "csvfield.h"
#include "recordformat.h"
#include "settingstable.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kShortestView = 0.05;        // seconds, the deepest zoom
constexpr double kLongestView = 7 * 86400.0;  // the widest zoom
constexpr double kWheelStep = 0.8;            // span factor per wheel notch
// Alpha (0 to 255) of the band between a curve's minimum and maximum; the mean line is drawn over
// it in the opaque colour.
constexpr int kBandAlpha = 70;

// For example "strain [ue]"; a curve without a unit keeps just its name.
QString curveLabel(const QString& name, const QString& unit) {
    return unit.isEmpty() ? name : QStringLiteral("%1 [%2]").arg(name, unit);
}

// Nine significant digits, or "-" for NaN, which stands for no column under the cursor or a hidden
// curve.
QString valueText(double value) {
    return std::isnan(value) ? QStringLiteral("-") : QString::number(value, 'g', 9);
}

// A 14 by 14 legend icon: a square outlined in the curve's colour, filled while the curve is shown
// and hollow while it is hidden.
QIcon swatch(const QColor& colour, bool filled) {
    QPixmap pixmap(14, 14);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(QPen(colour, 2));
    painter.setBrush(filled ? QBrush(colour) : QBrush());
    painter.drawRect(1, 1, 12, 12);
    return QIcon(pixmap);
}

}  // namespace

// Nineteen colours are listed, so curve 19 takes the first one again through the modulo in
// rebuildPanes and updateLegend.
const QVector<QColor>& TrendView::curveColours() {
    // A qualitative set of strong, well-separated hues and tones; the light
    // and yellow ones, hard to read on white, come last.
    static const QVector<QColor> colours = {
        QColor(0x0067A5), QColor(0xF38400), QColor(0x008856), QColor(0xBE0032), QColor(0x875692),
        QColor(0x882D17), QColor(0xE68FAC), QColor(0x848482), QColor(0x8DB600), QColor(0x2F2FA0),
        QColor(0x00A6A6), QColor(0xB3446C), QColor(0x2B3D26), QColor(0xA1CAF1), QColor(0xF99379),
        QColor(0x654522), QColor(0xE25822), QColor(0xC2B280), QColor(0xDCD300)};
    return colours;
}

// Parallel to the picker labels built in the constructor. The picker stores these as item data,
// and setWindowSeconds matches against them with exact double equality.
QVector<double> TrendView::windowChoices() {
    return {10.0, 60.0, 600.0, 3600.0, 6 * 3600.0, 24 * 3600.0};
}

std::pair<double, double> TrendView::holdOrFit(std::pair<double, double> current, double low,
                                               double high) {
    const double span = current.second - current.first;
    const bool inside = low >= current.first && high <= current.second;
    // Hysteresis: with current {0, 10}, data 2..8 spans 6, which is at least 0.3 times 10, so the
    // range is kept. Data 4..5 spans only 1 and is refitted. A zero current span never holds,
    // which is how drawColumns forces a fit.
    if (span > 0 && inside && (high - low) >= SHRINK_BELOW * span) return current;
    double data = high - low;
    // The negated test sends both a zero span and a NaN span to the flat-curve branch.
    if (!(data > 0)) {
        // For a flat curve at 20: max(0.002, 0.001) = 0.002, giving {19.999, 20.001}; this branch
        // adds no FIT_MARGIN.
        data = std::max(std::abs((low + high) / 2) * 1e-4, 1e-3);
        return {low - data / 2, high + data / 2};
    }
    // For data 4..5 this gives {3.9, 5.1}.
    return {low - FIT_MARGIN * data, high + FIT_MARGIN * data};
}

// cursor starts as NaN, so the first updateLegend, reached from rebuildPanes below, shows bare
// labels and an empty cursor label.
TrendView::TrendView(QWidget* parent)
    : QWidget(parent),
      plot(new QCustomPlot),
      legend(new QListWidget),
      cursorLabel(new QLabel),
      windowPicker(new QComboBox),
      // No accelerators on the buttons: the window's other controls hold nearly
      // every letter.
      liveButton(new QPushButton(tr("Live"))),
      fitButton(new QPushButton(tr("Fit"))),
      exportButton(new QPushButton(tr("Export"))),
      panesAndLegend(new QWidget),
      cursor(NaN) {
    windowPicker->setObjectName("trendWindow");
    const QStringList labels = {tr("10 s"), tr("1 min"), tr("10 min"),
                                tr("1 h"),  tr("6 h"),   tr("24 h")};
    const QVector<double> choices = windowChoices();
    // labels[i] is read for every choice, so labels and windowChoices must match in length and
    // order.
    for (int i = 0; i < choices.size(); ++i) windowPicker->addItem(labels[i], choices[i]);
    // The default must equal one of the choices exactly, because indexOf compares doubles.
    windowPicker->setCurrentIndex(
        choices.indexOf(SettingsTable::TREND_WINDOW_SECONDS.defaultValue));
    liveButton->setObjectName("trendLive");
    liveButton->setCheckable(true);
    liveButton->setChecked(true);
    liveButton->setToolTip(tr("Follow the latest sample; the wheel and a drag leave it"));
    fitButton->setObjectName("trendFit");
    fitButton->setToolTip(tr("Fit every pane's value range to its curves"));
    exportButton->setObjectName("trendExport");
    exportButton->setToolTip(tr("Save what is shown as CSV or PNG"));
    plot->setObjectName("trendPlot");
    plot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    plot->setMinimumSize(200, 120);
    // The filter feeds eventFilter: leaving the plot clears the cursor, and a resize schedules a
    // redraw.
    plot->installEventFilter(this);
    // Tracking delivers mouseMove without a button held, which moves the cursor line.
    plot->setMouseTracking(true);
    legend->setObjectName("trendLegend");
    legend->setSelectionMode(QAbstractItemView::NoSelection);
    legend->setFocusPolicy(Qt::NoFocus);
    legend->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    legend->setMaximumWidth(220);
    cursorLabel->setObjectName("trendCursor");

    auto* windowLabel = new QLabel(tr("&Window:"));
    windowLabel->setBuddy(windowPicker);
    auto* controls = new QHBoxLayout;
    controls->addWidget(windowLabel);
    controls->addWidget(windowPicker);
    controls->addWidget(liveButton);
    controls->addWidget(fitButton);
    controls->addStretch(1);
    controls->addWidget(exportButton);
    auto* side = new QVBoxLayout;
    side->setContentsMargins(0, 0, 0, 0);
    side->addWidget(cursorLabel);
    side->addWidget(legend);
    auto* body = new QHBoxLayout(panesAndLegend);
    body->setContentsMargins(0, 0, 0, 0);
    body->addWidget(plot, 1);
    body->addLayout(side);
    auto* layout = new QVBoxLayout;
    layout->addLayout(controls);
    layout->addWidget(panesAndLegend, 1);
    setLayout(layout);

    // Runs before any curves are set, building the single empty pane. From here on, panes.first()
    // exists for timeAt, drawColumns and redraw.
    rebuildPanes();

    // Single-shot, so that scheduleRedraw can use isActive to tell whether a redraw is already
    // due.
    redrawTimer.setSingleShot(true);
    connect(&redrawTimer, &QTimer::timeout, this, &TrendView::redraw);
    connect(windowPicker, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this]() {
        // Off live, the view keeps its end and takes the new length; while live, drawColumns
        // recomputes both ends anyway.
        if (!isLive()) shownStart = shownEnd - windowSeconds();
        redraw();
    });
    // Turning live on snaps the view to the latest sample; turning it off redraws the last live
    // range unchanged.
    connect(liveButton, &QPushButton::toggled, this, [this]() { redraw(); });
    connect(fitButton, &QPushButton::clicked, this, &TrendView::fit);
    connect(exportButton, &QPushButton::clicked, this, &TrendView::chooseExport);
    // Legend rows are parallel to curves, so the row is the curve index.
    connect(legend, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const int curve = legend->row(item);
        setCurveVisible(curve, !isCurveVisible(curve));
    });
    connect(plot, &QCustomPlot::mouseWheel, this, &TrendView::wheel);
    connect(plot, &QCustomPlot::mousePress, this, &TrendView::mousePress);
    connect(plot, &QCustomPlot::mouseMove, this, &TrendView::mouseMove);
    // Release only ends the drag; the view stays where the last move left it.
    connect(plot, &QCustomPlot::mouseRelease, this, [this]() { dragging = false; });
}

void TrendView::setCurves(const QStringList& names, const QStringList& curveUnits) {
    // The panes are rebuilt before the redraw, because the graphs and pane indices must match the
    // buffer's new names and units.
    buffer.setCurves(names, curveUnits);
    rebuildPanes();
    redraw();
}

void TrendView::clear() {
    // Panes, graphs, visibility and fitted pane ranges are kept. Back in live mode, with an empty
    // buffer, the redraw ends at the current wall-clock time.
    buffer.reset();
    setLive(true);
    redraw();
}

void TrendView::rebuildPanes() {
    // QCustomPlot owns graphs, items and layout elements and deletes them here. The stored
    // pointers to them are dropped right after.
    plot->clearGraphs();
    plot->clearItems();
    plot->plotLayout()->clear();
    panes.clear();
    cursorLines.clear();
    curves.clear();
    units.clear();
    // One pane per distinct unit, in order of first appearance: units nm, ue, nm give two panes,
    // nm and ue, and both nm curves share the first.
    for (const QString& unit : buffer.units()) {
        if (!units.contains(unit)) units.append(unit);
    }
    if (units.isEmpty()) units.append(QString());  // an empty pane shows the time axis

    // The margin group aligns the left and right margins of all panes, so their time axes line up
    // in x.
    auto* margins = new QCPMarginGroup(plot);
    // A single ticker shared by all panes lets updateTimeAxis set the format once, through the
    // first pane.
    QSharedPointer<QCPAxisTickerDateTime> ticker(new QCPAxisTickerDateTime);
    ticker->setDateTimeSpec(Qt::LocalTime);
    for (int p = 0; p < units.size(); ++p) {
        auto* pane = new QCPAxisRect(plot);
        pane->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
        pane->axis(QCPAxis::atBottom)->setTicker(ticker);
        const bool last = p == units.size() - 1;
        // Only the bottom pane prints time labels.
        pane->axis(QCPAxis::atBottom)->setTickLabels(last);
        pane->axis(QCPAxis::atLeft)->ticker()->setTickCount(4);
        pane->axis(QCPAxis::atLeft)
            ->setLabel(units[p].isEmpty() ? QString() : QStringLiteral("[%1]").arg(units[p]));
        plot->plotLayout()->addElement(p, 0, pane);
        panes.append(pane);
        // Each pane has its own cursor line, bound to its axes and clipped to it; applyCursor
        // moves them all together.
        auto* line = new QCPItemStraightLine(plot);
        line->setClipAxisRect(pane);
        line->point1->setAxes(pane->axis(QCPAxis::atBottom), pane->axis(QCPAxis::atLeft));
        line->point2->setAxes(pane->axis(QCPAxis::atBottom), pane->axis(QCPAxis::atLeft));
        line->setPen(QPen(QColor(80, 80, 80), 1, Qt::DashLine));
        line->setVisible(false);
        cursorLines.append(line);
    }
    // New panes start with range {0, 0} and unfitted, so the first redraw with data fits each of
    // them.
    paneRanges.fill({0.0, 0.0}, units.size());
    paneFitted.fill(false, units.size());

    const QStringList& names = buffer.names();
    for (int c = 0; c < names.size(); ++c) {
        Curve curve;
        curve.pane = units.indexOf(buffer.units().value(c));
        QCPAxisRect* pane = panes[curve.pane];
        // Curve c takes colour c modulo the palette size, the same index updateLegend uses for its
        // swatch.
        const QColor colour = curveColours()[c % curveColours().size()];
        QColor band = colour;
        band.setAlpha(kBandAlpha);
        auto graph = [&]() {
            QCPGraph* g =
                plot->addGraph(pane->axis(QCPAxis::atBottom), pane->axis(QCPAxis::atLeft));
            g->setAdaptiveSampling(false);  // one column per pixel already
            return g;
        };
        // The graphs are added low, high, mean, so the mean line is drawn over the band. high
        // fills down to low, forming the band from minimum to maximum.
        curve.low = graph();
        curve.low->setPen(Qt::NoPen);
        curve.high = graph();
        curve.high->setPen(Qt::NoPen);
        curve.high->setBrush(band);
        curve.high->setChannelFillGraph(curve.low);
        curve.mean = graph();
        curve.mean->setPen(QPen(colour, 1));
        curve.mean->setName(curveLabel(names[c], buffer.units().value(c)));
        curves.append(curve);
    }
    updateLegend();
}

void TrendView::updateLegend() {
    const QVector<double> values = cursorValues();
    const bool withValues = !std::isnan(cursor);
    // Items are recreated only when the curve count changes. legendShows is then reset to -1 so
    // that every icon, colour and tooltip is set again.
    if (legend->count() != curves.size()) {
        legend->clear();
        for (int c = 0; c < curves.size(); ++c) legend->addItem(QString());
        legendShows.fill(-1, curves.size());
    }
    for (int c = 0; c < curves.size(); ++c) {
        QListWidgetItem* item = legend->item(c);
        const QString label = curveLabel(buffer.names()[c], buffer.units().value(c));
        // Each change repaints the legend: only what changed is set.
        const QString text = withValues && curves[c].visible
                                 ? QStringLiteral("%1: %2").arg(label, valueText(values[c]))
                                 : label;
        if (item->text() != text) item->setText(text);
        // Icon, grey text and tooltip depend only on visibility, so they are skipped while
        // legendShows already records the current state.
        if (legendShows[c] == int(curves[c].visible)) continue;
        legendShows[c] = int(curves[c].visible);
        item->setIcon(swatch(curveColours()[c % curveColours().size()], curves[c].visible));
        item->setData(Qt::ForegroundRole,
                      curves[c].visible ? QVariant() : QVariant(QBrush(QColor(150, 150, 150))));
        item->setToolTip(curves[c].visible ? tr("Click to hide") : tr("Click to show"));
    }
    // The cursor is in epoch seconds; rounded to milliseconds, it gives the local date and time
    // shown.
    cursorLabel->setText(withValues ? QDateTime::fromMSecsSinceEpoch(std::llround(cursor * 1000))
                                          .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                                    : QString());
}

void TrendView::append(double epochSeconds, const QVector<double>& values) {
    buffer.append(epochSeconds, values);
    // Off live the shown range does not move, so samples are only stored.
    if (!isLive()) return;
    // pending lets showEvent pick up samples that arrived while the widget was hidden.
    pending = true;
    scheduleRedraw();
}

int TrendView::redrawIntervalMs() const {
    // While a pixel column spans more than a redraw interval, new samples
    // move the picture by less than a pixel per interval.
    const double columnMs = windowSeconds() * 1000.0 / std::max(1, pixels);
    return static_cast<int>(std::clamp(columnMs, 1000.0 / MAX_REDRAWS_PER_SECOND,
                                       static_cast<double>(MAX_REDRAW_INTERVAL_MS)));
}

void TrendView::scheduleRedraw() {
    if (!isVisible()) return;  // drawn when shown
    // A timer already armed keeps running, so a steady stream of samples redraws once per interval
    // instead of restarting the wait on each sample.
    if (!redrawTimer.isActive()) redrawTimer.start(redrawIntervalMs());
}

double TrendView::windowSeconds() const {
    return windowPicker->currentData().toDouble();
}

void TrendView::setWindowSeconds(double seconds) {
    // Exact match: 3600 selects 1 h, while 3000 leaves the picker unchanged.
    const int index = windowChoices().indexOf(seconds);
    if (index >= 0) windowPicker->setCurrentIndex(index);
}

bool TrendView::isLive() const {
    return liveButton->isChecked();
}

void TrendView::setLive(bool live) {
    liveButton->setChecked(live);
}

void TrendView::setView(double start, double end) {
    // Rejects empty, reversed, infinite and NaN ranges; the negated comparison also catches NaN.
    if (!(end > start) || !std::isfinite(start) || !std::isfinite(end)) return;
    shownStart = start;
    shownEnd = end;
    if (isLive()) {
        // The blocker keeps the toggled handler from adding a second redraw to the one below.
        const QSignalBlocker blocker(liveButton);
        liveButton->setChecked(false);
    }
    redraw();
}

bool TrendView::isCurveVisible(int curve) const {
    return curve >= 0 && curve < curves.size() && curves[curve].visible;
}

void TrendView::setCurveVisible(int curve, bool visible) {
    if (curve < 0 || curve >= curves.size()) return;
    Curve& c = curves[curve];
    c.visible = visible;
    // All three graphs follow the flag. The redraw then refits pane ranges without the hidden
    // curve, since drawColumns skips it.
    c.low->setVisible(visible);
    c.high->setVisible(visible);
    c.mean->setVisible(visible);
    updateLegend();
    redraw();
}

void TrendView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Redraws skipped while hidden are caught up once the widget is shown.
    if (pending) scheduleRedraw();
}

bool TrendView::eventFilter(QObject* watched, QEvent* event) {
    // During a drag, the cursor is kept when the mouse leaves the plot.
    if (watched == plot && event->type() == QEvent::Leave && !dragging) setCursorTime(NaN);
    // Only schedules a redraw: redraw itself compares the new pane width with pixels.
    if (watched == plot && event->type() == QEvent::Resize) scheduleRedraw();
    return QWidget::eventFilter(watched, event);
}

double TrendView::timeAt(int x) const {
    // All panes share one time range, so the first pane's axis converts a plot x to epoch seconds.
    return panes.first()->axis(QCPAxis::atBottom)->pixelToCoord(x);
}

void TrendView::wheel(QWheelEvent* event) {
    // One notch is 120 units. One notch up multiplies the span by 0.8 (zoom in); one notch down
    // divides it by 0.8, a factor of 1.25.
    const double notches = event->angleDelta().y() / 120.0;
    // Wheel events without vertical movement are ignored.
    if (notches == 0) return;
    const double anchor = timeAt(static_cast<int>(event->position().x()));
    const double span = shownEnd - shownStart;
    // The new span is clamped to between 0.05 s and 7 days, then turned back into a factor. For a
    // view of 0..100 with the anchor at 80 and factor 0.8, the result is 16..96, which keeps the
    // anchor time under the mouse.
    const double factor =
        std::clamp(span * std::pow(kWheelStep, notches), kShortestView, kLongestView) / span;
    setView(anchor - (anchor - shownStart) * factor, anchor + (shownEnd - anchor) * factor);
}

void TrendView::mousePress(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    dragging = true;
    // The view at press time is kept, so each move shifts from it rather than from the previous
    // move, and rounding does not build up.
    dragX = event->pos().x();
    dragStart = shownStart;
    dragEnd = shownEnd;
}

void TrendView::mouseMove(QMouseEvent* event) {
    if (dragging && (event->buttons() & Qt::LeftButton)) {
        const int width = std::max(1, panes.first()->width());
        // Pixels dragged become seconds at the press-time scale. A drag to the right by a quarter
        // of the pane width shows a quarter span earlier.
        const double shift = (event->pos().x() - dragX) * (dragEnd - dragStart) / width;
        if (shift != 0) setView(dragStart - shift, dragEnd - shift);
        return;
    }
    setCursorTime(timeAt(event->pos().x()));
}

void TrendView::setCursorTime(double epochSeconds) {
    cursor = epochSeconds;
    applyCursor();
    // A queued replot merges many cursor moves into one repaint per pass of the event loop.
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void TrendView::applyCursor() {
    // The lines show only while the cursor lies inside the shown range. The y values 0 and 1 just
    // give two points of a vertical line, and a straight-line item extends that line across the
    // pane.
    const bool on = !std::isnan(cursor) && cursor >= shownStart && cursor <= shownEnd;
    for (QCPItemStraightLine* line : cursorLines) {
        line->setVisible(on);
        if (!on) continue;
        line->point1->setCoords(cursor, 0);
        line->point2->setCoords(cursor, 1);
    }
    updateLegend();
}

QVector<double> TrendView::cursorValues() const {
    QVector<double> values(curves.size(), NaN);
    // Without a cursor, without columns or without width, every value stays NaN.
    if (std::isnan(cursor) || view.time.isEmpty() || pixels < 1) return values;
    // The column under the cursor: the nearest one within a column's width.
    const double column = (shownEnd - shownStart) / pixels;
    const auto it = std::lower_bound(view.time.cbegin(), view.time.cend(), cursor);
    int k = static_cast<int>(it - view.time.cbegin());
    // Picks the nearer neighbour. For times 10, 11, 12 and cursor 11.4, lower_bound lands on 12,
    // but 0.4 < 0.6 steps back to 11. A cursor past the last time takes the last column.
    if (k == view.time.size() || (k > 0 && cursor - view.time[k - 1] < view.time[k] - cursor)) {
        --k;
    }
    // With 0..100 shown over 100 pixels, a column is 1 s wide. A cursor at 13.5 with the last time
    // at 12 is 1.5 away, so every value stays NaN.
    if (std::abs(view.time[k] - cursor) > column) return values;
    for (int c = 0; c < curves.size() && c < view.curves.size(); ++c) {
        // Hidden curves keep NaN.
        if (curves[c].visible) values[c] = view.curves[c].mean[k];
    }
    return values;
}

std::pair<double, double> TrendView::paneRange(int pane) const {
    // value() yields {0, 0} for a pane index out of range.
    return paneRanges.value(pane);
}

void TrendView::fit() {
    forceFit = true;
    // drawColumns reads forceFit only during this redraw; later redraws return to hysteresis.
    redraw();
    forceFit = false;
}

void TrendView::updateTimeAxis() {
    auto ticker =
        qSharedPointerCast<QCPAxisTickerDateTime>(panes.first()->axis(QCPAxis::atBottom)->ticker());
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(std::llround(shownStart * 1000));
    const QDateTime end = QDateTime::fromMSecsSinceEpoch(std::llround(shownEnd * 1000));
    QString format = QStringLiteral("HH:mm:ss");
    // A range that crosses midnight shows the date on a second label line; a range under 10 s
    // shows milliseconds.
    if (start.date() != end.date()) {
        format = QStringLiteral("HH:mm:ss\nyyyy-MM-dd");
    } else if (shownEnd - shownStart < 10) {
        format = QStringLiteral("HH:mm:ss.zzz");
    }
    ticker->setDateTimeFormat(format);
    // Every pane gets the same time range, which timeAt and the dragging code rely on.
    for (QCPAxisRect* pane : panes) pane->axis(QCPAxis::atBottom)->setRange(shownStart, shownEnd);
}

void TrendView::redraw() {
    QElapsedTimer took;
    // took stays invalid unless benchlog is on, so both the timing and the log line below are
    // skipped.
    if (benchlog::enabled()) took.start();
    // A direct redraw also cancels a scheduled one, since the view drawn now already includes the
    // samples that armed the timer.
    redrawTimer.stop();
    pending = false;
    ++redraws;
    drawColumns();
    plot->replot();
    // The panes' width is known after a layout; when it changed (new panes, a
    // resize, wider tick labels), the columns are queried once more for it.
    if (panes.first()->width() != pixels) {
        drawColumns();
        plot->replot();
    }
    if (took.isValid()) {
        // Logs microseconds taken, the window in seconds and the column count.
        benchlog::write("redraw", QByteArray::number(took.nsecsElapsed() / 1000) + ' ' +
                                      QByteArray::number(windowSeconds()) + ' ' +
                                      QByteArray::number(pixels));
    }
}

void TrendView::drawColumns() {
    if (isLive()) {
        shownEnd =
            buffer.isEmpty() ? QDateTime::currentMSecsSinceEpoch() / 1000.0 : buffer.lastTime();
        shownStart = shownEnd - windowSeconds();
    }
    pixels = std::max(1, panes.first()->width());
    // The buffer fills `view` with the columns for this range and width; cursorValues and
    // exportCsv read the same view afterwards.
    buffer.query(shownStart, shownEnd, pixels, view);
    // Bands are drawn only when view.dense() holds; otherwise the low and high graphs are emptied
    // and only the mean line remains.
    const bool dense = view.dense();

    // Infinite starting values let any real value replace them, so a pane where low exceeds high
    // had no visible data.
    QVector<double> lows(panes.size(), std::numeric_limits<double>::infinity());
    QVector<double> highs(panes.size(), -std::numeric_limits<double>::infinity());
    for (int c = 0; c < curves.size() && c < view.curves.size(); ++c) {
        const Curve& curve = curves[c];
        const TrendBuffer::Envelope& envelope = view.curves[c];
        // The true argument says the keys are already sorted, so QCustomPlot skips sorting them.
        curve.mean->setData(view.time, envelope.mean, true);
        if (dense) {
            curve.low->setData(view.time, envelope.low, true);
            curve.high->setData(view.time, envelope.high, true);
        } else {
            curve.low->data()->clear();
            curve.high->data()->clear();
        }
        if (!curve.visible) continue;
        for (int k = 0; k < envelope.low.size(); ++k) {
            // Columns whose low is NaN are skipped when extending the pane's extent.
            if (std::isnan(envelope.low[k])) continue;
            lows[curve.pane] = std::min(lows[curve.pane], envelope.low[k]);
            highs[curve.pane] = std::max(highs[curve.pane], envelope.high[k]);
        }
    }
    for (int p = 0; p < panes.size(); ++p) {
        if (lows[p] > highs[p]) continue;  // nothing to show: the pane keeps its range
        if (forceFit || !paneFitted[p]) {
            // For the first data of a pane, or on Fit, passing {0, 0} makes holdOrFit fit
            // unconditionally.
            paneRanges[p] = holdOrFit({0.0, 0.0}, lows[p], highs[p]);
            paneFitted[p] = true;
        } else {
            // Otherwise the range follows the data with hysteresis.
            paneRanges[p] = holdOrFit(paneRanges[p], lows[p], highs[p]);
        }
        panes[p]->axis(QCPAxis::atLeft)->setRange(paneRanges[p].first, paneRanges[p].second);
    }
    // The time axis and cursor are applied after the columns, so cursor visibility and legend
    // values use the new range and view.
    updateTimeAxis();
    applyCursor();
}

bool TrendView::exportCsv(const QString& path) const {
    QByteArray text = "utc";
    for (int c = 0; c < curves.size(); ++c) {
        if (!curves[c].visible) continue;
        const QByteArray label = curveLabel(buffer.names()[c], buffer.units().value(c)).toUtf8();
        // Three columns per visible curve: mean, min and max.
        for (const char* suffix : {"", " min", " max"}) {
            text += ',';
            appendCsvField(text, label + suffix);
        }
    }
    text += '\n';
    // Writes a separator and then the shortest form that reads back to the same double; NaN leaves
    // the field empty.
    auto number = [&text](double v) {
        text += ',';
        if (!std::isnan(v))
            text += QString::number(v, 'g', QLocale::FloatingPointShortest).toLatin1();
    };
    for (int k = 0; k < view.time.size(); ++k) {
        // Each row starts with the column time rounded to milliseconds and written by appendUtc.
        appendUtc(text, std::llround(view.time[k] * 1000));
        for (int c = 0; c < curves.size() && c < view.curves.size(); ++c) {
            if (!curves[c].visible) continue;
            number(view.curves[c].mean[k]);
            number(view.curves[c].low[k]);
            number(view.curves[c].high[k]);
        }
        text += '\n';
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves an existing file untouched.
    QSaveFile file(path);
    // Each step runs only if the previous one succeeded.
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

bool TrendView::exportPng(const QString& path) {
    // Renders the panes and the legend with the cursor label, but not the controls row above them.
    return panesAndLegend->grab().save(path, "PNG");
}

void TrendView::chooseExport() {
    QMenu menu(this);
    QAction* csv = menu.addAction(tr("CSV..."));
    QAction* png = menu.addAction(tr("PNG..."));
    // The menu opens just below the button; closing it without a choice returns null.
    QAction* chosen = menu.exec(exportButton->mapToGlobal(QPoint(0, exportButton->height())));
    if (!chosen) return;
    // Any chosen action other than csv is the PNG one.
    const bool asCsv = chosen == csv;
    Q_UNUSED(png);
    QFileDialog dialog(this, tr("Export trend"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(asCsv ? tr("CSV files (*.csv)") : tr("PNG images (*.png)"));
    dialog.setDefaultSuffix(asCsv ? QStringLiteral("csv") : QStringLiteral("png"));
    // A cancelled dialog exports nothing.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString path = dialog.selectedFiles().first();
    if (!(asCsv ? exportCsv(path) : exportPng(path))) {
        QMessageBox::warning(this, tr("Export trend"),
                             tr("Could not write %1.").arg(QDir::toNativeSeparators(path)));
    }
}

void TrendView::loadSettings(QSettings& settings) {
    // A stored value that is not one of the choices leaves the picker as it is, through
    // setWindowSeconds.
    setWindowSeconds(readNumberSetting(settings, SettingsTable::TREND_WINDOW_SECONDS));
}

void TrendView::saveSettings(QSettings& settings) const {
    // Stores the current choice in seconds under the table's key.
    settings.setValue(QLatin1String(SettingsTable::TREND_WINDOW_SECONDS.key), windowSeconds());
}
