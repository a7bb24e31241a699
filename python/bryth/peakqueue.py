"""Reading the peaks that a running bryth publishes on its queue "brythpeaks"."""

import os
import time
import warnings

from . import _shmcourier

RING_SIZE = _shmcourier.RING_SIZE


# Every segment file of the queue library is named so; the unlinked file stays
# reachable through its holders' descriptor links. The library's create opens
# it with O_NOFOLLOW, a connect without: that tells its creator among them.
_SEGMENT_PREFIX = "/dev/shm/corvaneshmcourier3shm-"
_CREATOR_FLAG = os.O_NOFOLLOW


def _segment_links(pid, queue):
    """(descriptor, (device, inode), created) for each segment of `queue`
    that process `pid` holds, `created` true where it made the segment;
    empty when its descriptors cannot be read."""
    prefix = _SEGMENT_PREFIX + queue + "-"
    found = []
    folder = "/proc/%s/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return found
    for name in names:
        link = os.path.join(folder, name)
        try:
            if not os.readlink(link).startswith(prefix):
                continue
            status = os.stat(link)
            flags = 0
            with open("/proc/%s/fdinfo/%s" % (pid, name)) as info:
                for line in info:
                    if line.startswith("flags:"):
                        flags = int(line.split()[1], 8)
            found.append((int(name), (status.st_dev, status.st_ino),
                          bool(flags & _CREATOR_FLAG)))
        except (OSError, ValueError):
            continue
    return found


def _command_line(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as stream:
            return stream.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return ""


def _creator_elsewhere(process, queue, attached):
    """None when a process of this user whose command line contains
    `process` created one of the segments `attached` (or none created any
    segment of `queue`); else the command line (its first 300 characters, as
    much as the library matches) of such a creator of another segment."""
    me = os.geteuid()
    other = None
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.stat("/proc/" + pid).st_uid != me:
                continue
        except OSError:
            continue
        command = _command_line(pid)
        if process not in command:
            continue
        for _, key, created in _segment_links(pid, queue):
            if not created:
                continue
            if key in attached:
                return None
            if other is None:
                other = command[:300]
    return other


class QueueOverrun(RuntimeWarning):
    """The writer went round the ring past this reader: text was lost.

    Issued as a warning by default and raised instead with
    ``PeakQueue(on_overrun="raise")``. ``lost_bytes`` is the exact number of
    bytes of queue text this reader never saw; ``lost_records`` estimates the
    records among them from the mean record length read so far.
    """

    def __init__(self, lost_bytes, lost_records):
        super().__init__(
            "the writer went round the queue's ring past this reader: %d bytes "
            "(about %d records) lost" % (lost_bytes, lost_records))
        self.lost_bytes = lost_bytes
        self.lost_records = lost_records


class PeakQueue:
    """Attaches to the peaks queue of a running program and reads its records.

    Each record is one acquisition step: a list of floats, the peak
    wavelengths in nm (empty for a step without peaks).

    The queue is read with this object's own cursor (every PeakQueue takes a
    slot of its own in the queue library), so it never takes records away from
    peakwatch or any other reader. Reading starts at the records that arrive
    after the attach; what the ring held before is skipped.

    A reader that falls more than the ring (about 1 MB of text: some two
    minutes of steps with eight peaks at the shortest period) behind loses
    text: that is detected from the writer's wrap counter and reported through
    ``QueueOverrun`` (a warning, or an exception with ``on_overrun="raise"``);
    reading then goes on with the next whole record. ``overruns`` and ``lost_bytes`` keep the totals.

    Note that the library switches the writer's protection of the shared
    cursor off after a private read (until the next program attaches with a
    connect); shared-cursor readers such as peakwatch then lose text instead
    of holding the writer back when they fall a whole ring behind.

    The library has no close: the mapping and descriptor of a PeakQueue stay
    until the process ends, so create one per queue, not one per read. If the
    writing program ends, the object keeps the old queue and reads nothing
    more; attach a new PeakQueue to reach the next program. A new PeakQueue
    attaches to the queue of a running writer, also while other processes
    (named like the writer) still map the queue of one that has ended.

    A record that is not a list of numbers raises ValueError; the good
    records read along with it are returned by the next read.
    """

    def __init__(self, timeout=10.0, process="bryth", queue="brythpeaks",
                 poll_interval=0.005, on_overrun="warn"):
        if on_overrun not in ("warn", "raise"):
            raise ValueError("on_overrun must be 'warn' or 'raise'")
        self.process = process
        self.queue = queue
        self.poll_interval = poll_interval
        self.on_overrun = on_overrun
        self.overruns = 0
        self.lost_bytes = 0
        self._read_bytes = 0
        self._read_records = 0
        self._pending = ""
        self._resync = False
        self._backlog = []
        self._mapid = self._connect(timeout)
        # The first private read returns the ring from its start up to the
        # writer; it only places the cursor there. A record begun before stays
        # pending so that it is completed by the next read.
        self._cursor = 0
        self._lap = 0
        text, _ = self._advance(first=True)
        if "\n" in text:
            self._pending = text.rsplit("\n", 1)[1]
        elif self._lap == 0:
            self._pending = text  # the ring's first record, still unfinished
        else:
            self._resync = bool(text)

    def _connect(self, timeout):
        deadline = time.monotonic() + timeout
        process = self.process
        while True:
            before = _segment_links("self", self.queue)
            mapid = _shmcourier.connect(process, self.queue)
            if mapid >= 0:
                attached = [key for fd, key, _ in _segment_links("self", self.queue)
                            if fd not in {fd for fd, _, _ in before}]
                writer = _creator_elsewhere(self.process, self.queue, attached)
                if writer is None:
                    return mapid
                # The process found first maps a segment whose creator has
                # ended (it was the previous writer's, and the writer started
                # again): attach through the running creator instead. The
                # slot taken stays unused, as the library has no close.
                process = writer
            if time.monotonic() >= deadline:
                raise TimeoutError(
                    'no process with "%s" in its command line holds the queue "%s" '
                    "(waited %g s)" % (self.process, self.queue, timeout))
            time.sleep(0.1)

    def _advance(self, first=False):
        """One library read: the new text, with the overrun check."""
        raw, before, after = _shmcourier.read_private(self._mapid)
        text = raw.decode("ascii", errors="replace")
        cursor = (self._cursor + len(raw)) % RING_SIZE
        if before == after:
            lap = before
        else:
            # The writer wrapped during the read. A read takes microseconds,
            # so a write position in the ring's upper half was taken before the
            # wrap and one in the lower half after it.
            lap = before if cursor >= RING_SIZE // 2 else before + 1
        written = (lap - self._lap) * RING_SIZE + (cursor - self._cursor)
        self._cursor, self._lap = cursor, lap
        lost = written - len(raw) if written >= RING_SIZE and not first else 0
        return text, lost

    def _fetch(self):
        """Parses the text of one library read into records."""
        text, lost = self._advance()
        if lost:
            # Whatever was pending belongs to text that is gone.
            self._pending = ""
            self._resync = True
        if not text and not lost:
            return []
        parts = (self._pending + text).split("\n")
        self._pending = parts.pop()
        if self._resync and parts:
            # The first part is the tail of a record whose start was overwritten.
            parts.pop(0)
            self._resync = False
        elif self._resync:
            self._pending = ""
        records = []
        malformed = []
        for part in parts:
            try:
                records.append([float(value) for value in part.split()])
            except ValueError:
                malformed.append(part)
        if malformed:
            # The good records of the batch are returned by the next read.
            self._read_bytes += len(text)
            self._read_records += len(records)
            self._backlog.extend(records)
            raise ValueError("%d malformed peaks record(s) on the queue %s, the first %r; "
                             "the others are kept for the next read"
                             % (len(malformed), self.queue, malformed[0].strip()))
        if lost:
            self._report(lost, records)
        self._read_bytes += len(text)
        self._read_records += len(records)
        return records

    def _report(self, lost, records):
        self.overruns += 1
        self.lost_bytes += lost
        mean = self._read_bytes / self._read_records if self._read_records else 0
        overrun = QueueOverrun(lost, int(round(lost / mean)) if mean else 0)
        if self.on_overrun == "raise":
            # The records read along with the report are returned next time.
            self._backlog.extend(records)
            raise overrun
        warnings.warn(overrun, stacklevel=4)

    def read(self):
        """Every record that arrived and was not yet returned (maybe none).

        Never waits.
        """
        records = self._backlog + self._fetch()
        self._backlog = []
        return records

    def get(self, timeout=None):
        """The next record, waiting up to `timeout` seconds (None: for ever).

        Raises TimeoutError when none arrived in time.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._backlog:
            self._backlog = self._fetch()
            if self._backlog:
                break
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError("no record on the queue %s within %g s"
                                   % (self.queue, timeout))
            time.sleep(self.poll_interval)
        return self._backlog.pop(0)

    def __iter__(self):
        """Yields every record as it arrives, for ever."""
        while True:
            yield self.get()
