// The simulated IMON device: configuration, request handling, failures, the frames
// it delivers and the operation log. The model does its own file work with raw
// system calls, so that it never re-enters the interposed C library functions.

#include "simdevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "imon.h"
#include "imonsim.h"

namespace imonsim {
namespace {

// ---- raw file access -------------------------------------------------------------

int rawOpen(const char* path, int flags, mode_t mode = 0) {
    // The model's own descriptors get O_CLOEXEC added so they never pass to a child; going
    // straight to the system call keeps the interposed open out of the path.
    return int(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}
ssize_t rawRead(int fd, void* buf, std::size_t n) {
    return syscall(SYS_read, fd, buf, n);
}
void rawWrite(int fd, const char* text, std::size_t n) {
    while (n > 0) {
        ssize_t done = syscall(SYS_write, fd, text, n);
        if (done <= 0) return;
        text += done;
        n -= std::size_t(done);
    }
}
int rawClose(int fd) {
    return int(syscall(SYS_close, fd));
}

// Whole file, or false when it cannot be read.
bool readFile(const char* path, std::string& out) {
    int fd = rawOpen(path, O_RDONLY);
    if (fd < 0) return false;
    char chunk[4096];
    ssize_t n;
    out.clear();
    while ((n = rawRead(fd, chunk, sizeof chunk)) > 0) out.append(chunk, std::size_t(n));
    rawClose(fd);
    // A zero last read means end of file; a negative one is a read error and fails the whole file.
    return n == 0;
}

void complain(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n > 0) rawWrite(2, text, std::min(std::size_t(n), sizeof text - 1));
}

// ---- operations and the failure lists ---------------------------------------------

enum Op {
    OP_OPEN,
    OP_CAPTUREMODE,
    OP_EXPOSURECYCLE,
    OP_EXPOSURETIME,
    OP_STARTCAPTURE,
    OP_STOPCAPTURE,
    OP_BEGINCYCLE,
    OP_ENDCYCLE,
    OP_ENDHEADER,
    OP_READHEADER,
    OP_READDATA,
    OP_COUNT
};

const char* const OP_NAMES[OP_COUNT] = {
    "open",       "capturemode", "exposurecycle", "exposuretime", "startcapture", "stopcapture",
    "begincycle", "endcycle",    "endheader",     "readheader",   "readdata"};

struct Rule {
    Op op;
    long nth;    // 0: every call
    long bytes;  // short reads: the most a read delivers
};

// Parses "OP[@N][:BYTES],..."; BYTES is required for short-read lists and
// refused elsewhere. Blanks and line feeds around items are ignored.
bool parseRules(const std::string& text, bool withBytes, std::vector<Rule>& rules,
                const char* source) {
    rules.clear();
    std::size_t pos = 0;
    // The <= makes the text after the last comma an item too, so an empty text gives no rules and
    // a trailing comma is harmless.
    while (pos <= text.size()) {
        std::size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        const char* blanks = " \t\r\n";
        item.erase(0, item.find_first_not_of(blanks));
        // An all-blank item ends up empty: the first erase runs from 0 to npos, and here npos + 1
        // wraps to 0, so the item is skipped.
        item.erase(item.find_last_not_of(blanks) + 1);
        if (item.empty()) continue;

        Rule rule{OP_COUNT, 0, 0};
        std::size_t nameEnd = item.find_first_of("@:");
        std::string name = item.substr(0, nameEnd);
        for (int op = 0; op < OP_COUNT; ++op)
            if (name == OP_NAMES[op]) rule.op = Op(op);
        bool ok = rule.op != OP_COUNT;
        std::string rest = nameEnd == std::string::npos ? "" : item.substr(nameEnd);
        char* after = nullptr;
        // An @ needs a positive number, so "open@0" and "open@" are refused; whatever follows the
        // digits stays in rest.
        if (ok && !rest.empty() && rest[0] == '@') {
            rule.nth = std::strtol(rest.c_str() + 1, &after, 10);
            ok = after != rest.c_str() + 1 && rule.nth > 0;
            rest = after;
        }
        // For example, "readdata@3:100" in a short-read list gives READDATA, nth 3, bytes 100; in
        // a failure list it is refused because rest still holds ":100".
        if (ok && withBytes) {
            ok = rest.size() > 1 && rest[0] == ':' &&
                 (rule.op == OP_READHEADER || rule.op == OP_READDATA);
            if (ok) {
                rule.bytes = std::strtol(rest.c_str() + 1, &after, 10);
                ok = *after == '\0' && rule.bytes >= 0;
            }
        } else {
            ok = ok && rest.empty();
        }
        // One bad item fails the whole list; rules parsed before it remain in the vector.
        if (!ok) {
            complain("imonsim: cannot parse \"%s\" in %s\n", item.c_str(), source);
            return false;
        }
        rules.push_back(rule);
    }
    return true;
}

// The first rule in list order that names op and has either nth 0 or nth equal to count wins;
// count is whichever tally the caller passes.
const Rule* match(const std::vector<Rule>& rules, Op op, long count) {
    for (const Rule& rule : rules)
        if (rule.op == op && (rule.nth == 0 || rule.nth == count)) return &rule;
    return nullptr;
}

// ---- the spectrum -----------------------------------------------------------------

// One simulated FBG: a reflection peak whose centre swings around `centre` with
// the given amplitude over `period` frames.
struct Grating {
    double centre;     // nm
    double height;     // counts above the background at 10 ms
    double amplitude;  // nm
    double period;     // frames
    double phase;      // rad
};

const Grating GRATINGS[] = {
    {1524.2, 24000, 0.20, 400, 0.0}, {1531.1, 22000, 0.15, 600, 1.0},
    {1533.9, 27000, 0.25, 300, 2.0}, {1537.4, 14000, 0.10, 500, 3.0},
    {1544.1, 13500, 0.30, 700, 4.0}, {1549.8, 9000, 0.20, 450, 5.0},
    {1555.8, 15000, 0.15, 350, 0.5}, {1563.7, 8000, 0.25, 550, 1.5},
};
constexpr double GRATING_SIGMA = 0.17;  // nm: 2 to 3 pixels at half height
constexpr double NOMINAL_EXPOSURE_US = 10000.0;
constexpr double PI = 3.14159265358979323846;

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Frame `frame` as the device sends it: pixel k is point 511 - k of the spectrum.
void renderFrame(std::uint64_t frame, double exposureUs, unsigned char* out) {
    const int n = int(IMON_N_WAVELENGHTS);
    // Counts scale with exposure: 20000 µs gives gain 2, doubling every pixel before clipping; a
    // non-positive exposure keeps gain 1.
    double gain = exposureUs > 0 ? exposureUs / NOMINAL_EXPOSURE_US : 1.0;
    for (int k = 0; k < n; ++k) {
        int point = n - 1 - k;
        double lambda = IMON_WAVELENGTHS[point] / 1000.0;
        // t runs from 0 at point 0 to 1 at the last point; the background is 2700 counts at t = 0,
        // 4862.5 at t = 0.5 and 3700 at t = 1.
        double t = double(point) / (n - 1);
        // A smooth background that peaks in the middle of the band, with the
        // even/odd pixel imbalance of a real detector.
        double counts = 2700.0 + 7650.0 * t - 6650.0 * t * t + (point % 2 == 0 ? 28.0 : -28.0);
        for (const Grating& g : GRATINGS) {
            double centre =
                g.centre + g.amplitude * std::sin(2 * PI * double(frame) / g.period + g.phase);
            double d = (lambda - centre) / GRATING_SIGMA;
            counts += g.height * std::exp(-0.5 * d * d);
        }
        // Noise depends only on frame and pixel, uniform over -60 to +60 counts, so a given frame
        // number always renders the same data.
        counts += double(splitmix(frame * 1024 + std::uint64_t(k)) % 121) - 60.0;
        counts = std::round(counts * gain);
        std::uint16_t value = std::uint16_t(std::fmin(std::fmax(counts, 0.0), 65535.0));
        std::memcpy(out + 2 * k, &value, sizeof value);
    }
}

// ---- state ------------------------------------------------------------------------

struct Channel {
    int fd = -1;
    // False when the next read yields a header, true when it yields a frame; each successful read
    // flips it and BEGINCYCLE resets it.
    bool dataNext = false;
    double exposureUs = NOMINAL_EXPOSURE_US;
    double cycleUs = 0;
};

struct Simulator {
    std::mutex mutex;
    bool configured = false;
    // Cleared by any unparsable list or unusable frame file; while false, every open of the node
    // fails with EINVAL.
    bool valid = true;
    std::string device = DEFAULT_DEVICE;
    int logFd = -1;
    std::string failFile;
    std::vector<Rule> failures;    // counted over the process
    std::vector<Rule> armed;       // from the failure file, counted from the last open
    std::vector<Rule> shortReads;  // counted over the process
    std::string frames;            // whole 1024-byte frames, or empty
    // Per-operation call tallies: counts runs over the process and is matched by failures and
    // shortReads; sinceOpen is zeroed at each open and matched by armed.
    long counts[OP_COUNT] = {};
    long sinceOpen[OP_COUNT] = {};
    std::uint64_t frame = 0;  // number of frames delivered
    std::uint64_t cycles = 0;
    std::vector<Channel> channels;
};

Simulator& sim() {
    static Simulator* instance = new Simulator;  // never destroyed: used until exit
    return *instance;
}

// Channels exist only while the node is open; the fast path of every read and
// close in the process looks at this count alone.
std::atomic<int> openChannels{0};

// Runs once, at the first open of any path, under the mutex, so later environment changes are
// ignored; each parse result is ANDed into valid, so one bad source keeps it false.
void configure(Simulator& s) {
    if (s.configured) return;
    s.configured = true;
    if (const char* device = std::getenv(ENV_DEVICE); device && *device) s.device = device;
    if (const char* log = std::getenv(ENV_LOG); log && *log) {
        s.logFd = rawOpen(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (s.logFd < 0) complain("imonsim: cannot open the log %s: %s\n", log, strerror(errno));
    }
    if (const char* file = std::getenv(ENV_FAIL_FILE); file && *file) s.failFile = file;
    if (const char* fail = std::getenv(ENV_FAIL))
        s.valid = parseRules(fail, false, s.failures, ENV_FAIL) && s.valid;
    if (const char* shorts = std::getenv(ENV_SHORT))
        s.valid = parseRules(shorts, true, s.shortReads, ENV_SHORT) && s.valid;
    if (const char* frames = std::getenv(ENV_FRAMES); frames && *frames) {
        if (!readFile(frames, s.frames) || s.frames.empty() || s.frames.size() % FRAME_BYTES) {
            complain("imonsim: %s must name a file of whole %d-byte frames: %s\n", ENV_FRAMES,
                     FRAME_BYTES, frames);
            s.valid = false;
        }
    }
}

void logLine(Simulator& s, const char* format, ...) {
    if (s.logFd < 0) return;
    char line[512];
    va_list ap;
    va_start(ap, format);
    // Formatting into one byte less than the buffer leaves room for the newline: at most 510
    // characters plus it are written.
    int n = std::vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    std::size_t len = std::min(std::size_t(n), sizeof line - 2);
    line[len++] = '\n';
    rawWrite(s.logFd, line, len);  // one write per line: O_APPEND keeps lines whole
}

Channel* channel(Simulator& s, int fd) {
    for (Channel& c : s.channels)
        if (c.fd == fd) return &c;
    return nullptr;
}

// Counts one call of `op` and tells whether it must fail.
bool failing(Simulator& s, Op op) {
    // Both tallies grow on every call, failed or not. A failures rule "readdata@2" fails only the
    // second data read of the process; the same rule in the failure file fails the second one
    // after each open.
    ++s.counts[op];
    ++s.sinceOpen[op];
    return match(s.failures, op, s.counts[op]) || match(s.armed, op, s.sinceOpen[op]);
}

// Eight bytes, most significant first: 40 C3 88 00 00 00 00 00 gives 10000.0.
double bigEndianDouble(const void* arg) {
    unsigned char bytes[8];
    std::memcpy(bytes, arg, 8);
    std::uint64_t bits = 0;
    for (unsigned char b : bytes) bits = bits << 8 | b;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

// Every path is compared, so configuration happens at the first open in the process whatever it
// names; only an exact match with the device is taken over.
bool handleOpen(const char* path, int flags, int* result) {
    if (path == nullptr) return false;
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    configure(s);
    if (s.device != path) return false;

    // errno is saved so a successful open leaves it as the caller had it.
    int saved = errno;
    // The failure file is re-read and the per-open tallies zeroed at every open of the node, so
    // editing the file changes the next session; an unreadable file arms nothing.
    std::fill(std::begin(s.sinceOpen), std::end(s.sinceOpen), 0);
    s.armed.clear();
    bool valid = s.valid;
    std::string armed;
    if (!s.failFile.empty() && readFile(s.failFile.c_str(), armed))
        valid = parseRules(armed, false, s.armed, s.failFile.c_str()) && valid;

    int fd = -1;
    if (!valid) {
        saved = EINVAL;
    } else if (failing(s, OP_OPEN)) {
        saved = ENODEV;
    } else {
        // A real descriptor backs the channel, so its number is unique in the process and calls
        // the model passes on act on an open file.
        fd = rawOpen("/dev/null", O_RDONLY);
        if (fd < 0) {
            saved = errno;
        } else {
            // The backing descriptor keeps the caller's close-on-exec choice.
            if (!(flags & O_CLOEXEC)) syscall(SYS_fcntl, fd, F_SETFD, 0);
            Channel c;
            c.fd = fd;
            s.channels.push_back(c);
            openChannels.fetch_add(1);
        }
    }
    logLine(s, "open %s flags=0x%X = %d", path, unsigned(flags), fd);
    *result = fd;
    errno = saved;
    return true;
}

bool handleClose(int fd, int* result) {
    if (openChannels.load() == 0) return false;
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.channels.begin(); it != s.channels.end(); ++it) {
        if (it->fd != fd) continue;
        // The channel is forgotten before the close, even if the close then fails; errno is then
        // the system call's.
        s.channels.erase(it);
        openChannels.fetch_sub(1);
        int saved = errno;
        *result = rawClose(fd) == 0 ? 0 : -1;
        if (*result == 0) errno = saved;
        logLine(s, "close %d = %d", fd, *result);
        return true;
    }
    return false;
}

bool handleRead(int fd, void* buf, std::size_t count, ssize_t* result) {
    if (openChannels.load() == 0) return false;
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    Channel* c = channel(s, fd);
    if (!c) return false;

    // A failed read is counted but leaves the header/frame alternation and the frame number
    // unchanged.
    Op op = c->dataNext ? OP_READDATA : OP_READHEADER;
    if (failing(s, op)) {
        *result = -1;
        errno = EIO;
    } else {
        unsigned char record[FRAME_BYTES];
        std::size_t size;
        if (op == OP_READHEADER) {
            // The header: HEADER_FILL bytes, overwritten by the 8 bytes of "IMONSIM" with its
            // terminator, then the low 32 bits of the frame number, little-endian, in bytes 8 to
            // 11.
            size = HEADER_BYTES;
            std::memset(record, HEADER_FILL, size);
            std::memcpy(record, "IMONSIM", 8);
            std::uint32_t number = std::uint32_t(s.frame);
            for (int i = 0; i < 4; ++i) record[8 + i] = (number >> (8 * i)) & 0xFF;
        } else {
            size = FRAME_BYTES;
            // With a frame file, frames cycle through it: with three frames stored, frame 4 starts
            // at 4 * FRAME_BYTES mod 3 * FRAME_BYTES, which is the second frame.
            if (s.frames.empty())
                renderFrame(s.frame, c->exposureUs, record);
            else
                std::memcpy(record, s.frames.data() + (s.frame * FRAME_BYTES) % s.frames.size(),
                            size);
            // The frame number advances once a frame is produced, even when the buffer or a
            // short-read rule delivers only part of it.
            ++s.frame;
        }
        size = std::min(size, count);
        // Short-read rules use the process tally: "readdata@3:100" cuts only the third data read
        // to 100 bytes.
        if (const Rule* rule = match(s.shortReads, op, s.counts[op]))
            size = std::min(size, std::size_t(rule->bytes));
        std::memcpy(buf, record, size);
        c->dataNext = !c->dataNext;
        *result = ssize_t(size);
    }
    logLine(s, "read %d %p %zu = %zd", fd, buf, count, *result);
    return true;
}

bool handleIoctl(int fd, unsigned long request, void* arg, int* result) {
    if (openChannels.load() == 0) return false;
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    Channel* c = channel(s, fd);
    if (!c) return false;

    char detail[64] = "none";
    Op op = OP_COUNT;
    switch (request) {
        case 0x4002BD10:
            op = OP_CAPTUREMODE;
            break;
        case 0x4008BD1C:
            op = OP_EXPOSURECYCLE;
            break;
        case 0x4008BD1A:
            op = OP_EXPOSURETIME;
            break;
        case 0x4002BD2F:
            op = OP_STARTCAPTURE;
            break;
        case 0xBD31:
            op = OP_STOPCAPTURE;
            break;
        case 0x8008BD41:
            op = OP_BEGINCYCLE;
            break;
        case 0x8008BD42:
            op = OP_ENDCYCLE;
            break;
        case 0x8008BD44:
            op = OP_ENDHEADER;
            break;
        default:
            break;
    }

    int error = 0;
    switch (op) {
        case OP_CAPTUREMODE:
        case OP_STARTCAPTURE:
            // The int travels in the pointer slot, so its value is the low 32 bits of arg.
            std::snprintf(detail, sizeof detail, "int %d",
                          int(reinterpret_cast<std::uintptr_t>(arg)));
            break;
        case OP_EXPOSURECYCLE:
        case OP_EXPOSURETIME: {
            const unsigned char* b = static_cast<const unsigned char*>(arg);
            std::snprintf(detail, sizeof detail, "in %02X %02X %02X %02X %02X %02X %02X %02X", b[0],
                          b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
            // Zero, negative, NaN and infinite values are refused with EINVAL and leave the
            // channel unchanged.
            double us = bigEndianDouble(arg);
            if (!(us > 0) || !std::isfinite(us))
                error = EINVAL;
            else
                (op == OP_EXPOSURETIME ? c->exposureUs : c->cycleUs) = us;
            break;
        }
        case OP_BEGINCYCLE:
        case OP_ENDCYCLE:
        case OP_ENDHEADER:
            std::snprintf(detail, sizeof detail, "out %p", arg);
            break;
        case OP_STOPCAPTURE:
            break;
        default:
            std::snprintf(detail, sizeof detail, "arg %p", arg);
            // An unknown request is refused with ENOTTY and is never counted against failure
            // rules.
            error = ENOTTY;
            break;
    }
    // A refused value is still counted, and an injected EIO replaces EINVAL.
    if (op != OP_COUNT && failing(s, op)) error = EIO;

    if (error == 0 && (op == OP_BEGINCYCLE || op == OP_ENDCYCLE || op == OP_ENDHEADER)) {
        // The cycle requests report the running cycle number.
        std::uint64_t number = s.cycles;
        std::memcpy(arg, &number, sizeof number);
        // BEGINCYCLE reports the number before incrementing it, so the first cycle is 0, and it
        // makes the next read a header again.
        if (op == OP_BEGINCYCLE) {
            ++s.cycles;
            c->dataNext = false;
        }
    }
    *result = error ? -1 : 0;
    if (error) errno = error;
    logLine(s, "ioctl %d 0x%lX %s = %d", fd, request, detail, *result);
    return true;
}

}  // namespace imonsim
