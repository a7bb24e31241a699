/* Creating queues and finding them through the descriptor links under /proc. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "shmcourier.h"
#include "shmcourier_internal.h"

enum {
    /* Exclusive creation draws a new number when the name is taken. The
     * numbers are unpredictable, so a taken name is a rare accident; past
     * this many in a row something else is wrong and the create gives up. */
    CREATE_ATTEMPTS = 1000,
    SEARCH_CHUNK = 350,
    LINK_ATTEMPTS = 10,
    LINK_RETRY_US = 50000,
    /* All the waiting of one connect together: for creators that are between
     * their open and the end of their start-up, and for links that could not
     * be read. No number of such files or links makes a connect wait longer. */
    CONNECT_WAIT_BUDGET_NS = 100000000,
    START_WAIT_STEP_US = 1000
};

/* The monotonic time in ns until which the running connect may still wait;
 * 0 outside a connect (each process uses the library from one thread). */
static long long connect_deadline_ns;

static long long monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Sleeps `us` microseconds unless that would take the running connect past
 * its deadline; 0 when it did not sleep. */
static int wait_within_connect(long us) {
    if (connect_deadline_ns != 0 && monotonic_ns() + us * 1000LL > connect_deadline_ns) return 0;
    usleep((useconds_t)us);
    return 1;
}

/* A heap copy of the concatenation of up to four texts; ends the process when
 * memory is exhausted, like every other allocation failure of the library. */
static char* join(const char* a, const char* b, const char* c, const char* d) {
    size_t la = strlen(a), lb = strlen(b), lc = strlen(c), ld = strlen(d);
    char* text = malloc(la + lb + lc + ld + 1);
    if (text == NULL) {
        perror("Malloc fail on path");
        exit(1);
    }
    memcpy(text, a, la);
    memcpy(text + la, b, lb);
    memcpy(text + la + lb, c, lc);
    memcpy(text + la + lb + lc, d, ld + 1);
    return text;
}

int shmcourier_createmmap(const char* queue, const char* permissions, int lockflag) {
    if (!shmcourier_instance.initialised) shmcourier_initshmcourier();
    return shmcourier_startmemmap(1, "", queue, shmcourier_permissionbits(permissions), lockflag);
}

int shmcourier_connectmmap(const char* process, const char* queue) {
    if (!shmcourier_instance.initialised) shmcourier_initshmcourier();
    return shmcourier_startmemmap(0, process, queue, 0, 1);
}

int shmcourier_startmemmap(int create, const char* process, const char* queue, unsigned mode,
                           int lockflag) {
    if (shmcourier_instance.mapcount > SHMC_LAST_SLOT) {
        perror("Maximum mmap number exceeded");
        exit(1);
    }
    int slot;
    int sized = 0;
    if (create == 1) {
        slot = shmcourier_openfd_create(process, queue, mode);
        sized = shmcourier_initshm();
    } else {
        slot = shmcourier_openfd_connect(process, queue, mode);
    }
    if (slot < 0) return -1;
    if (shmcourier_creatememmap() != 0) return -1;
    if (sized != 0) return -1;
    shmcourier_startsegment(slot, create, lockflag, queue);
    return slot;
}

/* A non-negative number that nobody can predict, from the kernel's random
 * source: another user who plants files at the names a create will try can
 * then never make it fail. */
static int unpredictable_number(void) {
    uint32_t value = 0;
    ssize_t got;
    do {
        got = getrandom(&value, sizeof value, 0);
    } while (got < 0 && errno == EINTR);
    if (got != (ssize_t)sizeof value) {
        /* Only kernels without getrandom get here. */
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, &value, sizeof value) != (ssize_t)sizeof value) {
            perror("Error opening shared memory");
            exit(1);
        }
        close(fd);
    }
    return (int)(value & 0x7fffffffu);
}

int shmcourier_openfd_create(const char* process, const char* queue, unsigned mode) {
    (void)process;
    char* stem = join(shmcourier_pathprefix, queue, "-", "");
    int fd = -1;
    int error = 0;
    /* Exclusive creation without following links: two creators never share a
     * file, and nobody can plant a file or a link under us. */
    for (int attempt = 0; fd < 0 && attempt < CREATE_ATTEMPTS; attempt++) {
        char number[16];
        snprintf(number, sizeof number, "%i", unpredictable_number());
        char* path = join(stem, number, "", "");
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        error = errno;
        if (fd >= 0) unlink(path);
        free(path);
        if (fd < 0 && error != EEXIST) break;
    }
    free(stem);
    if (fd < 0) {
        errno = error;
        perror("Error opening shared memory");
        exit(1);
    }
    shmcourier_instance.fds[shmcourier_instance.mapcount] = fd;
    return shmcourier_instance.mapcount++;
}

static int search_descriptor(int fd, const char* text);

/* A process directory or descriptor entry: its name read as a decimal number is
 * non-zero, or it begins with "0". */
static int is_number_entry(const char* name) {
    return strtol(name, NULL, 10) != 0 || name[0] == '0';
}

/* Whether the started segment file `fd` carries a header this library wrote:
 * the tag (which names the layout) and a lock kind. A file that was shrunk
 * and grown again, or that some other program made, has neither. */
static int header_written(int fd) {
    unsigned char trailer[SHMC_OFF_TAG + SHMC_TAG_LENGTH - SHMC_OFF_LOCKKIND];
    if (pread(fd, trailer, sizeof trailer, SHMC_OFF_LOCKKIND) != (ssize_t)sizeof trailer) return 0;
    if (trailer[0] != SHMC_LOCKKIND_FILE && trailer[0] != SHMC_LOCKKIND_FUTEX) return 0;
    return memcmp(trailer + (SHMC_OFF_TAG - SHMC_OFF_LOCKKIND), shmcourier_tag, SHMC_TAG_LENGTH) ==
           0;
}

/* Whether the descriptor opened through a link may be mapped: a regular file of
 * our own user (root included: a segment of another user may be forged) at
 * least as long as the mapping, so that the mapping never reaches past the end
 * of the file, started by its creator and carrying this library's header. A creator between its
 * open and the end of its start-up gets what is left of the connect's waiting budget to finish; the
 * connector never starts a segment itself, since it would write the header that the creator is
 * about to write. */
static int accept_segment(int fd) {
    uid_t me = geteuid();
    for (;;) {
        struct stat status;
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
        if (status.st_uid != me) return 0;
        unsigned char state = 0;
        if (status.st_size >= SHMC_MAP_LENGTH && pread(fd, &state, 1, SHMC_OFF_STATE) != 1) {
            return 0;
        }
        if (state == SHMC_STATE_READY || state == SHMC_STATE_PRIVATE_READ) {
            return header_written(fd);
        }
        if (!wait_within_connect(START_WAIT_STEP_US)) return 0;
    }
}

/* Opens the first of at most SHMC_MAX_FD_ENTRIES descriptor entries of the
 * process directory `pid` that is a segment of `queue`; -1 when none is. */
static int open_segment_of(const char* pid, const char* queue) {
    char* directory = join("/proc/", pid, "/fd/", "");
    DIR* entries = opendir(directory);
    int fd = -1;
    if (entries != NULL) {
        int examined = 0;
        struct dirent* entry;
        while (fd < 0 && examined < SHMC_MAX_FD_ENTRIES && (entry = readdir(entries)) != NULL) {
            if (!is_number_entry(entry->d_name)) continue;
            examined++;
            char* link = join(directory, entry->d_name, "", "");
            struct stat target;
            if (stat(link, &target) == 0 && S_ISREG(target.st_mode) && target.st_uid == geteuid() &&
                shmcourier_isinshm(link, queue)) {
                fd = open(link, O_RDWR | O_CLOEXEC);
                if (fd >= 0 && !accept_segment(fd)) {
                    close(fd);
                    fd = -1;
                }
            }
            free(link);
        }
        closedir(entries);
    }
    free(directory);
    return fd;
}

int shmcourier_openfd_connect(const char* process, const char* queue, unsigned mode) {
    (void)mode;
    DIR* processes = opendir("/proc/");
    if (processes == NULL) return -1;
    connect_deadline_ns = monotonic_ns() + CONNECT_WAIT_BUDGET_NS;
    uid_t me = geteuid();
    int fd = -1;
    struct dirent* entry;
    while (fd < 0 && (entry = readdir(processes)) != NULL) {
        if (!is_number_entry(entry->d_name)) continue;
        /* Only processes of our own user can hold a segment we may use; the
         * others (root's included, for anyone else) are not even looked into,
         * so that they cannot make a connect wait or mislead it. */
        struct stat owner;
        if (fstatat(dirfd(processes), entry->d_name, &owner, 0) != 0 || owner.st_uid != me) {
            continue;
        }
        /* Every process is looked at, so its command line is opened relative
         * to /proc and without an allocation. */
        char cmdline[sizeof entry->d_name + 16];
        snprintf(cmdline, sizeof cmdline, "%s/cmdline", entry->d_name);
        int cmdlinefd = openat(dirfd(processes), cmdline, O_RDONLY | O_CLOEXEC);
        if (cmdlinefd >= 0 && search_descriptor(cmdlinefd, process)) {
            fd = open_segment_of(entry->d_name, queue);
        }
    }
    closedir(processes);
    connect_deadline_ns = 0;
    if (fd < 0) return -1;
    shmcourier_instance.fds[shmcourier_instance.mapcount] = fd;
    return shmcourier_instance.mapcount++;
}

int shmcourier_search(const char* path, const char* text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? 0 : search_descriptor(fd, text);
}

/* shmcourier_search on an open descriptor, which it closes. */
static int search_descriptor(int fd, const char* text) {
    char input[4096];
    size_t inputlength = 0, inputpos = 0;
    int end = 0, found = 0;
    while (!found) {
        /* One chunk of a line-oriented read: at most 349 bytes, ending after a
         * newline when one comes first. */
        char chunk[SEARCH_CHUNK];
        size_t length = 0;
        while (length < SEARCH_CHUNK - 1) {
            if (inputpos == inputlength) {
                ssize_t got = end ? 0 : read(fd, input, sizeof input);
                if (got <= 0) {
                    end = 1;
                    break;
                }
                inputlength = (size_t)got;
                inputpos = 0;
                /* A short read of a command line is all of it: no further
                 * system call to learn so. */
                end = inputlength < sizeof input;
            }
            char c = input[inputpos++];
            chunk[length++] = c;
            if (c == '\n') break;
        }
        if (length == 0) break;
        memset(chunk + length, 0, SEARCH_CHUNK - length);
        /* Arguments are separated by one zero byte: a zero followed within four
         * bytes by a non-zero one becomes a blank; longer runs stay zero. */
        for (size_t i = 0; i < length; i++) {
            if (chunk[i] != 0) continue;
            for (size_t j = i + 1; j <= i + 4 && j < length; j++) {
                if (chunk[j] != 0) {
                    chunk[i] = ' ';
                    break;
                }
            }
        }
        found = strstr(chunk, text) != NULL;
    }
    close(fd);
    return found;
}

int shmcourier_isinshm(const char* link, const char* queue) {
    char* prefix = join(shmcourier_pathprefix, queue, "-", "");
    size_t prefixlength = strlen(prefix);
    int result = 0;
    int attempt;
    for (attempt = 0; attempt < LINK_ATTEMPTS; attempt++) {
        struct stat status;
        if (lstat(link, &status) == 0 && status.st_size >= 0) {
            size_t reported = (size_t)status.st_size;
            char* target = malloc(reported + 1100);
            if (target != NULL) {
                ssize_t got = readlink(link, target, reported + 1030);
                if (got >= 0 && (size_t)got <= reported + 1000) {
                    target[got] = 0;
                    result = strncmp(target, prefix, prefixlength) == 0;
                    free(target);
                    break;
                }
                free(target);
            }
        }
        if (!wait_within_connect(LINK_RETRY_US)) break;
    }
    free(prefix);
    return result;
}
