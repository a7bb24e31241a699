/*
 * Wraps a QCustomPlot showing one curve, with a button for fixed axis ranges and buttons that save
 * the last data as text or the chart as PDF. configurePlot builds the single graph; doPlot gives
 * it data, applies automatic or fixed ranges, places the peak marks and keeps a copy of the data.
 * That copy is what saving, a changed range and new peak marks work from. setSensorBands replaces
 * the shaded wavelength bands of a sensor table and their name labels.
 */
#include "advancedplot.h"

#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextStream>
#include <QVBoxLayout>
#include <QtDebug>
#include <algorithm>

#include "rangedialog.h"
#include "sensors.h"

AdvancedPlot::AdvancedPlot(QWidget* parent)
    : QWidget(parent),
      plot(new QCustomPlot),
      rangeX(0.0, 1.0),
      rangeY(0.0, 1.0),
      autoX(true),
      autoY(true),
      btnRange(new QPushButton(tr("Set &range"))),
      btnSaveData(new QPushButton(tr("Save &data"))),
      btnSaveImage(new QPushButton(tr("Save &image"))) {
    plot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The save buttons stay disabled until doPlot receives non-empty data.
    btnSaveData->setEnabled(false);
    btnSaveImage->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnRange);
    buttons->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttons->addWidget(btnSaveData);
    buttons->addWidget(btnSaveImage);

    auto* layout = new QVBoxLayout;
    layout->addWidget(plot);
    layout->addLayout(buttons);
    setLayout(layout);

    connect(btnRange, &QPushButton::clicked, this, &AdvancedPlot::setRange);
    connect(btnSaveData, &QPushButton::clicked, this, &AdvancedPlot::saveData);
    connect(btnSaveImage, &QPushButton::clicked, this, &AdvancedPlot::saveImage);
}

void AdvancedPlot::configurePlot(const QString& xLabel, const QString& yLabel, bool markers) {
    plot->clearGraphs();
    QCPGraph* graph = plot->addGraph();
    plot->xAxis->setLabel(xLabel);
    plot->xAxis->setRange(rangeX);
    plot->yAxis->setLabel(yLabel);
    plot->yAxis->setRange(rangeY);
    graph->setPen(QPen(Qt::blue));
    if (markers) {
        graph->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, Qt::blue, Qt::white, 3));
    }
}

void AdvancedPlot::doPlot(const QVector<double>& x, const QVector<double>& y) {
    // Before configurePlot there is no curve to draw on; the data are still
    // kept so that they can be saved or drawn once the chart is configured.
    if (plot->graphCount() > 0) plot->graph(0)->setData(x, y);
    if (autoX) {
        // With false, rescale fits the axis to all plottables, hidden ones included.
        plot->xAxis->rescale(false);
    } else {
        plot->xAxis->setRange(rangeX);
    }
    if (autoY) {
        plot->yAxis->rescale(false);
    } else {
        plot->yAxis->setRange(rangeY);
    }
    placePeakMarks(x, y);
    plot->replot();
    lastX = x;
    lastY = y;
    const bool haveData = !x.isEmpty() && !y.isEmpty();
    btnSaveData->setEnabled(haveData);
    btnSaveImage->setEnabled(haveData);
}

void AdvancedPlot::saveData() {
    const QString fileName =
        QFileDialog::getSaveFileName(this, tr("Save data"), QString(), tr("Text data (*.txt)"));
    if (fileName.isEmpty()) return;

    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        qWarning().noquote() << "Could not save data to" << fileName << ":" << file.errorString();
        return;
    }
    QTextStream out(&file);
    const int count = std::min(lastX.size(), lastY.size());
    // Writes one "x y" line per point with QTextStream's default six significant digits, so
    // 1550.123456 is saved as 1550.12. Points beyond the shorter vector are dropped.
    for (int i = 0; i < count; ++i) out << lastX[i] << ' ' << lastY[i] << '\n';
    out.flush();
    file.close();
    // Write errors show up only once the data are flushed and the file is closed, so they are
    // checked here; a failure is only logged.
    if (out.status() != QTextStream::Ok || file.error() != QFileDevice::NoError) {
        qWarning().noquote() << "Could not save data to" << fileName << ":" << file.errorString();
    }
}

void AdvancedPlot::saveImage() {
    const QString fileName =
        QFileDialog::getSaveFileName(this, tr("Save image"), QString(), tr("PDF (*.pdf)"));
    if (fileName.isEmpty()) return;
    if (!plot->savePdf(fileName, plot->width(), plot->height(), QCP::epNoCosmetic, QString(),
                       QString())) {
        qWarning().noquote() << "Could not save image to" << fileName;
    }
}

void AdvancedPlot::setRange() {
    RangeDialog dialog;
    // After an accepted dialog the last data are drawn again, so the chosen ranges apply at once.
    if (dialog.exec(rangeX, autoX, rangeY, autoY) == QDialog::Accepted) doPlot(lastX, lastY);
}

void AdvancedPlot::setPeakMarks(const QVector<double>& wavelengths, bool redraw) {
    peakMarks = wavelengths;
    // Tracers are only ever added, never removed. Marks beyond the current count are hidden by
    // placePeakMarks.
    while (markItems.size() < peakMarks.size()) {
        auto* tracer = new QCPItemTracer(plot);
        tracer->setStyle(QCPItemTracer::tsCircle);
        tracer->setSize(9);
        tracer->setPen(QPen(QColor(200, 0, 0), 1.5));
        tracer->setBrush(Qt::NoBrush);
        markItems.append(tracer);
    }
    placePeakMarks(lastX, lastY);
    // A queued replot merges several requests into one repaint on the next event loop pass.
    if (redraw) plot->replot(QCustomPlot::rpQueuedReplot);
}

void AdvancedPlot::placePeakMarks(const QVector<double>& x, const QVector<double>& y) {
    const int points = std::min(x.size(), y.size());
    for (int i = 0; i < markItems.size(); ++i) {
        QCPItemTracer* tracer = markItems[i];
        if (i >= peakMarks.size() || points == 0) {
            tracer->setVisible(false);
            continue;
        }
        // Height of the drawn curve at the peak, between the points around it.
        const double at = peakMarks[i];
        // Relies on x being in ascending order, as lower_bound needs.
        const auto upper = std::lower_bound(x.constBegin(), x.constBegin() + points, at);
        const int k = static_cast<int>(upper - x.constBegin());
        double height;
        // Interpolates linearly between the points around the mark. With x = {1, 2, 3}, y = {10,
        // 20, 40} and a mark at 2.5, k = 2 and the height is 20 + 0.5 × 20 = 30. A mark at or
        // below 1 takes 10, and one above 3 takes 40.
        if (k == 0) {
            height = y[0];
        } else if (k >= points) {
            height = y[points - 1];
        } else {
            const double span = x[k] - x[k - 1];
            // Two equal x values around the mark would divide by zero, so the left point's height
            // is taken.
            const double share = span > 0 ? (at - x[k - 1]) / span : 0.0;
            height = y[k - 1] + share * (y[k] - y[k - 1]);
        }
        tracer->position->setCoords(at, height);
        tracer->setVisible(true);
    }
}

void AdvancedPlot::setSensorBands(const SensorTable& table) {
    // QCustomPlot's removeItem also deletes the item, so the old bands and labels are freed here.
    for (QCPAbstractItem* item : bandItems) plot->removeItem(item);
    bandItems.clear();
    const QColor shades[] = {QColor(255, 170, 0, 45), QColor(0, 150, 255, 45)};
    int n = 0;
    for (const Sensor& sensor : table.sensors()) {
        auto* band = new QCPItemRect(plot);
        band->setLayer(QStringLiteral("grid"));  // behind the curve
        for (QCPItemPosition* corner : {band->topLeft, band->bottomRight}) {
            corner->setTypeX(QCPItemPosition::ptPlotCoords);
            // X follows the wavelength axis while y is a fraction of the axis rectangle. Each band
            // therefore spans the full height whatever the y range.
            corner->setTypeY(QCPItemPosition::ptAxisRectRatio);
        }
        band->topLeft->setCoords(sensor.lowNm, 0.0);
        band->bottomRight->setCoords(sensor.highNm, 1.0);
        band->setPen(Qt::NoPen);
        // Neighbouring sensors alternate between two translucent shades, so adjacent bands stay
        // distinguishable.
        band->setBrush(shades[n++ % 2]);
        bandItems.append(band);

        auto* label = new QCPItemText(plot);
        label->position->setTypeX(QCPItemPosition::ptPlotCoords);
        label->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
        // The name sits at the top of the band, centred between its two wavelength limits.
        label->position->setCoords((sensor.lowNm + sensor.highNm) / 2, 0.0);
        label->setPositionAlignment(Qt::AlignTop | Qt::AlignHCenter);
        label->setPadding(QMargins(2, 2, 2, 2));
        label->setText(sensor.name);
        bandItems.append(label);
    }
    plot->replot(QCustomPlot::rpQueuedReplot);
}
