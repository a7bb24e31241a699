#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

class Data;

// A third implementation of IMON for tests, linked in place of a backend. The
// test drives it through one process-wide control block: it records every
// call, fails on request and fills the record with a synthetic spectrum.
struct ImonDouble {
    struct Peak {
        double centre;  // nm
        double height;  // counts above the background
    };

    // Calls seen so far.
    int constructed = 0;
    int destroyed = 0;
    int initializeCalls = 0;
    int acquireCalls = 0;
    int finalizeCalls = 0;
    double lastCycle = 0.0;     // microseconds, as received
    double lastExposure = 0.0;  // microseconds, as received
    std::string lastDevice;

    // initialize() throws std::runtime_error(initializeError) when not empty.
    std::string initializeError;
    // The acquire() call with this 1-based number throws acquireError.
    int failingAcquire = 0;
    std::string acquireError = "read failed";

    // The peaks of the spectrum of a given 1-based acquire() call, on a flat
    // background of 1000 counts; Gaussian, 0.1 nm standard deviation.
    std::function<std::vector<Peak>(int call)> peaks = [](int) {
        return std::vector<Peak>{{1530.0, 20000.0}, {1545.0, 15000.0}, {1560.0, 18000.0}};
    };

    // Back to a freshly constructed control block.
    void reset() { *this = ImonDouble(); }
};

ImonDouble& imonDouble();

// The synthetic spectrum: 512 points on the pixel wavelength table.
void fillSpectrum(Data& data, const std::vector<ImonDouble::Peak>& peaks);
