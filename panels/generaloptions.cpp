#include "generaloptions.h"

#include <QLineEdit>
#include <QSettings>
#include <algorithm>

#include "recordingsettings.h"
#include "ui_generaloptions.h"

namespace {

// A shorter vector sets only the fields it reaches.
constexpr int SOLVER_PARAM_COUNT = 5;

}  // namespace

GeneralOptions::GeneralOptions(QLineEdit* name, QWidget* parent)
    : QGroupBox(parent), ui(new Ui_GeneralOptions), name(name) {
    ui->setupUi(this);
    ui->solver->hide();
}

GeneralOptions::~GeneralOptions() {
    delete ui;
}

bool GeneralOptions::getRawSpectra() const {
    return ui->checkRaw->isChecked();
}

void GeneralOptions::setRawSpectra(bool on) {
    ui->checkRaw->setChecked(on);
}

bool GeneralOptions::getUseCurrentDir() const {
    return ui->checkCurrentDir->isChecked();
}

void GeneralOptions::setUseCurrentDir(bool on) {
    ui->checkCurrentDir->setChecked(on);
}

void GeneralOptions::setRecordingOptionsEnabled(bool enabled) {
    ui->recording->setEnabled(enabled);
}

RecordingSettings GeneralOptions::recordingSettings() const {
    RecordingSettings values;
    values.experimentName = name ? name->text() : QString();
    values.rawSpectra = getRawSpectra();
    values.useCurrentDir = getUseCurrentDir();
    return values;
}

QString GeneralOptions::getExperimentPath() const {
    return recordingSettings().experimentPath();
}

void GeneralOptions::loadSettings(QSettings& settings) {
    const RecordingSettings values = loadRecordingSettings(settings);
    setRawSpectra(values.rawSpectra);
    setUseCurrentDir(values.useCurrentDir);
}

void GeneralOptions::saveSettings(QSettings& settings) const {
    saveRecordingSettings(settings, recordingSettings());
}

void GeneralOptions::setSolverParams(const QVector<double>& values) {
    ParamSpinBox* const fields[SOLVER_PARAM_COUNT] = {ui->paramA, ui->paramB, ui->paramC,
                                                      ui->paramD, ui->paramE};
    const int count = std::min<int>(SOLVER_PARAM_COUNT, values.size());
    for (int i = 0; i < count; ++i) fields[i]->setValue(values.at(i));
}

void GeneralOptions::setSolverLabels(const QVector<QString>& labels) {
    QLabel* const fields[SOLVER_PARAM_COUNT] = {ui->labelA, ui->labelB, ui->labelC, ui->labelD,
                                                ui->labelE};
    const int count = std::min<int>(SOLVER_PARAM_COUNT, labels.size());
    for (int i = 0; i < count; ++i) fields[i]->setText(labels.at(i));
}

QVector<double> GeneralOptions::getSolverParams() const {
    return {ui->paramA->value(), ui->paramB->value(), ui->paramC->value(), ui->paramD->value(),
            ui->paramE->value()};
}
