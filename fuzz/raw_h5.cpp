// The raw HDF5 reader over any file: the bytes are written to a file and
// opened as a recording would be; it is refused with a reason, or it reads,
// in blocks and whole, spectra of exactly the points and stamps it reports.

#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "rawh5file.h"

namespace {

// One file per fuzzing process, rewritten for each input.
const std::string& inputPath() {
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder && *folder ? folder : "/tmp") + "/fuzz_raw_h5_" +
                           std::to_string(getpid()) + "_raw.h5";
        return name;
    }();
    return path;
}

bool writeInput(const uint8_t* bytes, size_t size) {
    std::FILE* file = std::fopen(inputPath().c_str(), "wb");
    if (!file) return false;
    const bool ok = std::fwrite(bytes, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    quietQt();
    if (!writeInput(bytes, size)) return 0;
    const QString path = QString::fromStdString(inputPath());
    RawH5Reader reader;
    if (!reader.open(path)) {
        FUZZ_CHECK(!reader.errorString().isEmpty());
        return 0;
    }
    FUZZ_CHECK(reader.points() == RawH5::POINTS);
    FUZZ_CHECK(reader.wavelength().size() == RawH5::POINTS);
    FUZZ_CHECK(reader.spectra() >= 0);
    FUZZ_CHECK(reader.countBytes() == 1 || reader.countBytes() == 2);
    // At most a few chunks' worth: a valid small file cannot declare more.
    const qint64 n = std::min<qint64>(reader.spectra(), 4096);
    RawH5Block block;
    QString error;
    if (reader.readStored(0, n, block, error)) {
        FUZZ_CHECK(block.counts.size() == size_t(n) * RawH5::POINTS * size_t(block.bytes));
        std::vector<double> row(RawH5::POINTS);
        for (qint64 k = 0; k < n; ++k) block.toDoubles(k, row.data());
    } else {
        FUZZ_CHECK(!error.isEmpty());
    }
    std::vector<std::uint32_t> counts;
    std::vector<std::int64_t> times, utcs;
    std::vector<std::uint32_t> runs;
    if (reader.read(0, n, counts, &times, &utcs, &runs)) {
        FUZZ_CHECK(counts.size() == size_t(n) * RawH5::POINTS);
        FUZZ_CHECK(times.size() == size_t(n) && utcs.size() == size_t(n) &&
                   runs.size() == size_t(n));
        for (std::uint32_t count : counts) FUZZ_CHECK(count <= 65535);
    } else {
        FUZZ_CHECK(!reader.errorString().isEmpty());
    }
    return 0;
}
