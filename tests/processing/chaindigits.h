#pragma once

#include <cstdint>
#include <string>

// The processing chain of the acquisition loop run on a sequence of mock
// spectra, reduced to fingerprints of its results, so that runs of the chain
// built or executed differently can be compared bit for bit.
struct ChainDigits {
    long spectra = 0;
    long peaks = 0;
    // FNV-1a of the peaks lines as the peaks file writes them (4 decimals,
    // separated by blanks), without the time column.
    std::uint64_t text = 0;
    // FNV-1a of the bit patterns of every peak and of every intensity after
    // baseline removal and the crop.
    std::uint64_t peakBits = 0;
    std::uint64_t baselineBits = 0;

    std::string toString() const;
    bool operator==(const ChainDigits& o) const {
        return spectra == o.spectra && peaks == o.peaks && text == o.text &&
               peakBits == o.peakBits && baselineBits == o.baselineBits;
    }
};

// srand(seed), then for each of `spectra` mock acquisitions the acquisition
// loop's chain (prepareSpectrum, findStepPeaks) with baseline order 7 and 20
// iterations, the window 1509 to 1597 nm, the given peak thresholds and
// points, and every peak selected. The baseline fingerprint covers the
// prepared (cropped) spectrum.
ChainDigits runChainDigits(int spectra, unsigned seed, double rising, double falling, int points);
