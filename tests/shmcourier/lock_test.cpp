// The segment lock: compare-and-swap, the futex helper, the three-state futex
// lock, the file lock and how a segment's lockkind byte chooses between them.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "peer_process.h"
#include "peer_protocol.h"
#include "shmcourier.h"
#include "shmcourier_internal.h"

namespace {

// Whether `pid` is blocked in the futex system call (202 on x86-64).
bool inFutexWait(pid_t pid) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    syscall >> number;
    return number == std::to_string(SYS_futex);
}

// Sleeps on a futex lock that nobody releases while a repeating timer sends
// signals (one of them lands during the sleep); the handler has no
// SA_RESTART, so the wait fails with EINTR. A taker that kept sleeping through
// a hundred signals ends with status 3 instead of hanging the test.
volatile sig_atomic_t signalsSeen = 0;
void takeHeldLockUnderSignals() {
    struct sigaction action = {};
    action.sa_handler = [](int) {
        if (++signalsSeen > 100) _exit(3);
    };
    sigaction(SIGALRM, &action, nullptr);
    const itimerval every = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    static uint32_t word = 0;
    lockshmcourier(&word, 0, -1);
    fprintf(stderr, "took the lock\n");
    exit(0);
}

}  // namespace

TEST(ShmcourierLock, AtomicCompareReplacesOnlyOnMatch) {
    struct Case {
        uint32_t word, expected;
        int desired;
        int result;
        uint32_t after;
    } cases[] = {
        {1, 1, 0, 1, 0},
        {0, 1, 0, 0, 0},
        {0, 0, 2, 1, 2},
        {2, 0, 2, 0, 2},
        {2, 2, 1, 1, 1},
        {7, 1, 0, 0, 7},
        {0xffffffffu, 0xffffffffu, 5, 1, 5},
    };
    for (const Case& c : cases) {
        uint32_t word = c.word;
        const uint32_t expected = c.expected;
        EXPECT_EQ(c.result, shmcourier_atomiccompare(&word, &expected, c.desired))
            << "word " << c.word << " expected " << c.expected;
        EXPECT_EQ(c.after, word) << "word " << c.word << " expected " << c.expected;
        EXPECT_EQ(c.expected, expected);
    }
}

TEST(ShmcourierLock, FutexHelperPassesItsArgumentsToTheSystemCall) {
    uint32_t word = 5;
    EXPECT_EQ(0, shmcourier_futex(&word, FUTEX_WAKE, 1, nullptr, nullptr, 0)) << "nobody to wake";
    errno = 0;
    EXPECT_EQ(-1, shmcourier_futex(&word, FUTEX_WAIT, 4, nullptr, nullptr, 0));
    EXPECT_EQ(EAGAIN, errno) << "the word is not the expected value";
    const timespec shortWait = {0, 1000000};
    errno = 0;
    EXPECT_EQ(-1, shmcourier_futex(&word, FUTEX_WAIT, 5, &shortWait, nullptr, 0));
    EXPECT_EQ(ETIMEDOUT, errno) << "the timeout goes along";
    // A requeue onto the second address: the helper passes the word itself
    // there and ignores its own second-address argument (an invalid pointer
    // here, which the kernel would reject).
    errno = 0;
    EXPECT_EQ(0,
              shmcourier_futex(&word, FUTEX_CMP_REQUEUE, 0, nullptr, reinterpret_cast<int*>(8), 5))
        << std::strerror(errno);
    EXPECT_EQ(-1, shmcourier_futex(&word, FUTEX_CMP_REQUEUE, 0, nullptr, nullptr, 6));
    EXPECT_EQ(EAGAIN, errno) << "val3 goes along";
}

TEST(ShmcourierLock, UncontendedFutexWordTransitions) {
    struct Case {
        const char* name;
        uint32_t before;
        bool take;
        uint32_t after;
    } cases[] = {
        {"take a free lock", 1, true, 0},
        {"release without sleepers", 0, false, 1},
        {"release of a free lock", 1, false, 1},
        {"release with possible sleepers", 2, false, 1},
    };
    for (const Case& c : cases) {
        uint32_t word = c.before;
        testing::internal::CaptureStderr();
        if (c.take) {
            lockshmcourier(&word, 0, -1);
        } else {
            unlockshmcourier(&word, 0, -1);
        }
        EXPECT_EQ("", testing::internal::GetCapturedStderr()) << c.name;
        EXPECT_EQ(c.after, word) << c.name;
    }
}

// A process that has to wait for the futex lock takes it in state 2 when it
// gets it, so that its own release wakes whoever else may be asleep: with two
// sleepers, the release that wakes the first must not leave the second asleep
// while the lock is free. Held states 0 (nobody asleep yet) and 2 (somebody
// may be) are both waited for.
TEST(ShmcourierLock, WaitersTakeTheFutexLockInContendedState) {
    struct Case {
        uint32_t held;
        int waiters;
    } cases[] = {{0, 1}, {2, 1}, {0, 2}, {0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("held in state " + std::to_string(c.held) + ", " + std::to_string(c.waiters) +
                     " waiters");
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, page);
        auto* word = static_cast<uint32_t*>(page);
        volatile uint32_t* seen = word + 1;  // per waiter: the word as it found it on taking
        *word = c.held;
        std::vector<pid_t> waiters;
        for (int w = 0; w < c.waiters; w++) {
            seen[w] = 99;
            pid_t waiter = fork();
            if (waiter == 0) {
                lockshmcourier(word, 0, -1);
                seen[w] = __atomic_load_n(word, __ATOMIC_SEQ_CST);
                unlockshmcourier(word, 0, -1);
                _exit(0);
            }
            ASSERT_GT(waiter, 0);
            waiters.push_back(waiter);
        }
        double deadline = monotonicSeconds() + 30;
        auto allAsleep = [&] {
            for (pid_t waiter : waiters) {
                if (!inFutexWait(waiter)) return false;
            }
            return true;
        };
        while (!allAsleep() && monotonicSeconds() < deadline) usleep(100);
        ASSERT_TRUE(allAsleep()) << "a waiter does not sleep";
        ASSERT_EQ(2u, __atomic_load_n(word, __ATOMIC_SEQ_CST))
            << "the lock is not marked contended";
        unlockshmcourier(word, 0, -1);
        for (pid_t waiter : waiters) {
            int status = 0;
            while (waitpid(waiter, &status, WNOHANG) == 0 && monotonicSeconds() < deadline)
                usleep(100);
            if (monotonicSeconds() >= deadline) {
                for (pid_t w : waiters) kill(w, SIGKILL);
                while (waitpid(-1, nullptr, 0) > 0) {
                }
                FAIL() << "a waiter stays asleep while the lock is free";
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (int w = 0; w < c.waiters; w++) {
            EXPECT_EQ(2u, seen[w])
                << "waiter " << w << " took the lock without marking it contended";
        }
        EXPECT_EQ(1u, *word) << "released";
        munmap(page, 4096);
    }
}

// A futex wait that a signal interrupts ends the process with status 1.
TEST(ShmcourierLock, InterruptedFutexWaitEndsTheProcess) {
    EXPECT_EXIT(takeHeldLockUnderSignals(), testing::ExitedWithCode(1),
                "^Error at lockfutex: Interrupted system call\n$");
}

TEST(ShmcourierLock, FileLockFailureIsReportedAndTheOperationGoesOn) {
    uint32_t word = 1;
    testing::internal::CaptureStderr();
    lockshmcourier(&word, 1, -1);
    unlockshmcourier(&word, 1, -1);
    EXPECT_EQ(
        "flock(fd,LOCK_EX) failled: Bad file descriptor\nflock(fd,LOCK_UN) failled: Bad file "
        "descriptor\n",
        testing::internal::GetCapturedStderr());
    EXPECT_EQ(1u, word) << "the file lock leaves the futex word alone";
    EXPECT_EXIT(
        {
            int id = shmcourier_createmmap(uniqueQueue("flockfail").c_str(), "rw-------", 1);
            close(shmcourier_instance.fds[id]);
            shmcourier_instance.fds[id] = -1;
            int rc = shmcourier_writemmap(id, "x");
            fprintf(stderr, "rc %d writepos %d\n", rc, field32(id, 0));
            exit(0);
        },
        testing::ExitedWithCode(0),
        "flock\\(fd,LOCK_EX\\) failled: Bad file descriptor\nflock\\(fd,LOCK_UN\\) failled: Bad "
        "file descriptor\nrc 0 writepos 19");
}

// "A" selects the file lock; every other byte, a corrupted one included, the
// futex lock. Each case also writes while the other kind of lock is stuck
// held: the write only completes when it really uses the selected kind.
TEST(ShmcourierLock, LockKindByteSelectsTheLock) {
    struct Case {
        int lockkind;
        unsigned useflock;
    } cases[] = {{'A', 1}, {'B', 0}, {0, 0}, {'a', 0}, {0xff, 0}, {'C', 0}};
    for (const Case& c : cases) {
        std::string result = inChild(
            [&] {
                int id = shmcourier_createmmap(uniqueQueue("kind").c_str(), "rw-------", 1);
                segmentOf(id)[1000057] = static_cast<char>(c.lockkind);
                if (shmcourier_useflock(id) != c.useflock) return std::string("wrong kind");
                if (c.useflock) {
                    shmcourier_store32(segmentOf(id), 4, 0);  // futex word held for good
                } else {
                    // The file held through another open file description.
                    std::string self =
                        "/proc/self/fd/" + std::to_string(shmcourier_instance.fds[id]);
                    int other = open(self.c_str(), O_RDWR);
                    if (other < 0 || flock(other, LOCK_EX) != 0)
                        return std::string("no second lock");
                }
                return shmcourier_writemmap(id, "through") == 0 ? std::string()
                                                                : std::string("refused");
            },
            20);
        EXPECT_EQ("", result) << "lockkind " << c.lockkind;
    }
}

// A process killed while it holds the file lock, or while it is writing,
// blocks nobody: the kernel drops its lock.
TEST(ShmcourierLock, KilledFileLockHolderBlocksNobody) {
    REQUIRE_ISOLATION();
    for (bool holding : {true, false}) {
        SCOPED_TRACE(holding ? "killed holding the lock" : "killed while writing");
        std::string queue = uniqueQueue("killed") + (holding ? "h" : "w");
        Peer creator("killcreator");
        ASSERT_EQ(0, creator.create(queue, 1));
        Peer victim("killvictim");
        ASSERT_EQ(0, victim.connect("killcreator", queue));
        Peer prober("killprober");
        ASSERT_EQ(0, prober.connect("killcreator", queue));
        if (holding) {
            ASSERT_EQ("held", victim.call("hold 0"));
            EXPECT_EQ(EWOULDBLOCK, prober.callNumber("trylock 0"))
                << "the victim does not hold the lock";
        } else {
            victim.send("stress 0 9 2000000000");
            long long first = prober.peek(0, 0, 4);
            double deadline = monotonicSeconds() + 30;
            while (prober.peek(0, 0, 4) == first && monotonicSeconds() < deadline) {
            }
            ASSERT_NE(first, prober.peek(0, 0, 4)) << "the victim does not write";
        }
        victim.kill(SIGKILL);
        EXPECT_EQ(0, prober.write(0, "after")) << "a write after the kill";
        EXPECT_EQ(0, prober.callNumber("trylock 0")) << "the lock stays taken";
    }
}

// A process killed while it holds the futex lock leaves the queue locked for
// good: there is no recovery for a dead holder. Every later locked operation
// of every process waits; only the lock-free parts (the wrap counter) answer.
TEST(ShmcourierLock, KilledFutexLockHolderLeavesTheQueueLocked) {
    REQUIRE_ISOLATION();
    Peer creator("futexcreator");
    ASSERT_EQ(0, creator.create(uniqueQueue("futexkilled"), 0));
    Peer victim("futexvictim");
    ASSERT_EQ(0, victim.connect("futexcreator", uniqueQueue("futexkilled")));
    ASSERT_EQ("held", victim.call("hold 0"));
    victim.kill(SIGKILL);
    EXPECT_EQ(0, creator.peek(0, 4, 4)) << "the lock word still shows the dead holder";
    Peer writer("futexwriter");
    ASSERT_EQ(0, writer.connect("futexcreator", uniqueQueue("futexkilled")));
    writer.send("write 0 " + peer::toHex("stuck"));
    EXPECT_FALSE(writer.replies(1000)) << "a write completed on a queue locked by a dead process";
    EXPECT_EQ(2, creator.peek(0, 4, 4)) << "the writer sleeps on the word";
    EXPECT_EQ(0, creator.callNumber("peek 0 0 4")) << "nothing was written";
    writer.kill(SIGKILL);
}
