/*
 * Implements IMON as a test double whose constructor, destructor and methods only count calls and
 * record arguments in the one process-wide ImonDouble that imonDouble() returns, throwing when
 * asked to. acquire() fills the caller's Data with a floored spectrum of Gaussian peaks over a
 * 1000-count background. It takes the peaks for each 1-based call from the block's callback.
 */
#include "imon_double.h"

#include <cmath>
#include <stdexcept>

#include "data.h"
#include "imon.h"

ImonDouble& imonDouble() {
    static ImonDouble control;
    return control;
}

void fillSpectrum(Data& data, const std::vector<ImonDouble::Peak>& peaks) {
    const double sigma = 0.1;
    data.checkSize(IMON_N_WAVELENGHTS);
    for (int i = 0; i < IMON_N_WAVELENGHTS; ++i) {
        const double x = IMON_WAVELENGTHS[i] / 1000.0;
        double y = 1000.0;
        for (const ImonDouble::Peak& peak : peaks)
            y += peak.height *
                 std::exp(-(x - peak.centre) * (x - peak.centre) / (2.0 * sigma * sigma));
        data.x[i] = x;
        data.y[i] = std::floor(y);
    }
}

IMON::IMON() : initialized(false), fd(0) {
    ++imonDouble().constructed;
}

IMON::~IMON() {
    ++imonDouble().destroyed;
}

void IMON::initialize(double cycle, double exposure, const char* device) {
    ImonDouble& control = imonDouble();
    ++control.initializeCalls;
    control.lastCycle = cycle;
    control.lastExposure = exposure;
    control.lastDevice = device;
    if (!control.initializeError.empty()) throw std::runtime_error(control.initializeError);
    initialized = true;
}

void IMON::acquire(Data& data) {
    ImonDouble& control = imonDouble();
    // Pre-incrementing makes the first call 1, so the default failingAcquire of 0 never matches,
    // and the throw comes before fillSpectrum touches data.
    const int call = ++control.acquireCalls;
    if (call == control.failingAcquire) throw std::runtime_error(control.acquireError);
    fillSpectrum(data, control.peaks(call));
}

void IMON::finalize() {
    ++imonDouble().finalizeCalls;
    initialized = false;
}
