/*
 * Builds synthetic spectra of eight Gaussian peaks, each 24000 high and shifted by up to 0.02.
 * They sit on a background rising 3 counts per pixel from 2700, plus whole-number noise from 0 to
 * 499. sampleRaw encodes a run of them, and one seed always gives the same spectra.
 */
#include "replaysamples.h"

#include <cmath>

#include "imon.h"
#include "recordformat.h"

Data sampleSpectrum(std::mt19937& random) {
    static const double centres[] = {1524.2, 1531.1, 1537.4, 1544.1,
                                     1555.8, 1563.7, 1575.0, 1586.3};
    std::uniform_int_distribution<int> noise(0, 499);
    std::uniform_real_distribution<double> drift(-0.02, 0.02);
    double shift[8];
    // The shifts are drawn before the pixel loop, so every pixel of one spectrum shares them.
    for (double& s : shift) s = drift(random);
    Data data(static_cast<int>(IMON_N_WAVELENGHTS));
    for (int i = 0; i < IMON_N_WAVELENGHTS; ++i) {
        const double x = IMON_WAVELENGTHS[i] / 1000.0;
        double y = 2700.0 + 3.0 * i;
        for (int k = 0; k < 8; ++k) {
            const double d = (x - centres[k] - shift[k]) / 0.18;
            y += 24000.0 * std::exp(-d * d);
        }
        data.x[i] = x;
        data.y[i] = std::floor(y) + noise(random);
    }
    return data;
}

QByteArray sampleRaw(int count, std::uint32_t seed) {
    std::mt19937 random(seed);
    QByteArray text;
    for (int n = 0; n < count; ++n) appendRawBlock(text, sampleSpectrum(random));
    return text;
}
