#pragma once

// The simulated IMON driver: a preload library (LD_PRELOAD=libimonsim.so) that
// serves one device node inside the process that loads it, so that the program and
// its tests run without the hardware and without a kernel driver.
//
// It takes over open (and open64, openat, ...), read, close and ioctl for the
// device node and hands every other call on to the C library unchanged. An open of
// the node returns a descriptor of its own (backed by /dev/null); it answers the
// eight requests of type 0xBD and delivers, per spectrum, a 512-byte header and then
// 512 unsigned 16-bit pixel values in host byte order, in descending wavelength
// order. The spectrum holds FBG peaks whose centres drift slowly from frame to
// frame; it scales with the exposure time (10 ms gives the nominal counts).
//
// Reads are record-oriented: after an open and after every begin-cycle request the
// next read delivers the header, the read after it one frame of data, and so on in
// turn; every read starts at the beginning of its record and delivers at most the
// record (512 or 1024 bytes).
//
// Configuration, all from the environment when the library is first used:
//
//   IMONSIM_DEVICE     path of the node served; default "/dev/imon512e20". Only an
//                      open of exactly this path reaches the simulator.
//   IMONSIM_LOG        file to which one line per operation on the node is appended
//                      (format below). Unset: no log.
//   IMONSIM_FAIL       comma-separated list of OP or OP@N: the Nth call of OP, counted
//                      from 1 over the life of the process, fails; without @N every
//                      call fails. A failed request or read returns -1 with errno EIO,
//                      a failed open -1 with errno ENODEV.
//   IMONSIM_FAIL_FILE  a file holding a list of the same form, read at every open of
//                      the node; its counts start at that open (the open itself is
//                      open@1). A missing file means no failures. Lets a caller arm a
//                      failure for the next run while the program keeps running.
//   IMONSIM_SHORT      comma-separated list of OP@N:BYTES or OP:BYTES for the two read
//                      operations: that read delivers at most BYTES bytes.
//   IMONSIM_FRAMES     file of one or more 1024-byte frames delivered as the data in
//                      turn, byte for byte, instead of the generated spectrum.
//
// OP is one of: open, capturemode, exposurecycle, exposuretime, startcapture,
// stopcapture, begincycle, endcycle, endheader, readheader, readdata.
// A configuration that cannot be parsed is reported on standard error and makes
// every open of the node fail with EINVAL.
//
// Log lines (FD is the descriptor, CODE the request in upper-case hexadecimal,
// R the result returned to the caller, PTR a pointer as printed by %p):
//   open PATH flags=0xFLAGS = FD            (FD is -1 when the open failed)
//   ioctl FD 0xCODE int VALUE = R           (16-bit requests: the integer argument)
//   ioctl FD 0xCODE in B0 B1 ... B7 = R     (time requests: the 8 bytes pointed to)
//   ioctl FD 0xCODE out PTR = R             (cycle requests: the buffer written to)
//   ioctl FD 0xCODE none = R                (stop capture)
//   read FD PTR COUNT = R
//   close FD = R

namespace imonsim {

constexpr const char* ENV_DEVICE = "IMONSIM_DEVICE";
constexpr const char* ENV_LOG = "IMONSIM_LOG";
constexpr const char* ENV_FAIL = "IMONSIM_FAIL";
constexpr const char* ENV_FAIL_FILE = "IMONSIM_FAIL_FILE";
constexpr const char* ENV_SHORT = "IMONSIM_SHORT";
constexpr const char* ENV_FRAMES = "IMONSIM_FRAMES";

constexpr const char* DEFAULT_DEVICE = "/dev/imon512e20";

constexpr int HEADER_BYTES = 512;
constexpr int FRAME_BYTES = 1024;

// Header layout: the 8 bytes "IMONSIM" and a zero, the 32-bit little-endian number
// of the frame that the next data read delivers (0 for the first), then this byte
// up to the end.
constexpr unsigned char HEADER_FILL = 0xA5;

}  // namespace imonsim
