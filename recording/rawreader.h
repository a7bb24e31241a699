#pragma once

class Data;

// Reading the raw-spectra file back. The file is a sequence of blocks, one per
// spectrum: lines "wavelength count", then one empty line. A block starts at
// the beginning of the text or right after an empty line, so blocks can be
// found from any offset without reading what comes before.

// The first block start at or after `from` within [begin, end); `end` when
// there is none.
const char* findRawBlockStart(const char* begin, const char* from, const char* end);

struct RawBlockParse {
    const char* next = nullptr;  // first byte after the block (its empty line included)
    int lines = 0;               // lines the block spans, its empty line included
    bool ok = false;
    int errorLine = 0;            // 0-based line within the block where it went wrong
    const char* error = nullptr;  // the reason when !ok; a static text
};

// Parses the block starting at `block` (a block start, before `end`) into
// `data`, which then holds exactly `points` points. A block is valid when it
// has exactly `points` lines of two finite numbers separated by blanks (the
// count below 1e15 in magnitude), is ended by an empty line, and its
// wavelengths increase from line to line. Whether valid or not, `next` and `lines` say where the
// block ends, so that a reader can go on with the next one.
RawBlockParse parseRawBlock(const char* block, const char* end, int points, Data& data);
