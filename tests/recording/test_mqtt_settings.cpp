// The MQTT settings values (URL, store, password, headless flags) and the
// messages' JSON, without a broker.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <cmath>
#include <fstream>

#include "mqttpublisher.h"
#include "mqttsettings.h"
#include "mosquittobroker.h"
#include "tempdir.h"

namespace {

// ---------------------------------------------------------------------------
// Broker URL

struct UrlCase {
    const char* url;
    bool valid;
    bool tls;
    const char* host;
    int port;
    // Expected topic prefix without the trailing slash, e.g. "bridge1/ifx2/" yields
    // "bridge1/ifx2".
    const char* prefix;
    const char* errorPart;  // for invalid URLs, a part of the message
};

// Each URL is parsed once by fromUrl into settings.broker. The test then checks that
// validateMqttSettings and isValid give the same verdict, and that on refusal the reported error
// is the address's own error text.
TEST(MqttUrl, ParsesTheFormsAndExplainsRefusals) {
    const UrlCase cases[] = {
        {"mqtt://broker.local/bryth", true, false, "broker.local", 1883, "bryth", ""},
        {"mqtts://broker.local/bryth", true, true, "broker.local", 8883, "bryth", ""},
        {"mqtt://10.0.0.5:1884/bridge1/ifx2/", true, false, "10.0.0.5", 1884, "bridge1/ifx2", ""},
        {"  MQTT://h:2000/p  ", true, false, "h", 2000, "p", ""},
        {"mqtt://[::1]:1999/p", true, false, "::1", 1999, "p", ""},
        {"", false, false, "", 0, "", "empty"},
        {"http://broker/p", false, false, "", 0, "", "mqtt:// or mqtts://"},
        {"broker/p", false, false, "", 0, "", "mqtt:// or mqtts://"},
        {"mqtt://broker", false, false, "", 0, "", "topic prefix"},
        {"mqtt://broker/", false, false, "", 0, "", "topic prefix"},
        {"mqtt:///p", false, false, "", 0, "", "no host"},
        {"mqtt://user:pw@broker/p", false, false, "", 0, "", "must not contain a user"},
        {"mqtt://broker/a/#", false, false, "", 0, "", "+ or #"},
        {"mqtt://broker/a/+/b", false, false, "", 0, "", "+ or #"},
        {"mqtt://broker/a//b", false, false, "", 0, "", "empty level"},
        {"mqtt://broker:99999/p", false, false, "", 0, "", "not a valid URL"},
        {"mqtt://broker/p?x=1", false, false, "", 0, "", "query"},
    };
    for (const UrlCase& c : cases) {
        // Names the URL in any failure, since all cases share one test body.
        SCOPED_TRACE(std::string("URL '") + c.url + "'");
        // Parsed once into the value the settings carry; its verdict is the
        // one validation reports, without parsing again.
        MqttSettings settings;
        settings.broker = MqttBrokerAddress::fromUrl(QString::fromUtf8(c.url));
        const MqttBrokerAddress& address = settings.broker;
        EXPECT_EQ(address.url, QString::fromUtf8(c.url).trimmed());
        QString error;
        // ASSERT inside the loop returns from the whole test, so once one case's verdict differs
        // the later cases are not checked.
        ASSERT_EQ(validateMqttSettings(settings, &error), c.valid) << error.toStdString();
        ASSERT_EQ(address.isValid(), c.valid) << address.error.toStdString();
        if (c.valid) {
            EXPECT_TRUE(address.error.isEmpty());
            EXPECT_EQ(address.tls, c.tls);
            EXPECT_EQ(address.host, QString::fromUtf8(c.host));
            EXPECT_EQ(address.port, c.port);
            EXPECT_EQ(address.prefix, QString::fromUtf8(c.prefix));
            // Topics are the prefix plus a fixed suffix, e.g. prefix "bridge1/ifx2" gives
            // "bridge1/ifx2/peaks" and "bridge1/ifx2/status".
            EXPECT_EQ(address.peaksTopic(), QString::fromUtf8(c.prefix) + "/peaks");
            EXPECT_EQ(address.statusTopic(), QString::fromUtf8(c.prefix) + "/status");
        } else {
            EXPECT_EQ(error, address.error);
            // Every refused case has a non-empty errorPart, so this checks that the message
            // explains the reason, not just that it fails.
            EXPECT_TRUE(error.contains(QString::fromUtf8(c.errorPart))) << error.toStdString();
            // The password of a refused URL is not repeated.
            EXPECT_FALSE(error.contains("pw@")) << error.toStdString();
        }
    }
}

// display() puts brackets back around an IPv6 host and fills in the scheme's default port: "[::1]"
// with no port shows "[::1]:1883", and mqtts with no port shows ":8883".
TEST(MqttUrl, DisplayNamesHostAndPort) {
    MqttBrokerAddress address;
    // A null error pointer is accepted. The same address object is reused, so the second parse
    // must overwrite every field of the first.
    ASSERT_TRUE(parseMqttUrl("mqtt://[::1]/p", &address, nullptr));
    EXPECT_EQ(address.display(), "[::1]:1883");
    ASSERT_TRUE(parseMqttUrl("mqtts://scada.example/p", &address, nullptr));
    EXPECT_EQ(address.display(), "scada.example:8883");
}

// ---------------------------------------------------------------------------
// Settings store

TEST(MqttStore, RoundTripsEveryValueAndNeverWritesAPassword) {
    testsupport::TempDir dir;
    const QString file = QString::fromStdString(dir.file("BRYTH.conf"));
    MqttSettings saved;
    // An explicit non-default port (8884) and a two-level prefix, so the round trip covers more
    // than the defaults.
    saved.broker = MqttBrokerAddress::fromUrl("mqtts://broker:8884/site/ifx1");
    saved.clientId = "ifx1";
    // qos 0 and backlog 1200 differ from the defaults 1 and 600, so equality after loading proves
    // these values were stored rather than defaulted.
    saved.qos = 0;
    saved.user = "bridge";
    saved.passwordFile = QString::fromStdString(dir.file("secret"));
    saved.caFile = "/etc/ca.pem";
    saved.backlogSeconds = 1200;
    const std::string password = "Top-Secret-Value-77";
    std::ofstream(dir.file("secret")) << password << "\n";
    // Owner-only mode, because resolveMqttPassword refuses a password file that group or others
    // can access.
    chmod(dir.file("secret").c_str(), 0600);
    // The environment password is set too, to show that neither password source ends up in the
    // stored file.
    setenv(MQTT_PASSWORD_ENV, "Env-Secret-Value-88", 1);
    {
        // Scoped so that QSettings writes its changes to disk when destroyed, before the file is
        // read back as text below.
        QSettings store(file, QSettings::IniFormat);
        saveMqttSettings(store, saved);
        // Resolving the password while saving must not leak it either.
        QString resolved, error;
        // The file wins over the environment, and its trailing newline is dropped: the result
        // equals the file's first line exactly.
        ASSERT_TRUE(resolveMqttPassword(saved, &resolved, &error));
        EXPECT_EQ(resolved.toStdString(), password);
    }
    // Unset so that later tests in the same process do not inherit it.
    unsetenv(MQTT_PASSWORD_ENV);
    const std::string content = testsupport::readFile(file.toStdString());
    EXPECT_NE(content.find("[mqtt]"), std::string::npos) << content;
    EXPECT_EQ(content.find(password), std::string::npos);
    EXPECT_EQ(content.find("Env-Secret-Value-88"), std::string::npos);
    // Not even an empty password key is written.
    EXPECT_EQ(content.find("password="), std::string::npos) << content;

    QSettings store(file, QSettings::IniFormat);
    // Compares every field at once through MqttSettings' equality operator.
    EXPECT_EQ(loadMqttSettings(store), saved);
}

// Absent keys give the defaults, and so do unusable values: "lots" for the backlog keeps 600, and
// qos 7 keeps 1.
TEST(MqttStore, MissingOrBadKeysGiveTheDefaults) {
    testsupport::TempDir dir;
    QSettings store(QString::fromStdString(dir.file("empty.conf")), QSettings::IniFormat);
    const MqttSettings defaults = loadMqttSettings(store);
    EXPECT_EQ(defaults, MqttSettings());
    EXPECT_EQ(defaults.qos, 1);
    EXPECT_EQ(defaults.backlogSeconds, 600);
    EXPECT_EQ(defaults.drainSeconds, 10);
    // A default-constructed value is not enabled.
    EXPECT_FALSE(defaults.enabled());
    store.setValue("mqtt/backlogSeconds", "lots");
    store.setValue("mqtt/qos", 7);
    const MqttSettings bad = loadMqttSettings(store);
    EXPECT_EQ(bad.backlogSeconds, 600);
    EXPECT_EQ(bad.qos, 1);
}

// The id ends with "-" plus the program and a trimmed instance name. With no instance it ends with
// the topic prefix, slashes turned into dashes ("site/bridge1/ifx1" gives "-site-bridge1-ifx1"),
// and with neither it ends with the program alone. Some non-empty text always comes before that
// ending.
TEST(MqttStore, DefaultClientIdNamesHostProgramAndInstrument) {
    const struct {
        const char* instance;
        const char* url;
        const char* ending;
    } cases[] = {
        {"bridge1", "mqtt://b/site/x", "-bryth-record-bridge1"},
        {" bridge2 ", "", "-bryth-record-bridge2"},
        {"", "mqtt://b/site/bridge1/ifx1", "-bryth-record-site-bridge1-ifx1"},
        {"", "", "-bryth-record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        const QString id = defaultMqttClientId("bryth-record", c.instance, MqttBrokerAddress::fromUrl(c.url));
        EXPECT_TRUE(id.endsWith(c.ending)) << id.toStdString();
        EXPECT_GT(id.size(), QString(c.ending).size());
        // Stable: the same instrument gets the same id after a restart.
        EXPECT_EQ(id, defaultMqttClientId("bryth-record", c.instance, MqttBrokerAddress::fromUrl(c.url)));
    }
    // The two-argument form without a broker still tells instances apart.
    EXPECT_NE(defaultMqttClientId("bryth-record", "a"), defaultMqttClientId("bryth-record", "b"));
}

// Applying flags one at a time: a refused value leaves the field as it was, and the error names
// the flag.
TEST(MqttFlags, ClientIdAndDrainTime) {
    MqttSettings settings;
    QString error;
    EXPECT_TRUE(applyMqttFlag(&settings, "--mqtt-client-id", "site-ifx7", &error));
    EXPECT_EQ(settings.clientId, "site-ifx7");
    EXPECT_TRUE(applyMqttFlag(&settings, "--mqtt-drain", "0", &error));
    EXPECT_EQ(settings.drainSeconds, 0);
    EXPECT_TRUE(applyMqttFlag(&settings, "--mqtt-drain", "30", &error));
    EXPECT_EQ(settings.drainSeconds, 30);
    // A negative number, "nan", a fraction, an oversized count and an empty value are all refused
    // for the drain time.
    for (const char* bad : {"-1", "nan", "2.5", "99999", ""}) {
        EXPECT_FALSE(applyMqttFlag(&settings, "--mqtt-drain", bad, &error)) << bad;
        EXPECT_TRUE(error.contains("--mqtt-drain")) << error.toStdString();
    }
    // A client id of only blanks is refused.
    EXPECT_FALSE(applyMqttFlag(&settings, "--mqtt-client-id", " ", &error));
    // The refused drain values and the blank id left the last accepted values, 30 and "site-ifx7",
    // in place.
    EXPECT_EQ(settings.drainSeconds, 30);
    EXPECT_EQ(settings.clientId, "site-ifx7");
}

// ---------------------------------------------------------------------------
// Password

struct PasswordCase {
    const char* name;
    const char* user;
    const char* fileContent;  // nullptr: no file named
    // Permission bits given to the password file with chmod.
    mode_t mode;
    const char* env;  // nullptr: unset
    bool ok;
    const char* expected;  // the password, or a part of the error
};

// The file takes precedence over the environment, and only its first line is used, with CR/LF
// stripped. Owner-only modes such as 600, 400 and 700 are accepted, while any group or other bit
// is refused. An empty user yields an empty password even when a file and the environment both
// offer one.
TEST(MqttPassword, ComesFromAPrivateFileOrTheEnvironment) {
    const PasswordCase cases[] = {
        {"file 600", "u", "fromfile\n", 0600, "fromenv", true, "fromfile"},
        {"file 400, CRLF", "u", "fromfile\r\nsecond line\n", 0400, nullptr, true, "fromfile"},
        {"file 700", "u", "x", 0700, nullptr, true, "x"},
        {"file 640", "u", "leaky", 0640, "fromenv", false, "chmod 600"},
        {"file 604", "u", "leaky", 0604, nullptr, false, "mode 604"},
        {"file 620", "u", "leaky", 0620, nullptr, false, "refused"},
        {"environment", "u", nullptr, 0, "fromenv", true, "fromenv"},
        {"nothing", "u", nullptr, 0, nullptr, true, ""},
        {"no user", "", "fromfile", 0600, "fromenv", true, ""},
    };
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        MqttSettings settings;
        settings.user = c.user;
        if (c.fileContent) {
            std::ofstream(dir.file("pw")) << c.fileContent;
            chmod(dir.file("pw").c_str(), c.mode);
            settings.passwordFile = QString::fromStdString(dir.file("pw"));
        }
        if (c.env)
            setenv(MQTT_PASSWORD_ENV, c.env, 1);
        else
            unsetenv(MQTT_PASSWORD_ENV);
        // Preset to "stale" so the test proves that a successful resolve overwrites it, down to an
        // empty string in the "nothing" and "no user" cases.
        QString password = "stale", error;
        const bool ok = resolveMqttPassword(settings, &password, &error);
        // Cleared before any ASSERT can end the test, so a failure does not leak the variable into
        // other cases.
        unsetenv(MQTT_PASSWORD_ENV);
        ASSERT_EQ(ok, c.ok) << error.toStdString();
        if (c.ok) {
            EXPECT_EQ(password, QString::fromUtf8(c.expected));
        } else {
            EXPECT_TRUE(error.contains(QString::fromUtf8(c.expected))) << error.toStdString();
            // The error names the offending file and, as the next check shows, never its content.
            EXPECT_TRUE(error.contains(settings.passwordFile)) << error.toStdString();
            EXPECT_FALSE(error.contains("leaky"));
        }
    }
}

// A named but missing file fails outright instead of falling back to the environment, and the
// output password stays empty.
TEST(MqttPassword, AMissingFileIsAnErrorNotTheEnvironment) {
    MqttSettings settings;
    settings.user = "u";
    settings.passwordFile = "/nonexistent/bryth/pw";
    setenv(MQTT_PASSWORD_ENV, "fromenv", 1);
    QString password, error;
    EXPECT_FALSE(resolveMqttPassword(settings, &password, &error));
    unsetenv(MQTT_PASSWORD_ENV);
    EXPECT_TRUE(error.contains("/nonexistent/bryth/pw")) << error.toStdString();
    EXPECT_TRUE(password.isEmpty());
}

// Root may read every file, so the mode alone says nothing about whose it is.
TEST(MqttPassword, AFileOfAnotherUserIsRefused) {
    // Outside root the test skips, except in CI, where it must fail so that it cannot pass
    // unnoticed.
    if (geteuid() != 0) {
        if (testsupport::runningInCi()) FAIL() << "CI runs as root";
        GTEST_SKIP() << "only root can give a file to another user";
    }
    testsupport::TempDir dir;
    const std::string path = dir.file("pw");
    std::ofstream(path) << "theirs\n";
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // Gives the file to another uid and gid while keeping mode 600, so only ownership can cause
    // the refusal.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    MqttSettings settings;
    settings.user = "u";
    settings.passwordFile = QString::fromStdString(path);
    QString password, error;
    EXPECT_FALSE(resolveMqttPassword(settings, &password, &error));
    EXPECT_TRUE(error.contains("belongs to the user")) << error.toStdString();
    EXPECT_FALSE(error.contains("theirs"));
    EXPECT_TRUE(password.isEmpty());
    // Returning the file to root, the effective user here, makes the same file and mode
    // acceptable.
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_TRUE(resolveMqttPassword(settings, &password, &error)) << error.toStdString();
    EXPECT_EQ(password, "theirs");
}

// ---------------------------------------------------------------------------
// Headless flags

TEST(MqttFlags, ApplyEachFlagAndRefuseBadValues) {
    struct FlagCase {
        const char* flag;
        const char* value;
        bool ok;
    };
    const FlagCase cases[] = {
        {"--mqtt", "mqtt://h/p", true},
        {"--mqtt", "h/p", false},
        {"--mqtt-qos", "0", true},
        {"--mqtt-qos", "2", false},
        {"--mqtt-qos", "one", false},
        {"--mqtt-user", "bridge", true},
        {"--mqtt-password-file", "/f", true},
        {"--mqtt-password-file", "", false},
        {"--mqtt-ca", "/ca.pem", true},
        {"--mqtt-ca", "", false},
        {"--mqtt-password", "secret", false},
        {"--period", "11", false},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + c.value);
        MqttSettings settings;
        QString error;
        // Every listed flag except "--mqtt-password" and "--period" is recognised as an MQTT flag.
        // A password is therefore never taken from the command line.
        EXPECT_EQ(isMqttFlag(c.flag),
                  std::string(c.flag) != "--mqtt-password" && std::string(c.flag) != "--period");
        EXPECT_EQ(applyMqttFlag(&settings, c.flag, c.value, &error), c.ok);
        // The error is filled exactly when the value is refused, and stays empty otherwise.
        EXPECT_EQ(error.isEmpty(), c.ok) << error.toStdString();
    }
    MqttSettings settings;
    QString error;
    ASSERT_TRUE(applyMqttFlag(&settings, "--mqtt", " mqtts://h:9/p ", &error));
    ASSERT_TRUE(applyMqttFlag(&settings, "--mqtt-qos", "0", &error));
    ASSERT_TRUE(applyMqttFlag(&settings, "--mqtt-user", "bridge", &error));
    ASSERT_TRUE(applyMqttFlag(&settings, "--mqtt-password-file", "/run/pw", &error));
    ASSERT_TRUE(applyMqttFlag(&settings, "--mqtt-ca", "/ca.pem", &error));
    EXPECT_EQ(settings.broker.url, "mqtts://h:9/p");
    EXPECT_EQ(settings.qos, 0);
    EXPECT_EQ(settings.user, "bridge");
    EXPECT_EQ(settings.passwordFile, "/run/pw");
    EXPECT_EQ(settings.caFile, "/ca.pem");
    // "--mqtt " carries a trailing blank so that it matches the bare flag in the help text, not
    // just the start of "--mqtt-qos".
    for (const char* flag :
         {"--mqtt ", "--mqtt-qos", "--mqtt-user", "--mqtt-password-file", "--mqtt-ca"})
        EXPECT_TRUE(mqttFlagsHelp().contains(flag)) << flag;
}

// QoS 2 and a negative backlog are refused, and the error names which setting is out of range.
TEST(MqttSettingsCheck, RefusesQosAndBacklogOutOfRange) {
    MqttSettings settings;
    settings.broker = MqttBrokerAddress::fromUrl("mqtt://h/p");
    QString error;
    EXPECT_TRUE(validateMqttSettings(settings, &error));
    settings.qos = 2;
    EXPECT_FALSE(validateMqttSettings(settings, &error));
    EXPECT_TRUE(error.contains("QoS"));
    settings.qos = 1;
    settings.backlogSeconds = -1;
    EXPECT_FALSE(validateMqttSettings(settings, &error));
    EXPECT_TRUE(error.contains("backlog"));
}

// ---------------------------------------------------------------------------
// Message format

TEST(MqttMessages, StepHasSeqTimesPeaksAndSensorsToNineDigits) {
    // Numbers keep nine significant digits: 1529.87131234567 becomes 1529.87131, 1e-12/3 becomes
    // 3.33333333e-13 and 123.456789012 becomes 123.456789. Infinity and NaN become JSON null.
    StepMessage step;
    step.timeMs = 1250;
    // utc is written in ISO form with milliseconds and a "Z" suffix.
    step.utc = QDateTime(QDate(2026, 12, 17), QTime(13, 20, 5, 123), Qt::UTC);
    step.peaksNm = {1529.87131234567, 1550.5, 1e-12 / 3, INFINITY};
    step.sensorValues = {123.456789012, NAN};
    // Sensor descriptions pair with sensorValues by position, and each is keyed by name with a
    // value and a unit.
    const QVector<MqttSensor> sensors = {{"strain 1", "ue"}, {"temp", "degC"}};
    const QByteArray text = MqttPublisher::formatStep(42, step, sensors);
    const QJsonObject message = QJsonDocument::fromJson(text).object();
    ASSERT_FALSE(message.isEmpty()) << text.toStdString();
    // seq is the first argument of formatStep, not a field of the step.
    EXPECT_EQ(message.value("seq").toDouble(), 42);
    EXPECT_EQ(message.value("time_ms").toDouble(), 1250);
    EXPECT_EQ(message.value("utc").toString(), "2026-12-17T13:20:05.123Z");
    const QJsonArray peaks = message.value("peaks_nm").toArray();
    ASSERT_EQ(peaks.size(), 4);
    EXPECT_EQ(peaks[0].toDouble(), 1529.87131);
    EXPECT_EQ(peaks[1].toDouble(), 1550.5);
    EXPECT_EQ(peaks[2].toDouble(), 3.33333333e-13);
    EXPECT_TRUE(peaks[3].isNull());
    // The text itself has no more than 9 significant digits.
    EXPECT_TRUE(text.contains("1529.87131,")) << text.toStdString();
    // Checks the raw text as well as the parsed value, so no extra digits reach the wire.
    EXPECT_FALSE(text.contains("1529.871312")) << text.toStdString();
    const QJsonObject values = message.value("sensors").toObject();
    ASSERT_EQ(values.size(), 2);
    EXPECT_EQ(values.value("strain 1").toObject().value("value").toDouble(), 123.456789);
    EXPECT_EQ(values.value("strain 1").toObject().value("unit").toString(), "ue");
    EXPECT_TRUE(values.value("temp").toObject().value("value").isNull());
    EXPECT_EQ(values.value("temp").toObject().value("unit").toString(), "degC");
}

TEST(MqttMessages, StepWithoutSensorsHasNoSensorsKeyAndUtcIsUtc) {
    StepMessage step;
    step.timeMs = 0;
    // A local time is published as the same instant in UTC.
    step.utc = QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::OffsetFromUTC, 7200);
    const QJsonObject message =
        QJsonDocument::fromJson(MqttPublisher::formatStep(0, step, {})).object();
    EXPECT_FALSE(message.contains("sensors"));
    // The "run" key appears only when the fourth argument is given, and its text is copied
    // unchanged.
    EXPECT_FALSE(message.contains("run"));
    EXPECT_EQ(QJsonDocument::fromJson(
                  MqttPublisher::formatStep(0, step, {}, "2026-06-01T09:59:58.001Z"))
                  .object()
                  .value("run")
                  .toString(),
              "2026-06-01T09:59:58.001Z");
    EXPECT_TRUE(message.value("peaks_nm").isArray());
    // An empty peak list is still written as an empty array.
    EXPECT_EQ(message.value("peaks_nm").toArray().size(), 0);
    EXPECT_EQ(message.value("utc").toString(), "2026-06-01T10:00:00.000Z");
}

// The online status carries state, program, version, the dropped count and the sensors as an array
// of name/unit objects. The offline status holds only state unless a dropped count is passed.
TEST(MqttMessages, StatusOnlineAndOffline) {
    const QJsonObject online =
        QJsonDocument::fromJson(
            MqttPublisher::formatOnlineStatus("bryth-record", "0.1.0", {{"s1", "ue"}}, 17))
            .object();
    EXPECT_EQ(online.value("state").toString(), "online");
    EXPECT_EQ(online.value("program").toString(), "bryth-record");
    EXPECT_EQ(online.value("version").toString(), "0.1.0");
    EXPECT_EQ(online.value("dropped").toDouble(), 17);
    const QJsonArray sensors = online.value("sensors").toArray();
    ASSERT_EQ(sensors.size(), 1);
    EXPECT_EQ(sensors[0].toObject().value("name").toString(), "s1");
    EXPECT_EQ(sensors[0].toObject().value("unit").toString(), "ue");
    EXPECT_EQ(QJsonDocument::fromJson(MqttPublisher::offlineStatus()).object(),
              QJsonObject({{"state", "offline"}}));
    EXPECT_EQ(QJsonDocument::fromJson(MqttPublisher::offlineStatus(3)).object(),
              QJsonObject({{"state", "offline"}, {"dropped", 3}}));
}

}  // namespace
