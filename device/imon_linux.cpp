// IMON backend on the Linux character device of the IMON kernel driver.
//
// The driver is driven with eight ioctl requests of type 0xBD and two reads per
// spectrum. 16-bit values travel in network byte order as plain integers; the two
// times travel as big-endian IEEE-754 doubles behind a pointer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "data.h"
#include "imon.h"

// Request codes of the driver: type 0xBD, direction and size as the kernel encodes them.
constexpr unsigned long IMON2_SET_CAPTUREMODE = 0x4002BD10;
constexpr unsigned long IMON2_SET_EXPOSURETIME = 0x4008BD1A;
constexpr unsigned long IMON2_SET_EXPOSURECYCLE = 0x4008BD1C;
constexpr unsigned long IMON2_STARTCAPTURE = 0x4002BD2F;
constexpr unsigned long IMON2_STOPCAPTURE = 0xBD31;
constexpr unsigned long IMON2_BEGIN_CYCLE = 0x8008BD41;
constexpr unsigned long IMON2_END_CYCLE = 0x8008BD42;
constexpr unsigned long IMON2_END_HEADER = 0x8008BD44;

static_assert(IMON2_SET_CAPTUREMODE == _IOW(0xBD, 0x10, std::int16_t), "capture mode code");
static_assert(IMON2_SET_EXPOSURETIME == _IOW(0xBD, 0x1A, double), "exposure time code");
static_assert(IMON2_SET_EXPOSURECYCLE == _IOW(0xBD, 0x1C, double), "exposure cycle code");
static_assert(IMON2_STARTCAPTURE == _IOW(0xBD, 0x2F, std::int16_t), "start capture code");
static_assert(IMON2_STOPCAPTURE == _IO(0xBD, 0x31), "stop capture code");
static_assert(IMON2_BEGIN_CYCLE == _IOR(0xBD, 0x41, std::uint64_t), "begin cycle code");
static_assert(IMON2_END_CYCLE == _IOR(0xBD, 0x42, std::uint64_t), "end cycle code");
static_assert(IMON2_END_HEADER == _IOR(0xBD, 0x44, std::uint64_t), "end header code");

// Each wrapper returns the result of ioctl unchanged: 0 on success, anything else
// is a failure. The first argument is the device descriptor.
int imon2_set_capturemode(int fd, short mode) {
    return ioctl(fd, IMON2_SET_CAPTUREMODE, int(mode));
}

int imon2_set_exposuretime(int fd, double time) {
    return ioctl(fd, IMON2_SET_EXPOSURETIME, &time);
}

int imon2_set_exposurecycle(int fd, double cycle) {
    return ioctl(fd, IMON2_SET_EXPOSURECYCLE, &cycle);
}

int imon2_startcapture(int fd, short mode) {
    return ioctl(fd, IMON2_STARTCAPTURE, int(mode));
}

int imon2_stopcapture(int fd) {
    return ioctl(fd, IMON2_STOPCAPTURE);
}

// The driver writes up to 8 bytes into `scratch`.
int imon2_begin_cycle(int fd, char* scratch) {
    return ioctl(fd, IMON2_BEGIN_CYCLE, scratch);
}

int imon2_end_cycle(int fd, char* scratch) {
    return ioctl(fd, IMON2_END_CYCLE, scratch);
}

int imon2_end_header(int fd, char* scratch) {
    return ioctl(fd, IMON2_END_HEADER, scratch);
}

namespace {

const short capture_mode = 1;
const short startcaptmode = 256;

constexpr std::size_t HEADER_BYTES = 512;
constexpr std::size_t DATA_BYTES = 2 * IMON_N_WAVELENGHTS;

// One set for the whole process: acquire is not reentrant. The data read fills
// `buffer` with the pixels in host byte order; a short read leaves the rest of it
// as the previous read left it. The driver scribbles into `temp`, which is never read.
std::uint16_t buffer[IMON_N_WAVELENGHTS];
char temp[48];

static_assert(sizeof(buffer) == DATA_BYTES, "one 16-bit value per pixel");

// The driver takes its times as big-endian doubles.
double byteReversed(double value) {
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    std::reverse(bytes, bytes + sizeof value);
    double reversed;
    std::memcpy(&reversed, bytes, sizeof reversed);
    return reversed;
}

void require(bool ok, const char* message) {
    if (!ok) throw std::runtime_error(message);
}

}  // namespace

IMON::IMON() : initialized(false), fd(0) {}

IMON::~IMON() {
    if (initialized) finalize();
}

void IMON::initialize(double cycle, double exposure, const char* device) {
    if (initialized) finalize();

    fd = open(device, O_RDONLY);
    require(fd >= 0, "Error when opening the device");
    initialized = true;

    try {
        require(imon2_set_capturemode(fd, htons(capture_mode)) == 0,
                "Error setting the capture mode");
        require(imon2_set_exposurecycle(fd, byteReversed(cycle)) == 0,
                "Error setting the exposure cycle");
        require(imon2_set_exposuretime(fd, byteReversed(exposure)) == 0,
                "Error setting the exposute time");
    } catch (...) {
        finalize();
        throw;
    }
}

void IMON::acquire(Data& data) {
    require(imon2_startcapture(fd, htons(startcaptmode)) == 0, "Error when starting the capture");
    require(imon2_begin_cycle(fd, temp) == 0, "Error when initiating the cycle");
    // The header shares the buffer with the data; nothing of it is used.
    require(read(fd, buffer, HEADER_BYTES) >= 0, "Error when reading the header");
    require(read(fd, buffer, DATA_BYTES) >= 0, "Error when reading the data");

    // The device delivers the pixels in descending wavelength order.
    const int n = int(IMON_N_WAVELENGHTS);
    data.checkSize(n);
    for (int i = 0; i < n; ++i) {
        data.x[i] = IMON_WAVELENGTHS[i] / 1000.0;
        data.y[n - 1 - i] = double(buffer[i]);
    }

    require(imon2_end_cycle(fd, temp) == 0, "Error when ending the cycle");
    require(imon2_stopcapture(fd) == 0, "Error when stopping the capture");
    require(imon2_begin_cycle(fd, temp) == 0 && imon2_end_header(fd, temp) == 0 &&
                imon2_end_cycle(fd, temp) == 0,
            "Error on clean-up");
}

// Closes only an open device: a descriptor number kept after a close may since
// belong to another file of the process.
void IMON::finalize() {
    if (!initialized) return;
    initialized = false;
    close(fd);
}
