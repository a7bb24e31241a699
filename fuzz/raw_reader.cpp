// The raw-spectra reader over any bytes: every block is found and parsed or
// refused, the walk always moves forward, and a valid block holds exactly the
// points asked for.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "data.h"
#include "fuzzsupport.h"
#include "rawreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the block size, so that short inputs reach valid
    // blocks; 512 (the recorder's) for most values.
    const int points = bytes[0] < 200 ? 512 : bytes[0] - 199;
    const char* begin = reinterpret_cast<const char*>(bytes) + 1;
    const char* end = reinterpret_cast<const char*>(bytes) + size;
    Data data(points);
    const char* p = findRawBlockStart(begin, begin, end);
    while (p < end) {
        const RawBlockParse block = parseRawBlock(p, end, points, data);
        FUZZ_CHECK(block.next > p && block.next <= end);
        FUZZ_CHECK(block.lines >= 1);
        if (block.ok) {
            FUZZ_CHECK(data.x.size() == points && data.y.size() == points);
        } else {
            FUZZ_CHECK(block.error != nullptr);
            FUZZ_CHECK(block.errorLine >= 0 && block.errorLine < block.lines);
        }
        p = findRawBlockStart(begin, block.next, end);
    }
    return 0;
}
