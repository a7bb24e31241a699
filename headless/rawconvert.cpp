/*
 * Converts a file of raw spectra between the text format and HDF5, both ways, and never overwrites
 * an existing output. Text to HDF5 maps the input and parses it twice: the first pass checks every
 * block and counts them, and the second appends each spectrum. The time and UTC of each spectrum
 * come from the peaks and runs files that share the recording's prefix. HDF5 to text reads the
 * spectra in windows and writes them through a QSaveFile, so the output appears only once it is
 * complete.
 */
#include "rawconvert.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <vector>

#include "data.h"
#include "rawh5file.h"
#include "rawreader.h"
#include "recordformat.h"
#include "runslog.h"

namespace {

// The name of the recording a raw file belongs to: its path without "_raw".
QString recordingPrefix(const QString& input) {
    QString prefix = input;
    // An input without the suffix is kept whole, so the sibling files are looked for at the
    // input's path plus their own suffixes.
    if (prefix.endsWith(QLatin1String(RAW_FILE_SUFFIX))) prefix.chop(int(qstrlen(RAW_FILE_SUFFIX)));
    return prefix;
}

std::vector<qint64> peaksStamps(const QString& path) {
    std::vector<qint64> stamps;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return stamps;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // A last line without a newline was not completely written, so it is not counted; the
        // block counts would then differ, and the stamps are not used.
        if (!line.endsWith('\n')) break;
        const int blank = line.indexOf(' ');
        // The stamp is the text before the first space, or the whole line without its newline. For
        // "1520 1530.2\n" it is 1520.
        stamps.push_back(line.left(blank < 0 ? line.size() - 1 : blank).toLongLong());
    }
    return stamps;
}

struct RunStart {
    qint64 firstStep;
    qint64 startUtcMs;
};

std::vector<RunStart> runStarts(const QString& path) {
    std::vector<RunStart> runs;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return runs;
    while (!file.atEnd()) {
        RunEntry entry;
        QString reason;
        // Lines that do not parse are skipped, and so are not counted as runs.
        if (parseRunEntryLine(file.readLine(), entry, reason))
            runs.push_back({entry.firstStep, entry.startUtcMs});
    }
    return runs;
}

bool refuseExisting(const QString& output, QString& error) {
    if (!QFileInfo::exists(output)) return false;
    error = QStringLiteral("%1: exists already; it is never overwritten").arg(output);
    return true;
}

}  // namespace

bool convertTextToH5(const QString& input, const QString& output, QString& error) {
    if (refuseExisting(output, error)) return false;
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: %2").arg(input, file.errorString());
        return false;
    }
    const qint64 size = file.size();
    // An empty input maps nothing: begin and end are both null, neither pass runs, and the output
    // holds no spectra.
    const char* begin = size > 0 ? reinterpret_cast<const char*>(file.map(0, size)) : nullptr;
    if (size > 0 && !begin) {
        error = QStringLiteral("%1: %2").arg(input, file.errorString());
        return false;
    }
    const char* const end = begin + size;

    // Count the blocks first, so that the stamps of the peaks file can be
    // matched to them.
    Data data(RAW_SPECTRUM_POINTS);
    qint64 blocks = 0;
    qint64 line = 1;
    // Only counts and checks the blocks. An error's line is the block's first line plus the
    // parser's offset within the block.
    for (const char* at = begin; at < end;) {
        const RawBlockParse parse = parseRawBlock(at, end, RAW_SPECTRUM_POINTS, data);
        if (!parse.ok) {
            error = QStringLiteral("%1:%2: %3")
                        .arg(input)
                        .arg(line + parse.errorLine)
                        .arg(QString::fromUtf8(parse.error));
            return false;
        }
        ++blocks;
        line += parse.lines;
        at = parse.next;
    }
    const QString prefix = recordingPrefix(input);
    std::vector<qint64> stamps = peaksStamps(prefix + PEAKS_FILE_SUFFIX);
    // The stamps are used only when there is one for each block; otherwise a spectrum's time is
    // its index, and no runs are read.
    const bool stamped = qint64(stamps.size()) == blocks;
    const std::vector<RunStart> runs =
        stamped ? runStarts(prefix + RUNS_FILE_SUFFIX) : std::vector<RunStart>();

    RawH5File h5;
    RawH5Header header;
    header.program = QStringLiteral("bryth-convert");
    if (!h5.open(output, RAW_SPECTRUM_POINTS, RAW_COUNT_MAX, header)) {
        error = QStringLiteral("%1: %2").arg(output, h5.errorString());
        return false;
    }
    size_t run = 0;
    qint64 index = 0;
    // No parse check here: the same bytes already passed the first pass.
    for (const char* at = begin; at < end; ++index) {
        const RawBlockParse parse = parseRawBlock(at, end, RAW_SPECTRUM_POINTS, data);
        at = parse.next;
        while (run + 1 < runs.size() && runs[run + 1].firstStep <= index) ++run;
        const qint64 timeMs = stamped ? stamps[size_t(index)] : index;
        // Without runs the UTC is -1 and the run index is 0.
        const qint64 utcMs = runs.empty() ? -1 : runs[run].startUtcMs + timeMs;
        if (!h5.append(data, timeMs, utcMs, runs.empty() ? 0 : quint32(run))) {
            error =
                QStringLiteral("%1: spectrum %2: %3").arg(input).arg(index).arg(h5.errorString());
            h5.close();
            // Removes the half-written output so that it cannot be taken for a complete
            // conversion.
            QFile::remove(output);
            return false;
        }
    }
    if (!h5.close()) {
        error = QStringLiteral("%1: %2").arg(output, h5.errorString());
        QFile::remove(output);
        return false;
    }
    return true;
}

bool convertH5ToText(const QString& input, const QString& output, QString& error, bool* refused) {
    // Set only for failures of the input (open or read), not of the output, so the caller can tell
    // the two apart.
    if (refused) *refused = false;
    if (refuseExisting(output, error)) return false;
    RawH5Reader reader;
    if (!reader.open(input)) {
        error = QStringLiteral("%1: %2").arg(input, reader.errorString());
        if (refused) *refused = true;
        return false;
    }
    QSaveFile out(output);
    if (!out.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("%1: %2").arg(output, out.errorString());
        return false;
    }
    const int points = reader.points();
    Data data(points);
    // The wavelengths are the same for every spectrum; only y is refilled for each one.
    std::copy(reader.wavelength().cbegin(), reader.wavelength().cend(), data.x.begin());
    std::vector<std::uint32_t> counts;
    QByteArray text;
    // The spectra are read 4096 at a time. The counts come row after row, `points` values per
    // spectrum.
    const qint64 window = 4096;
    for (qint64 first = 0; first < reader.spectra(); first += window) {
        const qint64 n = std::min(window, reader.spectra() - first);
        if (!reader.read(first, n, counts)) {
            error = QStringLiteral("%1: %2").arg(input, reader.errorString());
            if (refused) *refused = true;
            // Cancels the save so that nothing is written at the output path.
            out.cancelWriting();
            return false;
        }
        text.resize(0);
        for (qint64 k = 0; k < n; ++k) {
            const std::uint32_t* row = counts.data() + size_t(k) * size_t(points);
            for (int p = 0; p < points; ++p) data.y[p] = double(row[p]);
            appendRawBlock(text, data);
        }
        out.write(text);
    }
    if (!out.commit()) {
        error = QStringLiteral("%1: %2").arg(output, out.errorString());
        return false;
    }
    return true;
}
