// The raw spectra's cost on the recording thread and on disk: one step's
// spectrum written as a text block (formatted, handed to the file) against
// one step into the HDF5 file (buffered; a chunk of 54 spectra, as the
// recorder sizes it for the shortest period of 11 ms, compressed, written and
// flushed when full), on the mock's spectra. The counter bytes_per_spectrum is the file's size per
// spectrum; target for HDF5: at most 0.12 of the text's.
//
//   bench_rawwrite [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]

#include <benchmark/benchmark.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <vector>

#include "data.h"
#include "imon.h"
#include "linefile.h"
#include "rawh5file.h"
#include "recordformat.h"

namespace {

// The recorder's chunk at the 11 ms period: 600 ms of spectra.
constexpr int CHUNK = 600 / 11;

const std::vector<Data>& mockSpectra() {
    static const std::vector<Data> spectra = [] {
        std::vector<Data> all;
        IMON imon;
        imon.initialize(11000.0, 1000.0, "/dev/imon512e20");
        for (int i = 0; i < 512; ++i) {
            Data data(static_cast<int>(IMON_N_WAVELENGHTS));
            imon.acquire(data);
            all.push_back(data);
        }
        imon.finalize();
        return all;
    }();
    return spectra;
}

void TextStep(benchmark::State& state) {
    const std::vector<Data>& spectra = mockSpectra();
    QTemporaryDir dir;
    LineFile file;
    if (!file.open(dir.filePath("bench_raw"))) state.SkipWithError("cannot open");
    QByteArray buffer;
    buffer.reserve(16 * 1024);
    size_t i = 0;
    for (auto _ : state) {
        buffer.resize(0);
        appendRawBlock(buffer, spectra[i++ % spectra.size()]);
        file.write(buffer);
    }
    file.close();
    state.counters["bytes_per_spectrum"] =
        double(QFileInfo(dir.filePath("bench_raw")).size()) / double(state.iterations());
}
BENCHMARK(TextStep);

void Hdf5Step(benchmark::State& state) {
    const std::vector<Data>& spectra = mockSpectra();
    QTemporaryDir dir;
    RawH5File file;
    if (!file.open(dir.filePath("bench_raw.h5"), RAW_SPECTRUM_POINTS, RAW_COUNT_MAX, {}, CHUNK))
        state.SkipWithError("cannot open");
    size_t i = 0;
    for (auto _ : state) {
        file.append(spectra[i % spectra.size()], qint64(i) * 11, qint64(i) * 11, 0);
        ++i;
    }
    file.close();
    state.counters["bytes_per_spectrum"] =
        double(QFileInfo(dir.filePath("bench_raw.h5")).size()) / double(state.iterations());
}
BENCHMARK(Hdf5Step);

}  // namespace

int main(int argc, char** argv) {
    // The mock's debug line per spectrum would time the terminal.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
