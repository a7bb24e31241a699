// Many processes on one queue, once for each lock kind: writers against a
// shared-cursor reader, and contending processes counting under the lock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peer_process.h"
#include "peer_protocol.h"
#include "shmcourier.h"

namespace {

constexpr int kMessagesPerWriter = 50000;
// Sanitizer builds are several times slower at the lock-heavy counting.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCountsPerProcess = 4000;
#else
constexpr int kCountsPerProcess = 20000;
#endif
constexpr int kWriters = 4;
constexpr int kCounters = 6;
// Deadlines only catch a hang; a healthy run ends far sooner.
constexpr int kDeadlineSeconds = 100;

class ShmcourierStress : public testing::TestWithParam<int> {
protected:
    void SetUp() override { REQUIRE_ISOLATION(); }
    std::string creatorTag() const { return "stresscreator" + std::to_string(GetParam()); }
};

}  // namespace

// Every message arrives exactly once, intact and in its writer's order; no two
// messages interleave (a torn message fails its checksum).
TEST_P(ShmcourierStress, WritersAgainstOneSharedCursorReader) {
    Peer creator(creatorTag());
    ASSERT_EQ(0, creator.create("stress", GetParam()));
    int id = shmcourier_connectmmap(creatorTag().c_str(), "stress");
    ASSERT_GE(id, 0);
    std::vector<std::unique_ptr<Peer>> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.push_back(std::make_unique<Peer>("stresswriter"));
        ASSERT_EQ(0, writers.back()->connect(creatorTag(), "stress"));
    }
    // Writers respect the shared cursor only once a reader has moved it: take one
    // message first, or a reader that is scheduled late loses the writers' first lap.
    ASSERT_EQ(0, shmcourier_writemmap(id, "warmup"));
    char* warmup = shmcourier_readmmap(id, 0);
    ASSERT_STREQ("warmup ", warmup);
    free(warmup);
    for (int w = 0; w < kWriters; w++) {
        writers[w]->send("stress 0 " + std::to_string(w) + " " +
                         std::to_string(kMessagesPerWriter));
    }

    std::vector<int> next(kWriters, 0);
    long received = 0, reads = 0;
    std::vector<std::string> faults;
    double deadline = monotonicSeconds() + kDeadlineSeconds;
    while (received < kWriters * kMessagesPerWriter && faults.empty() &&
           monotonicSeconds() < deadline) {
        char* text = shmcourier_readmmap(id, 0);
        std::istringstream tokens(text);
        free(text);
        reads++;
        std::string token;
        while (tokens >> token) {
            int writer = -1, sequence = -1;
            if (!peer::parseStressMessage(token, &writer, &sequence) || writer >= kWriters) {
                faults.push_back("not an intact message: " + token.substr(0, 100));
            } else if (sequence != next[writer]) {
                faults.push_back("writer " + std::to_string(writer) + ": message " +
                                 std::to_string(sequence) + " where " +
                                 std::to_string(next[writer]) + " was due");
                next[writer] = sequence + 1;
            } else {
                next[writer]++;
                received++;
            }
        }
    }
    ASSERT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    ASSERT_EQ(kWriters * kMessagesPerWriter, received) << "messages missing at the deadline";
    long refused = 0;
    for (auto& writer : writers) {
        std::string done = writer->reply(kDeadlineSeconds);
        ASSERT_EQ(0u, done.rfind("done ", 0)) << done;
        refused += std::atol(done.c_str() + 5);
    }
    char* rest = shmcourier_readmmap(id, 0);
    EXPECT_STREQ("", rest) << "text after the last message";
    free(rest);
    std::printf("%d writers x %d messages in %ld reads; %ld refusals retried\n", kWriters,
                kMessagesPerWriter, reads, refused);
}

// Processes increment a counter in the segment under the lock; a lost update
// shows in the sum, a lost wake-up hangs a process past the deadline.
TEST_P(ShmcourierStress, ContendingProcessesExcludeEachOther) {
    Peer creator(creatorTag());
    ASSERT_EQ(0, creator.create("contended", GetParam()));
    std::vector<std::unique_ptr<Peer>> counters;
    for (int i = 0; i < kCounters; i++) {
        counters.push_back(std::make_unique<Peer>("counter"));
        ASSERT_EQ(0, counters.back()->connect(creatorTag(), "contended"));
    }
    for (auto& counter : counters) counter->send("count 0 " + std::to_string(kCountsPerProcess));
    for (auto& counter : counters)
        ASSERT_EQ("done", counter->reply(kDeadlineSeconds)) << "a process hangs";
    EXPECT_EQ(kCounters * kCountsPerProcess, creator.peek(0, 1000100, 4));
    EXPECT_EQ(1, creator.peek(0, 4, 4)) << "the futex word is free at the end";
}

// A process of the user writes random header values while writers and a
// shared-cursor reader work (with the sanitizers on, any access outside the
// mapping ends a process). Nothing else is promised while it does: messages
// may be lost, refused or overwritten. Once the header is sane again, every
// process still answers and the queue carries messages intact.
TEST_P(ShmcourierStress, CorruptionWhileOthersReadAndWrite) {
    const unsigned seed = 4711;
    SCOPED_TRACE("seed " + std::to_string(seed));
    Peer creator(creatorTag());
    ASSERT_EQ(0, creator.create("corruptstress", GetParam()));
    Peer corrupter("corrupter");
    ASSERT_EQ(0, corrupter.connect(creatorTag(), "corruptstress"));
    std::vector<std::unique_ptr<Peer>> writers;
    for (int w = 0; w < 2; w++) {
        writers.push_back(std::make_unique<Peer>("stresswriter"));
        ASSERT_EQ(0, writers.back()->connect(creatorTag(), "corruptstress"));
    }
    Peer privateReader("privatereader");
    ASSERT_EQ(0, privateReader.connect(creatorTag(), "corruptstress"));
    int id = shmcourier_connectmmap(creatorTag().c_str(), "corruptstress");
    ASSERT_GE(id, 0);
    corrupter.send("corrupt 0 200000 " + std::to_string(seed));
    for (int w = 0; w < 2; w++) writers[w]->send("stress 0 " + std::to_string(w) + " 20000");
    double deadline = monotonicSeconds() + kDeadlineSeconds;
    size_t longest = 0;
    while (!corrupter.replies(0) && monotonicSeconds() < deadline) {
        char* text = shmcourier_readmmap(id, 0);
        longest = std::max(longest, std::strlen(text));
        free(text);
        if (privateReader.read(0, 1).size() > 999999) ADD_FAILURE() << "private read too long";
        creator.poke(0, 16, 1, 23);  // the check on, now and then
    }
    ASSERT_EQ("done", corrupter.reply(kDeadlineSeconds)) << "the corrupter hangs";
    EXPECT_GE(999999u, longest);
    // Writers retry refusals: they finish once the reader drains the ring.
    for (auto& writer : writers) {
        while (!writer->replies(0) && monotonicSeconds() < deadline)
            free(shmcourier_readmmap(id, 0));
        EXPECT_EQ(0u, writer->reply(kDeadlineSeconds).rfind("done ", 0)) << "a writer hangs";
    }
    free(shmcourier_readmmap(id, 0));
    ASSERT_EQ(0, creator.write(0, peer::stressMessage(9, 1)));
    char* last = shmcourier_readmmap(id, 0);
    EXPECT_EQ(peer::stressMessage(9, 1) + " ", std::string(last));
    free(last);
    EXPECT_EQ(1, creator.peek(0, 4, 4)) << "the futex word is free at the end";
}

INSTANTIATE_TEST_SUITE_P(, ShmcourierStress, testing::Values(1, 0), lockKindName);
