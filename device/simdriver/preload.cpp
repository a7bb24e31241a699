// The C library entry points that the simulated driver takes over. Calls on the
// simulated node go to the device model; everything else goes on to the next
// definition in the lookup order (the C library, or a sanitizer runtime before it).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>

#include "simdevice.h"

// The library is built with hidden visibility; only these entry points are seen.
#define IMONSIM_EXPORT __attribute__((visibility("default")))

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);
using ReadFn = ssize_t (*)(int, void*, std::size_t);
using ReadChkFn = ssize_t (*)(int, void*, std::size_t, std::size_t);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

bool takesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int missing() {
    errno = ENOSYS;
    return -1;
}

// A path relative to a directory descriptor other than the working directory never
// names the node (which is configured as an absolute path).
bool maybeNode(int dirfd, const char* path) {
    return path != nullptr && (dirfd == AT_FDCWD || path[0] == '/');
}

}  // namespace

// The mode argument of an open variant, present only when the flags ask for one.
#define IMONSIM_MODE(flags, mode)  \
    mode_t mode = 0;               \
    if (takesMode(flags)) {        \
        va_list ap;                \
        va_start(ap, flags);       \
        mode = va_arg(ap, mode_t); \
        va_end(ap);                \
    }

#define IMONSIM_OPEN(name)                                                 \
    extern "C" IMONSIM_EXPORT int name(const char* path, int flags, ...) { \
        int result;                                                        \
        if (imonsim::handleOpen(path, flags, &result)) return result;      \
        IMONSIM_MODE(flags, mode)                                          \
        static OpenFn real = next<OpenFn>(#name);                          \
        return real ? real(path, flags, mode) : missing();                 \
    }

#define IMONSIM_OPENAT(name)                                                                    \
    extern "C" IMONSIM_EXPORT int name(int dirfd, const char* path, int flags, ...) {           \
        int result;                                                                             \
        if (maybeNode(dirfd, path) && imonsim::handleOpen(path, flags, &result)) return result; \
        IMONSIM_MODE(flags, mode)                                                               \
        static OpenatFn real = next<OpenatFn>(#name);                                           \
        return real ? real(dirfd, path, flags, mode) : missing();                               \
    }

// The fortified forms that a caller built with _FORTIFY_SOURCE reaches.
#define IMONSIM_OPEN_2(name)                                          \
    extern "C" IMONSIM_EXPORT int name(const char* path, int flags) { \
        int result;                                                   \
        if (imonsim::handleOpen(path, flags, &result)) return result; \
        static Open2Fn real = next<Open2Fn>(#name);                   \
        return real ? real(path, flags) : missing();                  \
    }

#define IMONSIM_OPENAT_2(name)                                                                  \
    extern "C" IMONSIM_EXPORT int name(int dirfd, const char* path, int flags) {                \
        int result;                                                                             \
        if (maybeNode(dirfd, path) && imonsim::handleOpen(path, flags, &result)) return result; \
        static Openat2Fn real = next<Openat2Fn>(#name);                                         \
        return real ? real(dirfd, path, flags) : missing();                                     \
    }

IMONSIM_OPEN(open)
IMONSIM_OPEN(open64)
IMONSIM_OPENAT(openat)
IMONSIM_OPENAT(openat64)
IMONSIM_OPEN_2(__open_2)
IMONSIM_OPEN_2(__open64_2)
IMONSIM_OPENAT_2(__openat_2)
IMONSIM_OPENAT_2(__openat64_2)

extern "C" IMONSIM_EXPORT ssize_t read(int fd, void* buf, std::size_t count) {
    ssize_t result;
    if (imonsim::handleRead(fd, buf, count, &result)) return result;
    static ReadFn real = next<ReadFn>("read");
    return real ? real(fd, buf, count) : missing();
}

extern "C" IMONSIM_EXPORT ssize_t __read_chk(int fd, void* buf, std::size_t count,
                                             std::size_t buflen) {
    ssize_t result;
    if (count <= buflen && imonsim::handleRead(fd, buf, count, &result)) return result;
    static ReadChkFn real = next<ReadChkFn>("__read_chk");
    return real ? real(fd, buf, count, buflen) : missing();
}

extern "C" IMONSIM_EXPORT int close(int fd) {
    int result;
    if (imonsim::handleClose(fd, &result)) return result;
    static CloseFn real = next<CloseFn>("close");
    return real ? real(fd) : missing();
}

// Every request argument is one machine word: an integer or a pointer. An integer
// passed as int occupies the low 32 bits of it.
extern "C" IMONSIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int result;
    if (imonsim::handleIoctl(fd, request, arg, &result)) return result;
    static IoctlFn real = next<IoctlFn>("ioctl");
    return real ? real(fd, request, arg) : missing();
}
