#include "generaloptions.h"

#include <QLineEdit>
#include <QSettings>
#include <algorithm>

#include "ui_generaloptions.h"
#include "utils.h"

namespace {

// Settings keys, in the order in which they are written and read.
const QString KEY_RAW_SPECTRA = QStringLiteral("recordingRawSpectra");
const QString KEY_USE_CURRENT_DIR = QStringLiteral("recordingUseCurrentDir");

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

QString GeneralOptions::getExperimentPath() const {
    const QString experiment = name->text().trimmed();
    if (experiment.isEmpty() || getUseCurrentDir()) return experiment;
    return getStorageLocation() + QLatin1Char('/') + experiment;
}

void GeneralOptions::loadSettings(QSettings& settings) {
    setRawSpectra(settings.value(KEY_RAW_SPECTRA, false).toBool());
    setUseCurrentDir(settings.value(KEY_USE_CURRENT_DIR, false).toBool());
}

void GeneralOptions::saveSettings(QSettings& settings) const {
    settings.setValue(KEY_RAW_SPECTRA, getRawSpectra());
    settings.setValue(KEY_USE_CURRENT_DIR, getUseCurrentDir());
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
