/* The segment lock: a whole-file lock on the process's own descriptor, or a
 * three-state futex word inside the segment. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shmcourier_internal.h"

enum { FUTEX_FREE = 1, FUTEX_HELD = 0, FUTEX_CONTENDED = 2, SPIN_READS = 10 };
/* How often a waiter for a segment's lock looks whether the segment is still
 * started. */
enum { RECHECK_NS = 50000000 };

static const uint32_t free_value = FUTEX_FREE;
static const uint32_t held_value = FUTEX_HELD;
static const uint32_t contended_value = FUTEX_CONTENDED;

int shmcourier_atomiccompare(uint32_t* word, const uint32_t* expected, int desired) {
    uint32_t value = *expected;
    return __atomic_compare_exchange_n(word, &value, (uint32_t)desired, 0, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

int shmcourier_futex(uint32_t* uaddr, int op, int val, const struct timespec* timeout, int* uaddr2,
                     int val3) {
    (void)uaddr2;
    return (int)syscall(SYS_futex, uaddr, op, val, timeout, uaddr, val3);
}

static inline void spin_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* Whether the segment whose state byte is `state` is still started: a segment
 * file that another process shrank and let grow again reads as zeros, and its
 * lock word then reads as held by nobody who will ever release it. */
static int segment_started(const unsigned char* state) {
    unsigned char value = __atomic_load_n(state, __ATOMIC_RELAXED);
    return value == SHMC_STATE_READY || value == SHMC_STATE_PRIVATE_READ;
}

/* Takes the futex lock. A taker that has to wait marks the word contended (2)
 * and keeps it at 2 when it finally takes the lock, because other processes may
 * still be asleep on it: the release then wakes the next one. Taking it at 0
 * instead would let the release skip the wake while a sleeper remains.
 *
 * With `state` (the segment's state byte) a waiter wakes now and then to look
 * at it and gives up, returning -1, once the segment is no longer started;
 * only the contended path pays for that. Without it the wait is unbounded. */
static int lock_futex(uint32_t* word, const unsigned char* state) {
    static const struct timespec recheck = {0, RECHECK_NS};
    if (shmcourier_atomiccompare(word, &free_value, FUTEX_HELD)) return 0;
    for (int i = 0; i < SPIN_READS; i++) {
        if (__atomic_load_n(word, __ATOMIC_RELAXED) == FUTEX_FREE) break;
        spin_pause();
    }
    if (shmcourier_atomiccompare(word, &free_value, FUTEX_HELD)) return 0;
    for (;;) {
        if (state != NULL && !segment_started(state)) return -1;
        if (shmcourier_atomiccompare(word, &held_value, FUTEX_CONTENDED) ||
            __atomic_load_n(word, __ATOMIC_RELAXED) == FUTEX_CONTENDED) {
            if (shmcourier_futex(word, FUTEX_WAIT, FUTEX_CONTENDED, state ? &recheck : NULL, NULL,
                                 0) == -1 &&
                errno != EAGAIN && !(state != NULL && errno == ETIMEDOUT)) {
                perror("Error at lockfutex");
                exit(1);
            }
        }
        if (shmcourier_atomiccompare(word, &free_value, FUTEX_CONTENDED)) return 0;
    }
}

static void unlock_futex(uint32_t* word) {
    if (shmcourier_atomiccompare(word, &held_value, FUTEX_FREE)) return;
    if (shmcourier_atomiccompare(word, &contended_value, FUTEX_FREE)) {
        if (shmcourier_futex(word, FUTEX_WAKE, 1, NULL, NULL, 0) == -1) {
            perror("Error at releasefutex");
        }
    }
}

void lockshmcourier(uint32_t* word, unsigned useflock, int fd) {
    if (useflock) {
        if (flock(fd, LOCK_EX) != 0) perror("flock(fd,LOCK_EX) failled");
        return;
    }
    lock_futex(word, NULL);
}

int shmcourier_locksegment(const char* segment, uint32_t* word, unsigned useflock, int fd) {
    const unsigned char* state = (const unsigned char*)segment + SHMC_OFF_STATE;
    if (!segment_started(state)) return -1;
    if (useflock) {
        if (flock(fd, LOCK_EX) != 0) perror("flock(fd,LOCK_EX) failled");
    } else if (lock_futex(word, state) != 0) {
        return -1;
    }
    /* The segment may have been zeroed while this process waited. */
    if (!segment_started(state)) {
        unlockshmcourier(word, useflock, fd);
        return -1;
    }
    return 0;
}

void unlockshmcourier(uint32_t* word, unsigned useflock, int fd) {
    if (useflock) {
        if (flock(fd, LOCK_UN) != 0) perror("flock(fd,LOCK_UN) failled");
        return;
    }
    unlock_futex(word);
}

unsigned shmcourier_useflock(int id) {
    const char* segment = shmcourier_instance.maps[id];
    return shmcourier_load8(segment, SHMC_OFF_LOCKKIND) == SHMC_LOCKKIND_FILE;
}
