/*
 * Builds the General panel from the designer form plus a form layout for format, rotation, sets
 * kept, free space and data folder, and converts between these widgets and RecordingSettings.
 * recordingSettings gathers every field into one value, on which getExperimentPath and
 * saveSettings build, while loadSettings fills the widgets back. The data folder lives in folder,
 * where empty means the default, and is stored under its own key beside the recording settings.
 * The five solver fields are addressed by position, A to E.
 */
#include "generaloptions.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <algorithm>

#include "recordingsettings.h"
#include "settingstable.h"
#include "ui_generaloptions.h"

namespace {

// The data folder chosen in the window; absent or empty: the default.
const char* const KEY_DATA_FOLDER = "recordingDataFolder";

// A shorter vector sets only the fields it reaches.
constexpr int SOLVER_PARAM_COUNT = 5;

}  // namespace

// The name field is not owned and may be null, which gives an empty experiment name.
GeneralOptions::GeneralOptions(QLineEdit* name, QWidget* parent)
    : QGroupBox(parent), ui(new Ui_GeneralOptions), name(name) {
    ui->setupUi(this);
    // The solver group stays hidden, but the solver methods still read and write its fields.
    ui->solver->hide();

    auto* form = new QFormLayout;
    rawFormat = new QComboBox(this);
    rawFormat->setObjectName(QStringLiteral("rawFormat"));
    // Each entry carries its RawFormat as data, which recordingSettings casts back and
    // loadSettings looks up.
    rawFormat->addItem(tr("Text"), int(RawFormat::Text));
    rawFormat->addItem(tr("HDF5"), int(RawFormat::Hdf5));
    form->addRow(tr("Raw spectra i&n:"), rawFormat);

    rotate = new QComboBox(this);
    rotate->setObjectName(QStringLiteral("rotateFiles"));
    // The data is the period in seconds, where 0 means no rotation.
    rotate->addItem(tr("Never"), 0);
    rotate->addItem(tr("Hourly"), ROTATE_HOURLY_SECONDS);
    rotate->addItem(tr("Daily"), ROTATE_DAILY_SECONDS);
    form->addRow(tr("Ro&tate files:"), rotate);

    keepSets = new QSpinBox(this);
    keepSets->setObjectName(QStringLiteral("keepSets"));
    keepSets->setRange(int(SettingsTable::KEEP_SETS.limits.minimum),
                       int(SettingsTable::KEEP_SETS.limits.maximum));
    // The special text replaces the range minimum, which therefore stands for keeping all sets.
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
    form->addRow(tr("Free &space kept:"), minFree);
    ui->verticalLayout_2->addLayout(form);

    auto* chooseFolder = new QPushButton(tr("&Data folder..."), this);
    chooseFolder->setObjectName(QStringLiteral("btnDataFolder"));
    chooseFolder->setToolTip(
        tr("The folder of the recordings (without \"Use current directory\")"));
    folderLabel = new QLabel(this);
    folderLabel->setObjectName(QStringLiteral("labelDataFolder"));
    // Cut at the form's width; the whole path is its tooltip.
    folderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    folderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(chooseFolder, folderLabel);
    connect(chooseFolder, &QPushButton::clicked, this, &GeneralOptions::chooseDataFolder);
    setDataFolder(QString());
}

void GeneralOptions::setDataFolder(const QString& path) {
    folder = path;
    // Only the shown text falls back to the default; folder stays empty, so the default is still
    // saved as the default.
    const QString shown = QDir::toNativeSeparators(path.isEmpty() ? defaultDataFolder() : path);
    folderLabel->setText(path.isEmpty() ? tr("%1 (default)").arg(shown) : shown);
    folderLabel->setToolTip(folderLabel->text());
}

void GeneralOptions::chooseDataFolder() {
    const QString chosen = QFileDialog::getExistingDirectory(
        this, tr("Data folder"), folder.isEmpty() ? defaultDataFolder() : folder);
    // An empty result means the dialog was cancelled, so the folder and the signal are left alone.
    if (chosen.isEmpty()) return;
    // The default chosen again stays the default, following the program's name.
    setDataFolder(QDir(chosen) == QDir(defaultDataFolder()) ? QString() : chosen);
    emit dataFolderChanged();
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
    // Reads the seconds stored as item data, including those of an entry that loadSettings
    // appended.
    values.rotateSeconds = rotate->currentData().toLongLong();
    values.keepSets = keepSets->value();
    values.minFreeMiB = minFree->value();
    values.dataFolder = folder;
    return values;
}

QString GeneralOptions::getExperimentPath() const {
    // Built from the current widget values at each call, so it follows edits without a signal.
    return recordingSettings().experimentPath();
}

void GeneralOptions::loadSettings(QSettings& settings) {
    const RecordingSettings values = loadRecordingSettings(settings);
    setRawSpectra(values.rawSpectra);
    setUseCurrentDir(values.useCurrentDir);
    // findData gives -1 for a format with no entry, which leaves the combo with no current item.
    rawFormat->setCurrentIndex(rawFormat->findData(int(values.rawFormat)));
    // Example: a stored 1800 s matches no entry, so "Every 1800 s" is appended and selected; a
    // later load of the same period finds that entry.
    int index = rotate->findData(values.rotateSeconds);
    if (index < 0) {
        // A period set in the settings file for the headless programs.
        rotate->addItem(tr("Every %1 s").arg(values.rotateSeconds), values.rotateSeconds);
        index = rotate->count() - 1;
    }
    rotate->setCurrentIndex(index);
    keepSets->setValue(values.keepSets);
    // setValue clamps to the range, so a stored -1 (off) shows as 0, automatic.
    minFree->setValue(int(values.minFreeMiB));
    // A missing key gives an empty string, which means the default folder.
    setDataFolder(settings.value(KEY_DATA_FOLDER).toString());
}

void GeneralOptions::saveSettings(QSettings& settings) const {
    saveRecordingSettings(settings, recordingSettings());
    // Removing the key for the default means the stored file never holds an empty path.
    if (folder.isEmpty())
        settings.remove(KEY_DATA_FOLDER);
    else
        settings.setValue(KEY_DATA_FOLDER, folder);
}

void GeneralOptions::setSolverParams(const QVector<double>& values) {
    ParamSpinBox* const fields[SOLVER_PARAM_COUNT] = {ui->paramA, ui->paramB, ui->paramC,
                                                      ui->paramD, ui->paramE};
    // Example: 3 values set A to C and leave D and E unchanged; values beyond five are ignored.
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
    // Always five values, in the order that setSolverParams takes them.
    return {ui->paramA->value(), ui->paramB->value(), ui->paramC->value(), ui->paramD->value(),
            ui->paramE->value()};
}
