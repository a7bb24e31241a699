#ifndef SHMCOURIER_INTERNAL_H
#define SHMCOURIER_INTERNAL_H

/*
 * Internals of the queue library: the per-process registry, the byte layout of
 * a segment and the steps that create, find, lock and start segments. Nothing
 * here is part of the public interface; every symbol has hidden visibility so
 * that a shared object built from the library exports only shmcourier.h. The
 * tests include this header to inspect the registry and the segment bytes.
 *
 * A segment is a file of SHMC_FILE_LENGTH bytes of which the first
 * SHMC_MAP_LENGTH are mapped. Other programs map the same segments and rely on
 * every offset below; they must not change.
 */

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHMC_HIDDEN __attribute__((visibility("hidden")))

enum {
    SHMC_QUEUE_AREA_SIZE = 1000099,     /* queueareasize */
    SHMC_SHARED_STRING_START = 1000099, /* sharedstringstart */
    SHMC_MAP_LENGTH = 2000101,          /* queueareasize + 1,000,002 */
    SHMC_FILE_LENGTH = 3000226,         /* last byte at 2 * queueareasize + 25 + 1,000,002 */

    SHMC_OFF_WRITEPOS = 0,      /* int32: next byte the writer stores; 0 = nothing written */
    SHMC_OFF_LOCKWORD = 4,      /* uint32: futex word, 1 free, 0 held, 2 held with sleepers */
    SHMC_OFF_READOFFSET = 8,    /* int32: shared cursor, relative to the ring start */
    SHMC_OFF_RESETCOUNTER = 12, /* int32: wraps of the writer */
    SHMC_OFF_STATE = 16,        /* byte: SHMC_STATE_READY, SHMC_STATE_PRIVATE_READ, else fresh */

    SHMC_RING_START = 17,
    SHMC_RING_SIZE = 999999,
    SHMC_RING_LAST = SHMC_RING_START + SHMC_RING_SIZE - 1, /* 1,000,015 */

    SHMC_OFF_LOCKKIND = SHMC_QUEUE_AREA_SIZE - 42,  /* 1,000,057 */
    SHMC_OFF_QUEUENAME = SHMC_QUEUE_AREA_SIZE - 40, /* 1,000,059 */
    SHMC_QUEUENAME_LENGTH = 20,
    SHMC_OFF_TAG = SHMC_QUEUE_AREA_SIZE - 20, /* 1,000,079 */
    SHMC_TAG_LENGTH = 20,
    SHMC_SHARED_STRING_LENGTH = 999999,

    SHMC_STATE_READY = 23,
    SHMC_STATE_PRIVATE_READ = 33,
    SHMC_LOCKKIND_FILE = 'A',
    SHMC_LOCKKIND_FUTEX = 'B',

    /* A message whose stored form (text and blank) is not shorter than the ring
     * cannot be held by it. */
    SHMC_MAX_MESSAGE_LENGTH = SHMC_RING_SIZE - 2, /* 999,997 */

    SHMC_READ_BUFFER_SIZE = 1000099,
    SHMC_STRING_BUFFER_SIZE = 1000004,

    SHMC_FD_SLOTS = 999999,
    SHMC_MAP_SLOTS = 1000199,
    SHMC_LAST_SLOT = 999994, /* a start with mapcount above this ends the process */

    SHMC_MAX_FD_ENTRIES = 81 /* descriptor entries examined per process */
};

/* The 17 characters "corvaneshmcourier" and three bytes of value 23. */
extern SHMC_HIDDEN const char shmcourier_tag[SHMC_TAG_LENGTH];
/* "/dev/shm/corvaneshmcourier3shm-": the start of every segment file name. */
extern SHMC_HIDDEN const char shmcourier_pathprefix[];

/* The per-process registry. Field order and types are fixed. */
struct shmcourier_registry {
    int32_t sharedstringstart;
    int32_t queueareasize;
    int32_t initialised;
    int32_t fds[SHMC_FD_SLOTS];
    char* maps[SHMC_MAP_SLOTS];
    int32_t mapcount;
    int32_t readpos[SHMC_FD_SLOTS];
    uint32_t* lockwords[SHMC_MAP_SLOTS];
};

extern SHMC_HIDDEN struct shmcourier_registry shmcourier_instance;

/* Registry and segment (segment.c). */
SHMC_HIDDEN void shmcourier_initshmcourier(void);
/* Permission bits of a nine-character string such as "rwx------"; characters
 * past the end of a shorter string add nothing. */
SHMC_HIDDEN unsigned shmcourier_permissionbits(const char* permissions);
SHMC_HIDDEN int shmcourier_initshm(void);
SHMC_HIDDEN int shmcourier_creatememmap(void);
/* The closing steps of a start: resets the slot's private cursor, initialises a
 * fresh segment (lock word, positions, lock kind) when `create` is 1 and marks
 * it ready. */
SHMC_HIDDEN void shmcourier_startsegment(int slot, int create, int lockflag, const char* queue);
/* Ends the process with `message` unless `id` is a slot of this process that
 * holds a mapping. */
SHMC_HIDDEN void shmcourier_checkid(int id, const char* message);

/* Locking (lock.c). */
SHMC_HIDDEN int shmcourier_atomiccompare(uint32_t* word, const uint32_t* expected, int desired);
SHMC_HIDDEN int shmcourier_futex(uint32_t* uaddr, int op, int val, const struct timespec* timeout,
                                 int* uaddr2, int val3);
SHMC_HIDDEN void lockshmcourier(uint32_t* word, unsigned useflock, int fd);
/* Takes the lock of the mapped `segment` for an operation: -1, without the
 * lock, when the segment is not started (its state byte is neither ready nor
 * private-read), also when that happens while waiting for the lock. A segment
 * file shrunk and grown again by another process reads as zeros: its lock
 * word would read as held forever. Costs no system call on the uncontended
 * path. */
SHMC_HIDDEN int shmcourier_locksegment(const char* segment, uint32_t* word, unsigned useflock,
                                       int fd);
SHMC_HIDDEN void unlockshmcourier(uint32_t* word, unsigned useflock, int fd);
/* 1 when the segment of `id` uses the file lock: its lockkind byte, read once. */
SHMC_HIDDEN unsigned shmcourier_useflock(int id);

/* Creation and discovery (discovery.c). */
SHMC_HIDDEN int shmcourier_startmemmap(int create, const char* process, const char* queue,
                                       unsigned mode, int lockflag);
SHMC_HIDDEN int shmcourier_openfd_create(const char* process, const char* queue, unsigned mode);
SHMC_HIDDEN int shmcourier_openfd_connect(const char* process, const char* queue, unsigned mode);
SHMC_HIDDEN int shmcourier_search(const char* path, const char* text);
SHMC_HIDDEN int shmcourier_isinshm(const char* link, const char* queue);

/* Header fields of a mapped segment. Every operation loads each field once
 * through these and checks it before use: other processes may change the bytes
 * at any moment. */
static inline int32_t shmcourier_load32(const char* segment, int offset) {
    return __atomic_load_n((const int32_t*)(segment + offset), __ATOMIC_RELAXED);
}
static inline void shmcourier_store32(char* segment, int offset, int32_t value) {
    __atomic_store_n((int32_t*)(segment + offset), value, __ATOMIC_RELAXED);
}
static inline unsigned char shmcourier_load8(const char* segment, int offset) {
    return __atomic_load_n((const unsigned char*)(segment + offset), __ATOMIC_RELAXED);
}
static inline void shmcourier_store8(char* segment, int offset, unsigned char value) {
    __atomic_store_n((unsigned char*)(segment + offset), value, __ATOMIC_RELAXED);
}

#ifdef __cplusplus
}
#endif

#endif /* SHMCOURIER_INTERNAL_H */
