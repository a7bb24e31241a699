#include "servicenotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

ServiceNotifier::ServiceNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    enabled = socket && *socket;
    uint64_t usec = 0;
    // Positive only when the watchdog is meant for this process.
    if (enabled && sd_watchdog_enabled(0, &usec) > 0)
        watchdogInterval = std::chrono::microseconds(usec);
}

void ServiceNotifier::send(const QByteArray& state) {
    if (!enabled) return;
    // A failed notification cannot be reported anywhere better than the
    // missing readiness or watchdog itself, which the service manager acts on.
    sd_notify(0, state.constData());
}

void ServiceNotifier::ready(const QByteArray& status) {
    if (readySent) return;
    readySent = true;
    QByteArray state("READY=1");
    if (!status.isEmpty()) state += "\nSTATUS=" + status;
    send(state);
}

void ServiceNotifier::alive() {
    if (!enabled || !watchdogEnabled()) return;
    const auto now = std::chrono::steady_clock::now();
    if (aliveSent && now - lastAlive < watchdogInterval / 4) return;
    aliveSent = true;
    lastAlive = now;
    send("WATCHDOG=1");
}

void ServiceNotifier::stopping() {
    send("STOPPING=1");
}
