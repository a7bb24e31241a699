#pragma once

#include <sys/types.h>

#include <string>

#include "tempdir.h"

namespace testsupport {

// A private mosquitto broker for one test: its own configuration, password
// file, certificates, persistence and log in a temporary directory, one
// listener on 127.0.0.1 at a port that was free when first started. stop()
// and start() again keep the port and the stored sessions, as a restarted
// broker would.
class MosquittoBroker {
public:
    struct Options {
        // Only this user, with this password, may log in (anonymous otherwise).
        std::string user;
        std::string password;
        // The listener speaks TLS with a certificate for 127.0.0.1 signed by caFile().
        bool tls = false;
    };

    MosquittoBroker();
    explicit MosquittoBroker(Options options);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker and waits until it accepts connections. False, with
    // error() saying why, when it cannot (no mosquitto, no openssl, ...).
    bool start();
    // Ends the broker (SIGTERM, so that it saves its sessions) and waits for it.
    void stop();
    bool running() const { return pid_ > 0; }
    // The broker's process (to freeze it with SIGSTOP, say); -1 when stopped.
    pid_t pid() const { return pid_; }

    int port() const { return port_; }
    const std::string& error() const { return error_; }
    // "mqtt://127.0.0.1:PORT/prefix" (mqtts:// with TLS).
    std::string url(const std::string& prefix) const;
    // With TLS: the CA that signed the broker's certificate, and one that did not.
    std::string caFile() const { return dir_.file("ca.crt"); }
    std::string otherCaFile() const { return dir_.file("other-ca.crt"); }
    // Everything the broker logged so far.
    std::string log() const;
    const std::string& directory() const { return dir_.path(); }

private:
    bool prepare();

    Options options_;
    TempDir dir_;
    bool prepared_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

// True when the environment variable CI is set: a test that cannot set up
// what it needs must then fail instead of skipping.
bool runningInCi();

}  // namespace testsupport

// Starts `broker` or ends the current test: a skip on a developer's machine, a
// failure in CI.
#define START_BROKER_OR_SKIP(broker)                                    \
    do {                                                                \
        if (!(broker).start()) {                                        \
            if (testsupport::runningInCi()) FAIL() << (broker).error(); \
            GTEST_SKIP() << "no MQTT broker: " << (broker).error();     \
        }                                                               \
    } while (0)
