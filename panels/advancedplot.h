#pragma once

#include <QVector>
#include <QWidget>
#include <qcustomplot.h>

class QPushButton;

// The spectrum chart with "Set range", "Save data" and "Save image" under it.
class AdvancedPlot : public QWidget {
    Q_OBJECT

public:
    explicit AdvancedPlot(QWidget* parent = nullptr);

    // Resets the chart to one curve with these axis labels.
    void configurePlot(const QString& xLabel, const QString& yLabel, bool markers);
    // Draws the curve through (x[i], y[i]); both of the same length.
    void doPlot(const QVector<double>& x, const QVector<double>& y);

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
};
