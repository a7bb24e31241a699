/*
 * Tests the MQTT options panel with real widgets: its defaults, and that typed text and stepped
 * controls reach settings() and emit settingsEdited. It checks that URL problems appear in a
 * visible error label whose text validationError also returns, and that saveSettings and
 * loadSettings round-trip the values through an INI store. No line edit hides its input, and no
 * stored key ends in "password", because the panel holds a password file path rather than a
 * password.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include "mqttoptions.h"
#include "panels_guitest.h"

namespace {

TEST(MqttOptionsPanel, StartsWithTheDefaultsAndHasNoPasswordField) {
    MqttOptions panel;
    EXPECT_EQ(panel.title(), "MQTT");
    EXPECT_EQ(panel.settings(), MqttSettings());
    // The QoS combo starts on the entry whose data is 1, and the backlog is shown in minutes, 10
    // by default.
    EXPECT_EQ(child<QComboBox>(&panel, "mqttQos")->currentData().toInt(), 1);
    EXPECT_EQ(child<QSpinBox>(&panel, "mqttBacklogMinutes")->value(), 10);
    for (QLineEdit* field : panel.findChildren<QLineEdit*>())
        EXPECT_EQ(field->echoMode(), QLineEdit::Normal) << field->objectName().toStdString();
    EXPECT_TRUE(panel.validationError().isEmpty());
    saveScreenshot(&panel, "mqttoptions.png");
}

TEST(MqttOptionsPanel, TypedValuesBecomeTheSettings) {
    MqttOptions panel;
    // Shown and activated, so focus and key clicks reach the fields.
    showActive(&panel);
    QSignalSpy edited(&panel, &MqttOptions::settingsEdited);
    struct Field {
        const char* name;
        const char* text;
    };
    const Field fields[] = {{"mqttUrl", "mqtts://scada:8884/site/ifx1"},
                            {"mqttClientId", "ifx1"},
                            {"mqttUser", "bridge"},
                            {"mqttPasswordFile", "/home/me/.bryth-mqtt"},
                            {"mqttCaFile", "/etc/site-ca.pem"}};
    for (const Field& f : fields) {
        auto* field = child<QLineEdit>(&panel, f.name);
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, f.text);
        QTest::keyClick(field, Qt::Key_Return);
    }
    auto* qos = child<QComboBox>(&panel, "mqttQos");
    qos->setFocus();
    // Up moves QoS to 0 and the backlog from 10 to 11 minutes, stored as 660 seconds.
    QTest::keyClick(qos, Qt::Key_Up);
    auto* backlog = child<QSpinBox>(&panel, "mqttBacklogMinutes");
    backlog->setFocus();
    QTest::keyClick(backlog, Qt::Key_Up);

    const MqttSettings settings = panel.settings();
    EXPECT_EQ(settings.broker.url, "mqtts://scada:8884/site/ifx1");
    EXPECT_EQ(settings.clientId, "ifx1");
    EXPECT_EQ(settings.user, "bridge");
    EXPECT_EQ(settings.passwordFile, "/home/me/.bryth-mqtt");
    EXPECT_EQ(settings.caFile, "/etc/site-ca.pem");
    EXPECT_EQ(settings.qos, 0);
    EXPECT_EQ(settings.backlogSeconds, 11 * 60);
    // At least one edit signal per text field and one each for QoS and backlog; more are allowed.
    EXPECT_GE(edited.count(), 7);
}

TEST(MqttOptionsPanel, ShowsWhyAUrlCannotBeUsed) {
    MqttOptions panel;
    showActive(&panel);
    auto* url = child<QLineEdit>(&panel, "mqttUrl");
    auto* error = child<QLabel>(&panel, "mqttError");
    struct Case {
        const char* text;
        const char* errorPart;  // "" = no error shown
    };
    const Case cases[] = {{"", ""},
                          {"mqtt://broker", "topic prefix"},
                          {"mqtt://broker/bridge1", ""},
                          {"tcp://broker/x", "mqtt://"},
                          {"mqtt://u:pw@broker/x", "user or password"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        url->setText(c.text);
        // The label is visible exactly when an error is expected. contains("") is always true, so
        // error-free cases only require the label to be hidden.
        EXPECT_EQ(error->isVisible(), *c.errorPart != 0);
        EXPECT_TRUE(error->text().contains(c.errorPart)) << error->text().toStdString();
        EXPECT_EQ(panel.validationError(), error->text());
    }
}

TEST(MqttOptionsPanel, SavesAndLoadsThroughTheStoreWithoutAPassword) {
    const QString file = testHome() + "/mqttoptions.conf";
    MqttSettings values;
    values.broker = MqttBrokerAddress::fromUrl("mqtt://broker/bridge1");
    values.clientId = "c1";
    values.qos = 0;
    values.user = "bridge";
    values.passwordFile = testHome() + "/pw";
    values.caFile = "";
    values.backlogSeconds = 30 * 60;
    {
        // The panel and its store are destroyed at the end of this scope, which writes the file
        // before a second store reads it.
        MqttOptions panel;
        panel.setSettings(values);
        QSettings store(file, QSettings::IniFormat);
        panel.saveSettings(store);
    }
    QSettings store(file, QSettings::IniFormat);
    MqttOptions loaded;
    loaded.loadSettings(store);
    // Equality covers every field, the password file path included, so that path round-trips even
    // though no key ends in "password".
    EXPECT_EQ(loaded.settings(), values);
    for (const QString& key : store.allKeys())
        EXPECT_FALSE(key.toLower().endsWith("password")) << key.toStdString();
}

}  // namespace
