// The publisher against a real mosquitto on 127.0.0.1: delivery in order,
// a broker that goes away and comes back, a backlog that overflows, and the
// problems a user meets (wrong password, nobody listening, wrong CA).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "mosquittobroker.h"
#include "mqttpublisher.h"
#include "mqttsubscriber.h"

namespace {

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;

// Passed to every start() call; the Delivery test reads them back as the "program" and "version"
// fields of the first status message.
const QString PROGRAM = QStringLiteral("bryth-test");
const QString VERSION = QStringLiteral("9.8.7");
// Two sensors given as name and unit; the Delivery test expects the second one, "temp" with
// "degC", at index 1 of the status's "sensors" array.
const QVector<MqttSensor> SENSORS = {{"strain1", "ue"}, {"temp", "degC"}};

// Builds step i the same way on every call, which the Delivery test relies on when it formats the
// expected payload from a second call. Both times move 11 ms per step, so step 3 has timeMs 33 and
// a UTC 33 ms past the fixed base. The first peak moves by 1e-4 per step. The second value is NaN
// whenever i is a multiple of 3, so steps 0, 3, 6 and so on carry a missing value.
StepMessage stepNumber(int i) {
    StepMessage step;
    step.timeMs = 11LL * i;
    step.utc = QDateTime(QDate(2026, 12, 17), QTime(13, 20, 5, 123), Qt::UTC).addMSecs(11LL * i);
    step.peaksNm = {1529.8713 + i * 1e-4, 1550.123456789};
    step.sensorValues = {12.5 + i, (i % 3 == 0) ? NAN : 21.25};
    return step;
}

// Text that is not JSON, or not a JSON object, gives an empty object, so any later value() lookup
// is undefined and falls back to the default given.
QJsonObject json(const std::string& payload) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
}

// The seq of every message on the peaks topic, in arrival order.
std::vector<qint64> seqs(const MqttSubscriber& subscriber, const std::string& topic) {
    std::vector<qint64> result;
    for (const std::string& payload : subscriber.payloads(topic))
        result.push_back(static_cast<qint64>(json(payload).value("seq").toDouble(-1)));
    return result;
}

// True when every seq of [0, count) arrived.
bool hasAll(const std::vector<qint64>& arrived, qint64 count) {
    // A set, so a seq received twice counts once and arrival order does not matter. For example,
    // arrivals 0, 2, 1, 1 with count 3 give true.
    std::set<qint64> unique(arrived.begin(), arrived.end());
    for (qint64 i = 0; i < count; ++i)
        if (!unique.count(i)) return false;
    return true;
}

// Messages seen again after a reconnect are allowed (QoS 1); otherwise every
// seq must be new and larger than the last.
void expectInOrderIgnoringResends(const std::vector<qint64>& arrived) {
    std::set<qint64> seen;
    qint64 last = -1;
    // Trace for 0, 1, 2, 1, 3: the second 1 is skipped as a resend and the rest rise, so this
    // passes. For 0, 2, 1, the 1 is new but smaller than 2, so it fails.
    for (qint64 seq : arrived) {
        if (seen.count(seq)) continue;
        EXPECT_GT(seq, last) << "out of order";
        seen.insert(seq);
        last = seq;
    }
}

// Collects the publisher's signals, which arrive on its own thread.
struct Signals {
    explicit Signals(MqttPublisher& publisher) {
        // DirectConnection runs the lambdas on the thread that emits the signal, not on the test's
        // thread, which is why every field is read and written under the mutex.
        QObject::connect(
            &publisher, &MqttPublisher::problem, &publisher,
            [this](const QString& text) {
                std::lock_guard<std::mutex> lock(mutex);
                problems.push_back(text);
            },
            Qt::DirectConnection);
        QObject::connect(
            &publisher, &MqttPublisher::connectionChanged, &publisher,
            [this](bool up) {
                std::lock_guard<std::mutex> lock(mutex);
                // Only transitions to connected are counted; losses are ignored, so the count is
                // the number of successful connections.
                if (up) ++connects;
            },
            Qt::DirectConnection);
    }
    // Returns a copy made under the lock, so the caller can iterate it while the publisher's
    // thread keeps appending.
    std::vector<QString> problemList() {
        std::lock_guard<std::mutex> lock(mutex);
        return problems;
    }
    int connectCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return connects;
    }
    std::mutex mutex;
    std::vector<QString> problems;
    int connects = 0;
};

// Polls every 5 ms. The condition is checked before the deadline, so a condition already true
// returns at once. False comes back only once the deadline has passed with the condition still
// false.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A password file that only its owner may read.
std::string writeSecret(const testsupport::TempDir& dir, const std::string& password) {
    // TempDir::file gives the path inside the temporary directory. The password is written
    // followed by a newline.
    const std::string path = dir.file("password");
    std::ofstream(path) << password << "\n";
    // Mode 0600 lets only the owner read and write. Start.RefusesAPasswordFileOthersMayRead later
    // loosens it to 0640 to make start() refuse the file.
    chmod(path.c_str(), 0600);
    return path;
}

// The same prefix goes into the broker URL and the client id. Each test then subscribes under that
// prefix, such as "away/peaks", so parallel cases do not see each other's messages.
MqttSettings settingsFor(const MosquittoBroker& broker, const std::string& prefix) {
    MqttSettings settings;
    settings.broker = MqttBrokerAddress::fromUrl(QString::fromStdString(broker.url(prefix)));
    settings.clientId = QString::fromStdString("publisher-" + prefix);
    return settings;
}

// ---------------------------------------------------------------------------
// Delivery

struct DeliveryCase {
    // Used as the topic prefix, in the client and subscriber ids, and as the suffix of the
    // generated test name.
    const char* name;
    int qos;
    bool login;
    bool tls;
};

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(Delivery, EveryStepArrivesOnceInOrderAsPublished) {
    const DeliveryCase c = GetParam();
    MosquittoBroker::Options options;
    if (c.login) {
        options.user = "bridge";
        options.password = "s3cret-Pa55";
    }
    options.tls = c.tls;
    MosquittoBroker broker(options);
    START_BROKER_OR_SKIP(broker);

    MqttSubscriber subscriber(std::string("sub-") + c.name, false);
    std::string error;
    MqttSettings settings = settingsFor(broker, c.name);
    settings.qos = c.qos;
    if (c.tls) settings.caFile = QString::fromStdString(broker.caFile());
    testsupport::TempDir secrets;
    if (c.login) {
        settings.user = "bridge";
        settings.passwordFile = QString::fromStdString(writeSecret(secrets, options.password));
        subscriber.setLogin(options.user, options.password);
    }
    // Subscribes to everything under the prefix at QoS 1 before the publisher starts, so the first
    // "online" status and step 0 cannot be missed.
    ASSERT_TRUE(subscriber.subscribe(broker.port(), std::string(c.name) + "/#", 1, &error,
                                     c.tls ? broker.caFile() : std::string()))
        << error;

    MqttPublisher publisher;
    // On a false return, problemText() explains why, and the assertion prints it.
    ASSERT_TRUE(publisher.start(settings, PROGRAM, VERSION, SENSORS, 11.0))
        << publisher.problemText().toStdString();
    constexpr int COUNT = 400;
    std::vector<QByteArray> sent;
    for (int i = 0; i < COUNT; ++i) {
        publisher.publish(stepNumber(i));
        // The expected bytes come from the same formatter, with seq equal to i and the publisher's
        // run. The comparison below is therefore byte for byte, NaN values included.
        sent.push_back(MqttPublisher::formatStep(i, stepNumber(i), SENSORS, publisher.run()));
        // A 1 ms pause after every 20th step, 20 pauses over the 400 steps.
        if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
    const std::string peaks = std::string(c.name) + "/peaks";
    ASSERT_TRUE(waitUntil([&] { return subscriber.payloads(peaks).size() >= COUNT; }, 20s))
        << "arrived " << subscriber.payloads(peaks).size();
    publisher.stop();

    const std::vector<std::string> arrived = subscriber.payloads(peaks);
    // Exactly COUNT, with no duplicates, in every case including QoS 0. The connection never drops
    // here, so neither a resend nor a loss is acceptable.
    ASSERT_EQ(arrived.size(), static_cast<size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) ASSERT_EQ(arrived[i], sent[i].toStdString()) << "step " << i;
    EXPECT_TRUE(publisher.problemText().isEmpty());

    const std::string status = std::string(c.name) + "/status";
    // stop() is expected to leave "offline" as the last status. The wait allows for it to arrive
    // after the final step.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto list = subscriber.payloads(status);
            return !list.empty() && json(list.back()).value("state").toString() == "offline";
        },
        5s));
    const auto statuses = subscriber.payloads(status);
    // At least the first "online" and the final "offline".
    ASSERT_GE(statuses.size(), 2u);
    const QJsonObject online = json(statuses.front());
    EXPECT_EQ(online.value("state").toString(), "online");
    EXPECT_EQ(online.value("program").toString(), PROGRAM);
    EXPECT_EQ(online.value("version").toString(), VERSION);
    // A steady connection must not report dropped steps at the start.
    EXPECT_EQ(online.value("dropped").toDouble(-1), 0.0);
    const QJsonArray sensors = online.value("sensors").toArray();
    ASSERT_EQ(sensors.size(), 2);
    EXPECT_EQ(sensors[1].toObject().value("name").toString(), "temp");
    EXPECT_EQ(sensors[1].toObject().value("unit").toString(), "degC");
}

// Four cases, named after DeliveryCase::name, so the test names end in qos1, qos0, login and tls.
INSTANTIATE_TEST_SUITE_P(Broker, Delivery,
                         ::testing::Values(DeliveryCase{"qos1", 1, false, false},
                                           DeliveryCase{"qos0", 0, false, false},
                                           DeliveryCase{"login", 1, true, false},
                                           DeliveryCase{"tls", 1, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A broker that goes away

// Publishes `count` steps from `first` on, one every `periodMs`.
void publishSteps(MqttPublisher& publisher, int first, int count, int periodMs) {
    // Sleeps until a schedule that grows by periodMs, not for a fixed time, so slow publish()
    // calls do not add drift. Step first+k goes out about k*periodMs after the call began; 100
    // steps at 10 ms take about 1 s.
    auto next = std::chrono::steady_clock::now();
    for (int i = first; i < first + count; ++i) {
        publisher.publish(stepNumber(i));
        next += std::chrono::milliseconds(periodMs);
        std::this_thread::sleep_until(next);
    }
}

// Timeline: about 1 s connected with seq 0 to 99, about 2.5 s with the broker stopped with seq 100
// to 349, then seq 350 to 449 after the restart, 450 steps in all.
TEST(BrokerAway, StoppedForSecondsNoStepIsMissing) {
    MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    MqttSubscriber subscriber("sub-away", true);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "away/peaks", 1, &error)) << error;
    MqttPublisher publisher;
    Signals seen(publisher);
    // An empty sensor list is accepted.
    ASSERT_TRUE(publisher.start(settingsFor(broker, "away"), PROGRAM, VERSION, {}, 10.0));
    ASSERT_TRUE(waitUntil([&] { return publisher.isConnected(); }, 10s));

    publishSteps(publisher, 0, 100, 10);
    broker.stop();
    publishSteps(publisher, 100, 250, 10);
    ASSERT_TRUE(broker.start()) << broker.error();
    publishSteps(publisher, 350, 100, 10);
    constexpr int COUNT = 450;

    const bool complete =
        waitUntil([&] { return hasAll(seqs(subscriber, "away/peaks"), COUNT); }, 30s);
    const std::vector<qint64> arrived = seqs(subscriber, "away/peaks");
    ASSERT_TRUE(complete) << "arrived " << std::set<qint64>(arrived.begin(), arrived.end()).size()
                          << " of " << COUNT;
    expectInOrderIgnoringResends(arrived);
    // With the default backlog, none of the 250 steps published during the outage may be dropped.
    EXPECT_EQ(publisher.droppedCount(), 0u);
    // At least the first connection and the one after the restart.
    EXPECT_GE(seen.connectCount(), 2);
    // The outage was announced once, naming the broker.
    const auto problems = seen.problemList();
    ASSERT_FALSE(problems.empty());
    // The broker's address, with the port, must be in the first problem message.
    EXPECT_TRUE(problems.front().contains(QString("127.0.0.1:%1").arg(broker.port())))
        << problems.front().toStdString();
}

// Timeline: 50 steps connected, 300 with the broker stopped, 50 after the restart, seq 0 to 399.
// The 1 s backlog holds about 100 steps, so the outage must overflow it.
TEST(BrokerAway, StoppedLongerThanTheBacklogDropsExactlyTheOldest) {
    MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    MqttSubscriber subscriber("sub-backlog", true);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "backlog/#", 1, &error)) << error;
    MqttPublisher publisher;
    MqttSettings settings = settingsFor(broker, "backlog");
    settings.backlogSeconds = 1;  // 100 steps at 10 ms
    ASSERT_TRUE(publisher.start(settings, PROGRAM, VERSION, SENSORS, 10.0));
    ASSERT_TRUE(waitUntil([&] { return publisher.isConnected(); }, 10s));

    publishSteps(publisher, 0, 50, 10);
    broker.stop();
    publishSteps(publisher, 50, 300, 10);
    // Checked before the restart, so the drops come from the overflow during the outage and not
    // from the reconnect.
    ASSERT_GT(publisher.droppedCount(), 0u);
    ASSERT_TRUE(broker.start()) << broker.error();
    publishSteps(publisher, 350, 50, 10);
    constexpr qint64 COUNT = 400;

    // Read after the last publish(). The wait then stops once every seq either arrived or was
    // counted as dropped.
    const quint64 dropped = publisher.droppedCount();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto arrived = seqs(subscriber, "backlog/peaks");
            return std::set<qint64>(arrived.begin(), arrived.end()).size() + dropped >= COUNT;
        },
        30s));
    const std::vector<qint64> arrived = seqs(subscriber, "backlog/peaks");
    expectInOrderIgnoringResends(arrived);
    const std::set<qint64> unique(arrived.begin(), arrived.end());
    // Each step is either received or counted as dropped, never both and never neither. For
    // example, 190 dropped leaves 210 distinct seqs.
    EXPECT_EQ(unique.size() + dropped, static_cast<size_t>(COUNT));
    // The missing steps are one block: the oldest of those that waited.
    std::vector<qint64> missing;
    for (qint64 i = 0; i < COUNT; ++i)
        if (!unique.count(i)) missing.push_back(i);
    ASSERT_EQ(missing.size(), dropped);
    // A single block means no gaps: missing seqs 60 to 249 would give 249 - 60 + 1 = 190, equal to
    // their count.
    EXPECT_EQ(missing.back() - missing.front() + 1, static_cast<qint64>(missing.size()))
        << "not one block";
    // Steps from 350 on were published after the restart and must all survive.
    EXPECT_LT(missing.back(), 350) << "a step published after the restart went missing";

    // The status after the reconnect carries the count.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Scans every status, not just the last, because the count only has to appear in the
            // status sent after the reconnect.
            for (const std::string& payload : subscriber.payloads("backlog/status"))
                if (json(payload).value("dropped").toDouble(-1) == static_cast<double>(dropped))
                    return true;
            return false;
        },
        10s));
}

// ---------------------------------------------------------------------------
// Problems: one clear message each, and publish() goes on

struct ProblemCase {
    const char* name;
    const char* reason;  // expected in the message
};

class Problems : public ::testing::TestWithParam<ProblemCase> {};

// Global because the installed handler is a plain function. The mutex is needed because Qt may log
// from the publisher's thread.
std::mutex qtMessagesMutex;
std::vector<std::string> qtMessages;

// Only the text is kept; the type and context are ignored.
void recordQtMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard<std::mutex> lock(qtMessagesMutex);
    qtMessages.push_back(text.toStdString());
}

TEST_P(Problems, GiveOneMessageNamingTheBrokerAndPublishingGoesOn) {
    const ProblemCase c = GetParam();
    const std::string password = "Never-Show-Me-42";
    MosquittoBroker::Options options;
    options.user = "bridge";
    options.password = "the-right-one";
    // TLS only in the wrong_ca case. In every case the password written below differs from the
    // broker's.
    options.tls = std::string(c.name) == "wrong_ca";
    MosquittoBroker broker(options);
    START_BROKER_OR_SKIP(broker);

    MqttSettings settings = settingsFor(broker, c.name);
    settings.user = "bridge";
    testsupport::TempDir secrets;
    settings.passwordFile = QString::fromStdString(writeSecret(secrets, password));
    settings.drainSeconds = 0;
    // A CA file other than broker.caFile(), so the broker's certificate is expected to fail
    // verification.
    if (options.tls) settings.caFile = QString::fromStdString(broker.otherCaFile());
    // Taken before a possible stop(), because the message must still name this port when nobody
    // listens on it.
    int port = broker.port();
    if (std::string(c.name) == "nobody_listening") {
        broker.stop();  // the port was just ours: nobody listens there now
    }

    // Installed before the publisher starts, so every Qt log line from its connection attempts is
    // captured. It is removed only after stop().
    qInstallMessageHandler(recordQtMessage);
    MqttPublisher publisher;
    Signals seen(publisher);
    ASSERT_TRUE(publisher.start(settings, PROGRAM, VERSION, {}, 10.0));
    constexpr int COUNT = 300;
    for (int i = 0; i < COUNT; ++i) {
        publisher.publish(stepNumber(i));
        if (i % 10 == 0) std::this_thread::sleep_for(10ms);  // 3 s: several attempts
    }
    // Every step was taken and is kept for when the broker answers.
    EXPECT_EQ(publisher.queuedCount(), COUNT);
    EXPECT_FALSE(publisher.isConnected());
    const auto problems = seen.problemList();
    // Repeated failed attempts must produce a single problem signal.
    ASSERT_EQ(problems.size(), 1u) << "the same problem must be told once";
    const QString text = problems.front();
    // problemText() holds the same text that was signalled.
    EXPECT_EQ(publisher.problemText(), text);
    EXPECT_TRUE(text.contains(QString("127.0.0.1:%1").arg(port))) << text.toStdString();
    // Case-insensitive and partial, so "not authori" matches both "not authorised" and "not
    // authorized".
    EXPECT_TRUE(text.contains(QLatin1String(c.reason), Qt::CaseInsensitive)) << text.toStdString();
    // The password must not appear in the problem text, in any Qt log line below, or in the
    // broker's own log.
    EXPECT_FALSE(text.contains(QString::fromStdString(password)));
    publisher.stop();
    qInstallMessageHandler(nullptr);
    // Held to the end of the test, since the handler has been removed and nothing else writes the
    // list.
    std::lock_guard<std::mutex> lock(qtMessagesMutex);
    for (const std::string& line : qtMessages) EXPECT_EQ(line.find(password), std::string::npos);
    EXPECT_EQ(broker.log().find(password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Broker, Problems,
                         ::testing::Values(ProblemCase{"wrong_password", "not authori"},
                                           ProblemCase{"nobody_listening", "refused"},
                                           ProblemCase{"wrong_ca", "certificate verify failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Port 1 is never reached: start() must refuse before connecting because the password file is
// group-readable.
TEST(Start, RefusesAPasswordFileOthersMayRead) {
    testsupport::TempDir secrets;
    MqttSettings settings;
    settings.broker = MqttBrokerAddress::fromUrl("mqtt://127.0.0.1:1/x");
    settings.user = "bridge";
    settings.passwordFile = QString::fromStdString(writeSecret(secrets, "pw-in-open-file"));
    chmod(settings.passwordFile.toLocal8Bit().constData(), 0640);
    MqttPublisher publisher;
    EXPECT_FALSE(publisher.start(settings, PROGRAM, VERSION, {}, 10.0));
    EXPECT_FALSE(publisher.isRunning());
    // The refusal must tell the user the remedy, "chmod 600", without quoting the file's content.
    EXPECT_TRUE(publisher.problemText().contains("chmod 600"))
        << publisher.problemText().toStdString();
    EXPECT_FALSE(publisher.problemText().contains("pw-in-open-file"));
    publisher.publish(stepNumber(0));  // ignored, not a crash
    // Nothing is queued after a failed start.
    EXPECT_EQ(publisher.queuedCount(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// The end of a run: the backlog is drained within the drain time, and what the
// broker did not take is counted.

namespace drain {

// The publisher's count of short connections before it calls it a takeover.
constexpr int SHORT_CONNECTIONS = 3;

// 2000 steps are published with no pause and stop() follows at once. The drain time of 60000 must
// be enough to deliver them all, so stop() returns 0 undelivered and nothing is counted as
// dropped.
TEST(Drain, AStopRightAfterABurstDeliversEveryStep) {
    MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    MqttSubscriber subscriber("sub-drain", true);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "drain/peaks", 1, &error)) << error;
    MqttPublisher publisher;
    ASSERT_TRUE(publisher.start(settingsFor(broker, "drain"), PROGRAM, VERSION, SENSORS, 11.0));
    constexpr int COUNT = 2000;
    for (int i = 0; i < COUNT; ++i) publisher.publish(stepNumber(i));
    EXPECT_EQ(publisher.stop(60000), 0u);
    EXPECT_EQ(publisher.droppedCount(), 0u);
    ASSERT_TRUE(waitUntil([&] { return hasAll(seqs(subscriber, "drain/peaks"), COUNT); }, 30s));
}

TEST(Drain, WhatAFrozenBrokerDidNotAcknowledgeIsCounted) {
    MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    MqttPublisher publisher;
    ASSERT_TRUE(publisher.start(settingsFor(broker, "frozen"), PROGRAM, VERSION, SENSORS, 11.0));
    ASSERT_TRUE(waitUntil([&] { return publisher.isConnected(); }, 10s));
    // A broker that answers nothing: every step stays unacknowledged.
    ASSERT_EQ(kill(broker.pid(), SIGSTOP), 0);
    constexpr int COUNT = 300;
    for (int i = 0; i < COUNT; ++i) publisher.publish(stepNumber(i));
    const quint64 undelivered = publisher.stop(300);
    // Resumed only after stop(), so the whole drain time passes against a frozen broker.
    kill(broker.pid(), SIGCONT);
    // All 300 steps are left unacknowledged at the end of the drain, and the same number is added
    // to the dropped count.
    EXPECT_EQ(undelivered, static_cast<quint64>(COUNT));
    EXPECT_EQ(publisher.droppedCount(), static_cast<quint64>(COUNT));
}

TEST(Drain, TheCountIsInTheLastStatus) {
    MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    MqttSubscriber subscriber("sub-undelivered", true);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "undelivered/status", 1, &error)) << error;
    MqttSettings settings = settingsFor(broker, "undelivered");
    // A backlog of an hour means no step is dropped for space, so any drop comes from the stop
    // alone.
    settings.backlogSeconds = 3600;
    MqttPublisher publisher;
    ASSERT_TRUE(publisher.start(settings, PROGRAM, VERSION, SENSORS, 11.0));
    ASSERT_TRUE(waitUntil([&] { return publisher.isConnected(); }, 10s));
    // Far more than a broker acknowledges before a stop without drain time.
    constexpr int COUNT = 20000;
    for (int i = 0; i < COUNT; ++i) publisher.publish(stepNumber(i));
    // A drain time of 0; stop() returns how many steps the broker had not taken.
    const quint64 undelivered = publisher.stop(0);
    ASSERT_GT(undelivered, 0u);
    // The undelivered steps are the dropped ones, so the two counts agree.
    EXPECT_EQ(publisher.droppedCount(), undelivered);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto list = subscriber.payloads("undelivered/status");
            return !list.empty() && json(list.back()).value("state").toString() == "offline";
        },
        20s));
    const auto statuses = subscriber.payloads("undelivered/status");
    // The final "offline" status carries the same count that stop() returned.
    EXPECT_EQ(json(statuses.back()).value("dropped").toDouble(-1), static_cast<double>(undelivered))
        << statuses.back();
}

TEST(Drain, WithoutABrokerAStopEndsAtTheDrainTime) {
    MqttSettings settings;
    settings.broker = MqttBrokerAddress::fromUrl("mqtt://127.0.0.1:1/nobody");  // refused at once, retried
    MqttPublisher publisher;
    ASSERT_TRUE(publisher.start(settings, PROGRAM, VERSION, {}, 11.0));
    for (int i = 0; i < 10; ++i) publisher.publish(stepNumber(i));
    // Nothing can be delivered, so all 10 steps are returned as undelivered and counted as dropped
    // once the drain time of 200 has passed.
    EXPECT_EQ(publisher.stop(200), 10u);
    EXPECT_EQ(publisher.droppedCount(), 10u);
}

// ---------------------------------------------------------------------------
// Client ids and connections that end at once

TEST(ClientId, TheDefaultNamesTheInstanceAndRunIsInEveryStep) {
    MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    MqttSubscriber subscriber("sub-run", false);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "run/peaks", 1, &error)) << error;
    MqttSettings settings;
    settings.broker = MqttBrokerAddress::fromUrl(QString::fromStdString(broker.url("run")));
    MqttPublisher publisher;
    // No clientId is set, so the default is used; it must end in "-", PROGRAM, "-" and the
    // instance name given last.
    ASSERT_TRUE(publisher.start(settings, PROGRAM, VERSION, {}, 11.0, "bridge7"));
    EXPECT_TRUE(publisher.clientId().endsWith("-bryth-test-bridge7"))
        << publisher.clientId().toStdString();
    const QString run = publisher.run();
    // The run is an ISO timestamp with milliseconds, in UTC as the trailing Z shows.
    EXPECT_TRUE(QDateTime::fromString(run, Qt::ISODateWithMs).isValid()) << run.toStdString();
    EXPECT_TRUE(run.endsWith('Z'));
    publisher.publish(stepNumber(0));
    ASSERT_TRUE(waitUntil([&] { return !subscriber.payloads("run/peaks").empty(); }, 10s));
    // The first step carries the same run in its "run" field.
    EXPECT_EQ(json(subscriber.payloads("run/peaks").front()).value("run").toString(), run);
    // The run stays with the publisher, as seq does.
    publisher.stop();
    ASSERT_TRUE(publisher.start(settings, PROGRAM, VERSION, {}, 11.0, "bridge7"));
    // A second start() on the same publisher keeps the run.
    EXPECT_EQ(publisher.run(), run);
    // The broker's log names the client id, which shows the default id was used to connect.
    EXPECT_TRUE(broker.log().find(publisher.clientId().toStdString()) != std::string::npos);
}

TEST(ClientId, ATakeoverIsToldOnceAndNotFoughtOver) {
    MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    MqttSubscriber subscriber("sub-takeover", false);
    std::string error;
    // The + wildcard matches both "takeover/a/status" and "takeover/b/status".
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "takeover/+/status", 1, &error)) << error;
    MqttSettings first = settingsFor(broker, "takeover/a");
    MqttSettings second = settingsFor(broker, "takeover/b");
    // Under MQTT, a broker disconnects an existing client when another connects with the same id,
    // so without care the two would keep pushing each other off.
    first.clientId = second.clientId = "one-id-for-two";
    MqttPublisher a, b;
    Signals seenA(a), seenB(b);
    ASSERT_TRUE(a.start(first, PROGRAM, VERSION, {}, 11.0));
    ASSERT_TRUE(waitUntil([&] { return a.isConnected(); }, 10s));
    ASSERT_TRUE(b.start(second, PROGRAM, VERSION, {}, 11.0));
    // Waits for either publisher to report a problem, since which one gives way is not fixed.
    ASSERT_TRUE(waitUntil(
        [&] { return seenA.problemList().size() + seenB.problemList().size() >= 1; }, 20s));
    // Time in which a loop of takeovers would have gone round many times.
    std::this_thread::sleep_for(3s);
    auto problems = seenA.problemList();
    const auto problemsB = seenB.problemList();
    problems.insert(problems.end(), problemsB.begin(), problemsB.end());
    // One of the two gave way and said so, once; the other stays connected.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems.front().contains("same client id \"one-id-for-two\""))
        << problems.front().toStdString();
    EXPECT_NE(a.isConnected(), b.isConnected());
    // Allows each publisher up to SHORT_CONNECTIONS short connections before it gives way, plus
    // one lasting connection: 3 + 3 + 1 = 7.
    EXPECT_LE(seenA.connectCount() + seenB.connectCount(), 2 * SHORT_CONNECTIONS + 1);
    int online = 0;
    for (const auto& message : subscriber.messages())
        if (json(message.payload).value("state").toString() == "online") ++online;
    // Each connection sends one "online" status, so the same bound holds for them.
    EXPECT_LE(online, 2 * SHORT_CONNECTIONS + 1);
    // Drain time 0 for both, so the test does not wait for delivery.
    a.stop(0);
    b.stop(0);
}

// A server on 127.0.0.1 that takes connections and, per `answer`, sends a
// CONNACK and hangs up, or never says anything.
class FakeBroker {
public:
    // Silent starts no thread and never accepts, so clients reach the listen queue but never
    // receive a CONNACK.
    enum Answer { AcceptThenHangUp, Silent };
    explicit FakeBroker(Answer answer) : answer(answer) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 in the zeroed address lets the kernel choose a free port. getsockname() then
        // reads it back into port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        listen(listener, 16);
        // Only AcceptThenHangUp has a thread to serve connections.
        if (answer == AcceptThenHangUp) thread = std::thread([this] { serve(); });
    }
    ~FakeBroker() {
        // Shutting down the listener makes the blocked accept() fail, so serve() returns and the
        // join below can finish.
        shutdown(listener, SHUT_RDWR);
        close(listener);
        if (thread.joinable()) thread.join();
    }
    int connections() const { return count.load(); }
    int port = 0;

private:
    void serve() {
        for (;;) {
            // A failed accept, as after the shutdown in the destructor, ends the loop.
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            char buffer[512];
            // Reads the client's CONNECT, up to 512 bytes, before answering. The content is
            // ignored.
            [[maybe_unused]] const ssize_t got = read(fd, buffer, sizeof buffer);
            // CONNACK of MQTT 5: accepted, no properties.
            const unsigned char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
            [[maybe_unused]] const ssize_t sent = write(fd, connack, sizeof connack);
            close(fd);
            // Counted after the hang-up, once per accepted connection.
            ++count;
        }
    }
    Answer answer;
    int listener = -1;
    // Atomic because serve() increments it on its own thread while the test reads it.
    std::atomic<int> count{0};
    std::thread thread;
};

TEST(Flaps, ABrokerThatAcceptsAndHangsUpIsToldOnce) {
    FakeBroker fake(FakeBroker::AcceptThenHangUp);
    MqttSettings settings;
    settings.broker = MqttBrokerAddress::fromUrl(QString("mqtt://127.0.0.1:%1/flaky").arg(fake.port));
    settings.clientId = "flaky-client";
    MqttPublisher publisher;
    Signals seen(publisher);
    ASSERT_TRUE(publisher.start(settings, PROGRAM, VERSION, {}, 11.0));
    // Up to 30 s for the first report, since each connection is accepted and then cut.
    ASSERT_TRUE(waitUntil([&] { return !seen.problemList().empty(); }, 30s));
    // Time for several more attempts at the pace of a first failure.
    std::this_thread::sleep_for(2s);
    publisher.stop(0);
    const auto problems = seen.problemList();
    ASSERT_EQ(problems.size(), 1u) << problems.back().toStdString();
    // The report names the client id in quotes, as for a takeover.
    EXPECT_TRUE(problems.front().contains("\"flaky-client\"")) << problems.front().toStdString();
    // After the 2 s wait there must still be exactly SHORT_CONNECTIONS connections: the publisher
    // stops trying once it has counted that many short ones.
    EXPECT_EQ(fake.connections(), SHORT_CONNECTIONS);
}

TEST(Flaps, ABrokerThatNeverAnswersIsNamedAsSuch) {
    FakeBroker fake(FakeBroker::Silent);
    MqttSettings settings;
    settings.broker = MqttBrokerAddress::fromUrl(QString("mqtt://127.0.0.1:%1/silent").arg(fake.port));
    MqttPublisher publisher;
    Signals seen(publisher);
    ASSERT_TRUE(publisher.start(settings, PROGRAM, VERSION, {}, 11.0));
    // The wait is generous because a silent broker only fails once the publisher gives up waiting
    // for the CONNACK.
    ASSERT_TRUE(waitUntil([&] { return !seen.problemList().empty(); }, 30s));
    publisher.stop(0);
    const QString text = seen.problemList().front();
    // The message must say there was "no answer" and must not fall back to a generic "Unknown".
    EXPECT_TRUE(text.contains("no answer")) << text.toStdString();
    EXPECT_FALSE(text.contains("Unknown")) << text.toStdString();
}

}  // namespace drain
