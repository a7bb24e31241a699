#pragma once

#include <QString>

class QSettings;

// Where and how the peaks are published to an MQTT broker. Plain values: the
// "MQTT" options panel and the headless programs' flags fill them, the
// publisher reads them. The password is deliberately not a member: it is never
// stored with the settings, only read when connecting (see resolveMqttPassword).
// A broker URL, parsed once where the text comes in (the store, the panel, a
// flag) and passed on as this value: the text as given, and either its parts
// or the reason it is refused.
struct MqttBrokerAddress {
    // mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX, trimmed; empty =
    // publishing off. The store and the panel keep this text.
    QString url;
    // Why `url` is refused (a sentence for the user); empty when it is valid.
    QString error;
    bool tls = false;
    QString host;
    int port = 0;
    // Topic prefix without leading or trailing "/"; never empty when valid.
    QString prefix;

    static MqttBrokerAddress fromUrl(const QString& text);
    bool isEmpty() const { return url.isEmpty(); }
    bool isValid() const { return !url.isEmpty() && error.isEmpty(); }
    // "host:port", the way messages name the broker.
    QString display() const;
    QString peaksTopic() const { return prefix + QStringLiteral("/peaks"); }
    QString statusTopic() const { return prefix + QStringLiteral("/status"); }
};

struct MqttSettings {
    // The broker; publishing is off while its URL is empty.
    MqttBrokerAddress broker;
    // Empty means defaultMqttClientId(program, instance) when the publisher starts.
    QString clientId;
    int qos = 1;  // 0 or 1
    QString user;
    // A file holding the password; used only when `user` is set.
    QString passwordFile;
    // CA certificates for mqtts (PEM); empty = the system's certificates.
    QString caFile;
    // How long the messages of a broker that cannot be reached are kept.
    int backlogSeconds = 600;
    // How long a clean stop waits for the broker to take what is still
    // queued; what it did not take by then counts as dropped.
    int drainSeconds = 10;

    bool enabled() const { return !broker.isEmpty(); }
    bool operator==(const MqttSettings& other) const;
    bool operator!=(const MqttSettings& other) const { return !(*this == other); }
};

// Parses mqtt://HOST[:PORT]/PREFIX (port 1883 by default) or mqtts://...
// (port 8883) into the parts of `address` (its `url` and `error` are left
// alone; MqttBrokerAddress::fromUrl sets them). On failure returns false and
// sets `error` to a sentence for the user. A user or password inside the URL is refused: the URL is stored in the
// settings file, and the password must never be.
bool parseMqttUrl(const QString& url, MqttBrokerAddress* address, QString* error);

// "<host name>-<program>-<instance>", the client id used when none is set:
// stable across restarts and different for every instrument of one host, so
// that two recorders never take each other's place at the broker. `instance`
// is the experiment name; without one, the topic prefix of `broker` (its "/"
// as "-") stands in, and without that the id is "<host name>-<program>".
QString defaultMqttClientId(const QString& program, const QString& instance,
                            const MqttBrokerAddress& broker = MqttBrokerAddress());

// Checks every value (URL, QoS, backlog, drain time); on failure sets `error`.
// The URL is not parsed again: its verdict came with `settings.broker`.
bool validateMqttSettings(const MqttSettings& settings, QString* error);

// The settings live in the group "mqtt" of the settings store; the password is
// never among them. Missing keys give the defaults.
MqttSettings loadMqttSettings(QSettings& store);
void saveMqttSettings(QSettings& store, const MqttSettings& settings);

// The password for `settings.user`: from `settings.passwordFile` when one is
// named (refused unless it belongs to the user the program runs as and only
// that user may read it: no permission bits for group or others), else from the environment variable BRYTH_MQTT_PASSWORD,
// else none (empty). Without a user there is no password. Returns false with
// `error` set when the file is refused or unreadable; the error never contains
// the password.
bool resolveMqttPassword(const MqttSettings& settings, QString* password, QString* error);

// The environment variable that may hold the password.
extern const char* const MQTT_PASSWORD_ENV;

// The headless programs' flags: "--mqtt URL", "--mqtt-qos N", "--mqtt-user U",
// "--mqtt-password-file F", "--mqtt-ca F", "--mqtt-client-id ID",
// "--mqtt-drain SECONDS". Each takes a value.
bool isMqttFlag(const QString& flag);
// Applies one flag (with its leading dashes) and its value to `settings`.
// Returns false and sets `error` for an unknown flag or a bad value.
bool applyMqttFlag(MqttSettings* settings, const QString& flag, const QString& value,
                   QString* error);
// Lines for a --help text, one per flag.
QString mqttFlagsHelp();
