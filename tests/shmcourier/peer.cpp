// shmcourier_peer: a process that the queue tests drive through its standard
// input, one command a line, answering one line each on standard output.
//
//   shmcourier_peer TAG
//
// TAG only puts a searchable word on the command line (queue discovery matches
// command lines). The process ends when its standard input closes. Texts travel
// hex-encoded. Commands:
//   create QUEUE PERMISSIONS LOCKFLAG    -> id N
//   connect PROCESS QUEUE                -> id N
//   write ID HEX                         -> rc N
//   read ID PRIVATECURSOR                -> text HEX
//   sharedstring ID HEX                  -> rc N
//   getsharedstring ID                   -> text HEX
//   peek ID OFFSET WIDTH                 -> val N     (WIDTH 1 or 4)
//   poke ID OFFSET WIDTH VALUE           -> ok
//   hold ID / release ID                 -> held / ok  (the segment lock)
//   trylock ID                           -> rc ERRNO   (0: the file lock was free)
//   fd ID / link ID                      -> fd N / link TARGET
//   stress ID WRITER COUNT               -> done REFUSED   (retries refusals)
//   count ID ITERATIONS                  -> done           (see below)
//   fill N                               -> fd N   (opens /dev/null up to fd N)
//   fakeseg QUEUE SIZE STATE MODE [untagged] -> fd N   (a segment file made by hand;
//                                           a STATE other than 0 with the file lock
//                                           and the tag, unless "untagged")
//   become UID                           -> ok
//   ping                                 -> pong
//   exec TAG                             -> execing  (then the program starts anew)
//   truncate ID SIZE                     -> rc N     (the segment file's length)
//   zero ID                              -> rc N     (every byte of the file zero)
//   slowcreate QUEUE LOCKFLAG MS         -> opened, then id N MS ms later: a creator
//                                           that sleeps between mapping and start-up
//   plant QUEUE FIRST LAST               -> planted N  (files at every name that a
//                                           create seeded with the seconds FIRST to
//                                           LAST would try with rand())
//   corrupt ID ITERATIONS SEED           -> done   (random header values, then a sane
//                                           header set under the lock)
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "peer_protocol.h"
#include "shmcourier.h"
#include "shmcourier_internal.h"

namespace {

// The counter of `count`: four aligned bytes at the start of the shared-string
// area.
constexpr int kCounterOffset = SHMC_SHARED_STRING_START + 1;

void reply(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

void withLock(int id, bool take) {
    auto& r = shmcourier_instance;
    // The release matches the take, as in the library, even when the lock
    // kind byte changed meanwhile.
    static std::map<int, unsigned> heldKind;
    unsigned useflock = take || !heldKind.count(id) ? shmcourier_useflock(id) : heldKind[id];
    if (take) {
        heldKind[id] = useflock;
        lockshmcourier(r.lockwords[id], useflock, r.fds[id]);
    } else {
        heldKind.erase(id);
        unlockshmcourier(r.lockwords[id], useflock, r.fds[id]);
    }
}

// Increments the shared counter under the segment lock, with the load and the
// store apart and a yield in between now and then, so that a lock that lets two
// processes in loses increments and one that loses a wake-up hangs.
void count(int id, int iterations) {
    char* segment = shmcourier_instance.maps[id];
    volatile int32_t* counter = reinterpret_cast<volatile int32_t*>(segment + kCounterOffset);
    for (int i = 0; i < iterations; i++) {
        withLock(id, true);
        int32_t value = *counter;
        if (i % 16 == 0) sched_yield();
        *counter = value + 1;
        withLock(id, false);
    }
}

int fakeSegment(const std::string& queue, long size, int state, unsigned mode, bool tagged) {
    static int made = 0;
    std::string path = std::string(shmcourier_pathprefix) + queue + "-" + std::to_string(getpid()) +
                       std::to_string(made++);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) return -1;
    unlink(path.c_str());
    fchmod(fd, mode);
    if (ftruncate(fd, size) != 0) return -1;
    if (state != 0) {
        // Started by hand as a creator with the file lock would start it.
        const uint32_t free = 1;
        const unsigned char bytes[2] = {static_cast<unsigned char>(state), SHMC_LOCKKIND_FILE};
        if (pwrite(fd, &free, 4, SHMC_OFF_LOCKWORD) != 4 ||
            pwrite(fd, &bytes[0], 1, SHMC_OFF_STATE) != 1 ||
            pwrite(fd, &bytes[1], 1, SHMC_OFF_LOCKKIND) != 1) {
            return -1;
        }
        if (tagged &&
            pwrite(fd, shmcourier_tag, SHMC_TAG_LENGTH, SHMC_OFF_TAG) != SHMC_TAG_LENGTH) {
            return -1;
        }
    }
    return fd;
}

bool become(uid_t uid) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
        return false;
    }
    // Changing the user makes a process undumpable, which would hide its
    // descriptor links from other processes of the same user.
    return prctl(PR_SET_DUMPABLE, 1) == 0;
}

// A creator that is slow between its open and the end of its start-up: the
// steps of a create with a pause before the start.
int slowCreate(const std::string& queue, int lockflag, int ms) {
    if (!shmcourier_instance.initialised) shmcourier_initshmcourier();
    int slot = shmcourier_openfd_create("", queue.c_str(), 0600);
    if (shmcourier_initshm() != 0 || shmcourier_creatememmap() != 0) return -1;
    reply("opened");
    usleep(static_cast<useconds_t>(ms) * 1000);
    shmcourier_startsegment(slot, 1, lockflag, queue.c_str());
    return slot;
}

// Takes every name that creates seeded with the time in the seconds `first`
// to `last` would draw with rand(), 1,000 per second.
long plant(const std::string& queue, long first, long last) {
    long planted = 0;
    for (long second = first; second <= last; second++) {
        srand(static_cast<unsigned>(second));
        for (int i = 0; i < 1000; i++) {
            std::string path =
                std::string(shmcourier_pathprefix) + queue + "-" + std::to_string(rand());
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                close(fd);
                planted++;
            }
        }
    }
    return planted;
}

// Random values in the header fields that a careless or hostile process of
// the same user can write while others work; the lock word and the lock kind
// are left alone (corrupting them stops the queue by design). Ends with a sane
// header, set under the lock.
void corrupt(int id, int iterations, unsigned seed) {
    std::mt19937 random(seed);
    char* segment = shmcourier_instance.maps[id];
    const int offsets[] = {SHMC_OFF_WRITEPOS, SHMC_OFF_READOFFSET, SHMC_OFF_RESETCOUNTER};
    for (int i = 0; i < iterations; i++) {
        int32_t value = static_cast<int32_t>(random());
        switch (random() % 4) {
            case 0:
                value = static_cast<int32_t>(random() % (SHMC_RING_LAST + 2));
                break;
            case 1:
                value = static_cast<int32_t>(random() % SHMC_RING_SIZE);
                break;
            default:
                break;
        }
        if (random() % 5 == 0) {
            shmcourier_store8(segment, SHMC_OFF_STATE, static_cast<unsigned char>(random()));
        } else {
            shmcourier_store32(segment, offsets[random() % 3], value);
        }
        if (i % 8 == 0) usleep(20);
    }
    withLock(id, true);
    shmcourier_store32(segment, SHMC_OFF_WRITEPOS, 0);
    shmcourier_store32(segment, SHMC_OFF_READOFFSET, 0);
    shmcourier_store8(segment, SHMC_OFF_STATE, SHMC_STATE_READY);
    withLock(id, false);
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "create") {
            std::string queue, permissions;
            int flag = 0;
            in >> queue >> permissions >> flag;
            reply("id " +
                  std::to_string(shmcourier_createmmap(queue.c_str(), permissions.c_str(), flag)));
        } else if (command == "connect") {
            std::string process, queue;
            in >> process >> queue;
            reply("id " + std::to_string(shmcourier_connectmmap(process.c_str(), queue.c_str())));
        } else if (command == "write") {
            int id = 0;
            std::string hex;
            in >> id >> hex;
            reply("rc " + std::to_string(shmcourier_writemmap(id, peer::fromHex(hex).c_str())));
        } else if (command == "read") {
            int id = 0, privatecursor = 0;
            in >> id >> privatecursor;
            char* text = shmcourier_readmmap(id, privatecursor);
            reply("text " + peer::toHex(text));
            free(text);
        } else if (command == "sharedstring") {
            int id = 0;
            std::string hex;
            in >> id >> hex;
            reply("rc " +
                  std::to_string(shmcourier_writesharedstring(id, peer::fromHex(hex).c_str())));
        } else if (command == "getsharedstring") {
            int id = 0;
            in >> id;
            char* text = shmcourier_getsharedstring(id);
            reply("text " + peer::toHex(text));
            free(text);
        } else if (command == "peek" || command == "poke") {
            int id = 0, offset = 0, width = 0;
            long long value = 0;
            in >> id >> offset >> width >> value;
            char* segment = shmcourier_instance.maps[id];
            if (command == "peek") {
                value = width == 1 ? shmcourier_load8(segment, offset)
                                   : shmcourier_load32(segment, offset);
                reply("val " + std::to_string(value));
            } else {
                if (width == 1) {
                    shmcourier_store8(segment, offset, static_cast<unsigned char>(value));
                } else {
                    shmcourier_store32(segment, offset, static_cast<int32_t>(value));
                }
                reply("ok");
            }
        } else if (command == "hold" || command == "release") {
            int id = 0;
            in >> id;
            withLock(id, command == "hold");
            reply(command == "hold" ? "held" : "ok");
        } else if (command == "trylock") {
            int id = 0;
            in >> id;
            int fd = shmcourier_instance.fds[id];
            int rc = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
            if (rc == 0) flock(fd, LOCK_UN);
            reply("rc " + std::to_string(rc));
        } else if (command == "fd" || command == "link") {
            int id = 0;
            in >> id;
            int fd = shmcourier_instance.fds[id];
            if (command == "fd") {
                reply("fd " + std::to_string(fd));
            } else {
                char target[4096] = {};
                std::string self = "/proc/self/fd/" + std::to_string(fd);
                ssize_t got = readlink(self.c_str(), target, sizeof target - 1);
                reply("link " + std::string(target, got > 0 ? static_cast<size_t>(got) : 0));
            }
        } else if (command == "stress") {
            int id = 0, writer = 0, total = 0;
            in >> id >> writer >> total;
            long refused = 0;
            for (int sequence = 0; sequence < total; sequence++) {
                std::string message = peer::stressMessage(writer, sequence);
                while (shmcourier_writemmap(id, message.c_str()) != 0) {
                    refused++;
                    sched_yield();
                }
            }
            reply("done " + std::to_string(refused));
        } else if (command == "count") {
            int id = 0, iterations = 0;
            in >> id >> iterations;
            count(id, iterations);
            reply("done");
        } else if (command == "fill") {
            int target = 0;
            in >> target;
            int fd = open("/dev/null", O_RDONLY);
            while (fd >= 0 && fd + 1 < target) fd = open("/dev/null", O_RDONLY);
            reply("fd " + std::to_string(fd));
        } else if (command == "fakeseg") {
            std::string queue;
            long size = 0;
            int state = 0;
            std::string mode;
            std::string tag;
            in >> queue >> size >> state >> mode >> tag;
            int fd =
                fakeSegment(queue, size, state, static_cast<unsigned>(std::stoul(mode, nullptr, 8)),
                            tag != "untagged");
            reply("fd " + std::to_string(fd));
        } else if (command == "become") {
            uid_t uid = 0;
            in >> uid;
            reply(become(uid) ? "ok" : "failed");
        } else if (command == "ping") {
            reply("pong");
        } else if (command == "exec") {
            std::string tag;
            in >> tag;
            // Announced first: a command sent meanwhile would be lost with
            // this image's input buffer.
            reply("execing");
            execl("/proc/self/exe", "peer", tag.c_str(), static_cast<char*>(nullptr));
            reply("exec failed");
        } else if (command == "truncate") {
            int id = 0;
            long size = 0;
            in >> id >> size;
            reply("rc " + std::to_string(ftruncate(shmcourier_instance.fds[id], size)));
        } else if (command == "zero") {
            // Every page of the segment file reads as zeros again, as after a
            // shrink and a regrowth, without the moment in between in which
            // the file is too short for the mappings (a touch then is SIGBUS).
            int id = 0;
            in >> id;
            reply("rc " + std::to_string(fallocate(shmcourier_instance.fds[id],
                                                   FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                                                   SHMC_FILE_LENGTH)));
        } else if (command == "slowcreate") {
            std::string queue;
            int flag = 0, ms = 0;
            in >> queue >> flag >> ms;
            reply("id " + std::to_string(slowCreate(queue, flag, ms)));
        } else if (command == "plant") {
            std::string queue;
            long first = 0, last = 0;
            in >> queue >> first >> last;
            reply("planted " + std::to_string(plant(queue, first, last)));
        } else if (command == "corrupt") {
            int id = 0, iterations = 0;
            unsigned seed = 0;
            in >> id >> iterations >> seed;
            corrupt(id, iterations, seed);
            reply("done");
        } else {
            reply("unknown " + command);
        }
    }
    return 0;
}
