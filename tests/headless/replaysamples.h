#pragma once

// Raw recordings for the replay tests, written in the recorder's own format.

#include <QByteArray>
#include <cstdint>
#include <random>

#include "data.h"

// A spectrum like the mock's: gratings on a sloping background with noise
// from `random`; wavelengths are the pixel table's, counts whole numbers.
Data sampleSpectrum(std::mt19937& random);

// `count` blocks of sampleSpectrum() from a generator seeded with `seed`.
QByteArray sampleRaw(int count, std::uint32_t seed);
