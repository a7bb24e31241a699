#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace testsupport {

// A test's own MQTT client (libmosquitto, its network thread) that subscribes
// to one topic filter and keeps every message it receives. With a persistent
// session the broker keeps its messages while it is away, also across a
// restart of a broker with persistence, and it reconnects by itself.
class MqttSubscriber {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;
        std::chrono::steady_clock::time_point arrived;
    };

    MqttSubscriber(const std::string& clientId, bool persistentSession);
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    // Connects and subscribes; waits for the subscription to be granted.
    // `caFile` switches to TLS. False with `error` set on failure.
    bool subscribe(int port, const std::string& filter, int qos, std::string* error,
                   const std::string& caFile = std::string());

    // Logs in with this user and password on the next subscribe().
    void setLogin(const std::string& user, const std::string& password);

    // Called on the network thread for every message, before it is kept.
    void setListener(std::function<void(const Message&)> listener);

    std::vector<Message> messages() const;
    // The payloads on one topic, in arrival order.
    std::vector<std::string> payloads(const std::string& topic) const;
    // Waits until `done` holds for the messages received so far.
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                 std::chrono::milliseconds timeout) const;

private:
    static void onConnect(mosquitto*, void* self, int code);
    static void onSubscribe(mosquitto*, void* self, int, int, const int*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);

    mosquitto* client = nullptr;
    std::string filter;
    int qos = 1;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Message> received;
    std::function<void(const Message&)> listener;
    bool subscribed = false;
    int connackCode = -1;
};

}  // namespace testsupport
