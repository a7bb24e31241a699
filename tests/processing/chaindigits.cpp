/*
 * Runs the acquisition loop's two processing stages on a seeded sequence of mock spectra and folds
 * their outputs into three FNV-1a hashes: the prepared intensities, the bit patterns of the
 * selected peaks, and the peaks as four-decimal text lines. One Data record, one settings object
 * and one StepResult are reused for every spectrum, so each acquire overwrites the previous
 * spectrum before prepareSpectrum and then findStepPeaks run on it in that order. std::srand is
 * seeded before the mock device is created.
 */
#include "chaindigits.h"

#include <QVector>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "data.h"
#include "imon.h"
#include "stepchain.h"

namespace {

constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;

// FNV-1a step: each byte is XORed in before the multiply by the 64-bit FNV prime; doing the
// multiply first would give FNV-1 and different digests.
void fnv(std::uint64_t& h, const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
}

void fnvDoubles(std::uint64_t& h, const QVector<double>& v) {
    for (double e : v) {
        std::uint64_t bits;
        // Hashes the exact bit pattern, so values that compare equal but differ in bits, such as
        // 0.0 and -0.0, still change the digest.
        std::memcpy(&bits, &e, sizeof bits);
        fnv(h, &bits, sizeof bits);
    }
    // A separator byte after each vector keeps spectrum boundaries in the hash: peaks [1, 2] then
    // [3] hash differently from [1] then [2, 3].
    const char end = '|';
    fnv(h, &end, 1);
}

}  // namespace

std::string ChainDigits::toString() const {
    return "spectra " + std::to_string(spectra) + " peaks " + std::to_string(peaks) + " text " +
           std::to_string(text) + " peakBits " + std::to_string(peakBits) + " baselineBits " +
           std::to_string(baselineBits);
}

ChainDigits runChainDigits(int spectra, unsigned seed, double rising, double falling, int points) {
    std::srand(seed);
    IMON imon;
    Data data(512);
    ChainSettings settings;
    settings.baselineOrder = 7;
    settings.baselineIterations = 20;
    settings.rangeMin = 1509.0;
    settings.rangeMax = 1597.0;
    settings.rising = rising;
    settings.falling = falling;
    settings.points = points;
    settings.fbgSelection = QStringLiteral("all");
    StepResult result;
    ChainDigits d;
    // All three digests start from the FNV-1a 64-bit offset basis; the two counters keep their
    // defaults of 0.
    d.text = d.peakBits = d.baselineBits = kFnvBasis;
    for (int k = 0; k < spectra; ++k) {
        imon.acquire(data);
        // The acquisition loop's own two stages.
        prepareSpectrum(data, settings);
        fnvDoubles(d.baselineBits, data.y);
        findStepPeaks(data, settings, result);
        const QVector<double>& peaks = result.selected;
        fnvDoubles(d.peakBits, peaks);
        std::string line;
        for (double p : peaks) {
            char text[64];
            // Fixed notation with 4 decimals, so 1550.5 is written "1550.5000"; r.ptr marks the
            // end of the written characters, with no terminator.
            const auto r = std::to_chars(text, text + sizeof text, p, std::chars_format::fixed, 4);
            if (!line.empty()) line += ' ';
            line.append(text, r.ptr);
        }
        // Every spectrum adds a newline, even one without peaks, so an empty result still changes
        // the text digest.
        line += '\n';
        fnv(d.text, line.data(), line.size());
        ++d.spectra;
        d.peaks += peaks.size();
    }
    return d;
}
