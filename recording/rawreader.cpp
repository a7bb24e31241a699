#include "rawreader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "data.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

const char* skipBlanks(const char* p, const char* end) {
    while (p < end && isBlank(*p)) ++p;
    return p;
}

// Counts are whole numbers of a detector's converter; anything as large as
// this (16 digits) is not a count, and converting it to an integer on the way
// (as the chain's output does) would overflow.
const double MAX_COUNT = 1e15;

// How far ahead of the line being read the text is fetched.
constexpr std::ptrdiff_t PREFETCH_BYTES = 4096;

const double POWERS_OF_TEN[] = {1.0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// A number as the recorder writes it: optional '-', digits, optionally '.'
// and digits, 15 digits at most. Both the digits and the power of ten are
// exact doubles, so their correctly rounded quotient is the double nearest to
// the decimal, the same bits std::from_chars gives; anything else is left to
// std::from_chars, which is several times slower.
std::from_chars_result parseNumber(const char* p, const char* end, double& value) {
    const char* q = p;
    const bool negative = q < end && *q == '-';
    if (negative) ++q;
    long long digits = 0;
    int count = 0;
    int decimals = -1;
    for (; q < end; ++q) {
        if (*q >= '0' && *q <= '9') {
            // Beyond 15 digits the text goes to std::from_chars; the sum
            // stops there rather than overflow.
            if (count < 15) digits = digits * 10 + (*q - '0');
            ++count;
            if (decimals >= 0) ++decimals;
        } else if (*q == '.' && decimals < 0) {
            decimals = 0;
        } else {
            break;
        }
    }
    const bool plain =
        count > 0 && count <= 15 && decimals != 0 && (q == end || isBlank(*q) || *q == '\n');
    if (!plain) return std::from_chars(p, end, value);
    const double magnitude =
        decimals > 0 ? double(digits) / POWERS_OF_TEN[decimals] : double(digits);
    value = negative ? -magnitude : magnitude;
    return {q, std::errc()};
}

// The digits of a number as the recorder writes it ('-', digits, '.' and
// digits), at most 15 digits, ended by `stop`: its value and the byte after
// `stop`; null for anything else.
const char* plainNumber(const char* p, const char* end, char stop, double& value) {
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    long long digits = 0;
    int decimals = -1;
    int count = 0;
    for (; p < end && count <= 15; ++p) {
        const unsigned digit = unsigned(*p) - '0';
        if (digit <= 9) {
            digits = digits * 10 + digit;
            ++count;
            if (decimals >= 0) ++decimals;
        } else if (*p == '.' && decimals < 0) {
            decimals = 0;
        } else {
            break;
        }
    }
    if (p == end || *p != stop || count == 0 || count > 15 || decimals == 0) return nullptr;
    const double magnitude =
        decimals > 0 ? double(digits) / POWERS_OF_TEN[decimals] : double(digits);
    value = negative ? -magnitude : magnitude;
    return p + 1;
}

// Eight bytes of text as one word, the first byte lowest.
std::uint64_t load8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// The high bit of each byte of `word` that is an ASCII digit.
std::uint64_t digitBytes(std::uint64_t word) {
    const std::uint64_t ascii = ~word & HIGH_BITS;
    // With every byte's high bit set, subtracting '0' borrows from no other
    // byte; adding 0x46 to a byte below 0x80 carries into no other byte.
    const std::uint64_t atLeastZero = ((word | HIGH_BITS) - '0' * EVERY_BYTE) & HIGH_BITS;
    const std::uint64_t aboveNine = (word + 0x46 * EVERY_BYTE) & HIGH_BITS;
    return ascii & atLeastZero & ~aboveNine;
}

// The number of up to 8 digits, one per byte with values 0 to 9 and the most
// significant first (lowest); leading bytes may be 0.
std::uint64_t eightDigits(std::uint64_t digits) {
    digits = digits * 10 + (digits >> 8);
    return (((digits & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((digits >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

// The line the recorder writes for this device, "dddd.ddd count\n" with a
// count of 1 to 7 digits, read a word at a time: the byte after the line
// feed, or null for any other line (or one within 17 bytes of `end`). The
// values are those parseNumber() gives: the digits as a whole number, divided
// by 1000 for the wavelength.
const char* recorderPointLine(const char* p, const char* end, double& wavelength, double& count) {
    if (end - p < 17 || p[4] != '.' || p[8] != ' ') return nullptr;
    const std::uint64_t first = load8(p);
    if ((digitBytes(first) | 0x0000008000000000ULL) != HIGH_BITS) return nullptr;
    // The wavelength's 7 digits, the point taken out and a leading 0 put in.
    const std::uint64_t wavelengthDigits =
        ((first & 0x00000000FFFFFFFFULL) << 8 | (first & 0xFFFFFF0000000000ULL)) -
        '0' * (EVERY_BYTE & ~0xFFULL);
    const std::uint64_t second = load8(p + 9);
    // Exact for the lowest byte that is a line feed.
    const std::uint64_t noFeed = second ^ ('\n' * EVERY_BYTE);
    const std::uint64_t feeds = (noFeed - EVERY_BYTE) & ~noFeed & HIGH_BITS;
    if (feeds == 0) return nullptr;
    const int length = __builtin_ctzll(feeds) / 8;
    if (length == 0) return nullptr;
    const std::uint64_t countBytes = (std::uint64_t(1) << (8 * length)) - 1;
    if ((digitBytes(second) & countBytes) != (HIGH_BITS & countBytes)) return nullptr;
    const std::uint64_t countDigits =
        ((second & countBytes) - '0' * (EVERY_BYTE & countBytes)) << (8 * (8 - length));
    wavelength = double(eightDigits(wavelengthDigits)) / POWERS_OF_TEN[3];
    count = double(eightDigits(countDigits));
    return p + 9 + length + 1;
}

// A line as the recorder writes it, "wavelength count" and its line feed,
// read in one pass: the byte after the line feed, or null when the line
// has any other shape (then parsePointLine() decides). The values are those
// parseNumber() gives.
const char* plainPointLine(const char* p, const char* end, double& wavelength, double& count) {
    if (const char* next = recorderPointLine(p, end, wavelength, count)) return next;
    p = plainNumber(p, end, ' ', wavelength);
    return p ? plainNumber(p, end, '\n', count) : nullptr;
}

// Two numbers separated by blanks, blanks allowed around them.
bool parsePointLine(const char* p, const char* end, double& wavelength, double& count) {
    p = skipBlanks(p, end);
    auto first = parseNumber(p, end, wavelength);
    if (first.ec != std::errc() || first.ptr == end || !isBlank(*first.ptr)) return false;
    p = skipBlanks(first.ptr, end);
    auto second = parseNumber(p, end, count);
    if (second.ec != std::errc()) return false;
    return skipBlanks(second.ptr, end) == end;
}

const char* lineEnd(const char* p, const char* end) {
    const void* feed = std::memchr(p, '\n', static_cast<size_t>(end - p));
    return feed ? static_cast<const char*>(feed) : end;
}

}  // namespace

const char* findRawBlockStart(const char* begin, const char* from, const char* end) {
    if (from <= begin) return begin;
    // `from` starts a block when the line before it is empty: the two bytes
    // before it are line feeds, or the text starts with that empty line.
    for (const char* p = from; p < end; ++p) {
        if (p[-1] != '\n') continue;
        if (p - 1 == begin || p[-2] == '\n') return p;
    }
    return end;
}

RawBlockParse parseRawBlock(const char* block, const char* end, int points, Data& data) {
    RawBlockParse result;
    data.checkSize(points);
    double* x = data.x.data();
    double* y = data.y.data();
    const char* p = block;
    int line = 0;
    while (p < end) {
        if (line < points && !result.error) {
            // The text comes from memory at a rate the parsing outruns: asking
            // for it a few pages ahead keeps the reading from waiting on it.
            __builtin_prefetch(p + std::min<std::ptrdiff_t>(PREFETCH_BYTES, end - p - 1));
            double wavelength, count;
            if (const char* next = plainPointLine(p, end, wavelength, count)) {
                x[line] = wavelength;
                y[line] = count;
                ++line;
                p = next;
                continue;
            }
        }
        const char* eol = lineEnd(p, end);
        const bool terminated = eol < end;
        const char* next = terminated ? eol + 1 : end;
        if (eol == p && terminated) {
            // The empty line that ends the block.
            result.next = next;
            result.lines = line + 1;
            if (result.error) return result;
            // More lines than points were reported on the first extra one.
            if (line < points) {
                result.errorLine = line;
                result.error = "the block ends before all its points";
                return result;
            }
            // The chain divides by wavelength steps: an axis that does not
            // increase (all one value, say) would give NaN peaks.
            for (int i = 1; i < points; ++i) {
                if (!(x[i] > x[i - 1])) {
                    result.errorLine = i;
                    result.error = "the wavelength does not increase";
                    return result;
                }
            }
            result.ok = true;
            return result;
        }
        if (!result.error) {
            double wavelength = 0.0;
            double count = 0.0;
            if (line >= points) {
                result.error = "the block has more points than the spectrum";
                result.errorLine = line;
            } else if (!parsePointLine(p, eol, wavelength, count)) {
                result.error = "not a \"wavelength count\" line";
                result.errorLine = line;
            } else if (!std::isfinite(wavelength) || !std::isfinite(count)) {
                result.error = "not a finite number";
                result.errorLine = line;
            } else if (std::fabs(count) >= MAX_COUNT) {
                result.error = "a count beyond what a detector delivers";
                result.errorLine = line;
            } else {
                x[line] = wavelength;
                y[line] = count;
            }
        }
        ++line;
        p = next;
    }
    // The text ended inside the block: a recording cut short.
    result.next = end;
    result.lines = line;
    if (!result.error) {
        result.error = "the last block is not ended by an empty line";
        result.errorLine = line > 0 ? line - 1 : 0;
    }
    return result;
}
