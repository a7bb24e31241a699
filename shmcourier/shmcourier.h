#ifndef SHMCOURIER_H
#define SHMCOURIER_H

/*
 * shmcourier: named message queues in shared memory.
 *
 * One process creates a queue; other processes of the same user find it through
 * the creator's descriptor links under /proc and attach to it. A map id is an
 * int slot number, valid only in the process that obtained it. There is no close
 * operation: descriptors and mappings live until the process ends.
 *
 * Text results are buffers that the library allocates and the caller releases
 * with free(); they are never NULL. Diagnostics go to standard error through
 * perror(). The library ends the process with exit(1) when a map id is invalid,
 * a read buffer cannot be allocated, a segment file cannot be created, the slot
 * limit is reached, or a futex wait fails (interruption by a signal included).
 * Every operation that takes a map id ends the process with "Invalid mmap id on
 * write" or "... on read" when the id is not one that a create or connect of
 * this process returned.
 *
 * Each process uses the library from one thread.
 *
 * Every queue has one segment lock, chosen when the queue is created. The file
 * lock (lockflag 1, the kind of this system's queues) is dropped by the kernel
 * when its holder ends, so a process killed inside an operation blocks nobody.
 * The futex lock (any other lockflag) is cheaper but gives no recovery for a
 * dead holder: a process that ends while holding it leaves the queue locked
 * for good, and every later operation on that queue waits for ever.
 *
 * A queue's segment is reachable only while some process holds it, and is
 * found by connectmmap only through the first 81 descriptor entries of a
 * process whose command line contains the searched text. A connect attaches
 * only to segments of its own user held by processes of that user, root
 * included: another user could forge a segment and a process name. A connect
 * walks all of /proc and is meant to be made once per queue, with the
 * caller's own retry loop; all its waiting (for a creator still starting its
 * segment, for a link that cannot be read yet) together stays within about
 * 0.1 s.
 *
 * Segment file names end in a number drawn from the kernel's random source,
 * so that no other user can take the names a create will try.
 *
 * Segment descriptors are opened close-on-exec: a queue does not stay alive,
 * nor can it be found, in a program that this process starts through exec
 * (a shell that system() runs, say). A process that creates a queue and then
 * execs a program meant to hold it loses the queue; create it in the program
 * that holds it.
 *
 * A segment file that a process of the same user shrinks below the mapping
 * reads as empty and refuses every message (the shared string and the wrap
 * counter read as empty and 0) until it is long enough again. The check is
 * made once per operation, so a file shrunk while an operation runs can still
 * end the process with SIGBUS.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the queue `queue` with the file permissions of the nine-character
 * string `permissions` ("rwx------", reduced by the umask) and the file lock
 * when `lockflag` is 1, the futex lock otherwise. Returns the new map id, or -1
 * when the segment could not be sized or mapped (that slot stays used up). A
 * failure to create the file ends the process. */
int shmcourier_createmmap(const char* queue, const char* permissions, int lockflag);

/* Attaches to the queue `queue` held by a running process of this user whose
 * command line contains `process`. Returns the map id, or -1 when none was
 * found or it could not be opened or mapped. A segment whose creator has not
 * finished starting it within the connect's waiting budget is passed over and
 * never touched. Nothing is retried. Ends the process when 999,995 slots are
 * already in use (so does createmmap). */
int shmcourier_connectmmap(const char* process, const char* queue);

/* Appends `text` as one message (stored followed by one blank). Returns 0 when
 * stored, -1 when refused: it would overrun text that the shared read cursor has
 * not read yet, it cannot fit in the ring (999,998 characters or more), or the
 * segment's header is out of range. A refused message is not stored at all.
 * Ends the process when `id` is not a map id of this process. */
int shmcourier_writemmap(int id, const char* text);

/* Returns everything that arrived since the cursor as one zero-terminated text
 * in a new zero-filled 1,000,099-byte buffer (empty when nothing is new or the
 * segment's header is out of range). Messages arrive concatenated, each followed
 * by its blank; every message complete before the read arrives whole, its
 * blank included. A shared-cursor read that ends at the ring's last byte
 * leaves the shared cursor on that byte, marked as read (a zero byte in place
 * of the blank), because a cursor of 0 would tell writers that nobody reads.
 * Never waits.
 * `privatecursor` 0 reads with the cursor shared by all readers of the queue,
 * which writers respect once a reader has read something (until then they go
 * round the ring freely and overwrite the oldest text; two shared-cursor
 * readers reading at the same moment can both receive the same stretch); any
 * other value with this process's own cursor, which
 * also switches the writers' overflow check off until the queue is next started
 * by a create or connect. Release the buffer with free(). Ends the process when
 * `id` is not a map id of this process or the buffer cannot be allocated. */
char* shmcourier_readmmap(int id, int privatecursor);

/* Adds 1 to the queue's wrap counter, under the segment lock. */
void shmcourier_addresetcounter(int id);
/* The number of times writers wrapped around the end of the ring. */
int shmcourier_getresetcounter(int id);

/* Stores `text` (at most 999,999 bytes, its zero included) as the shared string.
 * Always 0. */
int shmcourier_writesharedstring(int id, const char* text);
/* A copy of the shared string in a new 1,000,004-byte buffer, always terminated.
 * Release it with free(). */
char* shmcourier_getsharedstring(int id);
/* Stores bytes[0..size] (size + 1 bytes, at least 1, at most 999,999) as the
 * shared string. `bytes` must hold size + 1 bytes. Always 0. */
int shmcourier_writesharedstring_withsize(int id, const char* bytes, int size);
/* The first size + 1 bytes (at least 1, at most 999,999) of the shared string
 * in a new 1,000,004-byte buffer, no terminator added. Release it with free(). */
char* shmcourier_getsharedstring_withsize(int id, int size);

#ifdef __cplusplus
}
#endif

#endif /* SHMCOURIER_H */
