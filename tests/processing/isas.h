#pragma once

#include <string>
#include <vector>

#include "simd.h"

// The instruction sets this processor runs, so that a test can hold every
// vectorised path to the same expectations; and a guard that restores the
// library's own choice afterwards.
inline std::vector<simd::Isa> supportedIsas() {
    std::vector<simd::Isa> isas;
    for (simd::Isa isa : {simd::Isa::Generic, simd::Isa::Avx2, simd::Isa::Avx512}) {
        if (simd::supported(isa)) isas.push_back(isa);
    }
    return isas;
}

inline std::string isaName(simd::Isa isa) {
    switch (isa) {
        case simd::Isa::Avx512:
            return "avx512";
        case simd::Isa::Avx2:
            return "avx2";
        case simd::Isa::Generic:
            break;
    }
    return "generic";
}

class IsaGuard {
public:
    IsaGuard() : saved(simd::active()) {}
    ~IsaGuard() { simd::select(saved); }
    IsaGuard(const IsaGuard&) = delete;
    IsaGuard& operator=(const IsaGuard&) = delete;

private:
    simd::Isa saved;
};
