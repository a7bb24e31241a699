/*
 * Turns MQTT publishing options into a checked MqttSettings value and back again. Broker URLs are
 * parsed once into an MqttBrokerAddress, which keeps the given text along with either its parts or
 * a refusal sentence. Settings come from a QSettings store or from headless flags, and
 * validateMqttSettings reuses the broker's verdict and checks the numeric ranges. The password
 * never travels with the rest: resolveMqttPassword reads it only when asked, from a private file
 * owned by the effective user or from the environment.
 */
#include "mqttsettings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSettings>
#include <QSysInfo>
#include <QUrl>
#include <cerrno>
#include <cstring>

#include "settingstable.h"

// The environment variable resolveMqttPassword falls back to when no password file is named; it is
// also quoted in messages and in the help text.
const char* const MQTT_PASSWORD_ENV = "BRYTH_MQTT_PASSWORD";

namespace {

// Keys relative to this group: saveMqttSettings writes them inside beginGroup, while
// loadMqttSettings joins group and key with "/" itself.
const QString GROUP = QStringLiteral("mqtt");
const QString KEY_URL = QStringLiteral("url");
const QString KEY_CLIENT_ID = QStringLiteral("clientId");
const QString KEY_QOS = QStringLiteral("qos");
const QString KEY_USER = QStringLiteral("user");
const QString KEY_PASSWORD_FILE = QStringLiteral("passwordFile");
const QString KEY_CA_FILE = QStringLiteral("caFile");
const QString KEY_BACKLOG = QStringLiteral("backlogSeconds");

// The drain flag's spelling comes from its settings table entry, the same entry that supplies its
// limits.
const QString FLAG_URL = QStringLiteral("--mqtt");
const QString FLAG_QOS = QStringLiteral("--mqtt-qos");
const QString FLAG_USER = QStringLiteral("--mqtt-user");
const QString FLAG_PASSWORD_FILE = QStringLiteral("--mqtt-password-file");
const QString FLAG_CA = QStringLiteral("--mqtt-ca");
const QString FLAG_CLIENT_ID = QStringLiteral("--mqtt-client-id");
const QString FLAG_DRAIN = QString::fromLatin1(SettingsTable::MQTT_DRAIN_SECONDS.flag);

constexpr int PLAIN_PORT = 1883;
constexpr int TLS_PORT = 8883;
// A day of messages is far beyond what the memory of a small machine holds at
// the shortest period; longer backlogs are refused rather than silently cut.
constexpr int MAX_BACKLOG_SECONDS =
    static_cast<int>(SettingsTable::MQTT_BACKLOG_SECONDS.limits.maximum);

// Lets a check end with `return fail(...)` in one line; callers may pass a null error when they
// want only the verdict.
bool fail(QString* error, const QString& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

// Broker addresses compare by their URL text alone; host, port, prefix and error are not looked
// at.
bool MqttSettings::operator==(const MqttSettings& other) const {
    return broker.url == other.broker.url && clientId == other.clientId && qos == other.qos &&
           user == other.user && passwordFile == other.passwordFile && caFile == other.caFile &&
           backlogSeconds == other.backlogSeconds && drainSeconds == other.drainSeconds;
}

// An invalid address still carries the user's text. Empty text gets an error sentence too, yet
// isEmpty() stays true, so enabled() reads it as publishing off.
MqttBrokerAddress MqttBrokerAddress::fromUrl(const QString& text) {
    MqttBrokerAddress address;
    address.url = text.trimmed();
    parseMqttUrl(address.url, &address, &address.error);
    return address;
}

QString MqttBrokerAddress::display() const {
    // IPv6 hosts contain ':' and are bracketed so the port stays distinct: host "::1" with port
    // 1883 shows as "[::1]:1883".
    const QString shownHost = host.contains(QLatin1Char(':')) ? "[" + host + "]" : host;
    return shownHost + QLatin1Char(':') + QString::number(port);
}

// The checks run in order and the first failure wins. `address` is written only after all of them
// pass, so a refused URL leaves its parts as they were.
bool parseMqttUrl(const QString& text, MqttBrokerAddress* address, QString* error) {
    const QString trimmed = text.trimmed();
    const QString example = QStringLiteral(" (for example mqtt://broker.local/bridge1)");
    if (trimmed.isEmpty()) return fail(error, "The MQTT broker URL is empty" + example + ".");
    // StrictMode makes malformed text fail isValid() instead of being tolerated.
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid())
        return fail(error,
                    "The MQTT broker URL \"" + trimmed + "\" is not a valid URL" + example + ".");
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))
        return fail(error,
                    "The MQTT broker URL must start with mqtt:// or mqtts://" + example + ".");
    // The URL text is what saveMqttSettings stores, so credentials inside it would reach the
    // settings file.
    if (!url.userInfo().isEmpty())
        return fail(error,
                    QStringLiteral("The MQTT broker URL must not contain a user or password: set "
                                   "the user apart and keep the password in a file or in ") +
                        MQTT_PASSWORD_ENV + ".");
    if (url.host().isEmpty())
        return fail(error, "The MQTT broker URL names no host" + example + ".");
    // A "#" starts the URL's fragment, so a wildcard there never reaches the path.
    if (url.hasFragment())
        return fail(error, QStringLiteral("The topic prefix must not contain + or #."));
    if (url.hasQuery())
        return fail(error, QStringLiteral("The MQTT broker URL must not have a query (\"?\")."));
    QString prefix = url.path();
    while (prefix.startsWith(QLatin1Char('/'))) prefix.remove(0, 1);
    while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
    if (prefix.isEmpty())
        return fail(error,
                    "The MQTT broker URL needs a topic prefix after the host" + example + ".");
    // These are MQTT wildcards, which may not appear in the topics a client publishes to;
    // peaksTopic() and statusTopic() build on this prefix.
    if (prefix.contains(QLatin1Char('+')) || prefix.contains(QLatin1Char('#')))
        return fail(error, "The topic prefix \"" + prefix + "\" must not contain + or #.");
    if (prefix.contains(QStringLiteral("//")))
        return fail(error, "The topic prefix \"" + prefix + "\" has an empty level.");

    const bool tls = scheme == QLatin1String("mqtts");
    if (address) {
        address->tls = tls;
        address->host = url.host();
        // QUrl::port returns the given default only when the URL itself has no port.
        address->port = url.port(tls ? TLS_PORT : PLAIN_PORT);
        address->prefix = prefix;
    }
    return true;
}

// Example: host "lab1", program "recorder", no instance and prefix "site/bridge1" give
// "lab1-recorder-site-bridge1". An unknown host name becomes "localhost".
QString defaultMqttClientId(const QString& program, const QString& instance,
                            const MqttBrokerAddress& broker) {
    QString host = QSysInfo::machineHostName();
    if (host.isEmpty()) host = QStringLiteral("localhost");
    QString id = host + QLatin1Char('-') + program;
    QString name = instance.trimmed();
    // The prefix stands in only for a valid broker; with neither an instance nor a valid broker
    // the id is "<host>-<program>".
    if (name.isEmpty() && broker.isValid())
        name = QString(broker.prefix).replace(QLatin1Char('/'), QLatin1Char('-'));
    if (!name.isEmpty()) id += QLatin1Char('-') + name;
    return id;
}

bool validateMqttSettings(const MqttSettings& settings, QString* error) {
    // An empty broker is not valid, so disabled settings fail here as well, with whatever error
    // text the address carries.
    if (!settings.broker.isValid()) return fail(error, settings.broker.error);
    if (settings.qos != 0 && settings.qos != 1)
        return fail(error,
                    "The MQTT QoS must be 0 or 1, not " + QString::number(settings.qos) + ".");
    if (settings.backlogSeconds < 0 || settings.backlogSeconds > MAX_BACKLOG_SECONDS)
        return fail(error, "The MQTT backlog must be between 0 and " +
                               QString::number(MAX_BACKLOG_SECONDS) + " seconds.");
    const FieldLimits& drain = SettingsTable::MQTT_DRAIN_SECONDS.limits;
    // Drain uses both table limits, while backlog is checked against 0 and the table maximum.
    if (settings.drainSeconds < drain.minimum || settings.drainSeconds > drain.maximum)
        return fail(error, QStringLiteral("The MQTT drain time must be between %1 and %2 seconds.")
                               .arg(drain.minimum)
                               .arg(drain.maximum));
    return true;
}

MqttSettings loadMqttSettings(QSettings& store) {
    MqttSettings settings;
    // Each text key becomes "mqtt/<key>" as Latin-1 for readTextSetting; the fallbacks are the
    // struct defaults. The numeric values are read through their SettingsTable entries instead.
    const auto text = [&store](const QString& key, const QString& fallback) {
        return readTextSetting(store, (GROUP + QLatin1Char('/') + key).toLatin1().constData(),
                               fallback);
    };
    // A stored URL that no longer parses still loads, carrying its refusal in the address, rather
    // than being dropped.
    settings.broker = MqttBrokerAddress::fromUrl(text(KEY_URL, QString()));
    settings.clientId = text(KEY_CLIENT_ID, settings.clientId);
    settings.qos = readIntegerSetting(store, SettingsTable::MQTT_QOS);
    settings.user = text(KEY_USER, settings.user);
    settings.passwordFile = text(KEY_PASSWORD_FILE, settings.passwordFile);
    settings.caFile = text(KEY_CA_FILE, settings.caFile);
    settings.backlogSeconds = readIntegerSetting(store, SettingsTable::MQTT_BACKLOG_SECONDS);
    settings.drainSeconds = readIntegerSetting(store, SettingsTable::MQTT_DRAIN_SECONDS);
    return settings;
}

void saveMqttSettings(QSettings& store, const MqttSettings& settings) {
    store.beginGroup(GROUP);
    store.setValue(KEY_URL, settings.broker.url);
    store.setValue(KEY_CLIENT_ID, settings.clientId);
    store.setValue(KEY_QOS, settings.qos);
    store.setValue(KEY_USER, settings.user);
    store.setValue(KEY_PASSWORD_FILE, settings.passwordFile);
    store.setValue(KEY_CA_FILE, settings.caFile);
    store.setValue(KEY_BACKLOG, settings.backlogSeconds);
    store.endGroup();
    // Written after endGroup(), so the drain value goes under its table key exactly as given, not
    // under "mqtt/".
    store.setValue(QLatin1String(SettingsTable::MQTT_DRAIN_SECONDS.key), settings.drainSeconds);
}

// `password` must not be null, and it is cleared first so no return leaves an earlier value in it.
// With no user, the result is an empty password and true. A named file takes precedence over the
// environment, and an unset variable gives an empty password.
bool resolveMqttPassword(const MqttSettings& settings, QString* password, QString* error) {
    password->clear();
    if (settings.user.isEmpty()) return true;
    if (!settings.passwordFile.isEmpty()) {
        const QByteArray path = QFile::encodeName(settings.passwordFile);
        struct stat info;
        if (stat(path.constData(), &info) != 0)
            return fail(error, "The MQTT password file " + settings.passwordFile +
                                   " cannot be read: " + QString::fromLocal8Bit(strerror(errno)) +
                                   ".");
        if (!S_ISREG(info.st_mode))
            return fail(error,
                        "The MQTT password file " + settings.passwordFile + " is not a file.");
        // Another user's file could be swapped for one of their choosing; as
        // root the mode check alone would not even show that it is theirs.
        if (info.st_uid != geteuid()) {
            // Names the owner for the message, falling back to the numeric uid when no passwd
            // entry exists.
            const passwd* owner = getpwuid(info.st_uid);
            const QString ownerName =
                owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(info.st_uid);
            return fail(error, "The MQTT password file " + settings.passwordFile +
                                   " is refused: it belongs to the user " + ownerName +
                                   ", not to the user this program runs as.");
        }
        // Any group or other bit refuses the file, execute included; a file with mode 0644 is
        // reported as "644".
        if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            return fail(error, "The MQTT password file " + settings.passwordFile +
                                   " is refused: others than its owner may access it (mode " +
                                   QString::number(info.st_mode & 0777, 8) +
                                   "); make it private with chmod 600.");
        QFile file(settings.passwordFile);
        if (!file.open(QIODevice::ReadOnly))
            return fail(error, "The MQTT password file " + settings.passwordFile +
                                   " cannot be read: " + file.errorString() + ".");
        // The first line is the password; a final line feed is the editor's, not the password's.
        QByteArray content = file.readAll();
        // Only the first line counts, and a CR before its LF is dropped: "secret\r\nx\n" gives
        // "secret". A file without any line feed is taken whole, and an empty file gives an empty
        // password with true.
        const int end = content.indexOf('\n');
        if (end >= 0) content.truncate(end);
        if (content.endsWith('\r')) content.chop(1);
        *password = QString::fromUtf8(content);
        return true;
    }
    *password = QString::fromLocal8Bit(qgetenv(MQTT_PASSWORD_ENV));
    return true;
}

// Recognises only the flag names; values are checked by applyMqttFlag.
bool isMqttFlag(const QString& flag) {
    return flag == FLAG_URL || flag == FLAG_QOS || flag == FLAG_USER ||
           flag == FLAG_PASSWORD_FILE || flag == FLAG_CA || flag == FLAG_CLIENT_ID ||
           flag == FLAG_DRAIN;
}

bool applyMqttFlag(MqttSettings* settings, const QString& flag, const QString& value,
                   QString* error) {
    // Each branch checks only its own value, and `settings` changes only on success, so a refused
    // flag keeps the earlier value. --mqtt-user accepts an empty value, which clears the user, and
    // with it any password lookup.
    if (flag == FLAG_URL) {
        const MqttBrokerAddress broker = MqttBrokerAddress::fromUrl(value);
        if (!broker.isValid()) return fail(error, broker.error);
        settings->broker = broker;
    } else if (flag == FLAG_QOS) {
        // parseNumberFlag checks the value against the table limits; the double is then truncated
        // toward zero by the cast.
        double qos = 0.0;
        const QString reason = parseNumberFlag(SettingsTable::MQTT_QOS.flag, value,
                                               SettingsTable::MQTT_QOS.limits, qos);
        if (!reason.isEmpty()) return fail(error, reason);
        settings->qos = static_cast<int>(qos);
    } else if (flag == FLAG_USER) {
        settings->user = value;
    } else if (flag == FLAG_PASSWORD_FILE) {
        if (value.isEmpty()) return fail(error, FLAG_PASSWORD_FILE + " needs a file name.");
        settings->passwordFile = value;
    } else if (flag == FLAG_CA) {
        if (value.isEmpty()) return fail(error, FLAG_CA + " needs a file name.");
        settings->caFile = value;
    } else if (flag == FLAG_CLIENT_ID) {
        // The id is stored trimmed, and an id of only spaces is refused.
        if (value.trimmed().isEmpty()) return fail(error, FLAG_CLIENT_ID + " needs an id.");
        settings->clientId = value.trimmed();
    } else if (flag == FLAG_DRAIN) {
        double seconds = 0.0;
        const QString reason = parseNumberFlag(SettingsTable::MQTT_DRAIN_SECONDS.flag, value,
                                               SettingsTable::MQTT_DRAIN_SECONDS.limits, seconds);
        if (!reason.isEmpty()) return fail(error, reason);
        settings->drainSeconds = static_cast<int>(seconds);
    } else {
        return fail(error, "Unknown MQTT option " + flag + ".");
    }
    return true;
}

// Two literals joined around the environment variable's name; the defaults shown are those of
// MqttSettings.
QString mqttFlagsHelp() {
    return QStringLiteral(
               "  --mqtt URL                 publish to mqtt://HOST[:PORT]/PREFIX or mqtts://...\n"
               "  --mqtt-qos N               0 or 1 (default 1)\n"
               "  --mqtt-user U              user name for the broker\n"
               "  --mqtt-password-file F     file holding the password (mode 600); else ") +
           MQTT_PASSWORD_ENV +
           QStringLiteral(
               "\n"
               "  --mqtt-ca F                CA certificates (PEM) for mqtts\n"
               "  --mqtt-client-id ID        client id (default <host>-<program>-<name>)\n"
               "  --mqtt-drain SECONDS       at a stop, wait this long for the broker (default 10)\n");
}
