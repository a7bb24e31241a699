/*
 * Wraps one libmosquitto client whose network thread calls the three static callbacks with this
 * object as user data. subscribe() stores the filter and QoS, connects, starts the thread and then
 * waits on the condition variable. It wakes once onConnect() has subscribed and onSubscribe() has
 * marked the grant. onMessage() appends each message. One mutex guards everything the callbacks
 * write, and the condition variable wakes subscribe() and waitFor() on each change.
 */
#include "mqttsubscriber.h"

#include <mosquitto.h>

namespace testsupport {

MqttSubscriber::MqttSubscriber(const std::string& clientId, bool persistentSession) {
    mosquitto_lib_init();
    // clean_session is the opposite of persistentSession; `this` becomes the user data that the
    // static callbacks cast back.
    client = mosquitto_new(clientId.c_str(), !persistentSession, this);
    if (!client) return;
    mosquitto_connect_callback_set(client, &MqttSubscriber::onConnect);
    mosquitto_subscribe_callback_set(client, &MqttSubscriber::onSubscribe);
    mosquitto_message_callback_set(client, &MqttSubscriber::onMessage);
    // Reconnects after a fixed 1 s delay, without backoff.
    mosquitto_reconnect_delay_set(client, 1, 1, false);
}

MqttSubscriber::~MqttSubscriber() {
    if (!client) return;
    mosquitto_disconnect(client);
    // Stops and joins the network thread before destroy, so no callback runs on a destroyed
    // object.
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
}

bool MqttSubscriber::subscribe(int port, const std::string& topicFilter, int level,
                               std::string* error, const std::string& caFile) {
    if (!client) {
        *error = "mosquitto_new failed";
        return false;
    }
    // These are set before connecting because onConnect() reads them on the network thread, also
    // on each reconnect, which subscribes again.
    filter = topicFilter;
    qos = level;
    if (!caFile.empty() &&
        mosquitto_tls_set(client, caFile.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) {
        *error = "mosquitto_tls_set failed";
        return false;
    }
    int rc = mosquitto_connect(client, "127.0.0.1", port, 10);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(client);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("subscriber: ") + mosquitto_strerror(rc);
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Waits up to 10 s for a grant; connackCode stays -1 when no CONNACK came at all.
    if (!changed.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed; })) {
        *error =
            "subscriber: no subscription granted (CONNACK " + std::to_string(connackCode) + ")";
        return false;
    }
    return true;
}

void MqttSubscriber::setLogin(const std::string& user, const std::string& password) {
    if (client) mosquitto_username_pw_set(client, user.c_str(), password.c_str());
}

void MqttSubscriber::setListener(std::function<void(const Message&)> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    listener = std::move(callback);
}

std::vector<MqttSubscriber::Message> MqttSubscriber::messages() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

std::vector<std::string> MqttSubscriber::payloads(const std::string& topic) const {
    std::vector<std::string> result;
    std::lock_guard<std::mutex> lock(mutex);
    for (const Message& message : received)
        if (message.topic == topic) result.push_back(message.payload);
    return result;
}

bool MqttSubscriber::waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done(received); });
}

void MqttSubscriber::onConnect(mosquitto* client, void* self, int code) {
    auto* subscriber = static_cast<MqttSubscriber*>(self);
    {
        std::lock_guard<std::mutex> lock(subscriber->mutex);
        subscriber->connackCode = code;
    }
    // Subscribes outside the lock; a refused connection (code not 0) only records its code.
    if (code == 0)
        mosquitto_subscribe(client, nullptr, subscriber->filter.c_str(), subscriber->qos);
    subscriber->changed.notify_all();
}

void MqttSubscriber::onSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* subscriber = static_cast<MqttSubscriber*>(self);
    std::lock_guard<std::mutex> lock(subscriber->mutex);
    subscriber->subscribed = true;
    subscriber->changed.notify_all();
}

void MqttSubscriber::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* subscriber = static_cast<MqttSubscriber*>(self);
    Message copy;
    // The copy is built before locking. All payloadlen bytes are taken, so a payload may contain
    // zero bytes.
    copy.arrived = std::chrono::steady_clock::now();
    copy.topic = message->topic;
    copy.payload.assign(static_cast<const char*>(message->payload),
                        static_cast<size_t>(message->payloadlen));
    copy.retained = message->retain;
    std::lock_guard<std::mutex> lock(subscriber->mutex);
    // The listener runs with the mutex held, so it must not call messages(), payloads() or
    // waitFor(), which take the same mutex.
    if (subscriber->listener) subscriber->listener(copy);
    subscriber->received.push_back(std::move(copy));
    subscriber->changed.notify_all();
}

}  // namespace testsupport
