#include "generaloptions.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <algorithm>

#include "recordingsettings.h"
#include "settingstable.h"
#include "ui_generaloptions.h"

namespace {

// A shorter vector sets only the fields it reaches.
constexpr int SOLVER_PARAM_COUNT = 5;

}  // namespace

GeneralOptions::GeneralOptions(QLineEdit* name, QWidget* parent)
    : QGroupBox(parent), ui(new Ui_GeneralOptions), name(name) {
    ui->setupUi(this);
    ui->solver->hide();

    auto* form = new QFormLayout;
    rawFormat = new QComboBox(this);
    rawFormat->setObjectName(QStringLiteral("rawFormat"));
    rawFormat->addItem(tr("Text"), int(RawFormat::Text));
    rawFormat->addItem(tr("HDF5"), int(RawFormat::Hdf5));
    form->addRow(tr("Raw &format:"), rawFormat);

    rotate = new QComboBox(this);
    rotate->setObjectName(QStringLiteral("rotateFiles"));
    rotate->addItem(tr("Never"), 0);
    rotate->addItem(tr("Hourly"), ROTATE_HOURLY_SECONDS);
    rotate->addItem(tr("Daily"), ROTATE_DAILY_SECONDS);
    form->addRow(tr("R&otate files:"), rotate);

    keepSets = new QSpinBox(this);
    keepSets->setObjectName(QStringLiteral("keepSets"));
    keepSets->setRange(int(SettingsTable::KEEP_SETS.limits.minimum),
                       int(SettingsTable::KEEP_SETS.limits.maximum));
    keepSets->setSpecialValueText(tr("all"));
    keepSets->setToolTip(tr("With rotation: file sets of the name to keep; older ones are removed."));
    form->addRow(tr("&Keep sets:"), keepSets);

    minFree = new QSpinBox(this);
    minFree->setObjectName(QStringLiteral("minFree"));
    // The window always keeps a guard; "off" (-1) is for the headless flag.
    minFree->setRange(0, int(SettingsTable::MIN_FREE_MIB.limits.maximum));
    minFree->setSuffix(tr(" MiB"));
    minFree->setSpecialValueText(tr("automatic"));
    minFree->setToolTip(tr("Below this free space the raw spectra stop, below a tenth of it the "
                           "recording; automatic: 2 GiB or 5 % of the disk, the smaller."));
    form->addRow(tr("Keep fr&ee:"), minFree);
    ui->verticalLayout_2->addLayout(form);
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
    values.rawFormat = RawFormat(rawFormat->currentData().toInt());
    values.rotateSeconds = rotate->currentData().toLongLong();
    values.keepSets = keepSets->value();
    values.minFreeMiB = minFree->value();
    return values;
}

QString GeneralOptions::getExperimentPath() const {
    return recordingSettings().experimentPath();
}

void GeneralOptions::loadSettings(QSettings& settings) {
    const RecordingSettings values = loadRecordingSettings(settings);
    setRawSpectra(values.rawSpectra);
    setUseCurrentDir(values.useCurrentDir);
    rawFormat->setCurrentIndex(rawFormat->findData(int(values.rawFormat)));
    int index = rotate->findData(values.rotateSeconds);
    if (index < 0) {
        // A period set in the settings file for the headless programs.
        rotate->addItem(tr("Every %1 s").arg(values.rotateSeconds), values.rotateSeconds);
        index = rotate->count() - 1;
    }
    rotate->setCurrentIndex(index);
    keepSets->setValue(values.keepSets);
    minFree->setValue(int(values.minFreeMiB));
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
