#pragma once

// Raw HDF5 files a reader must refuse, made with the library itself, and a
// few it must accept: shared by the reader's test, the Python reader's test
// (through the helper program that writes them) and the seed corpus of the
// fuzz target.

#include <string>
#include <vector>

struct RawH5Case {
    const char* name;
    // Empty: the file is accepted, with `spectra` spectra. Otherwise a part
    // of the reason the reader gives.
    const char* reason;
    long long spectra;
    // Refused only when the spectra are read, not at open (a chunk that is
    // damaged).
    bool atRead;
    // Makes the file at `path`; other files it needs go to `folder`.
    void (*make)(const std::string& path, const std::string& folder);
};

const std::vector<RawH5Case>& rawH5Cases();

// A valid file of `spectra` spectra made by this program's writer.
void writeValidRawH5(const std::string& path, long long spectra, int chunk = 64);
