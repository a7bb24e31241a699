// shmcourier_bench: the queue library beside POSIX message queues and
// Boost.Interprocess message_queue.
//
//   shmcourier_bench [MESSAGES [IDLE_PROCESSES]]     (defaults 1000000 and 1000)
//
// MESSAGES 0 skips the throughput part.
//
// 1. Throughput: for each transport and message size (16, 64, 256 bytes) one
//    writer process sends MESSAGES messages to one reader process. Printed: the
//    messages per second from the writer's start to the reader's last message,
//    and the median and 99th percentile of one write call (the call that
//    stored the message, timed with clock_gettime, whose own cost is printed
//    too; for our queue a send that was refused and retried is timed from its
//    first attempt to the storing call, as a blocking send that waited). Every
//    message holds its sequence number, zero-padded to its size; every reader
//    checks each message's content and order and reports the first fault. Our
//    reader polls with the shared cursor as fast as it can; refused writes are
//    retried and counted. It reads
//    a warm-up message before the writer starts: writers respect a shared
//    cursor only once a reader has read (0 means nobody reads). The
//    POSIX and Boost queues get about the same capacity as our ring (1 MB).
// 2. Write cost in one process, no reader (nothing is ever refused), beside
//    the same loop built against earlier sources of the library (the
//    shmcourier_bench_* programs beside this one, see CMakeLists.txt).
// 3. Connect: the time of shmcourier_connectmmap in a fresh process while
//    IDLE_PROCESSES idle processes run, the queue held by a process started
//    after them (so that the search passes all of them), and a connect that
//    finds nothing (the whole walk).
// 4. The read buffer: calloc of the 1,000,099 bytes against malloc + memset
//    and fresh pages from mmap, and one empty poll of shmcourier_readmmap.
//
// Needs to be run as root for the full POSIX queue capacity (it raises
// RLIMIT_MSGQUEUE); otherwise the POSIX queue falls back to 10 messages and
// says so.
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shmcourier.h"

extern char** environ;

namespace {

namespace bip = boost::interprocess;

constexpr size_t kRingBytes = 1000000;
constexpr size_t kReadBuffer = 1000099;
const char kSearchName[] = "shmcourier_bench";

long long nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

template <typename T>
T percentile(std::vector<T> values, double p) {
    if (values.empty()) return T();
    size_t k = static_cast<size_t>(p * (values.size() - 1));
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[k];
}

long timerOverheadNs() {
    std::vector<long> d(100000);
    for (auto& v : d) {
        long long a = nowNs();
        v = static_cast<long>(nowNs() - a);
    }
    return percentile(d, 0.5);
}

// Capacity in messages that matches our ring of about 1 MB.
long capacityFor(int size) {
    return std::min<long>(65536, static_cast<long>(kRingBytes / size));
}

std::string posixName(const std::string& queue) {
    return "/" + queue;
}

// ---------------------------------------------------------------- children

struct Role {
    std::string role, transport, queue;
    int size = 0;
    long count = 0;
};

// Message `sequence` of `size` bytes: the sequence number, zero-padded.
std::string messageText(long sequence, int size) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%020ld", sequence);
    std::string text(static_cast<size_t>(size), '0');
    size_t n = std::min(text.size(), std::strlen(digits));
    text.replace(text.size() - n, n, digits + std::strlen(digits) - n);
    return text;
}

// Checks messages against the sequence they must follow; keeps the first fault.
struct SequenceCheck {
    int size = 0;
    long next = 0;
    std::string fault;
    void take(const char* data, size_t length) {
        if (!fault.empty()) return;
        std::string expected = messageText(next, size);
        if (length != expected.size() || std::memcmp(data, expected.data(), length) != 0) {
            fault = "message " + std::to_string(next) + " arrived as '" +
                    std::string(data, std::min<size_t>(length, 40)) + "'";
        }
        next++;
    }
};

// Tells the parent that the child is ready and waits for its go.
void readyAndWait() {
    std::printf("ready\n");
    std::fflush(stdout);
    char go;
    if (read(0, &go, 1) != 1) _exit(3);
}

int runWriter(const Role& r) {
    std::vector<long> cost(static_cast<size_t>(r.count));
    long long refused = 0;
    int id = -1;
    mqd_t posix = -1;
    std::unique_ptr<bip::message_queue> boostQueue;
    if (r.transport == "posix") {
        posix = mq_open(posixName(r.queue).c_str(), O_WRONLY);
        if (posix == (mqd_t)-1) return 2;
    } else if (r.transport == "boost") {
        boostQueue = std::make_unique<bip::message_queue>(bip::open_only, r.queue.c_str());
    } else {
        id = shmcourier_connectmmap(kSearchName, r.queue.c_str());
        if (id < 0) return 2;
    }
    readyAndWait();
    long long start = nowNs();
    for (long i = 0; i < r.count; i++) {
        std::string text = messageText(i, r.size);
        long long before, after;
        if (id >= 0) {
            before = nowNs();
            while (shmcourier_writemmap(id, text.c_str()) != 0) refused++;
            after = nowNs();
        } else if (posix != (mqd_t)-1) {
            before = nowNs();
            if (mq_send(posix, text.data(), text.size(), 0) != 0) return 4;
            after = nowNs();
        } else {
            before = nowNs();
            boostQueue->send(text.data(), text.size(), 0);
            after = nowNs();
        }
        cost[static_cast<size_t>(i)] = static_cast<long>(after - before);
    }
    std::printf("start %lld median %ld p99 %ld refused %lld\n", start, percentile(cost, 0.5),
                percentile(cost, 0.99), refused);
    return 0;
}

int runReader(const Role& r) {
    long polls = 0;
    long long received = 0;
    SequenceCheck check;
    check.size = r.size;
    if (r.transport == "posix") {
        mqd_t posix = mq_open(posixName(r.queue).c_str(), O_RDONLY);
        if (posix == (mqd_t)-1) return 2;
        std::vector<char> buffer(static_cast<size_t>(r.size) + 1);
        readyAndWait();
        for (; received < r.count; received++, polls++) {
            ssize_t got = mq_receive(posix, buffer.data(), buffer.size(), nullptr);
            if (got < 0) return 4;
            check.take(buffer.data(), static_cast<size_t>(got));
        }
    } else if (r.transport == "boost") {
        bip::message_queue queue(bip::open_only, r.queue.c_str());
        std::vector<char> buffer(static_cast<size_t>(r.size));
        readyAndWait();
        for (; received < r.count; received++, polls++) {
            bip::message_queue::size_type got;
            unsigned priority;
            queue.receive(buffer.data(), buffer.size(), got, priority);
            check.take(buffer.data(), got);
        }
    } else {
        int id = shmcourier_connectmmap(kSearchName, r.queue.c_str());
        if (id < 0) return 2;
        // Writers respect the shared cursor only once it has read something
        // (a cursor of 0 means that nobody reads): take the creator's warm-up
        // message first.
        for (bool got = false; !got;) {
            char* text = shmcourier_readmmap(id, 0);
            got = text[0] != 0;
            free(text);
        }
        readyAndWait();
        // A message lost by the queue would keep this loop waiting for ever;
        // after a long silence it gives up and reports the loss. A message
        // may arrive in two reads; the part before its blank waits here.
        std::string partial;
        long long lastProgress = nowNs();
        while (received < r.count && nowNs() - lastProgress < 5000000000LL) {
            char* text = shmcourier_readmmap(id, 0);
            polls++;
            if (text[0] != 0) lastProgress = nowNs();
            const char* start = text;
            for (const char* blank; (blank = std::strchr(start, ' ')) != nullptr;
                 start = blank + 1) {
                if (partial.empty()) {
                    check.take(start, static_cast<size_t>(blank - start));
                } else {
                    partial.append(start, static_cast<size_t>(blank - start));
                    check.take(partial.data(), partial.size());
                    partial.clear();
                }
                received++;
            }
            partial += start;
            free(text);
        }
        if (!partial.empty() && check.fault.empty()) check.fault = "text after the last blank";
    }
    std::printf("end %lld polls %ld lost %lld fault %s\n", nowNs(), polls, r.count - received,
                check.fault.empty() ? "none" : check.fault.c_str());
    return 0;
}

// Holds a queue until its input closes.
int runHolder(const Role& r) {
    if (shmcourier_createmmap(r.queue.c_str(), "rw-------", 1) < 0) return 2;
    readyAndWait();
    return 0;
}

// Connects `count` times in this fresh process; prints each time in ns.
int runConnector(const Role& r) {
    for (long i = 0; i < r.count; i++) {
        long long before = nowNs();
        int id = shmcourier_connectmmap(kSearchName, r.queue.c_str());
        long long after = nowNs();
        std::printf("%lld %d\n", after - before, id);
    }
    return 0;
}

// ---------------------------------------------------------------- parent

std::string self;

// A child running this program in a role, with its standard input and output
// connected to us.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, const std::string& program = self) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = fdopen(out[0], "r");
    }
    ~Child() {
        if (in_ >= 0) close(in_);
        if (out_ != nullptr) fclose(out_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    std::string line() {
        char buffer[512] = {};
        if (fgets(buffer, sizeof buffer, out_) == nullptr) return "";
        return buffer;
    }
    void go() {
        if (write(in_, "g", 1) != 1) std::abort();
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
};

struct Throughput {
    double perSecond = 0;
    long median = 0, p99 = 0;
    long long refused = 0, lost = 0;
    long polls = 0;
    std::string fault;
    bool ok = false;
};

Throughput runPair(const std::string& transport, const std::string& queue, int size, long count) {
    std::vector<std::string> common = {"--transport", transport,
                                       "--queue",     queue,
                                       "--size",      std::to_string(size),
                                       "--count",     std::to_string(count)};
    std::vector<std::string> readerArgs = {"--role", "reader"}, writerArgs = {"--role", "writer"};
    readerArgs.insert(readerArgs.end(), common.begin(), common.end());
    writerArgs.insert(writerArgs.end(), common.begin(), common.end());
    Throughput t;
    Child reader(readerArgs);
    Child writer(writerArgs);
    if (reader.line() != "ready\n" || writer.line() != "ready\n") return t;
    reader.go();
    writer.go();
    long long start = 0, end = 0;
    if (std::sscanf(writer.line().c_str(), "start %lld median %ld p99 %ld refused %lld", &start,
                    &t.median, &t.p99, &t.refused) != 4) {
        return t;
    }
    std::string last = reader.line();
    int faultAt = 0;
    if (std::sscanf(last.c_str(), "end %lld polls %ld lost %lld fault %n", &end, &t.polls, &t.lost,
                    &faultAt) != 3 ||
        faultAt == 0) {
        return t;
    }
    t.fault = last.substr(static_cast<size_t>(faultAt));
    if (!t.fault.empty() && t.fault.back() == '\n') t.fault.pop_back();
    t.perSecond = count / ((end - start) / 1e9);
    t.ok = true;
    return t;
}

void throughput(long count) {
    long overhead = timerOverheadNs();
    std::printf("== Throughput: %ld messages, one writer process, one reader process\n", count);
    std::printf(
        "   write cost = median (p99) of the storing call, clock_gettime pair included (%ld ns "
        "alone)\n",
        overhead);
    std::printf("%-22s %5s %14s %12s %10s %12s %10s\n", "transport", "size", "msgs/s e2e",
                "write med ns", "p99 ns", "refused", "reads");
    rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    bool bigPosix = setrlimit(RLIMIT_MSGQUEUE, &unlimited) == 0;
    for (int size : {16, 64, 256}) {
        struct Entry {
            const char* label;
            const char* transport;
        } entries[] = {{"shmcourier file lock", "ours"},
                       {"shmcourier futex lock", "ours"},
                       {"POSIX mq", "posix"},
                       {"Boost message_queue", "boost"}};
        for (int e = 0; e < 4; e++) {
            std::string queue = "shmcbench" + std::to_string(size) + "k" + std::to_string(e);
            long capacity = capacityFor(size);
            if (e <= 1) {
                int id = shmcourier_createmmap(queue.c_str(), "rw-------", e == 0 ? 1 : 0);
                if (id < 0 || shmcourier_writemmap(id, "warmup") != 0) continue;
            } else if (e == 2) {
                mq_unlink(posixName(queue).c_str());
                mq_attr attr = {};
                attr.mq_maxmsg = bigPosix ? capacity : 10;
                attr.mq_msgsize = size;
                mqd_t q = mq_open(posixName(queue).c_str(), O_CREAT | O_RDWR, 0600, &attr);
                if (q == (mqd_t)-1) {
                    attr.mq_maxmsg = capacity = 10;
                    q = mq_open(posixName(queue).c_str(), O_CREAT | O_RDWR, 0600, &attr);
                }
                if (q == (mqd_t)-1) {
                    std::printf("%-22s %5d   cannot open: %s\n", entries[e].label, size,
                                std::strerror(errno));
                    continue;
                }
                capacity = attr.mq_maxmsg;
                mq_close(q);
            } else {
                bip::message_queue::remove(queue.c_str());
                bip::message_queue q(bip::create_only, queue.c_str(), static_cast<size_t>(capacity),
                                     static_cast<size_t>(size));
            }
            Throughput t = runPair(entries[e].transport, queue, size, count);
            if (e == 2) mq_unlink(posixName(queue).c_str());
            if (e == 3) bip::message_queue::remove(queue.c_str());
            if (!t.ok) {
                std::printf("%-22s %5d   failed\n", entries[e].label, size);
                continue;
            }
            std::printf("%-22s %5d %14.0f %12ld %10ld %12lld %10ld", entries[e].label, size,
                        t.perSecond, t.median, t.p99, t.refused, t.polls);
            if (e >= 2) std::printf("   (capacity %ld messages)", capacity);
            if (t.lost != 0) std::printf("   LOST %lld MESSAGES", t.lost);
            if (t.fault != "none") std::printf("   FAULT: %s", t.fault.c_str());
            std::printf("\n");
        }
    }
}

// One line per lock kind: "KIND median NS p99 NS mean NS".
void writeCostRows(const char* variant) {
    std::string text(64, 'm');
    for (int flag : {1, 0}) {
        std::string queue = std::string(flag == 1 ? "shmcbenchsolo1" : "shmcbenchsolo0") + variant;
        int id = shmcourier_createmmap(queue.c_str(), "rw-------", flag);
        std::vector<long> cost(1000000);
        long long first = nowNs();
        for (auto& c : cost) {
            long long before = nowNs();
            shmcourier_writemmap(id, text.c_str());
            c = static_cast<long>(nowNs() - before);
        }
        long long total = nowNs() - first;
        std::printf("%s median %ld p99 %ld mean %.0f\n", flag == 1 ? "file" : "futex",
                    percentile(cost, 0.5), percentile(cost, 0.99), total / 1e6);
        std::fflush(stdout);
    }
}

// The same rows from this program built against earlier sources of the
// library (see CMakeLists.txt), run one after the other in separate processes,
// three rounds in turn so that a busy moment of the machine does not land on
// one library only.
void writeCost() {
    std::printf("\n== Write cost in one process, no reader: 1000000 writes of 64 bytes\n");
    std::vector<std::pair<std::string, std::string>> variants = {{"this library", self}};
#ifdef SHMC_BENCH_VARIANTS
    {
        // "LABEL=PATH;LABEL=PATH"
        std::string list = SHMC_BENCH_VARIANTS;
        for (size_t at = 0; at < list.size();) {
            size_t end = list.find(';', at);
            if (end == std::string::npos) end = list.size();
            std::string item = list.substr(at, end - at);
            size_t equals = item.find('=');
            if (equals != std::string::npos)
                variants.emplace_back(item.substr(0, equals), item.substr(equals + 1));
            at = end + 1;
        }
    }
#endif
    std::printf("%-24s %-6s %10s %10s %12s\n", "library", "lock", "median ns", "p99 ns",
                "mean+timing");
    for (int round = 0; round < 3; ++round) {
        for (const auto& [label, program] : variants) {
            Child child({"--role", "writecost", "--queue", std::to_string(round)}, program);
            for (int row = 0; row < 2; ++row) {
                char kind[16] = {};
                long median = 0, p99 = 0;
                double mean = 0;
                if (std::sscanf(child.line().c_str(), "%15s median %ld p99 %ld mean %lf", kind,
                                &median, &p99, &mean) != 4) {
                    std::printf("%-24s (no result)\n", label.c_str());
                    break;
                }
                std::printf("%-24s %-6s %10ld %10ld %12.0f\n", label.c_str(), kind, median, p99,
                            mean);
            }
        }
    }
}

std::vector<long> connectTimes(const std::string& queue, int repeats, std::vector<int>* ids) {
    Child connector({"--role", "connector", "--queue", queue, "--count", std::to_string(repeats)});
    std::vector<long> times;
    for (int i = 0; i < repeats; i++) {
        long t = 0;
        int id = 0;
        if (std::sscanf(connector.line().c_str(), "%ld %d", &t, &id) != 2) break;
        times.push_back(t);
        ids->push_back(id);
    }
    return times;
}

void connectCost(int idle) {
    std::printf(
        "\n== Connect (a fresh process; the first connect includes setting up its registry)\n");
    for (int extra : {0, idle}) {
        // Ended on every way out of this pass, an early one included.
        struct Sleepers : std::vector<pid_t> {
            ~Sleepers() {
                for (pid_t pid : *this) kill(pid, SIGKILL);
                for (pid_t pid : *this) waitpid(pid, nullptr, 0);
            }
        } sleepers;
        for (int i = 0; i < extra; i++) {
            pid_t pid;
            char arg0[] = "sleep", arg1[] = "3600";
            char* argv[] = {arg0, arg1, nullptr};
            if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) break;
            sleepers.push_back(pid);
        }
        {
            Child holder({"--role", "holder", "--queue", "shmcbenchconn"});
            if (holder.line() != "ready\n") break;
            const int repeats = 21;
            std::vector<int> ids, missingIds;
            std::vector<long> found = connectTimes("shmcbenchconn", repeats, &ids);
            std::vector<long> missing = connectTimes("shmcbenchnone", 5, &missingIds);
            bool allFound = ids.size() == repeats && std::count(ids.begin(), ids.end(), -1) == 0;
            if (found.empty() || missing.empty()) break;
            std::printf(
                "%5zu extra idle processes: first %.2f ms, median %.2f ms, max %.2f ms%s; "
                "nothing found (whole walk): median %.2f ms\n",
                sleepers.size(), found.front() / 1e6, percentile(found, 0.5) / 1e6,
                *std::max_element(found.begin(), found.end()) / 1e6,
                allFound ? "" : " (SOME FAILED)", percentile(missing, 0.5) / 1e6);
        }
    }
}

void readBuffer() {
    std::printf("\n== The read buffer of %zu zero bytes (median of 20000 allocations)\n",
                kReadBuffer);
    const int rounds = 20000;
    std::vector<long> costs(rounds);
    auto measure = [&](const char* label, auto allocateAndRelease) {
        for (auto& c : costs) {
            long long before = nowNs();
            allocateAndRelease();
            c = static_cast<long>(nowNs() - before);
        }
        std::printf("%-34s median %7ld ns, p99 %7ld ns\n", label, percentile(costs, 0.5),
                    percentile(costs, 0.99));
    };
    // The empty asm keeps the compiler from dropping an allocation whose
    // contents nobody reads.
    measure("calloc + free", [] {
        char* p = static_cast<char*>(calloc(kReadBuffer, 1));
        asm volatile("" : : "r"(p) : "memory");
        free(p);
    });
    measure("malloc + memset + free", [] {
        char* p = static_cast<char*>(malloc(kReadBuffer));
        std::memset(p, 0, kReadBuffer);
        asm volatile("" : : "r"(p) : "memory");
        free(p);
    });
    measure("mmap fresh pages + munmap", [] {
        void* p =
            mmap(nullptr, kReadBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(p) = 1;
        munmap(p, kReadBuffer);
    });
    int id = shmcourier_createmmap("shmcbenchpoll", "rw-------", 1);
    measure("shmcourier_readmmap, empty poll", [id] { free(shmcourier_readmmap(id, 0)); });
}

}  // namespace

int main(int argc, char** argv) {
    self = "/proc/self/exe";
    char path[4096] = {};
    if (readlink("/proc/self/exe", path, sizeof path - 1) > 0) self = path;
    if (argc > 1 && std::string(argv[1]) == "--role") {
        Role r;
        for (int i = 1; i + 1 < argc; i += 2) {
            std::string key = argv[i], value = argv[i + 1];
            if (key == "--role") r.role = value;
            if (key == "--transport") r.transport = value;
            if (key == "--queue") r.queue = value;
            if (key == "--size") r.size = std::atoi(value.c_str());
            if (key == "--count") r.count = std::atol(value.c_str());
        }
        if (r.role == "writer") return runWriter(r);
        if (r.role == "reader") return runReader(r);
        if (r.role == "holder") return runHolder(r);
        if (r.role == "connector") return runConnector(r);
        if (r.role == "writecost") {
            writeCostRows(r.queue.c_str());
            return 0;
        }
        return 1;
    }
    long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    int idle = argc > 2 ? std::atoi(argv[2]) : 1000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (count > 0) throughput(count);
    writeCost();
    connectCost(idle);
    readBuffer();
    return 0;
}
