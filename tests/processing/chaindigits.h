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
    // baseline removal.
    std::uint64_t peakBits = 0;
    std::uint64_t baselineBits = 0;

    std::string toString() const;
    bool operator==(const ChainDigits& o) const {
        return spectra == o.spectra && peaks == o.peaks && text == o.text &&
               peakBits == o.peakBits && baselineBits == o.baselineBits;
    }
};

// srand(seed), then for each of `spectra` mock acquisitions: removeBaseline(7, 20),
// setRange(1509, 1597), calcBounds, scaleX and scaleY to (0, 1),
// detectPeaks(rising, falling, points).
ChainDigits runChainDigits(int spectra, unsigned seed, double rising, double falling, int points);
