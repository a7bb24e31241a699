#pragma once

#include <QGroupBox>
#include <QString>
#include <QVector>

#include "acquisitionsettings.h"

class QSettings;
class QResizeEvent;
class Ui_AcquisitionOptions;

// The "Signal acquisition" panel: every parameter of an acquisition. Keeps no
// values of its own; getters read the widgets at the moment they are called.
class AcquisitionOptions : public QGroupBox {
    Q_OBJECT

public:
    explicit AcquisitionOptions(QWidget* parent = nullptr);
    ~AcquisitionOptions() override;

    QString getDeviceName() const;
    void setDeviceName(const QString& name);
    double getExposureTime() const;  // ms
    void setExposureTime(double ms);
    double getExposureWait() const;  // ms
    void setExposureWait(double ms);
    double getCycleTime() const;  // exposure time + CYCLE_WAIT_MS
    double getTotalTime() const;  // cycle time + exposure wait
    int getBaselineOrder() const;
    void setBaselineOrder(int order);
    int getBaselineIters() const;
    void setBaselineIters(int iterations);
    double getPeakRising() const;
    void setPeakRising(double rising);
    double getPeakFalling() const;
    void setPeakFalling(double falling);
    int getPeakPoints() const;
    void setPeakPoints(int points);
    void getRange(double& min, double& max) const;  // nm
    void setRange(double min, double max);
    QString getSelectedFBGs() const;
    void setSelectedFBGs(const QString& text);
    // 0-based indices, all in [0, count), of the peaks to keep.
    QVector<int> getSelectedFBGsVector(int count) const;

    // Every field at once, as plain values (what the signal monitor reads at
    // each step), and back; the fields clamp what they are given.
    AcquisitionSettings acquisitionSettings() const;
    void setAcquisitionSettings(const AcquisitionSettings& values);

    void saveSettings(QSettings& settings) const;
    void loadSettings(QSettings& settings);

signals:
    // Any field changed, by the user or by a setter; acquisitionSettings()
    // already holds the new value.
    void settingsChanged();

public slots:
    void fixOddPoints();
    void checkRange(double value);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    Ui_AcquisitionOptions* ui;
};
