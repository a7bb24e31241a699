#pragma once

#include <QColor>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include "trendbuffer.h"

class QComboBox;
class QCPAxisRect;
class QCPGraph;
class QCPItemStraightLine;
class QCustomPlot;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMouseEvent;
class QPushButton;
class QSettings;
class QWheelEvent;

// Each curve's value over time in local wall-clock time: one pane per unit,
// stacked and sharing the time axis, a legend beside the panes (a click on an
// entry hides or shows its curve) and a cursor line whose time and curve
// values the legend shows. Where a pixel column holds more than one sample a
// curve is a filled band from its minimum to its maximum with the mean as a
// line; elsewhere it is a line through the samples.
//
// While live, the window picked (10 s to 24 h) ends at the latest sample.
// The wheel zooms and a drag pans the time axis; both leave live follow, and
// "Live" returns to it. Each pane's value range follows its curves with
// hysteresis: it changes only when a curve leaves it or fills too little of
// it, and "Fit" fits every pane now.
//
// The history is a TrendBuffer, so memory stays fixed however long the run,
// and a redraw hands the plot at most one column per pixel of width and
// curve, whatever the length of the history. New samples are drawn at most
// MAX_REDRAWS_PER_SECOND times a second and, at long windows, once per pixel
// column's span of time (the picture moves by less than a pixel in between),
// yet at least every MAX_REDRAW_INTERVAL_MS; not at all while hidden.
class TrendView : public QWidget {
    Q_OBJECT

public:
    static constexpr int MAX_REDRAWS_PER_SECOND = 10;
    static constexpr int MAX_REDRAW_INTERVAL_MS = 1000;
    // A pane's range is refitted when its curves span less than this part of it.
    static constexpr double SHRINK_BELOW = 0.3;
    // Room left above and below the curves at a fit, as a part of their span.
    static constexpr double FIT_MARGIN = 0.1;

    explicit TrendView(QWidget* parent = nullptr);

    // Replaces the curves (units parallel to names) and forgets all samples.
    void setCurves(const QStringList& names, const QStringList& units);
    // One sample of every curve at `epochSeconds` (seconds since 1970 UTC;
    // values in curve order, NaN where missing); see TrendBuffer::append.
    void append(double epochSeconds, const QVector<double>& values);
    // Forgets all samples and keeps the curves (a new run).
    void clear();

    // The choices of the window picker, seconds: 10 s, 1 min, 10 min, 1 h,
    // 6 h, 24 h.
    static QVector<double> windowChoices();
    double windowSeconds() const;
    // Selects the choice equal to `seconds`; other values are ignored.
    void setWindowSeconds(double seconds);

    bool isLive() const;
    // Live follow on (the window ends at the latest sample) or off (the view
    // stays where it is).
    void setLive(bool live);
    // The time range shown (epoch seconds).
    double viewStart() const { return shownStart; }
    double viewEnd() const { return shownEnd; }
    // Shows [start, end] and leaves live follow.
    void setView(double start, double end);

    bool isCurveVisible(int curve) const;
    void setCurveVisible(int curve, bool visible);

    // The cursor line at `epochSeconds`; NaN removes it.
    void setCursorTime(double epochSeconds);
    double cursorTime() const { return cursor; }
    // Each curve's value at the cursor (the mean of the column under it), NaN
    // where there is none or the curve is hidden.
    QVector<double> cursorValues() const;

    // The units of the panes, top to bottom, and a pane's value range.
    QStringList paneUnits() const { return units; }
    std::pair<double, double> paneRange(int pane) const;

    // What the last redraw handed the plot, and the pixel width it asked for.
    const TrendBuffer::View& shown() const { return view; }
    int queryPixels() const { return pixels; }
    const TrendBuffer& history() const { return buffer; }
    // Redraws so far (for checking the rate limit).
    int redrawCount() const { return redraws; }
    // How long new samples wait for their redraw at the current window and
    // width.
    int redrawIntervalMs() const;

    // The visible curves of the view as CSV: a header
    // `utc,<name> [<unit>],<name> [<unit>] min,<name> [<unit>] max,...`, then
    // one line per column shown with its time and each curve's mean, minimum
    // and maximum (empty where missing). Returns false when the file cannot
    // be written.
    bool exportCsv(const QString& path) const;
    // The panes and the legend as an image.
    bool exportPng(const QString& path);

    // The window length (TREND_WINDOW_SECONDS).
    void loadSettings(QSettings& settings);
    void saveSettings(QSettings& settings) const;

    // The value range of a pane after a redraw: `current` when the data
    // [low, high] lies inside it and spans at least SHRINK_BELOW of it, else
    // the data with FIT_MARGIN on either side (a flat curve gets a span of a
    // ten-thousandth of its value, at least 0.001).
    static std::pair<double, double> holdOrFit(std::pair<double, double> current, double low,
                                               double high);
    // Colours told apart on white, for at least 16 curves; curve i takes
    // curveColours()[i % size].
    static const QVector<QColor>& curveColours();

public slots:
    // Draws the current view now.
    void redraw();
    // Fits every pane's value range to its curves now.
    void fit();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Curve {
        QCPGraph* low = nullptr;
        QCPGraph* high = nullptr;  // filled down to `low`
        QCPGraph* mean = nullptr;
        int pane = 0;
        bool visible = true;
    };

    void scheduleRedraw();
    void rebuildPanes();
    void drawColumns();
    void updateTimeAxis();
    void updateLegend();
    void applyCursor();
    void chooseExport();
    void wheel(QWheelEvent* event);
    void mousePress(QMouseEvent* event);
    void mouseMove(QMouseEvent* event);
    double timeAt(int x) const;

    TrendBuffer buffer;
    QCustomPlot* plot;
    QListWidget* legend;
    QLabel* cursorLabel;
    QComboBox* windowPicker;
    QPushButton* liveButton;
    QPushButton* fitButton;
    QPushButton* exportButton;
    QWidget* panesAndLegend;
    QTimer redrawTimer;
    QStringList units;  // one per pane
    QVector<QCPAxisRect*> panes;
    QVector<QCPItemStraightLine*> cursorLines;
    QVector<std::pair<double, double>> paneRanges;
    QVector<bool> paneFitted;  // the pane has a range of its own yet
    QVector<Curve> curves;
    QVector<int> legendShows;  // per legend entry, the visibility it shows (-1: none yet)
    TrendBuffer::View view;  // what the last redraw showed
    double shownStart = 0;
    double shownEnd = 0;
    double cursor;
    int pixels = 0;
    bool pending = false;  // samples arrived since the last redraw
    bool forceFit = false;
    int redraws = 0;
    // A drag in progress: where it began and the view then.
    bool dragging = false;
    int dragX = 0;
    double dragStart = 0, dragEnd = 0;
};
