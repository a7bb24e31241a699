#pragma once

#include <cstdint>

class Data;

// Number of detector pixels, and the wavelength of each pixel in picometres
// (strictly increasing), shared by every backend.
constexpr std::int64_t IMON_N_WAVELENGHTS = 512;
extern const std::int64_t IMON_WAVELENGTHS[IMON_N_WAVELENGHTS];

// The spectrometer backend. One declaration, two implementations chosen when a
// program is linked: the Linux driver backend (bryth) and the mock (bryth-mock).
// Failures are thrown as std::runtime_error whose what() is the text to show.
class IMON {
public:
    IMON();
    virtual ~IMON();

    // Opens and configures the device; cycle and exposure in microseconds.
    // Closes an open device first. When it throws, the device is left closed.
    void initialize(double cycle, double exposure, const char* device);
    // Takes one spectrum: on return the record holds 512 points, x in nm
    // ascending and y in counts. Never closes the device.
    void acquire(Data& data);
    // Closes the device; never throws.
    void finalize();

    bool initialized;  // true while the device is open
    int fd;            // descriptor of the opened device; 0 after construction
};
