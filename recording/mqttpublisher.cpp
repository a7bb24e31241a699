#include "mqttpublisher.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QFileInfo>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "recordformat.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Messages handed to the library and not yet acknowledged. Bounds what is
// sent again after a lost connection and the library's own queue.
constexpr int MAX_IN_FLIGHT = 64;
constexpr int KEEPALIVE_SECONDS = 10;
// Without a CONNACK by then, the attempt is abandoned and retried. Shorter
// than the keep-alive, whose expiry the library reports with no reason.
constexpr Millis CONNECT_TIMEOUT{8000};
constexpr Millis FIRST_RETRY{250};
constexpr Millis LAST_RETRY{4000};
// A connection that lasted this long was a good one: the pause between
// attempts starts again from FIRST_RETRY and a later problem is told anew.
// A shorter one (a broker that accepts and then fails) changes neither, so
// it is told once and retried at the growing pace.
constexpr Millis STABLE_CONNECTION{10000};
// After another client took over our client id we give way this long
// before taking it back, rather than knocking each other off in a loop.
constexpr Millis TAKEOVER_RETRY{60000};
// A broker closes the old connection of a client id when another client
// connects with it, mostly without saying why; so many short connections in
// a row ended by the broker are taken for that (or for a broker that refuses
// what is sent), told once, and retried at the takeover's pace.
constexpr int SHORT_CONNECTIONS_FOR_VERDICT = 3;
// While a connection is being set up the socket is checked this often,
// because the library hides some of its handshake states from poll().
constexpr int CONNECTING_POLL_MS = 10;
constexpr int IDLE_POLL_MS = 500;
constexpr Millis DROP_REPORT_INTERVAL{1000};
// After the backlog's flush time, the "offline" status gets this much more.
constexpr Millis OFFLINE_GRACE{500};

// Rounds to 9 significant digits, so that the JSON writer's shortest
// round-trip notation shows at most 9 digits, as the queue text does.
double roundTo9Digits(double value) {
    char text[64];
    const auto written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    double rounded = value;
    std::from_chars(text, written.ptr, rounded);
    return rounded;
}

QJsonValue jsonNumber(double value) {
    if (!std::isfinite(value)) return QJsonValue(QJsonValue::Null);
    return QJsonValue(roundTo9Digits(value));
}

// The library's text without its "Connection Refused: " and final full stop.
QString connackReason(int code) {
    QString text = QString::fromUtf8(code >= 0x80 ? mosquitto_reason_string(code)
                                                  : mosquitto_connack_string(code));
    const int colon = text.indexOf(QLatin1String(": "));
    if (colon >= 0) text = text.mid(colon + 2);
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    return text;
}

// A host name looked up on a thread of its own. The thread is detached and
// holds the only other reference, so that nobody ever waits for a name
// server that does not answer: the publisher polls `done`.
struct HostLookup {
    std::mutex mutex;
    bool done = false;
    std::string numeric;  // the first address, as text
    QString error;
};

std::shared_ptr<HostLookup> startLookup(const std::string& host) {
    auto lookup = std::make_shared<HostLookup>();
    try {
        std::thread([lookup, host] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
            std::string numeric;
            QString error;
            char text[INET6_ADDRSTRLEN + 1] = {};
            if (rc != 0 || !found) {
                error = QString::fromLocal8Bit(gai_strerror(rc));
            } else if (getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr,
                                   0, NI_NUMERICHOST) == 0) {
                numeric = text;
            } else {
                error = QStringLiteral("no usable address");
            }
            if (found) freeaddrinfo(found);
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->numeric = numeric;
            lookup->error = error;
            lookup->done = true;
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->error = QString::fromLocal8Bit(e.what());
        lookup->done = true;
    }
    return lookup;
}

bool isNumericHost(const QString& host) {
    const QByteArray text = host.toLatin1();
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.constData(), buffer) == 1 ||
           inet_pton(AF_INET6, text.constData(), buffer) == 1;
}

void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

struct MqttPublisher::Worker {
    // A step waits as plain values and is formatted on this thread when it is
    // first handed to the library, so that the caller only copies (shared) values.
    struct Item {
        qint64 seq = 0;
        StepMessage step;
        QVector<MqttSensor> sensors;
        QByteArray payload;  // empty until first handed
        QByteArray topic;    // empty: PREFIX/peaks
        bool retained = false;
        int mid = 0;
        bool acknowledged = false;
    };

    MqttPublisher* owner;
    MqttBrokerAddress address;
    MqttSettings settings;
    QString password;
    QString clientId;
    QString runUtc;
    QString program;
    QString version;
    QByteArray peaksTopic;
    QByteArray statusTopic;
    int eventFd = -1;
    std::thread thread;

    // Shared with the callers of publish(), under `mutex`.
    mutable std::mutex mutex;
    std::deque<Item> queue;
    // The first `handed` items of the queue are with the library.
    int handed = 0;
    size_t capacity = 1;
    QVector<MqttSensor> sensors;
    bool statusDirty = true;
    bool statusOnConnect = false;
    quint64 dropped = 0;
    QString problemText;
    bool connected = false;
    bool stopping = false;
    Clock::time_point stopDeadline;

    // The publisher thread's own.
    mosquitto* client = nullptr;
    bool connackReceived = false;
    int connackCode = 0;
    Clock::time_point connectStarted;
    int handingMid = 0;
    bool handingDone = false;
    int statusMid = -1;
    bool offlineSent = false;
    bool offlineAcknowledged = false;
    QString tlsError;
    QString lastProblem;
    // Problems told once for the whole run, whatever comes between.
    QSet<QString> toldOnce;
    std::shared_ptr<HostLookup> lookup;
    std::string connectHost;
    int disconnectReason = 0;
    Clock::time_point connectedAt;
    bool stableReached = false;
    int shortConnections = 0;
    // What stop() found unacknowledged at the end of its drain time.
    quint64 undelivered = 0;
    quint64 reportedDropped = 0;
    Clock::time_point lastDropReport;
    Clock::time_point lastStatus;

    explicit Worker(MqttPublisher* owner) : owner(owner) {
        eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~Worker() {
        if (eventFd >= 0) close(eventFd);
    }

    void wake() {
        const uint64_t one = 1;
        // A full counter already means "wake up"; nothing is lost by ignoring it.
        [[maybe_unused]] const ssize_t written = write(eventFd, &one, sizeof one);
    }

    void drainWake() {
        uint64_t count;
        [[maybe_unused]] const ssize_t got = read(eventFd, &count, sizeof count);
    }

    // Waits for publish()/stop() or the timeout, and for the socket when there
    // is one; returns the socket's poll events.
    short waitForWork(int timeoutMs, int socket, bool wantWrite) {
        pollfd fds[2] = {{eventFd, POLLIN, 0}, {socket, POLLIN, 0}};
        if (wantWrite) fds[1].events |= POLLOUT;
        const int count = socket >= 0 ? 2 : 1;
        if (poll(fds, count, timeoutMs) <= 0) return 0;
        if (fds[0].revents & POLLIN) drainWake();
        return socket >= 0 ? fds[1].revents : 0;
    }

    // One round of network work after a wait. Once a plain connection is up
    // the poll() result drives the library's read and write directly, which
    // spares the select() of mosquitto_loop() on every step. While connecting,
    // and over TLS (whose library may hold decrypted bytes that poll() cannot
    // see), mosquitto_loop() does it all.
    int serviceNetwork(bool up, short events) {
        if (!up || address.tls) return mosquitto_loop(client, 0, 1);
        int rc = MOSQ_ERR_SUCCESS;
        if (events & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(client, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(client))
            rc = mosquitto_loop_write(client, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client);
        return rc;
    }

    bool isStopping() const {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    void report(const QString& reason, bool onceForTheRun = false) {
        const QString text = "MQTT broker " + address.display() + ": " + reason;
        {
            std::lock_guard<std::mutex> lock(mutex);
            problemText = text;
        }
        if (text == lastProblem || toldOnce.contains(text)) return;
        lastProblem = text;
        if (onceForTheRun) toldOnce.insert(text);
        emit owner->problem(text);
    }

    void setConnected(bool on) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (connected == on) return;
            connected = on;
            if (on) problemText.clear();
        }
        if (on) {
            connectedAt = Clock::now();
            stableReached = false;
        }
        emit owner->connectionChanged(on);
    }

    // Once a connection has lasted, its predecessors' problems are history.
    bool noteStable(Millis& retry) {
        if (stableReached || !isConnectedFlag() || Clock::now() - connectedAt < STABLE_CONNECTION)
            return false;
        stableReached = true;
        shortConnections = 0;
        retry = FIRST_RETRY;
        lastProblem.clear();
        return true;
    }

    // --- library callbacks (always on the publisher thread) ---------------

    static void onConnect(mosquitto*, void* self, int code) {
        auto* worker = static_cast<Worker*>(self);
        worker->connackReceived = true;
        worker->connackCode = code;
    }

    static void onDisconnect(mosquitto*, void* self, int reason, const mosquitto_property*) {
        static_cast<Worker*>(self)->disconnectReason = reason;
    }

    static void onPublish(mosquitto*, void* self, int mid) {
        static_cast<Worker*>(self)->acknowledge(mid);
    }

    static void onLog(mosquitto*, void* self, int level, const char* text) {
        if (!(level & MOSQ_LOG_ERR) || !text) return;
        // The library's TLS errors read "OpenSSL Error[0]: error:...:reason".
        const QString line = QString::fromUtf8(text);
        if (!line.startsWith(QLatin1String("OpenSSL Error"))) return;
        const int colon = line.lastIndexOf(QLatin1Char(':'));
        static_cast<Worker*>(self)->tlsError = line.mid(colon + 1).trimmed();
    }

    void acknowledge(int mid) {
        if (mid == handingMid) handingDone = true;
        if (mid == statusMid) {
            statusMid = -1;
            if (offlineSent) offlineAcknowledged = true;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < handed; ++i) {
            if (queue[i].mid == mid) {
                queue[i].acknowledged = true;
                break;
            }
        }
        while (handed > 0 && queue.front().acknowledged) {
            queue.pop_front();
            --handed;
        }
    }

    // --- connection --------------------------------------------------------

    QString reasonOf(int code, int savedErrno) const {
        if (!tlsError.isEmpty()) return "TLS handshake failed: " + tlsError;
        if (code == MOSQ_ERR_ERRNO) return QString::fromLocal8Bit(strerror(savedErrno));
        if (code == MOSQ_ERR_TLS) return QStringLiteral("TLS handshake failed");
        if (code == MOSQ_ERR_EAI) return QStringLiteral("the host name cannot be resolved");
        if (code == MOSQ_ERR_CONN_LOST) return QStringLiteral("connection lost");
        if (code == MOSQ_ERR_KEEPALIVE) return noAnswer();
        if (code == MOSQ_ERR_PROTOCOL || code == MOSQ_ERR_MALFORMED_PACKET)
            return QStringLiteral("the broker does not speak MQTT as expected");
        if (disconnectReason >= 0x80)
            return "the broker ended the connection: " +
                   QString::fromUtf8(mosquitto_reason_string(disconnectReason)).toLower();
        const QString text = QString::fromUtf8(mosquitto_strerror(code));
        // The library calls a code it has no text for "Unknown error.".
        if (text.startsWith(QLatin1String("Unknown")))
            return QStringLiteral("the MQTT library failed with code %1").arg(code);
        return text;
    }

    static QString noAnswer() {
        return QStringLiteral("no answer to the connection request within %1 s")
            .arg(CONNECT_TIMEOUT.count() / 1000);
    }

    bool connect() {
        tlsError.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            statusOnConnect = true;
        }
        connackReceived = false;
        connackCode = 0;
        statusMid = -1;
        disconnectReason = 0;
        client = mosquitto_new(clientId.toUtf8().constData(), true, this);
        if (!client) {
            report(QStringLiteral("the MQTT client cannot be created"));
            return false;
        }
        // MQTT 5, so that the broker says why it ends a connection (another
        // client with our id, for one).
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_callback_set(client, &Worker::onConnect);
        mosquitto_disconnect_v5_callback_set(client, &Worker::onDisconnect);
        mosquitto_publish_callback_set(client, &Worker::onPublish);
        mosquitto_log_callback_set(client, &Worker::onLog);
        mosquitto_max_inflight_messages_set(client, MAX_IN_FLIGHT + 2);
        const QByteArray offline = offlineStatus();
        mosquitto_will_set(client, statusTopic.constData(), offline.size(), offline.constData(), 1,
                           true);
        if (!settings.user.isEmpty()) {
            const QByteArray user = settings.user.toUtf8();
            const QByteArray secret = password.toUtf8();
            mosquitto_username_pw_set(client, user.constData(),
                                      password.isEmpty() ? nullptr : secret.constData());
        }
        if (address.tls) {
            const QByteArray ca = QFile::encodeName(settings.caFile);
            const int rc =
                settings.caFile.isEmpty()
                    ? mosquitto_tls_set(client, nullptr, "/etc/ssl/certs", nullptr, nullptr,
                                        nullptr)
                    : mosquitto_tls_set(client, ca.constData(), nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                report("the TLS set-up failed: " + QString::fromUtf8(mosquitto_strerror(rc)));
                dropClient();
                return false;
            }
        }
        // A numeric address needs no name server. Over TLS the library checks
        // the certificate against the name, so it gets the name, looked up
        // again (by then normally from the system's cache).
        const QByteArray host =
            address.tls ? address.host.toUtf8() : QByteArray::fromStdString(connectHost);
        errno = 0;
        const int rc =
            mosquitto_connect_async(client, host.constData(), address.port, KEEPALIVE_SECONDS);
        const int savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            report(reasonOf(rc, savedErrno));
            dropClient();
            return false;
        }
        connectStarted = Clock::now();
        return true;
    }

    void dropClient() {
        if (client) mosquitto_destroy(client);
        client = nullptr;
        connackReceived = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The library's copies are gone with it: send them again, in order.
            for (int i = 0; i < handed; ++i) queue[i].mid = 0;
            handed = 0;
        }
        setConnected(false);
    }

    void lose(const QString& reason, bool onceForTheRun = false) {
        report(reason, onceForTheRun);
        dropClient();
    }

    // --- sending -----------------------------------------------------------

    int publishRaw(const QByteArray& topic, const QByteArray& payload, bool retain, int qos) {
        handingMid = -1;
        handingDone = false;
        return mosquitto_publish(client, &handingMid, topic.constData(), payload.size(),
                                 payload.constData(), qos, retain);
    }

    // The online status goes out first on every connection, then again when
    // the sensors or the dropped count changed, at most once a second.
    void sendStatusIfDue(bool stoppingNow) {
        if (stoppingNow) return;
        QByteArray status;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const bool due = statusOnConnect ||
                             (statusDirty && Clock::now() - lastStatus >= DROP_REPORT_INTERVAL);
            if (!due) return;
            statusOnConnect = false;
            statusDirty = false;
            status = formatOnlineStatus(program, version, sensors, dropped);
        }
        lastStatus = Clock::now();
        if (publishRaw(statusTopic, status, true, 1) == MOSQ_ERR_SUCCESS)
            statusMid = handingDone ? -1 : handingMid;
    }

    // Hands queued messages to the library, oldest first, up to MAX_IN_FLIGHT.
    // Returns a library error, if any.
    int handOver() {
        for (;;) {
            QByteArray payload;
            QByteArray topic;
            bool retained = false;
            qint64 seq = 0;
            StepMessage step;
            QVector<MqttSensor> stepSensors;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (handed >= MAX_IN_FLIGHT || handed >= static_cast<int>(queue.size()))
                    return MOSQ_ERR_SUCCESS;
                const Item& next = queue[handed];
                payload = next.payload;
                topic = next.topic;
                retained = next.retained;
                if (payload.isEmpty()) {
                    seq = next.seq;
                    step = next.step;
                    stepSensors = next.sensors;
                }
                ++handed;
            }
            if (payload.isEmpty()) payload = formatStep(seq, step, stepSensors, runUtc);
            const int rc = publishRaw(topic.isEmpty() ? peaksTopic : topic, payload, retained,
                                      settings.qos);
            std::lock_guard<std::mutex> lock(mutex);
            // Only the worker removes handed items, so the item is still at handed - 1.
            Item& item = queue[handed - 1];
            item.payload = payload;
            if (rc != MOSQ_ERR_SUCCESS) {
                item.mid = 0;
                --handed;
                return rc;
            }
            item.mid = handingMid;
            if (handingDone) {
                item.acknowledged = true;
                while (handed > 0 && queue.front().acknowledged) {
                    queue.pop_front();
                    --handed;
                }
            }
        }
    }

    void reportDrops() {
        quint64 total;
        {
            std::lock_guard<std::mutex> lock(mutex);
            total = dropped;
        }
        if (total == reportedDropped) return;
        const auto now = Clock::now();
        if (now - lastDropReport < DROP_REPORT_INTERVAL) return;
        lastDropReport = now;
        reportedDropped = total;
        emit owner->droppedChanged(total);
    }

    void finishConnected() {
        mosquitto_disconnect(client);
        mosquitto_loop(client, 0, 1);
        mosquitto_destroy(client);
        client = nullptr;
        setConnected(false);
    }

    enum class HostState { Ready, Pending, Failed };

    // A numeric address is ready at once; a name once its lookup finished
    // (looked up again for every new attempt, so that a moved broker is found).
    HostState hostReady() {
        if (isNumericHost(address.host)) {
            connectHost = address.host.toStdString();
            return HostState::Ready;
        }
        if (!lookup) lookup = startLookup(address.host.toStdString());
        QString error;
        {
            std::lock_guard<std::mutex> lock(lookup->mutex);
            if (!lookup->done) return HostState::Pending;
            connectHost = lookup->numeric;
            error = lookup->error;
        }
        lookup.reset();
        if (error.isEmpty()) return HostState::Ready;
        report("the host name cannot be resolved: " + error);
        return HostState::Failed;
    }

    // The end of stop()'s drain time: whatever the broker has not
    // acknowledged is dropped and counted.
    void countUndelivered() {
        std::lock_guard<std::mutex> lock(mutex);
        undelivered += queue.size();
        dropped += queue.size();
        queue.clear();
        handed = 0;
    }

    void run() {
        Millis retry = FIRST_RETRY;
        auto nextAttempt = Clock::now();
        const auto backOff = [&] {
            nextAttempt = Clock::now() + retry;
            retry = std::min(retry * 2, LAST_RETRY);
        };
        for (;;) {
            reportDrops();
            bool stoppingNow;
            Clock::time_point deadline;
            {
                std::lock_guard<std::mutex> lock(mutex);
                stoppingNow = stopping;
                deadline = stopDeadline;
            }
            const auto now = Clock::now();
            // Without a connection a stop ends as soon as nothing waits, the
            // drain time is over, or the last attempt failed (a broker that
            // is away takes nothing within seconds, and a window must not
            // hang for it); an attempt under way is given the drain time.
            if (stoppingNow && !isConnectedFlag() &&
                (queuedCountLocked() == 0 || now >= deadline || !currentProblem().isEmpty())) {
                countUndelivered();
                if (client) dropClient();
                return;
            }
            if (!client) {
                if (now < nextAttempt) {
                    auto until = nextAttempt;
                    if (stoppingNow) until = std::min(until, deadline);
                    const auto wait = std::chrono::duration_cast<Millis>(until - now).count() + 1;
                    waitForWork(static_cast<int>(std::min<long long>(wait, IDLE_POLL_MS)), -1,
                                false);
                    continue;
                }
                const HostState host = hostReady();
                if (host == HostState::Pending) {
                    waitForWork(CONNECTING_POLL_MS, -1, false);
                    continue;
                }
                if (host == HostState::Failed || !connect()) {
                    backOff();
                    continue;
                }
            }

            if (connackReceived && connackCode != 0) {
                lose("login refused: " + connackReason(connackCode));
                backOff();
                continue;
            }
            const bool up = connackReceived;
            if (up && !isConnectedFlag()) setConnected(true);
            if (up) noteStable(retry);
            if (!up && now - connectStarted > CONNECT_TIMEOUT) {
                lose(noAnswer());
                backOff();
                continue;
            }

            int rc = MOSQ_ERR_SUCCESS;
            if (up) {
                sendStatusIfDue(stoppingNow);
                rc = handOver();
                if (rc == MOSQ_ERR_SUCCESS && stoppingNow) {
                    const bool drained = queuedCountLocked() == 0;
                    if (!offlineSent && (drained || now >= deadline)) {
                        countUndelivered();
                        offlineSent = true;
                        const QByteArray offline = offlineStatus(static_cast<qint64>(droppedNow()));
                        if (publishRaw(statusTopic, offline, true, 1) == MOSQ_ERR_SUCCESS)
                            statusMid = handingMid;
                        if (handingDone) offlineAcknowledged = true;
                    }
                    if (offlineSent && (offlineAcknowledged || now >= deadline + OFFLINE_GRACE)) {
                        finishConnected();
                        return;
                    }
                }
            }
            if (rc == MOSQ_ERR_SUCCESS) {
                const int timeout = (!up || stoppingNow) ? CONNECTING_POLL_MS : IDLE_POLL_MS;
                const short events =
                    waitForWork(timeout, mosquitto_socket(client), mosquitto_want_write(client));
                errno = 0;
                rc = serviceNetwork(up, events);
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                const int savedErrno = errno;
                if (offlineSent) {
                    // Stopping, and everything is settled but the goodbye.
                    dropClient();
                    return;
                }
                // A refused CONNACK ends the loop call that received it.
                if (connackReceived && connackCode != 0) continue;
                const bool takenOver = disconnectReason == MQTT_RC_SESSION_TAKEN_OVER;
                const bool endedShort = up && !stableReached;
                if (takenOver ||
                    (endedShort && ++shortConnections >= SHORT_CONNECTIONS_FOR_VERDICT)) {
                    const QString why =
                        takenOver ? QStringLiteral("another client connected with the same client "
                                                   "id \"%1\" and took this connection over")
                                        .arg(clientId)
                                  : QStringLiteral("the broker closed the connection soon after "
                                                   "accepting it, %1 times in a row: another "
                                                   "client probably uses the same client id "
                                                   "\"%2\", or the broker refuses what is sent")
                                        .arg(shortConnections)
                                        .arg(clientId);
                    lose(why + QStringLiteral("; give every instrument its own client id "
                                              "(--mqtt-client-id). Trying again every %1 s.")
                                   .arg(TAKEOVER_RETRY.count() / 1000),
                         true);
                    nextAttempt = Clock::now() + TAKEOVER_RETRY;
                    continue;
                }
                if (endedShort) {
                    // Told only if it happens again (above) or the next attempt fails.
                    dropClient();
                } else {
                    lose(reasonOf(rc, savedErrno));
                }
                backOff();
            }
        }
    }

    QString currentProblem() const {
        std::lock_guard<std::mutex> lock(mutex);
        return problemText;
    }

    quint64 droppedNow() const {
        std::lock_guard<std::mutex> lock(mutex);
        return dropped;
    }

    bool isConnectedFlag() const {
        std::lock_guard<std::mutex> lock(mutex);
        return connected;
    }

    int queuedCountLocked() const {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(queue.size());
    }
};

MqttPublisher::MqttPublisher(QObject* parent) : QObject(parent) {}

MqttPublisher::~MqttPublisher() {
    stop();
}

bool MqttPublisher::start(const MqttSettings& settings, const QString& program,
                          const QString& version, const QVector<MqttSensor>& sensors,
                          double periodMs, const QString& instance) {
    stop();
    if (runUtc.isEmpty()) {
        QByteArray text;
        appendUtc(text, QDateTime::currentMSecsSinceEpoch());
        runUtc = QString::fromLatin1(text);
    }
    initialiseLibrary();
    auto next = std::make_unique<Worker>(this);
    auto refuse = [&](const QString& text) {
        std::lock_guard<std::mutex> lock(next->mutex);
        next->problemText = text;
        // Kept so that problemText() tells why nothing is published.
        worker = std::move(next);
        emit problem(text);
        return false;
    };
    QString error;
    if (!validateMqttSettings(settings, &error)) return refuse(error);
    next->address = settings.broker;
    if (!settings.caFile.isEmpty() && !QFileInfo(settings.caFile).isReadable())
        return refuse("The MQTT CA file " + settings.caFile + " cannot be read.");
    if (!resolveMqttPassword(settings, &next->password, &error)) return refuse(error);
    if (next->eventFd < 0) return refuse(QStringLiteral("The MQTT publisher cannot be set up."));

    next->settings = settings;
    next->clientId = settings.clientId.isEmpty()
                         ? defaultMqttClientId(program, instance, settings.broker)
                         : settings.clientId;
    next->program = program;
    next->version = version;
    next->runUtc = runUtc;
    next->sensors = sensors;
    next->peaksTopic = next->address.peaksTopic().toUtf8();
    next->statusTopic = next->address.statusTopic().toUtf8();
    const double period = periodMs > 0 ? periodMs : 1.0;
    next->capacity =
        static_cast<size_t>(std::max(1.0, std::ceil(settings.backlogSeconds * 1000.0 / period)));
    Worker* raw = next.get();
    worker = std::move(next);
    worker->thread = std::thread([raw] { raw->run(); });
    return true;
}

quint64 MqttPublisher::stop(int drainMs) {
    if (!worker) return 0;
    quint64 undelivered = 0;
    if (worker->thread.joinable()) {
        const int ms = drainMs >= 0 ? drainMs : worker->settings.drainSeconds * 1000;
        {
            std::lock_guard<std::mutex> lock(worker->mutex);
            worker->stopping = true;
            worker->stopDeadline = Clock::now() + Millis(std::max(0, ms));
        }
        worker->wake();
        worker->thread.join();
        undelivered = worker->undelivered;
    }
    lastClientId = worker->clientId;
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        lastDropped = worker->dropped;
    }
    worker.reset();
    return undelivered;
}

QString MqttPublisher::clientId() const {
    return worker ? worker->clientId : lastClientId;
}

bool MqttPublisher::isRunning() const {
    return worker && worker->thread.joinable();
}

void MqttPublisher::publish(const StepMessage& step) {
    if (!isRunning()) return;
    Worker& w = *worker;
    Worker::Item item;
    item.seq = nextSeq++;
    item.step = step;  // implicitly shared vectors: no copy of the values
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        item.sensors = w.sensors;
        w.queue.push_back(std::move(item));
        // Only what waits counts against the backlog; the oldest waiting goes.
        if (w.queue.size() - static_cast<size_t>(w.handed) > w.capacity) {
            w.queue.erase(w.queue.begin() + w.handed);
            ++w.dropped;
            w.statusDirty = true;
        }
    }
    w.wake();
}

void MqttPublisher::publishMessage(const char* topic, const QByteArray& payload, bool retained) {
    if (!isRunning()) return;
    Worker& w = *worker;
    Worker::Item item;
    item.payload = payload;
    item.retained = retained;
    // The address is set before the thread starts and never changes.
    item.topic = (w.address.prefix + QLatin1Char('/') + QLatin1String(topic)).toUtf8();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.queue.push_back(std::move(item));
    }
    w.wake();
}

void MqttPublisher::setSensors(const QVector<MqttSensor>& sensors) {
    if (!worker) return;
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->sensors = sensors;
        worker->statusDirty = true;
    }
    worker->wake();
}

quint64 MqttPublisher::droppedCount() const {
    if (!worker) return lastDropped;
    std::lock_guard<std::mutex> lock(worker->mutex);
    return worker->dropped;
}

int MqttPublisher::queuedCount() const {
    if (!worker) return 0;
    std::lock_guard<std::mutex> lock(worker->mutex);
    return static_cast<int>(worker->queue.size());
}

QString MqttPublisher::problemText() const {
    if (!worker) return QString();
    std::lock_guard<std::mutex> lock(worker->mutex);
    return worker->problemText;
}

bool MqttPublisher::isConnected() const {
    if (!worker) return false;
    std::lock_guard<std::mutex> lock(worker->mutex);
    return worker->connected;
}

QByteArray MqttPublisher::formatStep(qint64 seq, const StepMessage& step,
                                     const QVector<MqttSensor>& sensors, const QString& run) {
    QJsonObject message;
    if (!run.isEmpty()) message.insert(QStringLiteral("run"), run);
    message.insert(QStringLiteral("seq"), static_cast<double>(seq));
    message.insert(QStringLiteral("time_ms"), static_cast<double>(step.timeMs));
    const qint64 utcMs =
        step.utc.isValid() ? step.utc.toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    QByteArray utc;
    appendUtc(utc, utcMs);
    message.insert(QStringLiteral("utc"), QString::fromLatin1(utc));
    QJsonArray peaks;
    for (double peak : step.peaksNm) peaks.append(jsonNumber(peak));
    message.insert(QStringLiteral("peaks_nm"), peaks);
    if (!sensors.isEmpty() && step.hasSensors) {
        QJsonObject values;
        QJsonObject uncertainties;
        for (int i = 0; i < sensors.size(); ++i) {
            const double value = i < step.sensorValues.size() ? step.sensorValues.at(i) : NAN;
            QJsonObject sensor;
            sensor.insert(QStringLiteral("value"), jsonNumber(value));
            sensor.insert(QStringLiteral("unit"), sensors.at(i).unit);
            values.insert(sensors.at(i).name, sensor);
            if (step.sensorUncertainties.isEmpty()) continue;
            const double u = i < step.sensorUncertainties.size() && !std::isnan(value)
                                 ? step.sensorUncertainties.at(i)
                                 : NAN;
            QJsonObject error;
            error.insert(QStringLiteral("value"), jsonNumber(u));
            error.insert(QStringLiteral("unit"), sensors.at(i).unit);
            uncertainties.insert(sensors.at(i).name, error);
        }
        message.insert(QStringLiteral("sensors"), values);
        if (!step.sensorUncertainties.isEmpty())
            message.insert(QStringLiteral("sensors_u"), uncertainties);
    }
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QByteArray MqttPublisher::formatOnlineStatus(const QString& program, const QString& version,
                                             const QVector<MqttSensor>& sensors, quint64 dropped) {
    QJsonArray list;
    for (const MqttSensor& sensor : sensors)
        list.append(QJsonObject{{QStringLiteral("name"), sensor.name},
                                {QStringLiteral("unit"), sensor.unit}});
    const QJsonObject status{{QStringLiteral("state"), QStringLiteral("online")},
                             {QStringLiteral("program"), program},
                             {QStringLiteral("version"), version},
                             {QStringLiteral("sensors"), list},
                             {QStringLiteral("dropped"), static_cast<double>(dropped)}};
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}

QByteArray MqttPublisher::offlineStatus(qint64 dropped) {
    QJsonObject status{{QStringLiteral("state"), QStringLiteral("offline")}};
    if (dropped >= 0) status.insert(QStringLiteral("dropped"), static_cast<double>(dropped));
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}
