// Finding a queue through /proc: the command-line match, the recognition of
// segment links and connecting to other processes' queues.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_process.h"
#include "shmcourier.h"
#include "shmcourier_internal.h"
#include "tempdir.h"

namespace {

const uid_t kNobody = 65534;

// A temporary directory that the test fills with files and links.
class FixtureDir : public testsupport::TempDir {
public:
    std::string write(const std::string& name, const std::string& contents) {
        std::string path = file(name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            EXPECT_EQ(static_cast<ssize_t>(contents.size()),
                      ::write(fd, contents.data(), contents.size()));
            close(fd);
        }
        return path;
    }
    std::string link(const std::string& name, const std::string& target) {
        std::string path = file(name);
        EXPECT_EQ(0, symlink(target.c_str(), path.c_str()));
        return path;
    }
};

}  // namespace

TEST(ShmcourierDiscovery, CommandLineMatch) {
    using std::string;
    struct Case {
        const char* name;
        string contents;
        const char* text;
        int found;
    } cases[] = {
        {"arguments joined by blanks", string("bryth\0--flag\0", 13), "bryth --flag", 1},
        {"substring of a path", string("/opt/bryth/bin/bryth-mock\0", 26), "bryth", 1},
        {"text after the end", string("bryth\0", 6), "bryth ", 0},
        {"four zero bytes become blanks", string("abc\0\0\0\0def\0", 11), "abc    def", 1},
        {"five zero bytes end the text", string("abc\0\0\0\0\0def\0", 12), "def", 0},
        {"a newline ends a chunk", string("bry\nth\0", 7), "bryth", 0},
        {"match after a newline", string("a\nbryth\0", 8), "bryth", 1},
        {"match in the second chunk", string(349, 'x') + string("bryth\0", 6), "bryth", 1},
        {"a match cut by the chunk end", string(347, 'x') + string("bryth\0", 6), "bryth", 0},
        {"empty file", "", "bryth", 0},
    };
    FixtureDir dir;
    for (const Case& c : cases) {
        EXPECT_EQ(c.found, shmcourier_search(dir.write("cmdline", c.contents).c_str(), c.text))
            << c.name;
    }
    EXPECT_EQ(0, shmcourier_search("/nonexistent/cmdline", "")) << "a file that cannot be opened";
}

TEST(ShmcourierDiscovery, SegmentLinkRecognition) {
    struct Case {
        const char* target;
        const char* queue;
        int result;
    } cases[] = {
        {"/dev/shm/corvaneshmcourier3shm-brythpeaks-917 (deleted)", "brythpeaks", 1},
        {"/dev/shm/corvaneshmcourier3shm-brythpeaks-917", "brythpeaks", 1},
        {"/dev/shm/corvaneshmcourier3shm-brythpeaks2-917 (deleted)", "brythpeaks", 0},
        {"/dev/shm/corvaneshmcourier3shm-brythpeaks-917 (deleted)", "brythpeak", 0},
        {"/dev/shm/corvaneshmcourier3shm-brythpeaks-917 (deleted)", "brythpeaks2", 0},
        {"/dev/shm/corvaneshmcourier3shm-abcdefghijklmnopqrstuvwxy-5", "abcdefghijklmnopqrstuvwxy",
         1},
        {"/dev/shm/corvaneshmcourier3shm-abcdefghijklmnopqrstuvwxy-5", "abcdefghijklmnopqrst", 0},
        {"/tmp/corvaneshmcourier3shm-brythpeaks-917", "brythpeaks", 0},
    };
    FixtureDir dir;
    int n = 0;
    for (const Case& c : cases) {
        std::string link = dir.link("link" + std::to_string(n++), c.target);
        EXPECT_EQ(c.result, shmcourier_isinshm(link.c_str(), c.queue))
            << c.target << " for " << c.queue;
    }
    EXPECT_EQ(0, shmcourier_isinshm("/nonexistent/link", "brythpeaks"))
        << "a link that cannot be read";
}

// Which connects find a queue "brythpeaks" created by a process whose command
// line carries "bryth". Each connect is a new process, so a found queue is its
// map id 0.
TEST(ShmcourierDiscovery, ConnectFindsOnlyTheNamedQueueOfAMatchingProcess) {
    REQUIRE_ISOLATION();
    std::string longName = "abcdefghijklmnopqrstuvwxy";
    Peer creator("bryth");
    ASSERT_EQ(0, creator.create("brythpeaks", 1, "rwx------"));
    ASSERT_EQ(1, creator.create(longName, 1));
    struct Case {
        const char* process;
        std::string queue;
        int id;
    } cases[] = {
        {"bryth", "brythpeaks", 0},
        {"bryt", "brythpeaks", 0},
        {"bryth", "brythpeaks2", -1},
        {"bryth", "brythpeak", -1},
        {"brythx", "brythpeaks", -1},
        {"bryth", longName, 0},
        {"bryth", longName.substr(0, 20), -1},
    };
    for (const Case& c : cases) {
        Peer seeker("seeker");
        EXPECT_EQ(c.id, seeker.connect(c.process, c.queue)) << c.process << " " << c.queue;
    }
    // The connected process reaches the creator's segment.
    Peer seeker("seeker");
    ASSERT_EQ(0, seeker.connect("bryth", "brythpeaks"));
    ASSERT_EQ(0, seeker.write(0, "hello"));
    EXPECT_EQ("hello ", creator.read(0, 0));
}

// A process whose command line matches but that holds no segment is passed
// over; so is the searched name when it only appears as a queue elsewhere.
TEST(ShmcourierDiscovery, MatchingProcessWithoutSegmentIsPassedOver) {
    REQUIRE_ISOLATION();
    Peer editor("bryth.conf");  // started first: its directory comes first in /proc
    Peer other("unrelated");
    ASSERT_EQ(0, other.create("brythpeaks", 1));
    {
        Peer seeker("seeker");
        EXPECT_EQ(-1, seeker.connect("bryth", "brythpeaks"));
    }
    Peer creator("bryth");
    ASSERT_EQ(0, creator.create("brythpeaks", 1));
    ASSERT_EQ(0, creator.write(0, "mine"));
    Peer seeker("seeker");
    ASSERT_EQ(0, seeker.connect("bryth", "brythpeaks"));
    EXPECT_EQ("mine ", seeker.read(0, 0)) << "attached to the other process's queue";
}

// A queue lives on in every process that holds it; it is found while one of
// them has a matching command line, and not after.
TEST(ShmcourierDiscovery, QueueIsFoundWhileAMatchingHolderRuns) {
    REQUIRE_ISOLATION();
    Peer creator("brythholder");
    ASSERT_EQ(0, creator.create("brythpeaks", 1));
    Peer relay("brythrelay");
    ASSERT_EQ(0, relay.connect("brythholder", "brythpeaks"));
    ASSERT_EQ(0, relay.write(0, "kept"));
    creator.kill(SIGTERM);
    {
        Peer seeker("seeker");
        EXPECT_EQ(-1, seeker.connect("brythholder", "brythpeaks")) << "the creator has ended";
        Peer follower("seeker");
        ASSERT_EQ(0, follower.connect("brythrelay", "brythpeaks")) << "the relay still holds it";
        EXPECT_EQ("kept ", follower.read(0, 0));
    }
    relay.kill(SIGKILL);
    Peer seeker("seeker");
    EXPECT_EQ(-1, seeker.connect("bryth", "brythpeaks")) << "nobody holds it any more";
}

// Only the first 81 numeric descriptor entries of a process are examined.
TEST(ShmcourierDiscovery, SegmentBeyondTheEightyFirstDescriptorIsNotFound) {
    REQUIRE_ISOLATION();
    struct Case {
        int fd;  // the segment's descriptor: entries 0 to fd are all open
        int id;
    } cases[] = {{80, 0}, {81, -1}};
    for (const Case& c : cases) {
        Peer creator("manyfiles");
        ASSERT_EQ(c.fd - 1, creator.callNumber("fill " + std::to_string(c.fd)));
        ASSERT_EQ(0, creator.create("crowded", 1));
        ASSERT_EQ(c.fd, creator.callNumber("fd 0"));
        Peer seeker("seeker");
        EXPECT_EQ(c.id, seeker.connect("manyfiles", "crowded")) << "segment at entry " << c.fd + 1;
    }
}

// A segment file is used only when it is a regular file that has been sized
// to at least the mapping, started, and carries the library's tag; a sized
// file that nobody starts is passed over, and so is one whose state byte says
// started but whose tag is missing (made by another program, or zeroed).
TEST(ShmcourierDiscovery, ConnectChecksTheSegmentFile) {
    REQUIRE_ISOLATION();
    struct Case {
        const char* name;
        long size;
        int state;
        const char* tag;
        int id;
    } cases[] = {
        {"not sized yet", 0, 0, "", -1},
        {"one byte short of the mapping", 2000100, 23, "", -1},
        {"exactly the mapping", 2000101, 23, "", 0},
        {"sized, never started", 3000226, 0, "", -1},
        {"sized, started", 3000226, 23, "", 0},
        {"started without the tag", 3000226, 23, " untagged", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer holder("fakeholder");
        ASSERT_LE(0, holder.callNumber("fakeseg handmade " + std::to_string(c.size) + " " +
                                       std::to_string(c.state) + " 600" + c.tag));
        Peer seeker("seeker");
        ASSERT_EQ(c.id, seeker.connect("fakeholder", "handmade"));
        if (c.id < 0) continue;
        EXPECT_EQ(23, seeker.peek(0, 16, 1));
        EXPECT_EQ('A', seeker.peek(0, 1000057, 1)) << "lockkind";
        EXPECT_EQ(0, seeker.write(0, "usable"));
        EXPECT_EQ("usable ", seeker.read(0, 1));
    }
}

// Across users: a connect fails without the right to open the holder's links,
// and a segment file of another user is never used, even where the links can
// be opened.
TEST(ShmcourierDiscovery, ConnectStaysWithinTheUser) {
    REQUIRE_ISOLATION();
    if (geteuid() != 0)
        BRYTH_REQUIRE_SETUP(std::string("needs root to run processes as another user"));
    {
        Peer creator("rootcreator");
        ASSERT_EQ(0, creator.create("private", 1, "rw-rw-rw-"));
        Peer seeker("seeker");
        ASSERT_EQ("ok", seeker.call("become " + std::to_string(kNobody)));
        EXPECT_EQ(-1, seeker.connect("rootcreator", "private"))
            << "another user's descriptor links";
        Peer rootSeeker("seeker");
        EXPECT_EQ(0, rootSeeker.connect("rootcreator", "private")) << "root's own segment";
    }
    // Root trusts nobody else either: a segment of another user, held by a
    // process of that user named like ours, may be forged.
    struct Case {
        const char* name;
        bool fileOfNobody;
        bool seekerIsNobody;
        int id;
    } cases[] = {{"a file of root held by nobody", false, true, -1},
                 {"a file of nobody", true, true, 0},
                 {"a file of nobody, root seeking", true, false, -1}};
    for (const Case& c : cases) {
        Peer holder("foreignholder");
        int fd = static_cast<int>(holder.callNumber("fakeseg foreign 3000226 23 666"));
        ASSERT_GE(fd, 0);
        if (c.fileOfNobody) {
            std::string link =
                "/proc/" + std::to_string(holder.pid()) + "/fd/" + std::to_string(fd);
            ASSERT_EQ(0, chown(link.c_str(), kNobody, kNobody));
        }
        ASSERT_EQ("ok", holder.call("become " + std::to_string(kNobody)));
        Peer seeker("seeker");
        if (c.seekerIsNobody) {
            ASSERT_EQ("ok", seeker.call("become " + std::to_string(kNobody)));
        }
        EXPECT_EQ(c.id, seeker.connect("foreignholder", "foreign")) << c.name;
    }
}

// A creator that is slow between its open and its start-up: a connect in
// between gives up after its bounded wait without writing anything, and the
// creator's queue starts with the lock the creator chose.
TEST(ShmcourierDiscovery, ConnectLeavesASlowCreatorAlone) {
    REQUIRE_ISOLATION();
    Peer creator("slowcreator");
    creator.send("slowcreate slow 0 1500");
    ASSERT_EQ("opened", creator.reply());
    {
        Peer seeker("seeker");
        EXPECT_EQ(-1, seeker.connect("slowcreator", "slow")) << "during the creator's start";
    }
    ASSERT_EQ("id 0", creator.reply());
    EXPECT_EQ('B', creator.peek(0, 1000057, 1)) << "lockkind: the creator's futex lock";
    EXPECT_EQ(1, creator.peek(0, 4, 4)) << "lock word";
    EXPECT_EQ(0, creator.peek(0, 0, 4)) << "writepos";
    Peer seeker("seeker");
    ASSERT_EQ(0, seeker.connect("slowcreator", "slow")) << "after the start";
    ASSERT_EQ(0, seeker.write(0, "started"));
    EXPECT_EQ("started ", creator.read(0, 0));
}

// 81 segment files that are never sized cost one connect its waiting budget
// once, not a wait for each (that took 8 s). The bound checked is far above
// the budget of about 0.1 s; it only tells the two apart.
TEST(ShmcourierDiscovery, ConnectWaitsABoundedTimeInAll) {
    REQUIRE_ISOLATION();
    Peer holder("unsizedholder");
    for (int i = 0; i < 81; i++) {
        ASSERT_LE(0, holder.callNumber("fakeseg unsized" + std::to_string(i % 2) + " 0 0 600"));
    }
    Peer seeker("seeker");
    for (const char* queue : {"unsized0", "unsized1"}) {
        double start = monotonicSeconds();
        EXPECT_EQ(-1, seeker.connect("unsizedholder", queue));
        EXPECT_GT(2.0, monotonicSeconds() - start) << queue;
    }
}
