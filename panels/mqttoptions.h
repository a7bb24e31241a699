#pragma once

#include <QGroupBox>

#include "mqttsettings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSettings;
class QSpinBox;

// The "MQTT" panel of the options: broker URL, client id, QoS, user, password
// file, CA file and backlog. It has no password field on purpose: the password
// comes from the named file or from the environment, never from the settings.
class MqttOptions : public QGroupBox {
    Q_OBJECT

public:
    explicit MqttOptions(QWidget* parent = nullptr);
    ~MqttOptions() override;

    MqttSettings settings() const;
    void setSettings(const MqttSettings& settings);

    void loadSettings(QSettings& store);
    void saveSettings(QSettings& store) const;

    // Empty when the values can be used (or the URL is empty: publishing
    // off), else the reason, also shown under the fields.
    QString validationError() const;

signals:
    // The user changed a value (emitted once editing of a text field ends).
    void settingsEdited();

private:
    void updateValidation();

    QLineEdit* url;
    QLineEdit* clientId;
    QComboBox* qos;
    QLineEdit* user;
    QLineEdit* passwordFile;
    QLineEdit* caFile;
    QSpinBox* backlogMinutes;
    QLabel* error;
};
