/* Messages through the ring, the reset counter and the shared string. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shmcourier.h"
#include "shmcourier_internal.h"

static const char invalid_write[] = "Invalid mmap id on write";
static const char invalid_read[] = "Invalid mmap id on read";

/* The segment lock of one slot, with the lock kind read once so that the
 * release always matches the take. */
struct segment_lock {
    const char* segment;
    uint32_t* word;
    unsigned useflock;
    int fd;
};

static struct segment_lock lock_of(int id) {
    struct segment_lock lock = {shmcourier_instance.maps[id], shmcourier_instance.lockwords[id],
                                shmcourier_useflock(id), shmcourier_instance.fds[id]};
    return lock;
}
/* 0 with the lock taken; -1 without it when the segment is no longer started
 * (see shmcourier_locksegment): the operation then does nothing. */
static int take(struct segment_lock lock) {
    return shmcourier_locksegment(lock.segment, lock.word, lock.useflock, lock.fd);
}
static void release(struct segment_lock lock) {
    unlockshmcourier(lock.word, lock.useflock, lock.fd);
}

/* Whether the segment of `id` is started, read from its state byte without a
 * system call. */
static int started(int id) {
    unsigned char state = shmcourier_load8(shmcourier_instance.maps[id], SHMC_OFF_STATE);
    return state == SHMC_STATE_READY || state == SHMC_STATE_PRIVATE_READ;
}

/* Bounds of the header values: a write position is 0 (nothing written) or an
 * offset inside the ring; a cursor is a relative position inside the ring. */
static int valid_writepos(int32_t writepos) {
    return writepos == 0 || (writepos >= SHMC_RING_START && writepos <= SHMC_RING_LAST);
}
static int valid_cursor(int32_t cursor) {
    return cursor >= 0 && cursor < SHMC_RING_SIZE;
}

/* Whether storing `length` bytes and the blank from relative position `start`
 * would overwrite text that the shared cursor `cursor` has not read yet, or
 * leave the write position on the cursor (which would read as an empty ring).
 * A cursor at 0 means no shared-cursor reader has read: nothing is protected. */
static int overruns_cursor(int32_t start, size_t length, int32_t cursor) {
    int32_t end = start + (int32_t)length + 1; /* relative position after the blank */
    if (end <= SHMC_RING_SIZE - 1) return start < cursor && cursor <= end;
    /* The message reaches the ring's last byte and continues at its start. */
    return cursor != 0 && (cursor > start || cursor <= end - SHMC_RING_SIZE);
}

/* Adds 1 to the reset counter; the caller holds the segment lock. */
static void add_wrap(char* segment) {
    uint32_t wraps = (uint32_t)shmcourier_load32(segment, SHMC_OFF_RESETCOUNTER);
    shmcourier_store32(segment, SHMC_OFF_RESETCOUNTER, (int32_t)(wraps + 1));
}

int shmcourier_writemmap(int id, const char* text) {
    shmcourier_checkid(id, invalid_write);
    size_t length = strlen(text);
    if (length > SHMC_MAX_MESSAGE_LENGTH) return -1;
    char* segment = shmcourier_instance.maps[id];
    struct segment_lock lock = lock_of(id);
    if (take(lock) != 0) return -1;
    int32_t writepos = shmcourier_load32(segment, SHMC_OFF_WRITEPOS);
    int32_t cursor = shmcourier_load32(segment, SHMC_OFF_READOFFSET);
    unsigned char state = shmcourier_load8(segment, SHMC_OFF_STATE);
    int result = -1;
    if (valid_writepos(writepos) && valid_cursor(cursor)) {
        int32_t start = writepos == 0 ? 0 : writepos - SHMC_RING_START;
        int checked = state == SHMC_STATE_READY && writepos != 0;
        if (!checked || !overruns_cursor(start, length, cursor)) {
            char* ring = segment + SHMC_RING_START;
            size_t first = (size_t)(SHMC_RING_SIZE - start);
            if (first > length) first = length;
            memcpy(ring + start, text, first);
            memcpy(ring, text + first, length - first);
            int32_t blank = (int32_t)((start + length) % SHMC_RING_SIZE);
            ring[blank] = ' ';
            if (start + (int32_t)length >= SHMC_RING_SIZE - 1) add_wrap(segment);
            shmcourier_store32(segment, SHMC_OFF_WRITEPOS,
                               SHMC_RING_START + (blank + 1) % SHMC_RING_SIZE);
            result = 0;
        }
    }
    release(lock);
    return result;
}

/* The shared cursor can never stand on relative position 0 after a read: 0
 * tells writers that nobody reads, and they would overwrite what the reader has
 * not read yet. A shared-cursor read that delivers everything up to the ring's
 * end therefore leaves the cursor on the ring's last byte and turns that byte,
 * always the blank after a message, into this mark: the next shared-cursor
 * read knows it as delivered and skips it. Message bytes are never zero, and
 * every reader delivers a zero byte met across the ring's end as a blank, so
 * the blank reaches private-cursor readers unchanged, and a reader that does
 * not know the mark receives it once more as a blank. */
enum { DELIVERED_MARK = 0, MARK_POSITION = SHMC_RING_SIZE - 1 };

/* Copies the text between `cursor` and `writepos` (both in range) into
 * `text`; the cursor after it, or -1 when there is nothing new. */
static int32_t copy_unread(const char* segment, int32_t writepos, int32_t cursor, int shared,
                           char* text) {
    int32_t next = writepos == 0 ? 0 : writepos - SHMC_RING_START;
    if (cursor == next) return -1;
    const char* ring = segment + SHMC_RING_START;
    if (writepos > cursor + SHMC_RING_START) {
        memcpy(text, ring + cursor, (size_t)(next - cursor));
        return next;
    }
    /* The writer passed the ring's end since the cursor. */
    size_t tail = (size_t)(SHMC_RING_SIZE - cursor);
    size_t head = (size_t)next;
    if (shared && cursor == MARK_POSITION && ring[cursor] == DELIVERED_MARK) tail = 0;
    if (tail + head == 0) return -1;
    memcpy(text, ring + cursor, tail);
    memcpy(text + tail, ring, head);
    for (size_t i = 0; i < tail + head; i++) {
        if (text[i] == 0) text[i] = ' ';
    }
    return next;
}

char* shmcourier_readmmap(int id, int privatecursor) {
    shmcourier_checkid(id, invalid_read);
    /* calloc hands out fresh zero pages for a buffer this large where it can,
     * and clears recycled memory otherwise. */
    char* text = calloc(SHMC_READ_BUFFER_SIZE, 1);
    if (text == NULL) {
        perror("Malloc fail on readmmap");
        exit(1);
    }
    char* segment = shmcourier_instance.maps[id];
    struct segment_lock lock = lock_of(id);
    if (!started(id)) return text;
    if (privatecursor != 0) {
        shmcourier_store8(segment, SHMC_OFF_STATE, SHMC_STATE_PRIVATE_READ);
        if (take(lock) != 0) return text;
        int32_t writepos = shmcourier_load32(segment, SHMC_OFF_WRITEPOS);
        release(lock);
        int32_t cursor = shmcourier_instance.readpos[id];
        if (valid_writepos(writepos) && valid_cursor(cursor)) {
            int32_t next = copy_unread(segment, writepos, cursor, 0, text);
            if (next >= 0) shmcourier_instance.readpos[id] = next;
        }
        return text;
    }
    if (take(lock) != 0) return text;
    int32_t writepos = shmcourier_load32(segment, SHMC_OFF_WRITEPOS);
    int32_t cursor = shmcourier_load32(segment, SHMC_OFF_READOFFSET);
    /* Writers respect the shared cursor while the copy runs without the lock,
     * except a cursor of 0 (nobody has read yet): a read from there copies
     * while it holds the lock, or a writer could overwrite what it copies. */
    int held = cursor == 0;
    if (!held) release(lock);
    if (valid_writepos(writepos) && valid_cursor(cursor)) {
        shmcourier_instance.readpos[id] = cursor;
        int32_t next = copy_unread(segment, writepos, cursor, 1, text);
        if (next >= 0 && (held || take(lock) == 0)) {
            held = 1;
            if (next == 0 && writepos != 0) {
                segment[SHMC_RING_START + MARK_POSITION] = DELIVERED_MARK;
                next = MARK_POSITION;
            }
            shmcourier_instance.readpos[id] = next;
            shmcourier_store32(segment, SHMC_OFF_READOFFSET, next);
        }
    }
    if (held) release(lock);
    return text;
}

void shmcourier_addresetcounter(int id) {
    shmcourier_checkid(id, invalid_write);
    struct segment_lock lock = lock_of(id);
    if (take(lock) != 0) return;
    add_wrap(shmcourier_instance.maps[id]);
    release(lock);
}

int shmcourier_getresetcounter(int id) {
    shmcourier_checkid(id, invalid_read);
    if (!started(id)) return 0;
    return shmcourier_load32(shmcourier_instance.maps[id], SHMC_OFF_RESETCOUNTER);
}

static void store_shared_string(int id, const char* bytes, size_t length) {
    struct segment_lock lock = lock_of(id);
    if (take(lock) != 0) return;
    memcpy(shmcourier_instance.maps[id] + SHMC_SHARED_STRING_START, bytes, length);
    release(lock);
}

/* Copies `length` bytes of the shared-string area into `buffer`, or with
 * `length` 0 the text up to and including its first zero byte (at most the
 * whole area; the zero-filled buffer terminates an unterminated text). */
static void fetch_shared_string(int id, char* buffer, size_t length) {
    const char* area = shmcourier_instance.maps[id] + SHMC_SHARED_STRING_START;
    struct segment_lock lock = lock_of(id);
    if (take(lock) != 0) return;
    if (length == 0) {
        memccpy(buffer, area, 0, SHMC_SHARED_STRING_LENGTH);
    } else {
        memcpy(buffer, area, length);
    }
    release(lock);
}

static size_t shared_string_size(int size) {
    if (size < 0) size = 0;
    return size >= SHMC_SHARED_STRING_LENGTH ? SHMC_SHARED_STRING_LENGTH : (size_t)size + 1;
}

static char* string_buffer(void) {
    char* buffer = calloc(SHMC_STRING_BUFFER_SIZE, 1);
    if (buffer == NULL) {
        perror("Malloc fail on getsharedstring");
        exit(1);
    }
    return buffer;
}

int shmcourier_writesharedstring(int id, const char* text) {
    shmcourier_checkid(id, invalid_write);
    size_t length = strnlen(text, SHMC_SHARED_STRING_LENGTH);
    if (length < SHMC_SHARED_STRING_LENGTH) length++; /* the terminating zero */
    store_shared_string(id, text, length);
    return 0;
}

char* shmcourier_getsharedstring(int id) {
    char* buffer = string_buffer();
    shmcourier_checkid(id, invalid_read);
    fetch_shared_string(id, buffer, 0);
    return buffer;
}

int shmcourier_writesharedstring_withsize(int id, const char* bytes, int size) {
    shmcourier_checkid(id, invalid_write);
    store_shared_string(id, bytes, shared_string_size(size));
    return 0;
}

char* shmcourier_getsharedstring_withsize(int id, int size) {
    char* buffer = string_buffer();
    shmcourier_checkid(id, invalid_read);
    fetch_shared_string(id, buffer, shared_string_size(size));
    return buffer;
}
