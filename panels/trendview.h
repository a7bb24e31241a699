#pragma once

#include <QStringList>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include "trendbuffer.h"

class QComboBox;
class QCPAxis;
class QCustomPlot;
class QPushButton;

// Each curve's value over time: one graph per curve with a legend, one value
// axis per unit (curves of a unit share it, each axis fitted to what it
// shows), and a time window ending at the latest sample that the user picks
// from 10 s to 24 h. Pause freezes the view while samples keep coming in.
// The history is a TrendBuffer, so memory stays fixed however long the run,
// and a redraw draws no more points than the plot is pixels wide; redraws
// happen at most MAX_REDRAWS_PER_SECOND times a second, and not at all while
// the view is hidden.
class TrendView : public QWidget {
    Q_OBJECT

public:
    static constexpr int MAX_REDRAWS_PER_SECOND = 10;

    explicit TrendView(QWidget* parent = nullptr);

    // Replaces the curves (units parallel to names) and forgets all samples.
    void setCurves(const QStringList& names, const QStringList& units);
    // One sample of every curve (seconds, e.g. since the start of the run;
    // values in curve order, NaN where missing); see TrendBuffer::append.
    void append(double timeSeconds, const QVector<double>& values);
    // Forgets all samples and keeps the curves (a new run).
    void clear();

    // The choices of the window picker, seconds: 10 s, 1 min, 10 min, 1 h,
    // 6 h, 24 h.
    static QVector<double> windowChoices();
    double windowSeconds() const;
    // Selects the choice equal to `seconds`; other values are ignored.
    void setWindowSeconds(double seconds);

    bool isPaused() const;
    void setPaused(bool paused);

    const TrendBuffer& history() const { return buffer; }
    // Redraws so far (for checking the rate limit).
    int redrawCount() const { return redraws; }

public slots:
    // Draws the current window now.
    void redraw();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleRedraw();
    void rebuildGraphs();

    TrendBuffer buffer;
    QCustomPlot* plot;
    QComboBox* windowPicker;
    QPushButton* pauseButton;
    QTimer redrawTimer;
    QVector<QCPAxis*> curveAxis;          // value axis of each curve
    QVector<QCPAxis*> unitAxes;           // one per unit, in order of first use
    QVector<TrendBuffer::Series> series;  // scratch of redraw
    double frozenEnd = 0;                 // end of the window while paused
    bool pending = false;                 // samples arrived since the last redraw
    int redraws = 0;
};
