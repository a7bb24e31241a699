/*
 * Edits MqttSettings through line edits, a QoS combo and a backlog spin box in minutes.
 * setSettings fills the widgets and settings reads them back, converting minutes to seconds;
 * loadSettings and saveSettings go through these two. A finished text edit, a QoS choice or a
 * backlog change emits settingsEdited, and each keystroke in the URL reruns the validation that
 * shows or hides the error line.
 */
#include "mqttoptions.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include "settingstable.h"

namespace {

// Whole minutes only: the maximum in seconds is divided by 60 and truncated, so for example 3630 s
// gives 60 min.
constexpr int MAX_BACKLOG_MINUTES =
    static_cast<int>(SettingsTable::MQTT_BACKLOG_SECONDS.limits.maximum) / 60;

// The placeholder doubles as the tooltip, so the hint stays readable once the field holds text.
QLineEdit* textField(QWidget* parent, const char* name, const QString& placeholder) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    field->setPlaceholderText(placeholder);
    field->setToolTip(placeholder);
    return field;
}

}  // namespace

MqttOptions::MqttOptions(QWidget* parent) : QGroupBox(tr("MQTT"), parent) {
    setObjectName(QStringLiteral("mqttOptions"));
    url = textField(this, "mqttUrl", tr("mqtt://host[:port]/prefix (empty: off)"));
    clientId = textField(this, "mqttClientId", tr("host name and program"));
    qos = new QComboBox(this);
    qos->setObjectName(QStringLiteral("mqttQos"));
    qos->addItem(tr("0 (at most once)"), 0);
    qos->addItem(tr("1 (at least once)"), 1);
    user = textField(this, "mqttUser", tr("none"));
    passwordFile = textField(this, "mqttPasswordFile",
                             tr("file readable only by you; else $%1").arg(MQTT_PASSWORD_ENV));
    caFile = textField(this, "mqttCaFile", tr("system certificates"));
    backlogMinutes = new QSpinBox(this);
    backlogMinutes->setObjectName(QStringLiteral("mqttBacklogMinutes"));
    backlogMinutes->setRange(1, MAX_BACKLOG_MINUTES);
    backlogMinutes->setSuffix(tr(" min"));
    error = new QLabel(this);
    error->setObjectName(QStringLiteral("mqttError"));
    error->setWordWrap(true);
    error->setStyleSheet(QStringLiteral("color: #b00020"));
    error->hide();

    auto* form = new QFormLayout(this);
    form->addRow(tr("Broker URL"), url);
    form->addRow(tr("Client id"), clientId);
    form->addRow(tr("QoS"), qos);
    form->addRow(tr("User"), user);
    form->addRow(tr("Password file"), passwordFile);
    form->addRow(tr("CA file"), caFile);
    form->addRow(tr("Backlog"), backlogMinutes);
    form->addRow(error);

    // Filled before any connect, so the constructor emits no settingsEdited.
    setSettings(MqttSettings());
    for (QLineEdit* field : {url, clientId, user, passwordFile, caFile})
        connect(field, &QLineEdit::editingFinished, this, &MqttOptions::settingsEdited);
    connect(url, &QLineEdit::textChanged, this, &MqttOptions::updateValidation);
    // activated fires only on a user choice, so setSettings selecting an entry emits nothing.
    connect(qos, QOverload<int>::of(&QComboBox::activated), this, &MqttOptions::settingsEdited);
    connect(backlogMinutes, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &MqttOptions::settingsEdited);
}

MqttOptions::~MqttOptions() {
    // The fields outlive this part of the object; a field that loses the focus
    // while they are destroyed must not call back into it.
    for (QObject* field : std::initializer_list<QObject*>{url, clientId, qos, user, passwordFile,
                                                          caFile, backlogMinutes})
        field->disconnect(this);
}

MqttSettings MqttOptions::settings() const {
    MqttSettings values;
    values.broker = MqttBrokerAddress::fromUrl(url->text());
    values.clientId = clientId->text().trimmed();
    values.qos = qos->currentData().toInt();
    values.user = user->text();
    values.passwordFile = passwordFile->text().trimmed();
    values.caFile = caFile->text().trimmed();
    values.backlogSeconds = backlogMinutes->value() * 60;
    return values;
}

void MqttOptions::setSettings(const MqttSettings& values) {
    // Without the blocker, setValue would emit valueChanged and with it settingsEdited for values
    // that were loaded rather than edited.
    const QSignalBlocker blockBacklog(backlogMinutes);
    url->setText(values.broker.url);
    clientId->setText(values.clientId);
    // Any QoS other than 0 selects 1, the only other entry.
    qos->setCurrentIndex(qos->findData(values.qos == 0 ? 0 : 1));
    user->setText(values.user);
    passwordFile->setText(values.passwordFile);
    caFile->setText(values.caFile);
    // The panel counts whole minutes; a part minute from the flags rounds up.
    backlogMinutes->setValue((values.backlogSeconds + 59) / 60);
    // Called directly so that the error line matches the values just set.
    updateValidation();
}

void MqttOptions::loadSettings(QSettings& store) {
    setSettings(loadMqttSettings(store));
}

void MqttOptions::saveSettings(QSettings& store) const {
    saveMqttSettings(store, settings());
}

QString MqttOptions::validationError() const {
    const MqttSettings values = settings();
    // Settings that are not enabled are never reported as an error, whatever the other fields
    // hold.
    if (!values.enabled()) return QString();
    QString text;
    return validateMqttSettings(values, &text) ? QString() : text;
}

void MqttOptions::updateValidation() {
    const QString text = validationError();
    error->setText(text);
    error->setVisible(!text.isEmpty());
}
