#pragma once

#include <QByteArray>
#include <chrono>

// The service manager's notifications of a program started as a Type=notify
// unit (sd_notify): readiness once, a watchdog keep-alive from the step loop,
// and stopping. Without NOTIFY_SOCKET in the environment every call does
// nothing, so a program run by hand is unaffected.
class ServiceNotifier {
public:
    // Reads the environment once: NOTIFY_SOCKET, and WATCHDOG_USEC (and
    // WATCHDOG_PID when set) for the watchdog's interval.
    ServiceNotifier();

    // "READY=1" with a one-line STATUS; only the first call sends.
    void ready(const QByteArray& status);
    // "WATCHDOG=1", at most four times per watchdog interval however often it
    // is called; nothing when the unit has no watchdog.
    void alive();
    // "STOPPING=1".
    void stopping();

    bool watchdogEnabled() const { return watchdogInterval.count() > 0; }
    bool isReady() const { return readySent; }

private:
    void send(const QByteArray& state);

    bool enabled = false;
    bool readySent = false;
    std::chrono::microseconds watchdogInterval{0};
    std::chrono::steady_clock::time_point lastAlive{};
    bool aliveSent = false;
};
