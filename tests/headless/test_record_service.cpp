// bryth-record(-mock) as a service and as a monitor, run as real programs:
// the service manager's notifications on a socket the test listens on, the
// alarm events in the file, on standard error and on the broker's topics, and
// the proposed sensor table of --detect-sensors.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "headlessrun.h"
#include "isolation.h"
#include "mosquittobroker.h"
#include "mqttsubscriber.h"
#include "toolprocess.h"
#ifdef BRYTH_RECORD_PATH
#include "simprocess.h"
#endif

extern char** environ;

namespace {

using namespace headlesstest;
using namespace std::chrono_literals;
using tooltest::ProgramResult;

ProgramResult runProgram(const char* path, const tooltest::TempDir& home,
                         std::vector<std::string> arguments,
                         const std::vector<std::string>& extraEnv = {}) {
    arguments.insert(arguments.begin(), path);
    return tooltest::run(path, arguments, headlessEnvironment(home.path(), extraEnv), 120);
}

// A datagram socket bound to a path, as the service manager's notification
// socket is, read by a thread of its own as the service manager reads it (a
// sender blocks once a few datagrams wait unread).
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (bound_) reader_ = std::thread([this] { read(); });
    }
    ~NotifySocket() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }
    // Everything received so far (call after the sender has ended).
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    void read() {
        char buffer[4096];
        while (!stop_) {
            pollfd fd{fd_, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.emplace_back(buffer, static_cast<size_t>(got));
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

bool hasLine(const std::string& message, const std::string& line) {
    const std::vector<std::string> lines = split(message, '\n');
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Ready after the first step, then the watchdog from the steps, then
// stopping; nothing without NOTIFY_SOCKET.
TEST(RecordService, NotifiesReadinessWatchdogAndStopping) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home;
    tooltest::TempDir dir;
    NotifySocket notify(dir.file("notify"));
    ASSERT_TRUE(notify.bound()) << strerror(errno);

    std::vector<std::string> arguments = FAST;
    arguments.insert(arguments.end(), {"--count", "200", "--quiet"});
    // A watchdog of 0.2 s: a keep-alive at most every 50 ms of the ~2 s run.
    const ProgramResult run =
        runProgram(BRYTH_RECORD_MOCK_PATH, home, arguments,
                   {"NOTIFY_SOCKET=" + dir.file("notify"), "WATCHDOG_USEC=200000"});
    ASSERT_EQ(exitCode(run.status), 0) << run.err;

    const std::vector<std::string> messages = notify.received();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_TRUE(hasLine(messages.front(), "READY=1")) << messages.front();
    const auto watchdogs = std::count_if(messages.begin(), messages.end(), [](const auto& m) {
        return hasLine(m, "WATCHDOG=1");
    });
    EXPECT_GE(watchdogs, 1);
    // Rate-limited: far fewer than one per step.
    EXPECT_LT(watchdogs, 200);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const auto& m) { return hasLine(m, "READY=1"); }),
              1);
    EXPECT_TRUE(hasLine(messages.back(), "STOPPING=1")) << messages.back();

    // A watchdog meant for another process is not this program's.
    NotifySocket other(dir.file("notify-other"));
    ASSERT_TRUE(other.bound());
    const ProgramResult foreign = runProgram(
        BRYTH_RECORD_MOCK_PATH, home, arguments,
        {"NOTIFY_SOCKET=" + dir.file("notify-other"), "WATCHDOG_USEC=200000", "WATCHDOG_PID=1"});
    ASSERT_EQ(exitCode(foreign.status), 0) << foreign.err;
    for (const std::string& m : other.received()) EXPECT_FALSE(hasLine(m, "WATCHDOG=1")) << m;
}

#ifdef BRYTH_RECORD_PATH
// A device that cannot be opened never makes the service ready.
TEST(RecordService, DeviceThatFailsToOpenIsNeverReady) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home;
    tooltest::TempDir dir;
    NotifySocket notify(dir.file("notify"));
    ASSERT_TRUE(notify.bound());
    const std::string device = dir.file("imon");
    std::vector<std::string> arguments = FAST;
    arguments.insert(arguments.end(), {"--device", device, "--count", "10", "--quiet"});
    const ProgramResult run = runProgram(
        BRYTH_RECORD_PATH, home, arguments,
        {"LD_PRELOAD=" + simtest::preloadValue(), "IMONSIM_DEVICE=" + device,
         "IMONSIM_FAIL=open", "NOTIFY_SOCKET=" + dir.file("notify"), "WATCHDOG_USEC=200000"});
    EXPECT_EQ(exitCode(run.status), 1) << run.err;
    for (const std::string& m : notify.received()) {
        EXPECT_FALSE(hasLine(m, "READY=1")) << m;
        EXPECT_FALSE(hasLine(m, "WATCHDOG=1")) << m;
    }
}
#endif

// The mock's peaks lie near 1531.09 nm and nowhere in 1600-1601 nm.
const char* const ALARM_TABLE =
    "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator,alarm_low,alarm_high,deadband\n"
    "hot,1530.5,1531.6,nm,,,,,1500,0.5\n"
    "gone,1600,1601,nm,,,,,,0\n"
    "quiet,1535,1536,nm,,,,,,\n";

// A value beyond its limit and a missing sensor each raise one alarm: one line
// of the events file, one line on standard error, one message on
// PREFIX/events, and the retained PREFIX/alarms holds both.
TEST(RecordAlarms, EventsReachTheFileStandardErrorAndTheTopics) {
    BRYTH_REQUIRE_ISOLATION();
    testsupport::MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    testsupport::MqttSubscriber subscriber("alarm-test", false);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "site/#", 1, &error)) << error;

    tooltest::TempDir home;
    tooltest::TempDir dir;
    {
        std::ofstream table(dir.file("sensors.csv"));
        table << ALARM_TABLE;
    }
    std::vector<std::string> arguments = FAST;
    arguments.insert(arguments.end(),
                     {"--name", "run", "--dir", dir.path(), "--sensors", dir.file("sensors.csv"),
                      "--alarm-missing", "0.2", "--count", "100", "--quiet", "--mqtt",
                      broker.url("site/ifx1")});
    const ProgramResult run = runProgram(BRYTH_RECORD_MOCK_PATH, home, arguments);
    ASSERT_EQ(exitCode(run.status), 0) << run.err;

    // Standard error: one line per event.
    const std::vector<std::string> err = split(run.err, '\n');
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_NE(err[0].find("ALARM high hot = 1531."), std::string::npos) << err[0];
    EXPECT_NE(err[0].find("nm (limit 1500.0000 nm)"), std::string::npos) << err[0];
    EXPECT_NE(err[1].find("ALARM missing gone"), std::string::npos) << err[1];

    // The file: the header, then "utc,sensor,event,value,limit" per event.
    const std::vector<std::string> file = split(tooltest::readFile(dir.file("run_events.csv")), '\n');
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[0], "utc,sensor,event,value,limit");
    const std::vector<std::string> high = split(file[1], ',');
    ASSERT_EQ(high.size(), 5u) << file[1];
    EXPECT_EQ(high[0].size(), std::string("2026-12-17T13:20:05.123Z").size()) << high[0];
    EXPECT_EQ(high[0].back(), 'Z');
    EXPECT_EQ(high[1], "hot");
    EXPECT_EQ(high[2], "high");
    EXPECT_EQ(high[3].rfind("1531.", 0), 0u) << high[3];
    EXPECT_EQ(high[4], "1500.0000");
    EXPECT_EQ(file[2].substr(24), ",gone,missing,,0.2");

    // The topics: each event once, then the retained set of both.
    ASSERT_TRUE(subscriber.waitFor(
        [](const std::vector<testsupport::MqttSubscriber::Message>& messages) {
            return std::count_if(messages.begin(), messages.end(), [](const auto& m) {
                       return m.topic == "site/ifx1/events";
                   }) >= 2;
        },
        20s));
    const std::vector<std::string> events = subscriber.payloads("site/ifx1/events");
    ASSERT_EQ(events.size(), 2u);
    const QJsonObject first = QJsonDocument::fromJson(QByteArray::fromStdString(events[0])).object();
    EXPECT_EQ(first.value("sensor").toString(), "hot");
    EXPECT_EQ(first.value("event").toString(), "high");
    EXPECT_EQ(first.value("limit").toDouble(), 1500.0);
    EXPECT_GT(first.value("value").toDouble(), 1530.5);
    EXPECT_EQ(first.value("utc").toString().toStdString(), high[0]);
    EXPECT_TRUE(first.value("run").toString().endsWith('Z'));
    const QJsonObject second =
        QJsonDocument::fromJson(QByteArray::fromStdString(events[1])).object();
    EXPECT_EQ(second.value("event").toString(), "missing");
    EXPECT_TRUE(second.value("value").isNull());

    const std::vector<std::string> alarms = subscriber.payloads("site/ifx1/alarms");
    ASSERT_FALSE(alarms.empty());
    // The run starts with the empty set, so no earlier run's set stays.
    EXPECT_NE(alarms.front().find("\"active\":[]"), std::string::npos) << alarms.front();
    const QJsonArray active =
        QJsonDocument::fromJson(QByteArray::fromStdString(alarms.back())).object().value("active").toArray();
    ASSERT_EQ(active.size(), 2);
    EXPECT_EQ(active[0].toObject().value("sensor").toString(), "hot");
    EXPECT_EQ(active[0].toObject().value("alarm").toString(), "high");
    EXPECT_EQ(active[0].toObject().value("since").toString().toStdString(), high[0]);
    EXPECT_EQ(active[1].toObject().value("alarm").toString(), "missing");

    // A new subscriber gets the active set from the broker.
    testsupport::MqttSubscriber late("alarm-late", false);
    ASSERT_TRUE(late.subscribe(broker.port(), "site/ifx1/alarms", 1, &error)) << error;
    ASSERT_TRUE(late.waitFor([](const auto& messages) { return !messages.empty(); }, 20s));
    EXPECT_TRUE(late.messages().front().retained);
    EXPECT_EQ(late.messages().front().payload, alarms.back());
}

// The UTC second of "2026-12-17T13:20:05.123Z" as a set's stamp,
// "20261217T132005Z".
std::string setStamp(std::string utc) {
    utc.erase(std::remove_if(utc.begin(), utc.end(), [](char c) { return c == '-' || c == ':'; }),
              utc.end());
    return utc.substr(0, 15) + "Z";
}

// With sets of one second, each event goes to the events file of the set
// whose second it happened in: the high alarm of the first step to the first
// set's, the missing alarm 1.5 s later to a later set's, each file with its
// header; there is no events file outside the sets. Every set, the first
// one too, is named after the UTC second of its first step.
TEST(RecordAlarms, RotatedRunWritesEachEventIntoTheSetItHappenedIn) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home;
    tooltest::TempDir dir;
    {
        std::ofstream table(dir.file("sensors.csv"));
        table << ALARM_TABLE;
    }
    std::vector<std::string> arguments = FAST;
    arguments.insert(arguments.end(),
                     {"--name", "run", "--dir", dir.path(), "--sensors", dir.file("sensors.csv"),
                      "--alarm-missing", "1.5", "--rotate", "1s", "--duration", "3", "--quiet"});
    const ProgramResult run = runProgram(BRYTH_RECORD_MOCK_PATH, home, arguments);
    ASSERT_EQ(exitCode(run.status), 0) << run.err;
    EXPECT_NE(access(dir.file("run_events.csv").c_str(), F_OK), 0);

    const QDir folder(QString::fromStdString(dir.path()));
    const QStringList sets = folder.entryList({"run_*_sensors.csv"}, QDir::Files, QDir::Name);
    ASSERT_GE(sets.size(), 2) << "3 s in sets of 1 s";
    std::vector<std::string> stamps;
    for (const QString& name : sets) {
        const std::string stamp = name.mid(4, 16).toStdString();
        stamps.push_back(stamp);
        const std::vector<std::string> rows = split(tooltest::readFile(dir.file(name.toStdString())), '\n');
        ASSERT_GE(rows.size(), 2u) << name.toStdString();
        EXPECT_EQ(setStamp(split(rows[1], ',')[1]), stamp) << "the set's first step";
    }

    std::vector<std::pair<std::string, std::string>> events;  // set, sensor/event
    for (const std::string& stamp : stamps) {
        const std::string path = dir.file("run_" + stamp + "_events.csv");
        if (access(path.c_str(), F_OK) != 0) continue;
        const std::vector<std::string> rows = split(tooltest::readFile(path), '\n');
        ASSERT_GE(rows.size(), 2u) << path;
        EXPECT_EQ(rows[0], "utc,sensor,event,value,limit") << path;
        for (size_t i = 1; i < rows.size(); ++i) {
            const std::vector<std::string> fields = split(rows[i], ',');
            ASSERT_EQ(fields.size(), 5u) << rows[i];
            EXPECT_EQ(setStamp(fields[0]), stamp) << rows[i];
            events.push_back({stamp, fields[1] + "/" + fields[2]});
        }
    }
    ASSERT_EQ(events.size(), 2u) << run.err;
    EXPECT_EQ(events[0], std::make_pair(stamps[0], std::string("hot/high")));
    EXPECT_NE(events[1].first, stamps[0]);
    EXPECT_EQ(events[1].second, "gone/missing");
}

// A table without alarm columns writes no events file and prints nothing.
TEST(RecordAlarms, TableWithoutAlarmsWritesNoEvents) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home;
    tooltest::TempDir dir;
    {
        std::ofstream table(dir.file("sensors.csv"));
        table << "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
                 "gone,1600,1601,nm,,,\n";
    }
    std::vector<std::string> arguments = FAST;
    arguments.insert(arguments.end(), {"--name", "run", "--dir", dir.path(), "--sensors",
                                       dir.file("sensors.csv"), "--alarm-missing", "0.1",
                                       "--count", "50", "--quiet"});
    const ProgramResult run = runProgram(BRYTH_RECORD_MOCK_PATH, home, arguments);
    ASSERT_EQ(exitCode(run.status), 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(access(dir.file("run_events.csv").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir.file("run_sensors.csv").c_str(), F_OK), 0);
}

// --detect-sensors writes the proposal for the first spectrum, records
// nothing, and exits 0; an unwritable file gives status 1.
TEST(RecordDetect, WritesTheProposedTableAndExits) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home;
    tooltest::TempDir dir;
    std::vector<std::string> arguments = FAST;
    arguments.insert(arguments.end(), {"--name", "run", "--dir", dir.path(), "--quiet",
                                       "--detect-sensors", dir.file("proposal.csv")});
    const ProgramResult run = runProgram(BRYTH_RECORD_MOCK_PATH, home, arguments);
    ASSERT_EQ(exitCode(run.status), 0) << run.err;
    const std::vector<std::string> table = split(tooltest::readFile(dir.file("proposal.csv")), '\n');
    ASSERT_GE(table.size(), 2u);
    EXPECT_EQ(table[0], "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator");
    EXPECT_EQ(table[1].rfind("S1,", 0), 0u) << table[1];
    for (size_t i = 1; i < table.size(); ++i)
        EXPECT_EQ(split(table[i], ',')[3], "nm") << table[i];
    EXPECT_NE(access(dir.file("run_peaks").c_str(), F_OK), 0) << "recorded a run";

    // The proposal is a valid table for the next run.
    std::vector<std::string> again = FAST;
    again.insert(again.end(), {"--sensors", dir.file("proposal.csv"), "--count", "3", "--quiet"});
    EXPECT_EQ(exitCode(runProgram(BRYTH_RECORD_MOCK_PATH, home, again).status), 0);

    std::vector<std::string> bad = FAST;
    bad.insert(bad.end(), {"--quiet", "--detect-sensors", dir.file("no/such/folder.csv")});
    const ProgramResult failed = runProgram(BRYTH_RECORD_MOCK_PATH, home, bad);
    EXPECT_EQ(exitCode(failed.status), 1);
    EXPECT_NE(failed.err.find("could not write the proposed sensors"), std::string::npos)
        << failed.err;
}

}  // namespace
