#pragma once

#include <QGroupBox>
#include <QString>
#include <QVector>

#include "recordingsettings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QSettings;
class Ui_GeneralOptions;

// The "General" panel: recording options (raw spectra and their format,
// rotation, sets kept, free space kept), and the experiment path formed from
// the main window's name field.
class GeneralOptions : public QGroupBox {
    Q_OBJECT

public:
    GeneralOptions(QLineEdit* name, QWidget* parent = nullptr);
    ~GeneralOptions() override;

    bool getRawSpectra() const;
    void setRawSpectra(bool on);
    bool getUseCurrentDir() const;
    void setUseCurrentDir(bool on);
    void setRecordingOptionsEnabled(bool enabled);
    // The experiment name and both options as plain values, in the program's
    // own data folder; the sensor table is not the panel's.
    RecordingSettings recordingSettings() const;
    // Path prefix of the recording files; empty when nothing is to be recorded.
    QString getExperimentPath() const;

    // The folder of the recordings; empty: the program's own data folder.
    QString dataFolder() const { return folder; }
    void setDataFolder(const QString& path);

    void loadSettings(QSettings& settings);
    void saveSettings(QSettings& settings) const;

    void setSolverParams(const QVector<double>& values);   // needs at least 5
    void setSolverLabels(const QVector<QString>& labels);  // needs at least 5
    QVector<double> getSolverParams() const;

signals:
    // The user chose another data folder.
    void dataFolderChanged();

private:
    void chooseDataFolder();

    Ui_GeneralOptions* ui;
    QString folder;
    QLabel* folderLabel;
    QLineEdit* name;
    QComboBox* rawFormat;
    QComboBox* rotate;
    QSpinBox* keepSets;
    QSpinBox* minFree;
};
