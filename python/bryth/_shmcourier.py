"""ctypes binding of the shared-memory queue library (libshmcourier.so.1).

The library keeps one registry per process and must be used from one thread
at a time; ctypes releases the GIL during a foreign call, so every call goes
through ``call()``, which holds a process-wide lock. The library ends the
process with exit(1) on an invalid map id and a few resource failures; the
wrappers here only pass ids that the library itself returned.
"""

import ctypes
import os
import threading

SONAME = "libshmcourier.so.1"
INSTALLED = os.path.join("/opt/bryth/lib", SONAME)
# The ring of every queue: relative positions 0 .. RING_SIZE - 1.
RING_SIZE = 999_999

_lock = threading.Lock()
_lib = None
_free = None


def candidates():
    """Where the library is looked for, in order."""
    found = []
    env = os.environ.get("BRYTH_SHMCOURIER_LIB")
    if env:
        found.append(env)
    found.append(INSTALLED)
    here = os.path.dirname(os.path.abspath(__file__))
    found.append(os.path.join(here, "..", "..", "build", "shmcourier", SONAME))
    return found


def library():
    """Loads the library once; raises OSError naming every place tried."""
    global _lib, _free
    with _lock:
        if _lib is not None:
            return _lib
        tried = []
        for path in candidates():
            if not os.path.exists(path):
                tried.append(path + " (missing)")
                continue
            try:
                lib = ctypes.CDLL(path)
            except OSError as error:
                tried.append("%s (%s)" % (path, error))
                continue
            break
        else:
            raise OSError("cannot load %s; set BRYTH_SHMCOURIER_LIB. Tried: %s"
                          % (SONAME, "; ".join(tried)))
        lib.shmcourier_connectmmap.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.shmcourier_connectmmap.restype = ctypes.c_int
        lib.shmcourier_readmmap.argtypes = [ctypes.c_int, ctypes.c_int]
        # A pointer, not c_char_p: the buffer must be released with free().
        lib.shmcourier_readmmap.restype = ctypes.c_void_p
        lib.shmcourier_getresetcounter.argtypes = [ctypes.c_int]
        lib.shmcourier_getresetcounter.restype = ctypes.c_int
        lib.shmcourier_createmmap.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
        lib.shmcourier_createmmap.restype = ctypes.c_int
        lib.shmcourier_writemmap.argtypes = [ctypes.c_int, ctypes.c_char_p]
        lib.shmcourier_writemmap.restype = ctypes.c_int
        # The library allocates with the C library's malloc; release with its free.
        libc = ctypes.CDLL(None)
        libc.free.argtypes = [ctypes.c_void_p]
        libc.free.restype = None
        _free = libc.free
        _lib = lib
        return _lib


def connect(process, queue):
    """One attempt; the map id or -1."""
    lib = library()
    with _lock:
        return lib.shmcourier_connectmmap(process.encode(), queue.encode())


def read_private(mapid):
    """Reads with this process's private cursor of slot `mapid`.

    Returns (text, counter_before, counter_after): the wrap counter read just
    before and just after the read, so that the caller can tell which lap of
    the ring the writer was in when the read took its write position.
    """
    lib = library()
    with _lock:
        before = lib.shmcourier_getresetcounter(mapid)
        pointer = lib.shmcourier_readmmap(mapid, 1)
        try:
            text = ctypes.string_at(pointer)
        finally:
            _free(pointer)
        after = lib.shmcourier_getresetcounter(mapid)
    return text, before, after


def create(queue, permissions="rwx------", lockflag=1):
    lib = library()
    with _lock:
        return lib.shmcourier_createmmap(queue.encode(), permissions.encode(), lockflag)


def write(mapid, text):
    lib = library()
    with _lock:
        return lib.shmcourier_writemmap(mapid, text.encode())
