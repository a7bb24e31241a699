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

/* Takes the futex lock. A taker that has to wait marks the word contended (2)
 * and keeps it at 2 when it finally takes the lock, because other processes may
 * still be asleep on it: the release then wakes the next one. Taking it at 0
 * instead would let the release skip the wake while a sleeper remains. */
static void lock_futex(uint32_t* word) {
    if (shmcourier_atomiccompare(word, &free_value, FUTEX_HELD)) return;
    for (int i = 0; i < SPIN_READS; i++) {
        if (__atomic_load_n(word, __ATOMIC_RELAXED) == FUTEX_FREE) break;
        spin_pause();
    }
    if (shmcourier_atomiccompare(word, &free_value, FUTEX_HELD)) return;
    for (;;) {
        if (shmcourier_atomiccompare(word, &held_value, FUTEX_CONTENDED) ||
            __atomic_load_n(word, __ATOMIC_RELAXED) == FUTEX_CONTENDED) {
            if (shmcourier_futex(word, FUTEX_WAIT, FUTEX_CONTENDED, NULL, NULL, 0) == -1 &&
                errno != EAGAIN) {
                perror("Error at lockfutex");
                exit(1);
            }
        }
        if (shmcourier_atomiccompare(word, &free_value, FUTEX_CONTENDED)) return;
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
    lock_futex(word);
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
