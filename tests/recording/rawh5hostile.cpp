/*
 * Builds the raw HDF5 files of the case table by calling the HDF5 C library directly, so a file
 * can differ from what the program's writer makes in exactly one respect. The writeFile template
 * lays out every dataset of RawH5::DATASETS for a file of three spectra, and each case's callback
 * may change one dataset's SetSpec, put something else under its name, or leave it out; makeSet
 * turns the final spec into a dataset. Some cases then reopen the file to enlarge extents or to
 * store a raw chunk past the filters. rawH5Cases builds the table once, while writeValidRawH5 uses
 * the program's own RawH5File writer instead.
 */
#include "rawh5hostile.h"

#include <hdf5.h>
#include <zlib.h>

#include <QString>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "data.h"
#include "rawh5file.h"

namespace {

constexpr int POINTS = RawH5::POINTS;

// Throws instead of returning, so a failed HDF5 step aborts the case rather than leaving a
// half-made file that a test would then judge.
void must(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("cannot make the test file: ") + what);
}

// One dataset as the writer makes it, or as a case changes it.
struct SetSpec {
    // The defaults describe a time-stamp dataset as the writer stores it; writeFile overrides
    // type, rank and values for the axis, the counts and the run.
    hid_t type = H5T_STD_I64LE;
    int rank = 1;
    // Five entries so that a case can raise rank up to 5; only the first `rank` entries reach
    // HDF5. Three rows by default, and the second entry only matters for the counts.
    hsize_t dims[5] = {3, POINTS, 1, 1, 1};
    // 64-row counts chunks: one whole chunk is 64 * POINTS uint16 values, the size wholeChunk and
    // the chunk cases rely on.
    hsize_t chunk[5] = {64, POINTS, 1, 1, 1};
    bool chunked = true;
    bool shuffle = true;
    bool deflate = true;
    bool fletcher = false;
    bool deflateFirst = false;  // deflate, then shuffle: not what the writer applies
    bool write = true;          // write values (else the chunks stay unallocated)
    std::string external;       // external storage file
};

// Returns the open dataset; the caller closes it. Chunked sets get unlimited maximum dimensions,
// so rows_beyond_chunks and rows_differ can later grow them with H5Dset_extent, while contiguous
// sets stay fixed at their dims.
hid_t makeSet(hid_t file, const char* name, const SetSpec& spec, const void* values,
              hid_t memType) {
    hsize_t maxDims[5];
    for (int i = 0; i < 5; ++i) maxDims[i] = spec.chunked ? H5S_UNLIMITED : spec.dims[i];
    const hid_t space = H5Screate_simple(spec.rank, spec.dims, maxDims);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    if (spec.chunked) {
        H5Pset_chunk(properties, spec.rank, spec.chunk);
        // Filters run in the order they are added, so deflateFirst puts deflate ahead of shuffle,
        // and fletcher is always appended last.
        if (spec.deflateFirst) H5Pset_deflate(properties, 1);
        if (spec.shuffle) H5Pset_shuffle(properties);
        if (spec.deflate && !spec.deflateFirst) H5Pset_deflate(properties, 1);
        if (spec.fletcher) H5Pset_fletcher32(properties);
    }
    // External storage starts at offset 0 with no size limit; the external-storage case also turns
    // chunking off, because the spec otherwise asks for chunks.
    if (!spec.external.empty())
        H5Pset_external(properties, spec.external.c_str(), 0, H5F_UNLIMITED);
    const hid_t set =
        H5Dcreate2(file, name, spec.type, space, H5P_DEFAULT, properties, H5P_DEFAULT);
    must(set >= 0, name);
    // Without values a chunked set allocates no chunks, which writeCountsChunk needs so it can
    // store its own chunk at offset 0.
    if (spec.write && values)
        must(H5Dwrite(set, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0, name);
    H5Pclose(properties);
    H5Sclose(space);
    return set;
}

// The five datasets of a file of 3 spectra, each changed by `change` (given
// the dataset's name and its spec) or left out when it returns false.
template <typename Change>
void writeFile(const std::string& path, Change change) {
    // Turns off HDF5's automatic error printing; failures surface only through the return values
    // that must checks.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    must(file >= 0, path.c_str());
    std::vector<double> axis(POINTS);
    // A strictly increasing axis, so each axis case breaks it at one known point: axis_decreasing
    // copies point 299 into 300, making the first non-increase at 300.
    for (int p = 0; p < POINTS; ++p) axis[size_t(p)] = 1510.0 + 0.17 * p;
    std::vector<std::uint16_t> counts(size_t(3) * POINTS);
    // 3 * POINTS counts of 100 + i % 1000, which all fit in uint16.
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = std::uint16_t(100 + i % 1000);
    const std::int64_t stamps[3] = {0, 100, 200};
    const std::uint32_t runs[3] = {0, 0, 0};
    // The time and UTC datasets keep the default spec and are written from stamps, the others take
    // the branches below.
    for (const char* name : RawH5::DATASETS) {
        SetSpec spec;
        const void* values = stamps;
        hid_t memType = H5T_NATIVE_INT64;
        const std::string set = name;
        if (set == RawH5::WAVELENGTH) {
            spec.type = H5T_IEEE_F64LE;
            spec.dims[0] = POINTS;
            spec.chunked = false;
            values = axis.data();
            memType = H5T_NATIVE_DOUBLE;
        } else if (set == RawH5::COUNTS) {
            spec.type = H5T_STD_U16LE;
            spec.rank = 2;
            values = counts.data();
            memType = H5T_NATIVE_UINT16;
        } else if (set == RawH5::RUN) {
            spec.type = H5T_STD_U32LE;
            values = runs;
            memType = H5T_NATIVE_UINT32;
        }
        // One-dimensional sets use 1024-row chunks; only the counts keep the 64-row default.
        if (set != RawH5::COUNTS) spec.chunk[0] = 1024;
        // A false return means the callback has made something of its own under this name, or
        // wants the dataset missing, so nothing is created here.
        if (!change(file, set, spec, axis)) continue;
        // Re-read after the callback, which may have rewritten the axis values.
        if (set == RawH5::WAVELENGTH) values = axis.data();
        // Values when the buffers hold them (the first rows of 3); a case
        // that changes the shape otherwise writes nothing.
        const bool sameShape =
            spec.rank == (set == RawH5::COUNTS ? 2 : 1) &&
            (set == RawH5::WAVELENGTH ? spec.dims[0] == POINTS : spec.dims[0] <= 3) &&
            (spec.rank == 1 || spec.dims[1] == POINTS);
        // Example: counts_rank_5 has rank 5 against 2, so its set is created but never written;
        // valid_run_trailing keeps rank 1 with one row, so only the first run value is written.
        H5Dclose(makeSet(file, name, spec, sameShape ? values : nullptr, memType));
    }
    H5Fclose(file);
}

// A case that changes one dataset.
#define ONE_SET(target, body)                                                  \
    [](const std::string& path, const std::string& folder) {                   \
        (void)folder;                                                          \
        writeFile(path, [&](hid_t file, const std::string& set, SetSpec& spec, \
                            std::vector<double>& axis) {                       \
            (void)file;                                                        \
            (void)axis;                                                        \
            (void)spec;                                                        \
            if (set == target) body;                                           \
            return true;                                                       \
        });                                                                    \
    }

// A chunk of the counts written as raw bytes with `mask` (the filters
// skipped), in place of the library's.
void writeCountsChunk(const std::string& path, const std::vector<std::uint8_t>& bytes,
                      std::uint32_t mask) {
    // The counts are created without values, so the chunk at offset 0 is still unallocated when
    // H5Dwrite_chunk stores the given bytes unchanged.
    writeFile(path, [](hid_t, const std::string& set, SetSpec& spec, std::vector<double>&) {
        if (set == RawH5::COUNTS) spec.write = false;
        return true;
    });
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const hid_t set = H5Dopen2(file, RawH5::COUNTS, H5P_DEFAULT);
    const hsize_t offset[2] = {0, 0};
    // In the filter mask a set bit i marks pipeline filter i as skipped; 0 claims every filter
    // ran, so a reader must unshuffle and inflate the bytes.
    must(H5Dwrite_chunk(set, H5P_DEFAULT, mask, offset, bytes.size(), bytes.data()) >= 0,
         "a raw chunk");
    H5Dclose(set);
    H5Fclose(file);
}

// zlib's compress2 yields a zlib stream, the format of HDF5's deflate filter; the buffer starts at
// compressBound's worst case and is cut to the real length.
std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& bytes) {
    uLongf size = compressBound(uLong(bytes.size()));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, bytes.data(), uLong(bytes.size()), 1);
    out.resize(size);
    return out;
}

// One full counts chunk before the filters, every byte 7; the chunk cases cut it short or lengthen
// it.
const std::vector<std::uint8_t> wholeChunk(size_t(64) * POINTS * 2, 7);

// Each entry gives the name, the expected reason (empty when accepted), the spectra, whether
// refusal waits until reading, and the maker. ONE_SET("") matches no dataset, so it makes the
// unchanged library-made file.
std::vector<RawH5Case> makeCases() {
    return {
        // Accepted.
        {"valid_writer", "", 70, false,
         [](const std::string& path, const std::string&) { writeValidRawH5(path, 70); }},
        {"valid_small_chunks", "", 9, false,
         [](const std::string& path, const std::string&) { writeValidRawH5(path, 9, 4); }},
        {"valid_made_by_library", "", 3, false, ONE_SET("", {})},
        // What a reader sees of a writer in the middle of a write: the
        // spectra are those every dataset holds.
        {"valid_run_trailing", "", 1, false, ONE_SET(RawH5::RUN, { spec.dims[0] = 1; })},
        {"valid_no_spectra_axis_unwritten", "", 0, false,
         [](const std::string& path, const std::string&) {
             // Every dataset except the axis gets zero rows, and the axis is written as all NaN;
             // with no spectra the file is still expected to pass, unlike axis_nan.
             writeFile(path,
                       [](hid_t, const std::string& set, SetSpec& spec, std::vector<double>& axis) {
                           if (set == RawH5::WAVELENGTH)
                               axis.assign(axis.size(), std::nan(""));
                           else
                               spec.dims[0] = 0;
                           return true;
                       });
         }},

        // Shapes and types.
        {"counts_rank_5", "\"counts\" has rank 5, not 2", 0, false,
         ONE_SET(RawH5::COUNTS,
                 {
                     spec.rank = 5;
                     for (hsize_t& d : spec.dims) d = 0x41;
                     for (hsize_t& c : spec.chunk) c = 1;
                 })},
        {"axis_rank_0", "\"wavelength_nm\" has rank 0, not 1", 0, false,
         [](const std::string& path, const std::string&) {
             writeFile(path,
                       [](hid_t file, const std::string& set, SetSpec&, std::vector<double>&) {
                           if (set != RawH5::WAVELENGTH) return true;
                           // A scalar dataspace has rank 0; returning false stops writeFile from
                           // making the real axis under the same name.
                           const hid_t space = H5Screate(H5S_SCALAR);
                           H5Dclose(H5Dcreate2(file, RawH5::WAVELENGTH, H5T_IEEE_F64LE, space,
                                               H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
                           H5Sclose(space);
                           return false;
                       });
         }},
        {"axis_2p32_points", "\"wavelength_nm\" has 4294967808 points, not 512", 0, false,
         ONE_SET(RawH5::WAVELENGTH,
                 {
                     spec.dims[0] = (hsize_t(1) << 32) + 512;
                     spec.chunked = true;
                     spec.chunk[0] = 1024;
                     spec.write = false;
                 })},
        {"counts_256_points", "\"counts\" has 256 points, not 512", 0, false,
         ONE_SET(RawH5::COUNTS,
                 {
                     spec.dims[1] = 256;
                     spec.chunk[1] = 256;
                 })},
        {"counts_float", "\"counts\" is not uint8 or uint16", 0, false,
         ONE_SET(RawH5::COUNTS, { spec.type = H5T_IEEE_F64LE; })},
        {"counts_signed", "\"counts\" is not uint8 or uint16", 0, false,
         ONE_SET(RawH5::COUNTS, { spec.type = H5T_STD_I16LE; })},
        {"counts_uint64", "\"counts\" is not uint8 or uint16", 0, false,
         ONE_SET(RawH5::COUNTS, { spec.type = H5T_STD_U64LE; })},
        {"counts_big_endian", "\"counts\" is not uint8 or uint16", 0, false,
         ONE_SET(RawH5::COUNTS, { spec.type = H5T_STD_U16BE; })},
        {"time_float", "\"time_ms\" is not int64", 0, false,
         ONE_SET(RawH5::TIME_MS, { spec.type = H5T_IEEE_F64LE; })},
        {"run_missing", "no dataset \"run\"", 0, false,
         [](const std::string& path, const std::string&) {
             writeFile(path, [](hid_t, const std::string& set, SetSpec&, std::vector<double>&) {
                 // False for the run alone, so the file has every other dataset.
                 return set != RawH5::RUN;
             });
         }},
        {"counts_group", "\"counts\" is not a dataset", 0, false,
         [](const std::string& path, const std::string&) {
             writeFile(path, [](hid_t file, const std::string& set, SetSpec&,
                                std::vector<double>&) {
                 if (set != RawH5::COUNTS) return true;
                 // A group in place of the counts dataset, with the same name.
                 H5Gclose(H5Gcreate2(file, RawH5::COUNTS, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
                 return false;
             });
         }},

        // Values.
        {"axis_nan", "\"wavelength_nm\" point 7 is not a finite number", 0, false,
         ONE_SET(RawH5::WAVELENGTH, { axis[7] = std::nan(""); })},
        {"axis_infinite", "\"wavelength_nm\" point 0 is not a finite number", 0, false,
         ONE_SET(RawH5::WAVELENGTH, { axis[0] = -std::numeric_limits<double>::infinity(); })},
        {"axis_decreasing", "\"wavelength_nm\" does not increase at point 300", 0, false,
         ONE_SET(RawH5::WAVELENGTH, { axis[300] = axis[299]; })},

        // Sizes.
        {"rows_beyond_chunks",
         "\"counts\" declares 1099511627776 rows, its 1 chunks hold at most 64", 0, false,
         [](const std::string& path, const std::string& folder) {
             // Starts from the unchanged file, then grows the four row datasets to 2^40 rows
             // without writing them, so the counts declare far more rows than its single allocated
             // 64-row chunk holds. Rank-1 sets read only the first entry of size.
             ONE_SET("", {})(path, folder);
             const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
             for (const char* name : {RawH5::COUNTS, RawH5::TIME_MS, RawH5::UTC_MS, RawH5::RUN}) {
                 const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
                 const hsize_t size[2] = {hsize_t(1) << 40, POINTS};
                 H5Dset_extent(set, size);
                 H5Dclose(set);
             }
             H5Fclose(file);
         }},
        {"huge_chunk", "\"counts\" has chunks of 2000000 rows", 0, false,
         ONE_SET(RawH5::COUNTS,
                 {
                     spec.chunk[0] = 2000000;
                     spec.write = false;
                 })},
        {"rows_differ", "the datasets hold 3 to 100 rows", 0, false,
         [](const std::string& path, const std::string& folder) {
             // 128-row counts chunks let the 100 declared rows stay inside the one allocated
             // chunk, while the other datasets keep 3 rows.
             ONE_SET(RawH5::COUNTS, { spec.chunk[0] = 128; })(path, folder);
             const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
             const hid_t set = H5Dopen2(file, RawH5::COUNTS, H5P_DEFAULT);
             const hsize_t size[2] = {100, POINTS};
             H5Dset_extent(set, size);
             H5Dclose(set);
             H5Fclose(file);
         }},

        // Storage that leads out of the file.
        {"counts_external_storage", "\"counts\" has external storage", 0, false,
         ONE_SET(RawH5::COUNTS,
                 {
                     spec.chunked = false;
                     spec.external = folder + "/outside";
                 })},
        {"counts_virtual", "\"counts\" is a virtual dataset", 0, false,
         [](const std::string& path, const std::string& folder) {
             // The source is a complete valid file; the virtual counts map all 3 x POINTS elements
             // of its counts, using the same selection on both sides.
             const std::string source = folder + "/source.h5";
             ONE_SET("", {})(source, folder);
             writeFile(path,
                       [&](hid_t file, const std::string& set, SetSpec&, std::vector<double>&) {
                           if (set != RawH5::COUNTS) return true;
                           const hsize_t dims[2] = {3, POINTS};
                           const hid_t space = H5Screate_simple(2, dims, nullptr);
                           const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
                           H5Sselect_all(space);
                           H5Pset_virtual(properties, space, source.c_str(), RawH5::COUNTS, space);
                           H5Dclose(H5Dcreate2(file, RawH5::COUNTS, H5T_STD_U16LE, space,
                                               H5P_DEFAULT, properties, H5P_DEFAULT));
                           H5Pclose(properties);
                           H5Sclose(space);
                           return false;
                       });
         }},
        {"counts_soft_link", "\"counts\" is a soft link", 0, false,
         [](const std::string& path, const std::string&) {
             writeFile(
                 path, [](hid_t file, const std::string& set, SetSpec&, std::vector<double>&) {
                     if (set != RawH5::COUNTS) return true;
                     // "/elsewhere" is never created, so the link points at nothing.
                     H5Lcreate_soft("/elsewhere", file, RawH5::COUNTS, H5P_DEFAULT, H5P_DEFAULT);
                     return false;
                 });
         }},
        {"counts_external_link", "\"counts\" is an external link", 0, false,
         [](const std::string& path, const std::string& folder) {
             // The link target is a complete valid file, so the counts it reaches are themselves
             // well formed.
             const std::string other = folder + "/other.h5";
             ONE_SET("", {})(other, folder);
             writeFile(path,
                       [&](hid_t file, const std::string& set, SetSpec&, std::vector<double>&) {
                           if (set != RawH5::COUNTS) return true;
                           H5Lcreate_external(other.c_str(), RawH5::COUNTS, file, RawH5::COUNTS,
                                              H5P_DEFAULT, H5P_DEFAULT);
                           return false;
                       });
         }},

        // Filters and chunks.
        {"counts_checksum_filter", "\"counts\" has a filter other than shuffle and deflate", 0,
         false, ONE_SET(RawH5::COUNTS, { spec.fletcher = true; })},
        {"counts_deflate_before_shuffle", "\"counts\" has a filter other than shuffle and deflate",
         0, false, ONE_SET(RawH5::COUNTS, { spec.deflateFirst = true; })},
        {"chunk_short_deflate_stream", "a chunk of \"counts\" does not inflate to its rows", 3,
         true,
         [](const std::string& path, const std::string&) {
             // Half of a valid stream: it inflates without error until its end, short of a full
             // chunk's bytes.
             std::vector<std::uint8_t> stream = deflated(wholeChunk);
             stream.resize(stream.size() / 2);
             writeCountsChunk(path, stream, 0);
         }},
        {"chunk_filter_skipped", "a chunk of \"counts\" holds 40 bytes, not 65536", 3, true,
         [](const std::string& path, const std::string&) {
             // Mask 0x2 marks the second filter, deflate, as skipped, so the 40 bytes count as
             // shuffled data only.
             writeCountsChunk(path, std::vector<std::uint8_t>(40, 1), 0x2);
         }},
        {"chunk_declared_too_long", "a chunk of \"counts\" takes 200000 bytes", 3, true,
         [](const std::string& path, const std::string&) {
             // Mask 0 again; the stored chunk is larger than the chunk's unfiltered size.
             writeCountsChunk(path, std::vector<std::uint8_t>(200000, 1), 0);
         }},
        {"chunk_inflates_too_long", "a chunk of \"counts\" does not inflate to its rows", 3, true,
         [](const std::string& path, const std::string&) {
             // 4096 bytes beyond a whole chunk, compressed correctly, so only the inflated length
             // is wrong.
             std::vector<std::uint8_t> more = wholeChunk;
             more.resize(more.size() + 4096, 9);
             writeCountsChunk(path, deflated(more), 0);
         }},
    };
}

}  // namespace

// Built on the first call and kept in a function-local static; every call returns the same vector.
const std::vector<RawH5Case>& rawH5Cases() {
    static const std::vector<RawH5Case> cases = makeCases();
    return cases;
}

// Spectrum s holds (s * 31 + p * 7) % 4000 at point p, e.g. 45 for s = 1, p = 2; its time is s *
// 10, and its run is s / 40, so with 70 spectra the runs are 0 and 1. Flushes at s = 5, 28, 51
// leave several partial writes in the file.
void writeValidRawH5(const std::string& path, long long spectra, int chunk) {
    RawH5File file;
    RawH5Header header;
    header.program = QStringLiteral("test");
    must(file.open(QString::fromStdString(path), POINTS, 65535, header, chunk),
         "the writer's file");
    Data data(POINTS);
    for (int p = 0; p < POINTS; ++p) data.x[p] = 1510.0 + 0.17 * p;
    for (long long s = 0; s < spectra; ++s) {
        for (int p = 0; p < POINTS; ++p) data.y[p] = double((s * 31 + p * 7) % 4000);
        must(file.append(data, s * 10, 1700000000000 + s * 10, quint32(s / 40)), "a spectrum");
        if (s % 23 == 5) must(file.flush(), "a flush");
    }
    must(file.close(), "closing the writer's file");
}
