/* The registry and the segment: set-up, sizing, mapping and start-up. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "shmcourier_internal.h"

const char shmcourier_tag[SHMC_TAG_LENGTH] = {'c', 'o', 'r', 'v', 'a', 'n', 'e', 's', 'h', 'm',
                                              'c', 'o', 'u', 'r', 'i', 'e', 'r', 23,  23,  23};
const char shmcourier_pathprefix[] = "/dev/shm/corvaneshmcourier3shm-";

/* About 24 MB of static storage, so that slot bookkeeping never allocates. */
struct shmcourier_registry shmcourier_instance;

void shmcourier_initshmcourier(void) {
    struct shmcourier_registry* r = &shmcourier_instance;
    r->sharedstringstart = SHMC_SHARED_STRING_START;
    r->queueareasize = SHMC_QUEUE_AREA_SIZE;
    for (int i = 0; i < SHMC_FD_SLOTS; i++) r->fds[i] = -1;
    r->mapcount = 0;
    /* The private cursors start at 0 in static storage, and every slot's
     * entry is set to 0 again when the slot is started; clearing 4 MB here
     * would only cost the first create or connect of the process its page
     * faults. */
    r->initialised = 1;
}

unsigned shmcourier_permissionbits(const char* permissions) {
    static const char letters[3] = {'r', 'w', 'x'};
    unsigned mode = 0;
    size_t length = strnlen(permissions, 9);
    for (size_t i = 0; i < length; i++) {
        if (permissions[i] == letters[i % 3]) mode |= (4u >> (i % 3)) << (3 * (2 - i / 3));
    }
    return mode;
}

int shmcourier_initshm(void) {
    int slot = shmcourier_instance.mapcount - 1;
    int fd = shmcourier_instance.fds[slot];
    /* One byte at the last offset gives the file its full length without
     * writing its contents. */
    if (lseek(fd, SHMC_FILE_LENGTH - 1, SEEK_SET) == (off_t)-1) {
        perror("lseek1");
        close(fd);
        return -1;
    }
    if (write(fd, "", 1) != 1) {
        perror("lseek2");
        close(fd);
        return -1;
    }
    return 0;
}

int shmcourier_creatememmap(void) {
    int slot = shmcourier_instance.mapcount - 1;
    int fd = shmcourier_instance.fds[slot];
    if (fd == -1) return -1;
    void* start = mmap(NULL, SHMC_MAP_LENGTH, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (start == MAP_FAILED) {
        perror("Error on shared memory mmap");
        close(fd);
        return -1;
    }
    shmcourier_instance.maps[slot] = (char*)start;
    shmcourier_instance.lockwords[slot] = (uint32_t*)((char*)start + SHMC_OFF_LOCKWORD);
    return 0;
}

void shmcourier_startsegment(int slot, int create, int lockflag, const char* queue) {
    char* segment = shmcourier_instance.maps[slot];
    shmcourier_instance.readpos[slot] = 0;
    unsigned char state = shmcourier_load8(segment, SHMC_OFF_STATE);
    if (create == 1 && state != SHMC_STATE_READY && state != SHMC_STATE_PRIVATE_READ) {
        /* Only the creator initialises, and only a fresh segment: on a started
         * one another process may hold the futex lock. A connector takes only
         * segments that their creator has started. */
        __atomic_store_n(shmcourier_instance.lockwords[slot], 1u, __ATOMIC_SEQ_CST);
        shmcourier_store32(segment, SHMC_OFF_WRITEPOS, 0);
        shmcourier_store32(segment, SHMC_OFF_READOFFSET, 0);
        shmcourier_store32(segment, SHMC_OFF_RESETCOUNTER, 0);
        shmcourier_store8(segment, SHMC_OFF_LOCKKIND,
                          lockflag == 1 ? SHMC_LOCKKIND_FILE : SHMC_LOCKKIND_FUTEX);
    }
    char* name = segment + SHMC_OFF_QUEUENAME;
    size_t length = strnlen(queue, SHMC_QUEUENAME_LENGTH);
    memcpy(name, queue, length);
    memset(name + length, 0, SHMC_QUEUENAME_LENGTH - length);
    memcpy(segment + SHMC_OFF_TAG, shmcourier_tag, SHMC_TAG_LENGTH);
    /* Ready comes last, so that a process that connects while the creator is
     * still starting sees either a fresh segment or a finished start. */
    __atomic_store_n((unsigned char*)(segment + SHMC_OFF_STATE), (unsigned char)SHMC_STATE_READY,
                     __ATOMIC_RELEASE);
}

void shmcourier_checkid(int id, const char* message) {
    /* A slot whose start failed has no mapping: using it would touch no segment
     * at all, so it is as invalid as an id that was never handed out. */
    if (id < 0 || id >= shmcourier_instance.mapcount || shmcourier_instance.maps[id] == NULL) {
        perror(message);
        exit(1);
    }
}
