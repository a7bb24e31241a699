// mqtt_bench: what publishing every step to a broker costs the acquisition.
//
//   mqtt_bench [SECONDS [PERIOD_MS [QOS]]]     (defaults 20, 11 and 1)
//
// A private mosquitto runs on 127.0.0.1; a subscriber in a child process (so
// that its CPU time is not ours) receives PREFIX/peaks at QoS 1.
//
// 1. Baseline: for SECONDS, every PERIOD_MS the loop builds one step (eight
//    peaks, four sensors) and does nothing else. Printed: the process CPU
//    time (user + system, all threads) as a percentage of one core.
// 2. Publishing: the same loop, each step handed to MqttPublisher::publish().
//    Printed: the CPU percentage, and the extra over the baseline (target at
//    most 2 %), and the median, 99th percentile and maximum of one publish()
//    call, in wall-clock time and in the calling thread's CPU time (on a
//    busy machine the difference is time the caller was not running).
// 3. Delay: for every step, from the publish() call to its arrival at the
//    subscriber (CLOCK_MONOTONIC is shared by both processes): median, 99th
//    percentile and maximum, and how many steps arrived.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mosquittobroker.h"
#include "mqttpublisher.h"
#include "mqttsubscriber.h"

namespace {

struct Arrival {
    long long seq;
    long long nanos;
};

long long threadCpuNanos() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

long long monotonicNanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

double cpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    return values[index];
}

bool readAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = read(fd, bytes, size);
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = write(fd, bytes, size);
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// The child: subscribes, says "ready", and after "stop" from the parent
// sends back every arrival.
[[noreturn]] void runSubscriber(int port, int control, int results) {
    std::vector<Arrival> arrivals;
    arrivals.reserve(1 << 20);
    testsupport::MqttSubscriber subscriber("bench-subscriber", false);
    subscriber.setListener([&arrivals](const testsupport::MqttSubscriber::Message& message) {
        const size_t at = message.payload.find("\"seq\":");
        if (at == std::string::npos) return;
        arrivals.push_back({std::atoll(message.payload.c_str() + at + 6), monotonicNanos()});
    });
    std::string error;
    char ready = subscriber.subscribe(port, "bench/peaks", 1, &error) ? 'r' : 'e';
    if (ready != 'r') std::fprintf(stderr, "subscriber: %s\n", error.c_str());
    writeAll(results, &ready, 1);
    char stop;
    readAll(control, &stop, 1);
    // Leave the last messages time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Takes the subscriber's lock: the listener has finished and will not run again.
    subscriber.setListener(nullptr);
    const size_t count = arrivals.size();
    writeAll(results, &count, sizeof count);
    writeAll(results, arrivals.data(), count * sizeof(Arrival));
    _exit(0);
}

StepMessage makeStep(long long i, double periodMs) {
    StepMessage step;
    step.timeMs = static_cast<qint64>(i * periodMs);
    step.utc = QDateTime::currentDateTimeUtc();
    step.peaksNm.reserve(8);
    for (int p = 0; p < 8; ++p) step.peaksNm.append(1525.0 + 5.0 * p + 1e-4 * (i % 97));
    step.sensorValues = {12.3456 + i % 11, -3.25, 21.5, NAN};
    return step;
}

// Runs the paced loop; `onStep` gets each step.
template <typename OnStep>
double pacedLoop(double seconds, double periodMs, OnStep onStep) {
    const auto period = std::chrono::nanoseconds(static_cast<long long>(periodMs * 1e6));
    const long long steps = static_cast<long long>(seconds * 1000.0 / periodMs);
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (long long i = 0; i < steps; ++i) {
        onStep(i, makeStep(i, periodMs));
        next += period;
        std::this_thread::sleep_until(next);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 100.0 * (cpuSeconds() - cpuBefore) / wall;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const double periodMs = argc > 2 ? std::atof(argv[2]) : 11.0;
    const int qos = argc > 3 ? std::atoi(argv[3]) : 1;
    QCoreApplication app(argc, argv);

    testsupport::MosquittoBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "mqtt_bench: no broker: %s\n", broker.error().c_str());
        return 1;
    }
    int control[2], results[2];
    if (pipe(control) != 0 || pipe(results) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(control[1]);
        close(results[0]);
        runSubscriber(broker.port(), control[0], results[1]);
    }
    close(control[0]);
    close(results[1]);
    char ready = 0;
    if (!readAll(results[0], &ready, 1) || ready != 'r') {
        std::fprintf(stderr, "mqtt_bench: the subscriber did not start\n");
        return 1;
    }

    std::printf("mqtt_bench: %.0f s per phase, period %.1f ms, QoS %d, broker 127.0.0.1:%d\n",
                seconds, periodMs, qos, broker.port());
    const double baseline = pacedLoop(seconds, periodMs, [](long long, const StepMessage&) {});
    std::printf("baseline loop:        %6.3f %% of one core\n", baseline);

    MqttPublisher publisher;
    MqttSettings settings;
    settings.broker = MqttBrokerAddress::fromUrl(QString::fromStdString(broker.url("bench")));
    settings.qos = qos;
    const QVector<MqttSensor> sensors = {{"s1", "ue"}, {"s2", "ue"}, {"t", "degC"}, {"x", "nm"}};
    if (!publisher.start(settings, "mqtt_bench", "1", sensors, periodMs)) {
        std::fprintf(stderr, "mqtt_bench: %s\n", qPrintable(publisher.problemText()));
        return 1;
    }
    while (!publisher.isConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const long long steps = static_cast<long long>(seconds * 1000.0 / periodMs);
    std::vector<long long> publishedAt(static_cast<size_t>(steps), 0);
    std::vector<double> callMicros;
    callMicros.reserve(static_cast<size_t>(steps));
    std::vector<double> callCpuMicros;
    callCpuMicros.reserve(static_cast<size_t>(steps));
    const double publishing =
        pacedLoop(seconds, periodMs, [&](long long i, const StepMessage& step) {
            const long long cpuBefore = threadCpuNanos();
            const long long before = monotonicNanos();
            publisher.publish(step);
            const long long after = monotonicNanos();
            callCpuMicros.push_back((threadCpuNanos() - cpuBefore) / 1e3);
            publishedAt[static_cast<size_t>(i)] = before;
            callMicros.push_back((after - before) / 1e3);
        });
    std::printf("publishing loop:      %6.3f %% of one core (extra %.3f %%, target <= 2 %%)\n",
                publishing, publishing - baseline);
    std::printf("publish() call:       median %.1f us, p99 %.1f us, max %.1f us (wall clock)\n",
                percentile(callMicros, 0.5), percentile(callMicros, 0.99),
                percentile(callMicros, 1.0));
    std::printf("publish() call:       median %.1f us, p99 %.1f us, max %.1f us (its CPU time)\n",
                percentile(callCpuMicros, 0.5), percentile(callCpuMicros, 0.99),
                percentile(callCpuMicros, 1.0));

    const char stop = 's';
    writeAll(control[1], &stop, 1);
    size_t count = 0;
    readAll(results[0], &count, sizeof count);
    std::vector<Arrival> arrivals(count);
    readAll(results[0], arrivals.data(), count * sizeof(Arrival));
    waitpid(child, nullptr, 0);
    publisher.stop();

    std::vector<double> delays;
    for (const Arrival& arrival : arrivals)
        if (arrival.seq >= 0 && arrival.seq < steps)
            delays.push_back((arrival.nanos - publishedAt[static_cast<size_t>(arrival.seq)]) / 1e6);
    std::printf(
        "publish -> subscriber: median %.3f ms, p99 %.3f ms, max %.3f ms (%zu of %lld "
        "steps arrived)\n",
        percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 1.0), delays.size(),
        steps);
    return 0;
}
