#include "replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVector>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "acquisitionsettings.h"
#include "data.h"
#include "imon.h"
#include "rawh5file.h"
#include "rawreader.h"
#include "recordformat.h"
#include "recordingsettings.h"
#include "sensorlog.h"

namespace {

const char* const RAW_SUFFIX = "_raw";
const char* const REPLAY_PEAKS_SUFFIX = "_replay_peaks";
const char* const REPLAY_SENSORS_SUFFIX = "_replay_sensors.csv";

// The text input is processed in units of this many bytes (about 70
// spectra): a few milliseconds of work each, so that the threads share the
// file evenly and the results of a unit wait little for those before it.
constexpr qint64 UNIT_BYTES = 512 << 10;
// The HDF5 input in units of at least this many spectra, whole chunks.
constexpr qint64 UNIT_SPECTRA = 128;
// Results held per thread: units done ahead of the one the output waits for.
constexpr int OUTPUTS_PER_JOB = 4;
// The output is handed to the file in pieces of about this size.
constexpr int FLUSH_BYTES = 1 << 20;

struct BlockOutcome {
    int lines = 0;
    int errorLine = 0;
    const char* error = nullptr;  // null: a valid spectrum
    int textBegin = 0;            // its peaks' text in RangeOutput::text
    int textEnd = 0;
    int bandsBegin = 0;  // the sensors' band readings in RangeOutput::bands
    int bandsEnd = 0;
    int run = 0;  // the index of its run in the replay's plan
};

// What one unit of the input gave, in file order.
struct RangeOutput {
    std::vector<BlockOutcome> blocks;
    QByteArray text;
    QVector<BandReading> bands;
    QString readError;  // the unit could not be read (HDF5)
};

// A thread's own spectrum record, chain result and read buffers, reused for
// every block.
struct Worker {
    Data data{static_cast<int>(IMON_N_WAVELENGHTS)};
    StepResult result;
    BandFitter bands;
    int bandsOf = -1;  // RunPlan::bandsId of `bands`
    RawH5Block h5;
};

// A run of the input: its spectra from `first` up to the next run's first,
// and what they are replayed with.
struct RunPlan {
    qint64 first = 0;
    // A text input: where the block of spectrum `first` starts (the end of
    // the text when the file holds fewer blocks).
    const char* textStart = nullptr;
    ChainSettings chain;
    SensorTable sensors;
    SensorOptions sensorOptions;
    // Runs with the same id measure the same bands with the same threshold.
    int bandsId = 0;
};

// The plan's run of spectrum `index` (HDF5) or of the block at `block`
// (text): the last run starting at or before it.
int runOfSpectrum(const std::vector<RunPlan>& plan, qint64 index) {
    const auto after = std::upper_bound(plan.begin(), plan.end(), index,
                                        [](qint64 i, const RunPlan& run) { return i < run.first; });
    return std::max(0, int(after - plan.begin()) - 1);
}

int runOfBlock(const std::vector<RunPlan>& plan, const char* block) {
    const auto after =
        std::upper_bound(plan.begin(), plan.end(), block,
                         [](const char* at, const RunPlan& run) { return at < run.textStart; });
    return std::max(0, int(after - plan.begin()) - 1);
}

// Runs the chain of run `run` of `plan` on the worker's record and keeps its
// peaks' text and band readings in `output`.
void processSpectrum(const std::vector<RunPlan>& plan, int run, Worker& worker,
                     RangeOutput& output) {
    const RunPlan& settings = plan[size_t(run)];
    if (worker.bandsOf != settings.bandsId) {
        worker.bands = BandFitter(sensorBands(settings.sensors), settings.sensorOptions.threshold);
        worker.bandsOf = settings.bandsId;
    }
    runChain(worker.data, settings.chain, worker.result, &worker.bands);
    BlockOutcome outcome;
    outcome.run = run;
    outcome.textBegin = output.text.size();
    appendPeakValues(output.text, worker.result.selected);
    outcome.textEnd = output.text.size();
    outcome.bandsBegin = output.bands.size();
    output.bands += worker.result.bands;
    outcome.bandsEnd = output.bands.size();
    output.blocks.push_back(outcome);
}

void clearOutput(RangeOutput& output) {
    output.blocks.clear();
    output.text.resize(0);
    output.bands.resize(0);
    output.readError.clear();
}

// Units 0 to `units` - 1 of an input: `produce(unit, worker, output)` runs on
// one thread per worker (on the calling thread when there is one worker) and
// `consume(unit, output)` on the calling thread, in unit order, while the
// workers go on with the next units. A unit waits for its output until the
// unit `outputs.size()` before it was consumed. `consume` returns false to
// stop: no unit starts after that. Returns whether every unit was consumed.
template <typename Produce, typename Consume>
bool runInOrder(qint64 units, std::vector<Worker>& workers, std::vector<RangeOutput>& outputs,
                const Produce& produce, const Consume& consume) {
    if (workers.size() == 1) {
        for (qint64 unit = 0; unit < units; ++unit) {
            produce(unit, workers[0], outputs[0]);
            if (!consume(unit, outputs[0])) return false;
        }
        return true;
    }
    const qint64 held = qint64(outputs.size());
    std::mutex mutex;
    std::condition_variable produced, freed;
    std::vector<char> ready(outputs.size(), 0);
    qint64 next = 0;      // the next unit to start
    qint64 consumed = 0;  // units consumed
    bool stop = false;
    auto work = [&](Worker& worker) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            freed.wait(lock, [&] { return stop || next >= units || next - consumed < held; });
            if (stop || next >= units) return;
            const qint64 unit = next++;
            const size_t slot = size_t(unit % held);
            lock.unlock();
            produce(unit, worker, outputs[slot]);
            lock.lock();
            ready[slot] = 1;
            produced.notify_one();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (Worker& worker : workers) threads.emplace_back(work, std::ref(worker));
    bool ok = true;
    for (qint64 unit = 0; unit < units && ok; ++unit) {
        const size_t slot = size_t(unit % held);
        {
            std::unique_lock<std::mutex> lock(mutex);
            produced.wait(lock, [&] { return ready[slot] != 0; });
        }
        ok = consume(unit, outputs[slot]);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ready[slot] = 0;
            consumed = unit + 1;
            stop = !ok;
        }
        freed.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
    return ok;
}

void processRange(const char* begin, const char* rangeStart, const char* rangeEnd, const char* end,
                  const std::vector<RunPlan>& plan, Worker& worker, RangeOutput& output) {
    clearOutput(output);
    for (const char* block = findRawBlockStart(begin, rangeStart, end); block < rangeEnd;) {
        const int run = runOfBlock(plan, block);
        const RawBlockParse parse =
            parseRawBlock(block, end, static_cast<int>(IMON_N_WAVELENGHTS), worker.data);
        if (parse.ok) {
            processSpectrum(plan, run, worker, output);
        } else {
            BlockOutcome outcome;
            outcome.error = parse.error;
            outcome.errorLine = parse.errorLine;
            outcome.run = run;
            output.blocks.push_back(outcome);
        }
        output.blocks.back().lines = parse.lines;
        block = parse.next;
    }
}

// The temporary outputs being written, for removeReplayTemporaries(): fixed
// storage, since a signal handler may read them at any moment.
constexpr int TEMPORARY_SLOTS = 2;
constexpr size_t TEMPORARY_PATH_BYTES = 4096;
char temporaryPaths[TEMPORARY_SLOTS][TEMPORARY_PATH_BYTES];
std::atomic<bool> temporaryUsed[TEMPORARY_SLOTS];

// A file created under a new name beside `target` ("<target>.XXXXXX") with
// the permissions a new file of this process gets, registered for removal by
// a stop signal until commit() renames it onto `target` or the object goes
// away (which removes it).
class TemporaryOutput {
public:
    TemporaryOutput(const QString& target, int slot) : target(target), slot(slot) {}
    ~TemporaryOutput() { discard(); }
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    // False with errorString() when the file cannot be created.
    bool create() {
        QByteArray name = QFile::encodeName(target) + ".XXXXXX";
        if (name.size() >= int(TEMPORARY_PATH_BYTES)) {
            error = QString::fromLocal8Bit(std::strerror(ENAMETOOLONG));
            return false;
        }
        std::memcpy(temporaryPaths[slot], name.constData(), size_t(name.size()) + 1);
        temporaryUsed[slot] = true;
        const int fd = mkstemp(temporaryPaths[slot]);
        if (fd < 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            temporaryUsed[slot] = false;
            return false;
        }
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        ::close(fd);
        path = QFile::decodeName(temporaryPaths[slot]);
        return true;
    }
    QString fileName() const { return path; }
    QString errorString() const { return error; }
    // Renames the file onto its target; false with errorString() on failure
    // (the file is then removed).
    bool commit() {
        if (std::rename(QFile::encodeName(path).constData(),
                        QFile::encodeName(target).constData()) != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            discard();
            return false;
        }
        temporaryUsed[slot] = false;
        path.clear();
        return true;
    }
    void discard() {
        if (path.isEmpty()) return;
        QFile::remove(path);
        temporaryUsed[slot] = false;
        path.clear();
    }

private:
    QString target;
    int slot;
    QString path;
    QString error;
};

QString location(const QString& input, qint64 line, const char* reason) {
    return QStringLiteral("%1:%2: %3").arg(input).arg(line).arg(QString::fromUtf8(reason));
}

}  // namespace

QString replayOutputBase(const QString& input, const QString& dir) {
    const QFileInfo info(input);
    QString name = info.fileName();
    if (name.endsWith(QLatin1String(RAW_H5_FILE_SUFFIX)) &&
        name.size() > int(qstrlen(RAW_H5_FILE_SUFFIX)))
        name.chop(int(qstrlen(RAW_H5_FILE_SUFFIX)));
    else if (name.endsWith(QLatin1String(RAW_SUFFIX)) && name.size() > int(qstrlen(RAW_SUFFIX)))
        name.chop(int(qstrlen(RAW_SUFFIX)));
    const QString folder = dir.isEmpty() ? info.path() : dir;
    return folder + QLatin1Char('/') + name;
}

namespace {

// A runs file is a line per run: far below this, even for years of runs.
constexpr qint64 RUNS_FILE_LIMIT = 64 << 20;
// The run dataset of an HDF5 input is read in pieces of this many spectra.
constexpr qint64 RUN_PIECE = 1 << 20;

// One line of the runs file, as far as the replay uses it.
struct RunLine {
    qint64 line = 0;  // in the runs file, from 1
    qint64 run = 0;
    qint64 firstStep = 0;
    QJsonObject settings;
    QString sensors;
};

// "<folder>/X_runs.jsonl" for the input "<folder>/X_raw" or ".../X_raw.h5";
// empty for an input of another name.
QString runsFileOf(const QString& input) {
    const QFileInfo info(input);
    QString name = info.fileName();
    for (const char* suffix : {RAW_H5_FILE_SUFFIX, RAW_SUFFIX}) {
        const int length = int(qstrlen(suffix));
        if (name.endsWith(QLatin1String(suffix)) && name.size() > length) {
            name.chop(length);
            return info.path() + QLatin1Char('/') + name + QLatin1String(RUNS_FILE_SUFFIX);
        }
    }
    return {};
}

bool wholeNumber(const QJsonValue& value, double least, double most, qint64& out) {
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    if (!(number >= least && number <= most) || number != std::floor(number)) return false;
    out = qint64(number);
    return true;
}

// The lines of the runs file `path`, in file order; none when there is no
// such file. A last line without its line feed (a recorder stopped while
// writing it) does not count. False with `error` ("path:line: reason") when
// the file cannot be read or a line is not a run's line.
bool readRunLines(const QString& path, std::vector<RunLine>& lines, QString& error) {
    lines.clear();
    if (path.isEmpty()) return true;
    struct stat status;
    if (stat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT) return true;
        error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // A pipe or a device in the name's place could block or never end.
    if (!S_ISREG(status.st_mode)) {
        error = QStringLiteral("%1: not a regular file").arg(path);
        return false;
    }
    if (status.st_size > RUNS_FILE_LIMIT) {
        error = QStringLiteral("%1: larger than %2 MiB: not a runs file")
                    .arg(path)
                    .arg(RUNS_FILE_LIMIT >> 20);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray text = file.read(RUNS_FILE_LIMIT);
    qint64 number = 0;
    for (int at = 0; at < text.size();) {
        const int eol = text.indexOf('\n', at);
        if (eol < 0) break;
        ++number;
        auto refuse = [&](const char* reason) {
            error = QStringLiteral("%1:%2: %3").arg(path).arg(number).arg(QLatin1String(reason));
            return false;
        };
        QJsonParseError parsed;
        const QJsonDocument document = QJsonDocument::fromJson(text.mid(at, eol - at), &parsed);
        at = eol + 1;
        if (parsed.error != QJsonParseError::NoError || !document.isObject())
            return refuse("not a JSON object");
        const QJsonObject object = document.object();
        RunLine line;
        line.line = number;
        if (!wholeNumber(object.value(QStringLiteral("run")), 0, 4294967295.0, line.run))
            return refuse("\"run\" is not a whole number from 0 to 2^32 - 1");
        if (!wholeNumber(object.value(QStringLiteral("first_step")), 0, 9007199254740992.0,
                         line.firstStep))
            return refuse("\"first_step\" is not a whole number from 0");
        const QJsonValue settings = object.value(QStringLiteral("settings"));
        if (!settings.isUndefined() && !settings.isObject())
            return refuse("\"settings\" is not an object");
        line.settings = settings.toObject();
        const QJsonValue sensors = object.value(QStringLiteral("sensors"));
        if (!sensors.isUndefined() && !sensors.isString())
            return refuse("\"sensors\" is not a text");
        line.sensors = sensors.toString();
        if (!lines.empty() && line.firstStep < lines.back().firstStep)
            return refuse("\"first_step\" is below the line before's");
        lines.push_back(line);
    }
    return true;
}

// The run of `line`: its recorded chain, sensor table and sensors' options
// over the configured ones, read as the settings store's values are (each
// number brought into its field), then the flags on top. False with the
// reason when a recorded value is not of its kind or the table is malformed.
bool planRun(const RunLine& line, const ReplayConfig& config, RunPlan& run, QString& reason) {
    const QJsonObject& recorded = line.settings;
    ChainSettings& chain = run.chain;
    SensorOptions& options = run.sensorOptions;
    chain = config.chain;
    options = config.sensorOptions;
    auto number = [&](const NumberSetting& setting, auto& value) {
        const QJsonValue stored = recorded.value(QLatin1String(setting.key));
        if (stored.isUndefined()) return true;
        const double given = stored.toDouble(NAN);
        const bool integer = setting.limits.decimals < 0;
        if (!stored.isDouble() || !std::isfinite(given) ||
            (integer && given != std::floor(given))) {
            reason = QStringLiteral("settings: %1 is not %2")
                         .arg(QLatin1String(setting.key), integer ? QStringLiteral("a whole number")
                                                                  : QStringLiteral("a number"));
            return false;
        }
        value = static_cast<std::remove_reference_t<decltype(value)>>(
            fitToField(given, setting.limits));
        return true;
    };
    namespace T = SettingsTable;
    if (!number(T::BASELINE_ORDER, chain.baselineOrder) ||
        !number(T::BASELINE_ITERATIONS, chain.baselineIterations) ||
        !number(T::PEAK_RISING, chain.rising) || !number(T::PEAK_FALLING, chain.falling) ||
        !number(T::PEAK_POINTS, chain.points) || !number(T::RANGE_MIN, chain.rangeMin) ||
        !number(T::RANGE_MAX, chain.rangeMax) || !number(T::SENSOR_THRESHOLD, options.threshold) ||
        !number(T::SENSOR_AVERAGE, options.averageSteps))
        return false;
    const QJsonValue fbgs = recorded.value(QLatin1String(AcquisitionKeys::SELECTED_FBGS));
    if (fbgs.isString()) {
        chain.fbgSelection = fbgs.toString();
    } else if (!fbgs.isUndefined()) {
        reason = QStringLiteral("settings: %1 is not a text").arg(AcquisitionKeys::SELECTED_FBGS);
        return false;
    }
    const QJsonValue uncertainties = recorded.value(QLatin1String(SensorOptionKeys::UNCERTAINTIES));
    if (uncertainties.isBool()) {
        options.uncertainties = uncertainties.toBool();
    } else if (!uncertainties.isUndefined()) {
        reason = QStringLiteral("settings: %1 is not true or false")
                     .arg(SensorOptionKeys::UNCERTAINTIES);
        return false;
    }
    config.flags.applyTo(chain);
    AcquisitionSettings fitted;
    fitted.chain = chain;
    chain = clampAcquisitionSettings(fitted).chain;
    config.flags.applyTo(options);

    if (config.flags.sensorsFile) {
        run.sensors = config.sensors;
    } else {
        const QString problem = SensorTable::parse(line.sensors, run.sensors);
        if (!problem.isEmpty()) {
            reason = QStringLiteral("sensors: %1").arg(problem);
            return false;
        }
    }
    return true;
}

// The configured settings, for spectra of no known run.
RunPlan configuredRun(const ReplayConfig& config, qint64 first) {
    RunPlan run;
    run.first = first;
    run.chain = config.chain;
    run.sensors = config.sensors;
    run.sensorOptions = config.sensorOptions;
    return run;
}

bool addRun(const RunLine* line, qint64 first, const QString& runsFile, const ReplayConfig& config,
            std::vector<RunPlan>& plan, QString& error) {
    RunPlan run = configuredRun(config, first);
    QString reason;
    if (line && !planRun(*line, config, run, reason)) {
        error = QStringLiteral("%1:%2: %3").arg(runsFile).arg(line->line).arg(reason);
        return false;
    }
    const RunPlan* previous = plan.empty() ? nullptr : &plan.back();
    run.bandsId = previous && previous->sensors == run.sensors &&
                          previous->sensorOptions.threshold == run.sensorOptions.threshold
                      ? previous->bandsId
                      : int(plan.size());
    plan.push_back(run);
    return true;
}

// The runs of a text input: the lines whose settings record text raw spectra
// (the key absent counts as recorded), each with as many blocks as the peaks
// file has steps from its first_step to the next line's. Their first blocks
// are then found in [begin, end): a block starts the text or follows an
// empty line, as findRawBlockStart() finds them.
bool planTextRuns(const QString& input, const char* begin, const char* end,
                  const ReplayConfig& config, std::vector<RunPlan>& plan, QString& error) {
    const QString runsFile = runsFileOf(input);
    std::vector<RunLine> lines;
    if (!readRunLines(runsFile, lines, error)) return false;
    plan.clear();
    qint64 block = 0;
    // Steps before the first line (recorded before there was a runs file)
    // are a run of unknown settings.
    if (!lines.empty() && lines.front().firstStep > 0) {
        if (!addRun(nullptr, 0, runsFile, config, plan, error)) return false;
        block = lines.front().firstStep;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const QJsonObject& settings = lines[i].settings;
        const bool text = settings.value(QLatin1String(RecordingKeys::RAW_SPECTRA)).toBool(true) &&
                          settings.value(QLatin1String(RecordingKeys::RAW_FORMAT))
                                  .toString(QStringLiteral("text")) == QLatin1String("text");
        const qint64 steps = i + 1 < lines.size() ? lines[i + 1].firstStep - lines[i].firstStep
                                                  : std::numeric_limits<qint64>::max();
        if (!text || steps == 0) continue;
        if (!addRun(&lines[i], block, runsFile, config, plan, error)) return false;
        if (steps == std::numeric_limits<qint64>::max()) break;
        block += steps;
    }
    if (plan.empty()) plan.push_back(configuredRun(config, 0));
    plan.front().textStart = begin;
    size_t next = 1;
    qint64 index = 0;
    for (const char* at = begin; at < end && next < plan.size();) {
        const char* eol = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at)));
        if (!eol) break;
        // An empty line ends a block: the next one starts after it.
        if (eol == at) {
            ++index;
            while (next < plan.size() && plan[next].first == index)
                plan[next++].textStart = eol + 1;
        }
        at = eol + 1;
    }
    for (; next < plan.size(); ++next) plan[next].textStart = end;
    return true;
}

// The runs of an HDF5 input: where its `run` dataset changes, each with its
// line in the runs file (the configured settings when it has none).
bool planH5Runs(const QString& input, RawH5Reader& reader, const ReplayConfig& config,
                std::vector<RunPlan>& plan, QString& error) {
    const QString runsFile = runsFileOf(input);
    std::vector<RunLine> lines;
    if (!readRunLines(runsFile, lines, error)) return false;
    std::map<qint64, const RunLine*> byRun;
    for (const RunLine& line : lines) byRun.emplace(line.run, &line);
    plan.clear();
    std::vector<std::uint32_t> runs;
    qint64 current = -1;
    for (qint64 first = 0; first < reader.spectra(); first += RUN_PIECE) {
        const qint64 n = std::min(RUN_PIECE, reader.spectra() - first);
        if (!reader.readRuns(first, n, runs)) {
            error = QStringLiteral("%1: %2").arg(input, reader.errorString());
            return false;
        }
        for (qint64 k = 0; k < n; ++k) {
            if (qint64(runs[size_t(k)]) == current) continue;
            current = runs[size_t(k)];
            const auto line = byRun.find(current);
            if (!addRun(line == byRun.end() ? nullptr : line->second, first + k, runsFile, config,
                        plan, error))
                return false;
        }
    }
    if (plan.empty()) plan.push_back(configuredRun(config, 0));
    return true;
}

}  // namespace

namespace {

// The outputs of one replay: the peaks file and, with sensors, the sensors
// file, both written under temporary names and renamed at the end, so that a
// failed or stopped replay leaves neither. The spectra's results are added in
// file order.
class ReplayWriter {
public:
    ReplayWriter(const QString& input, const QString& outputDir, const std::vector<RunPlan>& plan,
                 ReplayReport& report)
        : report(report),
          peaksTemp(replayOutputBase(input, outputDir) + REPLAY_PEAKS_SUFFIX, 0),
          sensorsFile(replayOutputBase(input, outputDir) + REPLAY_SENSORS_SUFFIX),
          sensorsTemp(sensorsFile, 1),
          plan(plan),
          firstWithSensors(std::find_if(plan.begin(), plan.end(),
                                        [](const RunPlan& run) { return !run.sensors.isEmpty(); })),
          withSensors(firstWithSensors != plan.end()) {
        report.peaksFile = replayOutputBase(input, outputDir) + REPLAY_PEAKS_SUFFIX;
        out.reserve(FLUSH_BYTES + 64 * 1024);
    }

    // False with report.error set when an output cannot be created.
    bool open() {
        if (!peaksTemp.create()) {
            report.error = QStringLiteral("%1: %2").arg(report.peaksFile, peaksTemp.errorString());
            return false;
        }
        peaks.setFileName(peaksTemp.fileName());
        if (!peaks.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            report.error = QStringLiteral("%1: %2").arg(report.peaksFile, peaks.errorString());
            return false;
        }
        if (withSensors) {
            if (!sensorsTemp.create()) {
                report.error = QStringLiteral("%1: %2").arg(sensorsFile, sensorsTemp.errorString());
                return false;
            }
            report.sensorsFile = sensorsFile;
            if (!openSensorLog(*firstWithSensors)) return false;
        }
        return true;
    }

    // The peaks line of spectrum `step` and its band readings into the
    // sensors (a sensors line when the averaging completes a block); false
    // with report.error set when a write failed.
    bool add(const RangeOutput& output, const BlockOutcome& block, qint64 step) {
        appendInteger(out, step);
        out.append(output.text.constData() + block.textBegin, block.textEnd - block.textBegin);
        if (block.run != run && !startRun(block.run)) return false;
        if (assigner.table().isEmpty()) return true;
        readings.resize(0);
        for (int k = block.bandsBegin; k < block.bandsEnd; ++k) readings.append(output.bands[k]);
        assigner.updateFromBands(readings);
        if (averager.add(assigner.values(), assigner.uncertainties()) &&
            !sensorLog.append(step, QDateTime(), averager.values(), averager.uncertainties())) {
            report.error =
                QStringLiteral("%1: %2").arg(report.sensorsFile, sensorLog.errorString());
            return false;
        }
        return true;
    }

    // Hands the peaks text to the file once there is enough of it; false with
    // report.error set when that failed.
    bool flushSometimes() { return out.size() < FLUSH_BYTES || flush(); }

    // Writes the rest and renames both files onto their names; false with
    // report.error set on failure (neither file is then left).
    bool finish() {
        const bool written = flush() && peaks.flush();
        peaks.close();
        sensorLog.close();
        if (!written) return false;
        if (!peaksTemp.commit()) {
            report.error = QStringLiteral("%1: %2").arg(report.peaksFile, peaksTemp.errorString());
            return false;
        }
        if (withSensors && !sensorsTemp.commit()) {
            report.error =
                QStringLiteral("%1: %2").arg(report.sensorsFile, sensorsTemp.errorString());
            return false;
        }
        return true;
    }

private:
    // A new run: its sensors start afresh (no first values, an empty
    // averaging block), and the sensors file goes on under its table's
    // header.
    bool startRun(int next) {
        run = next;
        const RunPlan& settings = plan[size_t(run)];
        assigner = SensorAssigner(settings.sensors);
        averager = SensorAverager(settings.sensorOptions.averageSteps);
        if (settings.sensors.isEmpty() ||
            (settings.sensors == logTable &&
             settings.sensorOptions.uncertainties == logUncertainties))
            return true;
        return openSensorLog(settings);
    }

    // (Re)opens the sensors file for the table of `settings`: a header when
    // it is not the last one in the file.
    bool openSensorLog(const RunPlan& settings) {
        logTable = settings.sensors;
        logUncertainties = settings.sensorOptions.uncertainties;
        if (!sensorLog.open(sensorsTemp.fileName(), logTable, logUncertainties)) {
            report.error = QStringLiteral("%1: %2").arg(sensorsFile, sensorLog.errorString());
            return false;
        }
        return true;
    }

    bool flush() {
        if (peaks.write(out) != out.size()) {
            report.error = QStringLiteral("%1: %2").arg(report.peaksFile, peaks.errorString());
            return false;
        }
        out.resize(0);
        return true;
    }

    ReplayReport& report;
    TemporaryOutput peaksTemp;
    QFile peaks;
    QByteArray out;
    const QString sensorsFile;
    TemporaryOutput sensorsTemp;
    const std::vector<RunPlan>& plan;
    const std::vector<RunPlan>::const_iterator firstWithSensors;
    const bool withSensors;
    int run = -1;  // of the latest spectrum added
    SensorAssigner assigner;
    SensorAverager averager;
    SensorTable logTable;  // what the sensors file's last header describes
    bool logUncertainties = false;
    QVector<BandReading> readings;
    SensorLog sensorLog;
};

std::vector<Worker> makeWorkers(const ReplayConfig& config) {
    return std::vector<Worker>(static_cast<size_t>(std::max(1, config.jobs)));
}

// One output per unit in flight: with one thread, one unit at a time.
std::vector<RangeOutput> makeOutputs(const std::vector<Worker>& workers) {
    return std::vector<RangeOutput>(workers.size() == 1 ? 1 : workers.size() * OUTPUTS_PER_JOB);
}

bool replayH5(const QString& input, const QString& outputDir, const ReplayConfig& config,
              ReplayReport& report, const ReplayProgress& progress) {
    RawH5Reader reader;
    if (!reader.open(input)) {
        report.error = QStringLiteral("%1: %2").arg(input, reader.errorString());
        report.refused = true;
        return false;
    }
    const int points = reader.points();
    const QVector<double>& axis = reader.wavelength();
    std::vector<RunPlan> plan;
    if (!planH5Runs(input, reader, config, plan, report.error)) return false;
    ReplayWriter writer(input, outputDir, plan, report);
    if (!writer.open()) return false;

    std::vector<Worker> workers = makeWorkers(config);
    std::vector<RangeOutput> outputs = makeOutputs(workers);
    const qint64 total = reader.spectra();
    const qint64 chunk = std::max<qint64>(1, reader.chunkSpectra());
    const qint64 unitSpectra = (UNIT_SPECTRA + chunk - 1) / chunk * chunk;
    const qint64 units = (total + unitSpectra - 1) / unitSpectra;

    auto produce = [&](qint64 unit, Worker& worker, RangeOutput& output) {
        clearOutput(output);
        const qint64 first = unit * unitSpectra;
        const qint64 n = std::min(unitSpectra, total - first);
        if (!reader.readStored(first, n, worker.h5, output.readError)) return;
        int run = runOfSpectrum(plan, first);
        for (qint64 k = 0; k < n; ++k) {
            while (size_t(run) + 1 < plan.size() && plan[size_t(run) + 1].first <= first + k) ++run;
            // The chain crops and rescales the record in place; every
            // spectrum starts from the whole axis.
            worker.data.checkSize(points);
            std::copy(axis.cbegin(), axis.cend(), worker.data.x.begin());
            worker.h5.toDoubles(k, worker.data.y.data());
            processSpectrum(plan, run, worker, output);
        }
    };
    auto consume = [&](qint64 unit, const RangeOutput& output) {
        if (!output.readError.isEmpty()) {
            report.error = QStringLiteral("%1: %2").arg(input, output.readError);
            report.refused = true;
            return false;
        }
        for (const BlockOutcome& block : output.blocks)
            if (!writer.add(output, block, report.spectra++)) return false;
        if (progress) progress(std::min(total, (unit + 1) * unitSpectra), total, report.spectra);
        return writer.flushSometimes();
    };
    return runInOrder(units, workers, outputs, produce, consume) && writer.finish();
}

}  // namespace

bool replayFile(const QString& input, const QString& outputDir, const ReplayConfig& config,
                ReplayReport& report, const ReplayProgress& progress) {
    report = ReplayReport();
    if (input.endsWith(QLatin1String(RAW_H5_FILE_SUFFIX)) || input.endsWith(QLatin1String(".h5")))
        return replayH5(input, outputDir, config, report, progress);
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly)) {
        report.error = QStringLiteral("%1: %2").arg(input, file.errorString());
        return false;
    }
    // A pipe, a device or a folder has no size to map: it would read as an
    // empty recording (or, /dev/zero, as an endless one).
    struct stat status;
    if (fstat(file.handle(), &status) != 0 || !S_ISREG(status.st_mode)) {
        report.error = QStringLiteral("%1: not a regular file").arg(input);
        return false;
    }
    const qint64 size = file.size();
    const char* begin = nullptr;
    if (size > 0) {
        begin = reinterpret_cast<const char*>(file.map(0, size));
        if (!begin) {
            report.error = QStringLiteral("%1: %2").arg(input, file.errorString());
            return false;
        }
    }
    const char* const end = begin + size;
    std::vector<RunPlan> plan;
    if (!planTextRuns(input, begin, end, config, plan, report.error)) return false;
    ReplayWriter writer(input, outputDir, plan, report);
    if (!writer.open()) return false;

    std::vector<Worker> workers = makeWorkers(config);
    std::vector<RangeOutput> outputs = makeOutputs(workers);
    qint64 line = 1;  // where the next block starts
    const qint64 units = (size + UNIT_BYTES - 1) / UNIT_BYTES;
    auto unitStart = [&](qint64 unit) { return begin + std::min(size, unit * UNIT_BYTES); };

    auto produce = [&](qint64 unit, Worker& worker, RangeOutput& output) {
        processRange(begin, unitStart(unit), unitStart(unit + 1), end, plan, worker, output);
    };
    auto consume = [&](qint64 unit, const RangeOutput& output) {
        for (const BlockOutcome& block : output.blocks) {
            if (block.error) {
                const QString where = location(input, line + block.errorLine, block.error);
                if (!config.keepGoing) {
                    report.error = where;
                    return false;
                }
                if (report.skipped++ == 0) report.error = where;
            } else if (!writer.add(output, block, report.spectra)) {
                return false;
            }
            ++report.spectra;
            line += block.lines;
        }
        if (progress) progress(unitStart(unit + 1) - begin, size, report.spectra);
        return writer.flushSometimes();
    };
    return runInOrder(units, workers, outputs, produce, consume) && writer.finish();
}

void removeReplayTemporaries() {
    for (int slot = 0; slot < TEMPORARY_SLOTS; ++slot)
        if (temporaryUsed[slot]) unlink(temporaryPaths[slot]);
}
