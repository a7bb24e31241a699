/*
 * Picks the instruction-set level that runs. On first use this is the widest level the processor
 * supports, tried Avx512, then Avx2, then Generic, which supported() always accepts. select() can
 * later replace that choice, but only with a level that supported() accepts.
 */
#include "simd.h"

#include <initializer_list>

namespace simd {
namespace {

// Chosen on first use, so that no order of static initialisation matters.
Isa& choice() {
    static Isa isa = [] {
        for (Isa wider : {Isa::Avx512, Isa::Avx2}) {
            if (supported(wider)) return wider;
        }
        return Isa::Generic;
    }();
    return isa;
}

}  // namespace

bool supported(Isa isa) {
    // GCC requires __builtin_cpu_init before __builtin_cpu_supports in code that may run before
    // static constructors. Repeating it costs little.
    __builtin_cpu_init();
    switch (isa) {
        case Isa::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl") && supported(Isa::Avx2);
        case Isa::Avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case Isa::Generic:
            break;
    }
    return true;
}

Isa active() {
    return choice();
}

bool select(Isa isa) {
    if (!supported(isa)) return false;
    choice() = isa;
    return true;
}

}  // namespace simd
