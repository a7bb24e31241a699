// The registry, the byte layout of a segment and how segments are created,
// sized and started.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "peer_process.h"
#include "shmcourier.h"
#include "shmcourier_internal.h"

namespace {

// Full path stem of segment files, used here to build planted names and to match descriptor links;
// namesInShm uses the same stem without the directory.
const char kPrefix[] = "/dev/shm/corvaneshmcourier3shm-";

std::string linkTarget(int fd) {
    char target[4096] = {};
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    // readlink stores no terminating NUL, hence the size less one and the explicit length; a
    // failure gives "".
    ssize_t got = readlink(self.c_str(), target, sizeof target - 1);
    return got > 0 ? std::string(target, static_cast<size_t>(got)) : "";
}

// Names in /dev/shm that belong to segments of `queue`.
std::vector<std::string> namesInShm(const std::string& queue) {
    std::vector<std::string> names;
    std::string stem = std::string("corvaneshmcourier3shm-") + queue + "-";
    DIR* shm = opendir("/dev/shm");
    if (shm == nullptr) return names;
    while (dirent* entry = readdir(shm)) {
        // The stem ends in "-", so queue "q" does not collect the files of queue "q2".
        if (std::strncmp(entry->d_name, stem.c_str(), stem.size()) == 0)
            names.push_back(entry->d_name);
    }
    closedir(shm);
    return names;
}

// "link /dev/shm/corvaneshmcourier3shm-QUEUE-N (deleted)" for a number N.
bool isDeletedSegmentLink(const std::string& reply, const std::string& queue) {
    std::string start = std::string("link ") + kPrefix + queue + "-";
    std::string end = " (deleted)";
    // Example: for queue q, a reply made of the start, then "42", then " (deleted)" passes because
    // "42" is all digits; the size check rejects a reply with nothing between start and end.
    if (reply.rfind(start, 0) != 0 || reply.size() <= start.size() + end.size()) return false;
    if (reply.compare(reply.size() - end.size(), end.size(), end) != 0) return false;
    std::string number = reply.substr(start.size(), reply.size() - start.size() - end.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

bool allZero(const char* bytes, size_t from, size_t to) {
    // Checks the half-open range from to to-1; an empty range counts as all zero.
    for (size_t i = from; i < to; i++) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

TEST(ShmcourierSegment, PermissionStringGivesModeBits) {
    struct Case {
        const char* permissions;
        unsigned mode;
    } cases[] = {
        {"rwx------", 0700}, {"rw-r-----", 0640},
        {"RWX------", 0},    {"rwxrwxrwx", 0777},
        {"r-x--x-w-", 0512}, {"xwr------", 0200},
        {"r w-x-r--", 0404}, {"rwx------extra", 0700},
        {"rw", 0600},        {"", 0},
    };
    // Each letter counts only in its own position: "xwr------" gives 0200 from its w alone,
    // "r-x--x-w-" gives 0400|0100|010|02 = 0512, uppercase gives nothing, characters past the
    // ninth are ignored, and a shorter string sets only the bits it reaches.
    for (const Case& c : cases) {
        EXPECT_EQ(c.mode, shmcourier_permissionbits(c.permissions))
            << "permissions \"" << c.permissions << "\"";
    }
}

TEST(ShmcourierSegment, SegmentFileGetsPermissionBitsLessTheUmask) {
    struct Case {
        const char* permissions;
        mode_t umask;
        unsigned mode;
    } cases[] = {{"rw-r-----", 0, 0640}, {"rwxrwxrwx", 022, 0755}, {"rwx------", 077, 0700}};
    for (const Case& c : cases) {
        // Runs in a forked child so the umask and the new segment stay out of this process;
        // "rwxrwxrwx" under umask 022 must end as 0755, while 077 leaves rwx------ as it is.
        std::string result = inChild([&] {
            umask(c.umask);
            int id = shmcourier_createmmap(uniqueQueue("mode").c_str(), c.permissions, 1);
            struct stat status;
            if (id < 0 || fstat(shmcourier_instance.fds[id], &status) != 0)
                return std::string("no segment");
            unsigned mode = status.st_mode & 0777;
            return mode == c.mode ? std::string() : "mode " + std::to_string(mode);
        });
        EXPECT_EQ("", result) << c.permissions << " with umask " << c.umask;
    }
}

TEST(ShmcourierSegment, RegistryIsSetUpOnFirstUse) {
    // The registry's fields keep their order; other code indexes it directly.
    EXPECT_LT(offsetof(shmcourier_registry, sharedstringstart),
              offsetof(shmcourier_registry, queueareasize));
    EXPECT_LT(offsetof(shmcourier_registry, queueareasize),
              offsetof(shmcourier_registry, initialised));
    EXPECT_LT(offsetof(shmcourier_registry, initialised), offsetof(shmcourier_registry, fds));
    EXPECT_LT(offsetof(shmcourier_registry, fds), offsetof(shmcourier_registry, maps));
    EXPECT_LT(offsetof(shmcourier_registry, maps), offsetof(shmcourier_registry, mapcount));
    EXPECT_LT(offsetof(shmcourier_registry, mapcount), offsetof(shmcourier_registry, readpos));
    EXPECT_LT(offsetof(shmcourier_registry, readpos), offsetof(shmcourier_registry, lockwords));
    std::string result = inChild([] {
        const shmcourier_registry& r = shmcourier_instance;
        if (r.initialised != 0) return std::string("initialised before first use");
        int id = shmcourier_createmmap(uniqueQueue("registry").c_str(), "rw-------", 1);
        // The first create must take id 0, set both sizes to 1000099 and mapcount to 1, and leave
        // every other slot with fd -1 and read position 0.
        if (id != 0) return "first id " + std::to_string(id);
        if (r.initialised != 1 || r.sharedstringstart != 1000099 || r.queueareasize != 1000099) {
            return std::string("sizes");
        }
        if (r.mapcount != 1) return "mapcount " + std::to_string(r.mapcount);
        for (int i = 1; i < SHMC_FD_SLOTS; i++) {
            if (r.fds[i] != -1 || r.readpos[i] != 0)
                return "slot " + std::to_string(i) + " not empty";
        }
        // Slot 0's lock word must sit 4 bytes into its mapping, the offset FreshSegmentLayout
        // reads as the lock word.
        if (r.maps[0] == nullptr || r.lockwords[0] != reinterpret_cast<uint32_t*>(r.maps[0] + 4)) {
            return std::string("addresses of slot 0");
        }
        return std::string();
    });
    EXPECT_EQ("", result);
}

// The bytes of a fresh segment, created by another process and seen through
// this process's own mapping of it.
TEST(ShmcourierSegment, FreshSegmentLayout) {
    REQUIRE_ISOLATION();
    struct Case {
        int lockflag;
        char lockkind;
    } cases[] = {{1, 'A'}, {0, 'B'}, {2, 'B'}, {-1, 'B'}};
    for (const Case& c : cases) {
        SCOPED_TRACE("lockflag " + std::to_string(c.lockflag));
        std::string queue = uniqueQueue("fresh") + "f" + std::to_string(c.lockflag + 1);
        Peer creator("layoutcreator" + std::to_string(c.lockflag + 1));
        ASSERT_EQ(0, creator.create(queue, c.lockflag));
        std::string target = creator.call("link 0");
        EXPECT_TRUE(isDeletedSegmentLink(target, queue)) << target;
        EXPECT_TRUE(namesInShm(queue).empty()) << "the segment's name stays in /dev/shm";

        // Discovery by the tag on the creator's command line maps the same file into this process,
        // so the bytes read below are the ones the creator wrote.
        int id = shmcourier_connectmmap(("layoutcreator" + std::to_string(c.lockflag + 1)).c_str(),
                                        queue.c_str());
        ASSERT_GE(id, 0);
        const char* segment = segmentOf(id);
        struct stat status;
        ASSERT_EQ(0, fstat(shmcourier_instance.fds[id], &status));
        // Per the labels: writepos, readoffset and resetcounter 0, lock word 1, state 23 at offset
        // 16, then the queue name zero-padded up to 1000079, the 20-byte tag, and zeros in every
        // other range checked.
        EXPECT_EQ(3000226, status.st_size);
        EXPECT_EQ(0, field32(id, 0)) << "writepos";
        EXPECT_EQ(1, field32(id, 4)) << "lockword";
        EXPECT_EQ(0, field32(id, 8)) << "readoffset";
        EXPECT_EQ(0, field32(id, 12)) << "resetcounter";
        EXPECT_EQ(23, field8(id, 16)) << "state";
        EXPECT_EQ(c.lockkind, segment[1000057]) << "lockkind";
        EXPECT_EQ(queue, std::string(segment + 1000059, std::strlen(segment + 1000059)));
        EXPECT_TRUE(allZero(segment, 1000059 + queue.size(), 1000079)) << "queuename padding";
        EXPECT_EQ(0, std::memcmp(segment + 1000079, "corvaneshmcourier\x17\x17\x17", 20)) << "tag";
        EXPECT_TRUE(allZero(segment, 17, 1000057)) << "ring and reserved bytes";
        EXPECT_EQ(0, segment[1000058]);
        EXPECT_TRUE(allZero(segment, 1000099, 2000101)) << "shared string and reserved end";
    }
}

TEST(ShmcourierSegment, QueueNameIsCutToTwentyBytes) {
    struct Case {
        std::string name;
        std::string stored;  // the 20 bytes of queuename
    } cases[] = {
        {"abcde", std::string("abcde") + std::string(15, '\0')},
        {"abcdefghijklmnopqrs", std::string("abcdefghijklmnopqrs") + std::string(1, '\0')},
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
        {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
    };
    // Each case is a fresh create in this process: a short name is NUL-padded, 19 bytes get one
    // NUL, and 20 or more bytes keep their first 20 with no terminator.
    for (const Case& c : cases) {
        // Segments of equal names are distinct files; the name only labels them.
        int id = shmcourier_createmmap(c.name.c_str(), "rw-------", 1);
        ASSERT_GE(id, 0) << c.name;
        EXPECT_EQ(c.stored, std::string(segmentOf(id) + 1000059, 20)) << c.name;
        EXPECT_EQ(0, std::memcmp(segmentOf(id) + 1000079, "corvaneshmcourier\x17\x17\x17", 20))
            << c.name;
    }
}

// A start by another process keeps a started segment as it is (it only turns a
// private-cursor state 33 back to 23 and never touches the lock word). A
// segment whose state is neither 23 nor 33 is one whose creator has not
// finished starting it: the connect gives up on it and writes nothing.
TEST(ShmcourierSegment, ConnectKeepsStartedSegmentAndNeverStartsOne) {
    REQUIRE_ISOLATION();
    struct Case {
        int state;
        bool started;
    } cases[] = {{33, true}, {23, true}, {0, false}, {99, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        std::string queue = uniqueQueue("restart") + "s" + std::to_string(c.state);
        Peer creator("restartcreator");
        // Lockflag 0, hence lock kind 'B' below; the pokes then put recognisable values into each
        // header field so the test can tell which ones a connect rewrites.
        ASSERT_EQ(0, creator.create(queue, 0));
        ASSERT_EQ(0, creator.write(0, "abc"));
        creator.poke(0, 8, 4, 2);   // readoffset
        creator.poke(0, 12, 4, 7);  // resetcounter
        creator.poke(0, 4, 4, 0);   // lock word: held by somebody
        creator.poke(0, 16, 1, c.state);
        creator.poke(0, 1000059, 1, 'X');  // queuename, rewritten by a start

        Peer starter("restartstarter");
        // Only states 23 and 33 let the connect succeed, setting state 23 and the name's first
        // byte; for 0 and 99 it returns -1 and the state and 'X' stay. In all cases writepos keeps
        // what the write of "abc" left, and readoffset 2, resetcounter 7 and lock word 0 stay as
        // poked.
        ASSERT_EQ(c.started ? 0 : -1, starter.connect("restartcreator", queue));
        EXPECT_EQ(c.started ? 23 : c.state, creator.peek(0, 16, 1));
        EXPECT_EQ(21, creator.peek(0, 0, 4)) << "writepos";
        EXPECT_EQ(2, creator.peek(0, 8, 4)) << "readoffset";
        EXPECT_EQ(7, creator.peek(0, 12, 4)) << "resetcounter";
        EXPECT_EQ('B', creator.peek(0, 1000057, 1)) << "lockkind";
        EXPECT_EQ(0, creator.peek(0, 4, 4)) << "lock word";
        EXPECT_EQ(c.started ? queue[0] : 'X', creator.peek(0, 1000059, 1)) << "queuename";
    }
}

TEST(ShmcourierSegment, SlotLimitEndsTheProcess) {
    // Trace: the first create takes slot 0; with mapcount forced to 999994 the next create returns
    // 999994 and its write succeeds, then the third create, at 999995, must exit with code 1
    // before "still running".
    EXPECT_EXIT(
        {
            shmcourier_createmmap(uniqueQueue("limit").c_str(), "rw-------", 1);
            shmcourier_instance.mapcount = 999994;
            int id = shmcourier_createmmap(uniqueQueue("limit").c_str(), "rw-------", 1);
            fprintf(stderr, "slot %d written %d\n", id, shmcourier_writemmap(id, "last"));
            shmcourier_createmmap(uniqueQueue("limit").c_str(), "rw-------", 1);
            fprintf(stderr, "still running\n");
        },
        testing::ExitedWithCode(1), "slot 999994 written 0\nMaximum mmap number exceeded: ");
    // A connect at mapcount 999995 must end the process too, even with names that match nothing;
    // the anchored pattern requires the message to be the first output on standard error.
    EXPECT_EXIT(
        {
            shmcourier_createmmap(uniqueQueue("limit").c_str(), "rw-------", 1);
            shmcourier_instance.mapcount = 999995;
            shmcourier_connectmmap("anything", "anything");
            fprintf(stderr, "still running\n");
        },
        testing::ExitedWithCode(1), "^Maximum mmap number exceeded: ");
}

// A create whose file cannot be sized reports both steps, returns -1 and uses
// up its slot; the next create gets the slot after it.
TEST(ShmcourierSegment, FailedSizingUsesUpTheSlot) {
    // Ignoring SIGXFSZ makes going past RLIMIT_FSIZE a failed call with EFBIG ("File too large")
    // instead of a killed process. The 1,000,000-byte limit lies below the 3000226-byte size
    // FreshSegmentLayout expects, so only the middle create fails; the limit is restored, and the
    // third create gets slot 2 with mapcount 3.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            int first = shmcourier_createmmap(uniqueQueue("size").c_str(), "rw-------", 1);
            rlimit original;
            getrlimit(RLIMIT_FSIZE, &original);
            rlimit small = original;
            small.rlim_cur = 1000000;
            setrlimit(RLIMIT_FSIZE, &small);
            int failed = shmcourier_createmmap(uniqueQueue("size").c_str(), "rw-------", 1);
            setrlimit(RLIMIT_FSIZE, &original);
            int next = shmcourier_createmmap(uniqueQueue("size").c_str(), "rw-------", 1);
            fprintf(stderr, "ids %d %d %d\n", first, failed, next);
            exit(first == 0 && failed == -1 && next == 2 && shmcourier_instance.mapcount == 3 ? 0
                                                                                              : 3);
        },
        testing::ExitedWithCode(0),
        "lseek2: File too large\nError on shared memory mmap: Bad file descriptor\nids 0 -1 2");
}

// Files and links planted at the names that a create is going to draw are
// neither opened nor followed: the create draws other numbers.
TEST(ShmcourierSegment, CreateNeverUsesAPlantedFileOrLink) {
    std::string queue = uniqueQueue("plant");
    char directory[] = "/tmp/shmcourierplantXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directory));
    std::string victim = std::string(directory) + "/victim";
    {
        int fd = open(victim.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(6, ::write(fd, "victim", 6));
        close(fd);
    }
    // The create seeds the generator with the time in seconds and draws; plant
    // both kinds at the first draw of this second and of the next ones.
    std::vector<std::string> planted;
    time_t start = time(nullptr);
    for (int second = 0; second < 4; second++) {
        srand(static_cast<unsigned>(start + second));
        std::string path = kPrefix + queue + "-" + std::to_string(rand());
        // Even seconds get a symlink to the victim, odd ones a regular 7-byte file, so the kind
        // the create meets depends on the second it runs in.
        if (second % 2 == 0) {
            ASSERT_EQ(0, symlink(victim.c_str(), path.c_str())) << path;
        } else {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0) << path;
            ASSERT_EQ(7, ::write(fd, "planted", 7));
            close(fd);
        }
        planted.push_back(path);
    }
    int id = shmcourier_createmmap(queue.c_str(), "rw-------", 1);
    time_t end = time(nullptr);
    ASSERT_GE(id, 0);
    ASSERT_LT(end - start, 4) << "the create came too late to meet a planted name";
    std::string target = linkTarget(shmcourier_instance.fds[id]);
    for (size_t i = 0; i < planted.size(); i++) {
        // An unlinked file's link reads as its path followed by " (deleted)", so a target starting
        // with a planted path and a space would mean the create opened that planted file.
        EXPECT_NE(0u, target.rfind(planted[i] + " ", 0)) << "the create opened " << planted[i];
        struct stat status;
        // Each planted name must still exist with its own kind and, for files, its 7 bytes; the
        // victim's 6 bytes below show nothing was written through a link.
        ASSERT_EQ(0, lstat(planted[i].c_str(), &status)) << planted[i] << " was removed";
        EXPECT_EQ(i % 2 == 0, S_ISLNK(status.st_mode)) << planted[i];
        if (i % 2 == 1) {
            EXPECT_EQ(7, status.st_size) << planted[i];
        }
        unlink(planted[i].c_str());
    }
    struct stat status;
    ASSERT_EQ(0, stat(victim.c_str(), &status));
    EXPECT_EQ(6, status.st_size) << "the create wrote through a planted link";
    // The segment the create opened instead must still take a message.
    EXPECT_EQ(0, shmcourier_writemmap(id, "works"));
    unlink(victim.c_str());
    rmdir(directory);
}

TEST(ShmcourierSegment, FileThatCannotBeCreatedEndsTheProcess) {
    EXPECT_EXIT(shmcourier_createmmap("no/such/directory", "rw-------", 1),
                testing::ExitedWithCode(1),
                "^Error opening shared memory: No such file or directory");
}

// Another user takes every name that a create seeded with the time in seconds
// would try, for the seconds around now: the create still succeeds, because
// its numbers come from the kernel's random source.
TEST(ShmcourierSegment, CreateSucceedsWithEveryPredictableNameTaken) {
    std::string queue = uniqueQueue("planted");
    long now = static_cast<long>(time(nullptr));
    {
        Peer planter("planter");
        // As root the planter switches to user 65534, so the planted files belong to another user;
        // otherwise this user makes them.
        if (geteuid() == 0) {
            ASSERT_EQ("ok", planter.call("become 65534"));
        }
        // Five seconds, now-1 to now+3, with 1000 draws each; more than 4000 must be new files,
        // since draws within one second can repeat.
        ASSERT_LT(4000, planter.callNumber("plant " + queue + " " + std::to_string(now - 1) + " " +
                                           std::to_string(now + 3)));
    }
    // The create runs in a child so its slot stays out of this process's registry.
    std::string result = inChild([&] {
        int id = shmcourier_createmmap(queue.c_str(), "rw-------", 1);
        return id == 0 ? std::string() : "create returned " + std::to_string(id);
    });
    // The planted files have names; the segment's was removed at once.
    std::string stem = std::string("corvaneshmcourier3shm-") + queue + "-";
    int removed = 0;
    if (DIR* shm = opendir("/dev/shm")) {
        while (dirent* entry = readdir(shm)) {
            if (std::string(entry->d_name).rfind(stem, 0) == 0) {
                // More than 4000 planted files must be found again, and unlinking them also clears
                // /dev/shm of them for later tests.
                removed += unlink(("/dev/shm/" + std::string(entry->d_name)).c_str()) == 0;
            }
        }
        closedir(shm);
    }
    EXPECT_EQ("", result);
    EXPECT_LT(4000, removed) << "planted files found again";
}

// Segment descriptors are closed on exec: a program that the creator becomes
// through exec holds no queue.
TEST(ShmcourierSegment, SegmentIsNotHeldAcrossExec) {
    Peer creator("beforeexec");
    ASSERT_EQ(0, creator.create(uniqueQueue("cloexec"), 1));
    std::string fdDirectory = "/proc/" + std::to_string(creator.pid()) + "/fd";
    // Counts the creator's descriptors whose link target starts with the library's path prefix.
    auto segmentLinks = [&] {
        int links = 0;
        if (DIR* fds = opendir(fdDirectory.c_str())) {
            while (dirent* entry = readdir(fds)) {
                char target[4096] = {};
                std::string link = fdDirectory + "/" + entry->d_name;
                if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                    std::string(target).rfind(shmcourier_pathprefix, 0) == 0) {
                    links++;
                }
            }
            closedir(fds);
        }
        return links;
    };
    ASSERT_EQ(1, segmentLinks()) << "before the exec";
    // The peer answers before calling execl, and the ping is answered by the new program image,
    // which must then hold no segment descriptor.
    ASSERT_EQ("execing", creator.call("exec afterexec"));
    ASSERT_EQ("pong", creator.call("ping")) << "the program after the exec";
    EXPECT_EQ(0, segmentLinks()) << "after the exec";
}
