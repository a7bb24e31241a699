// Test-side handle of a shmcourier_peer process and helpers shared by the
// queue tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "isolation.h"

// A running shmcourier_peer whose command line carries `tag`. Commands are
// sent one line at a time; every reply is awaited with a deadline, so a peer
// that hangs fails the test instead of blocking it. The destructor ends the
// process (closing its input, then SIGKILL if needed) and reaps it.
class Peer {
public:
    explicit Peer(const std::string& tag);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Sends `line` and returns the reply line, or "" after a failed deadline.
    std::string call(const std::string& line, int timeoutSeconds = kDefaultTimeout);
    // Sends `line` without waiting; collect the reply with reply().
    void send(const std::string& line);
    std::string reply(int timeoutSeconds = kDefaultTimeout);
    // Whether a reply arrives within `ms` milliseconds (it stays pending for
    // reply()); no failure when none does.
    bool replies(int ms);
    // The number after the reply's first word ("id 3" gives 3); a failure
    // without a number.
    long long callNumber(const std::string& line, int timeoutSeconds = kDefaultTimeout);

    // Convenience wrappers of the commands.
    int create(const std::string& queue, int lockflag,
               const std::string& permissions = "rw-------");
    int connect(const std::string& process, const std::string& queue);
    int write(int id, const std::string& text);
    std::string read(int id, int privatecursor);
    long long peek(int id, int offset, int width);
    void poke(int id, int offset, int width, long long value);

    pid_t pid() const { return pid_; }
    // Sends `signal` and reaps the process.
    void kill(int signal);
    // Closes the input and reaps the process; its exit status.
    int finish();

    static constexpr int kDefaultTimeout = 60;

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

// Text of the current gtest case's name, usable in queue names: every test
// case runs in its own PID namespace, but /dev/shm is shared by all.
std::string uniqueQueue(const std::string& stem);

// Runs `body` in a forked copy of this process and returns what it returned:
// "" for success or a description of what went wrong. For checks that must
// not disturb this process (its registry, limits or descriptors).
std::string inChild(const std::function<std::string()>& body, int timeoutSeconds = 60);

// Tests that search /proc need a PID namespace of their own, since other
// tests' queues would be visible.
#define REQUIRE_ISOLATION() BRYTH_REQUIRE_ISOLATION()

// Seconds of the monotonic clock, for the deadlines that catch a hang.
double monotonicSeconds();

// Test names of the lock-flag parameter of a parameterised test: 1 is the
// file lock, anything else the futex lock.
std::string lockKindName(const testing::TestParamInfo<int>& info);

#include <cstdint>

#include "shmcourier_internal.h"

// The mapping of a map id of this process.
inline char* segmentOf(int id) {
    return shmcourier_instance.maps[id];
}
inline int32_t field32(int id, int offset) {
    return shmcourier_load32(segmentOf(id), offset);
}
inline unsigned char field8(int id, int offset) {
    return shmcourier_load8(segmentOf(id), offset);
}
