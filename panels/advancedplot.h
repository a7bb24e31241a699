#pragma once

#include <qcustomplot.h>

#include <QVector>
#include <QWidget>

class QPushButton;
class SensorTable;

// The spectrum chart with "Set range", "Save data" and "Save image" under it.
class AdvancedPlot : public QWidget {
    Q_OBJECT

public:
    explicit AdvancedPlot(QWidget* parent = nullptr);

    // Resets the chart to one curve with these axis labels.
    void configurePlot(const QString& xLabel, const QString& yLabel, bool markers);
    // Draws the curve through (x[i], y[i]); both of the same length.
    void doPlot(const QVector<double>& x, const QVector<double>& y);

    // Marks the detected peaks (nm): a circle on the curve at each peak's
    // wavelength, kept on the curve by every later doPlot. An empty list
    // removes the marks. The chart is redrawn on the next turn of the event
    // loop; marks never change the fitted axis ranges. With `redraw` false it
    // is not: for a caller that calls doPlot right after, whose own redraw
    // then shows the marks (a second redraw would cost as much again).
    void setPeakMarks(const QVector<double>& wavelengths, bool redraw = true);
    // Shades each sensor's wavelength band over the full height of the chart,
    // behind the curve, with the sensor's name at the top. An empty table
    // removes the bands.
    void setSensorBands(const SensorTable& table);

public slots:
    void saveData();
    void saveImage();
    void setRange();

private:
    QVector<double> lastX;
    QVector<double> lastY;
    QCustomPlot* plot;
    QCPRange rangeX;
    QCPRange rangeY;
    bool autoX;
    bool autoY;
    QPushButton* btnRange;
    QPushButton* btnSaveData;
    QPushButton* btnSaveImage;
    QVector<double> peakMarks;
    QVector<QCPItemTracer*> markItems;  // reused; those beyond peakMarks are hidden
    QVector<QCPAbstractItem*> bandItems;

    void placePeakMarks(const QVector<double>& x, const QVector<double>& y);
};
