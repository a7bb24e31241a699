// bryth-replay as a program: equal output for every thread count, malformed
// files, and the raw format carrying exactly what the live chain saw.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data.h"
#include "imon.h"
#include "rawh5file.h"
#include "rawreader.h"
#include "recordformat.h"
#include "replaysamples.h"
#include "stepchain.h"
#include "toolprocess.h"

namespace {

constexpr std::uint32_t SEED = 20261217;

void writeFile(const std::string& path, const QByteArray& bytes) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QStringList entries(const std::string& dir) {
    return QDir(QString::fromStdString(dir))
        .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

tooltest::ProgramResult replay(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "bryth-replay");
    return tooltest::run(BRYTH_REPLAY_PATH, arguments, tooltest::environmentWith({}), 120);
}

int exitCode(const tooltest::ProgramResult& result) {
    return WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
}

int countLines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The peaks of a live step are found on the values the backend delivered; the
// replay finds them on the values read back from the raw file. Both backends
// deliver whole picometres divided by 1000 and whole counts, which the file's
// 3 decimals and truncated counts carry exactly, so the chain sees the same
// bits and finds the same peaks.
TEST(RawFormat, CarriesTheBackendsValuesExactly) {
    std::mt19937 random(SEED);
    const ChainSettings settings;
    for (int n = 0; n < 50; ++n) {
        Data live = sampleSpectrum(random);
        QByteArray text;
        appendRawBlock(text, live);
        Data replayed;
        const RawBlockParse parse = parseRawBlock(text.constData(), text.constData() + text.size(),
                                                  int(IMON_N_WAVELENGHTS), replayed);
        ASSERT_TRUE(parse.ok) << "seed " << SEED << " spectrum " << n << ": " << parse.error;
        ASSERT_EQ(parse.lines, int(IMON_N_WAVELENGHTS) + 1);
        ASSERT_EQ(0, std::memcmp(live.x.constData(), replayed.x.constData(),
                                 sizeof(double) * live.x.size()))
            << "seed " << SEED << " spectrum " << n;
        ASSERT_EQ(0, std::memcmp(live.y.constData(), replayed.y.constData(),
                                 sizeof(double) * live.y.size()))
            << "seed " << SEED << " spectrum " << n;

        StepResult fromLive;
        StepResult fromFile;
        runChain(live, settings, fromLive);
        runChain(replayed, settings, fromFile);
        ASSERT_FALSE(fromLive.selected.isEmpty());
        ASSERT_EQ(fromLive.selected, fromFile.selected) << "seed " << SEED << " spectrum " << n;
    }
}

const char* const SENSOR_TABLE =
    "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
    "A,1530.5,1531.7,nm,,,\n"
    "B,1543.5,1544.7,pm,,,\n";

TEST(Replay, OutputIsTheSameForEveryThreadCount) {
    tooltest::TempDir dir("bryth-replay");
    // More than one read window (16 MiB), with a malformed block inside.
    QByteArray raw = sampleRaw(1500, SEED);
    raw += "1509.770 oops\n\n";
    raw += sampleRaw(1200, SEED + 1);
    writeFile(dir.file("run_raw"), raw);
    writeFile(dir.file("sensors.csv"), SENSOR_TABLE);

    std::string peaks[2];
    std::string sensors[2];
    const char* jobs[2] = {"1", "8"};
    for (int i = 0; i < 2; ++i) {
        const std::string out = dir.file(std::string("j") + jobs[i]);
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(out)));
        const auto result =
            replay({"--no-settings", "--keep-going", "--sensors", dir.file("sensors.csv"), "-j",
                    jobs[i], "-o", out, dir.file("run_raw")});
        ASSERT_EQ(exitCode(result), 0) << "-j " << jobs[i] << ": " << result.err;
        EXPECT_NE(result.err.find("skipped 1 malformed"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("run_raw:769501:"), std::string::npos) << result.err;
        peaks[i] = tooltest::readFile(out + "/run_replay_peaks");
        sensors[i] = tooltest::readFile(out + "/run_replay_sensors.csv");
        EXPECT_EQ(entries(out).size(), 2) << entries(out).join(' ').toStdString();
    }
    EXPECT_EQ(countLines(peaks[0]), 2700);
    EXPECT_TRUE(peaks[0] == peaks[1]) << "-j 1 and -j 8 differ (seed " << SEED << ")";
    // The skipped block keeps its index: the next spectrum is number 1501.
    EXPECT_NE(peaks[0].find("\n1499 "), std::string::npos);
    EXPECT_EQ(peaks[0].find("\n1500 "), std::string::npos);
    EXPECT_NE(peaks[0].find("\n1501 "), std::string::npos);

    EXPECT_TRUE(sensors[0] == sensors[1])
        << "sensors of -j 1 and -j 8 differ (seed " << SEED << ")";
    EXPECT_EQ(countLines(sensors[0]), 2701);
    // Sensor B starts from its first value, so the first line holds 0 pm:
    // the sensors were assigned in file order.
    EXPECT_EQ(sensors[0].rfind("time_ms,utc,A [nm],B [pm]\n0,,", 0), 0u)
        << sensors[0].substr(0, 80);
    EXPECT_NE(sensors[0].find(",0.000\n1,,"), std::string::npos) << sensors[0].substr(0, 80);
    EXPECT_NE(sensors[0].find("\n1501,,"), std::string::npos);
}

// A table may name a rest wavelength as large as a double goes; the
// replay's sensor file then holds the values in full, not a cut-off text.
TEST(Replay, HugeSensorValuesAreWrittenInFull) {
    tooltest::TempDir dir("bryth-replay");
    writeFile(dir.file("run_raw"), sampleRaw(3, SEED));
    writeFile(dir.file("sensors.csv"),
              "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
              "far,1509,1597,pm,1e300,,\n");
    const tooltest::ProgramResult result = replay({"--no-settings", "--fbgs", "1", "--sensors",
                                                   dir.file("sensors.csv"), dir.file("run_raw")});
    ASSERT_EQ(exitCode(result), 0) << result.err;
    const std::string sensors = tooltest::readFile(dir.file("run_replay_sensors.csv"));
    EXPECT_EQ(sensors.find('\0'), std::string::npos);
    ASSERT_EQ(countLines(sensors), 4) << sensors.substr(0, 400);
    size_t start = sensors.find('\n') + 1;
    for (int line = 0; line < 3; ++line) {
        const size_t end = sensors.find('\n', start);
        const std::string field =
            sensors.substr(sensors.rfind(',', end) + 1, end - sensors.rfind(',', end) - 1);
        // 1000 * (lambda - 1e300): -1e303 whatever lambda is.
        EXPECT_EQ(std::strtod(field.c_str(), nullptr), -1e303) << field;
        EXPECT_EQ(field.size(), std::string("-").size() + 304 + 1 + 3) << field;
        start = end + 1;
    }
}

TEST(Replay, BadSensorTableIsRefused) {
    tooltest::TempDir dir("bryth-replay");
    writeFile(dir.file("run_raw"), sampleRaw(2, SEED));
    writeFile(dir.file("sensors.csv"), QByteArray(SENSOR_TABLE) + "C,1544.0,1545.0,nm,,,\n");
    const auto result =
        replay({"--no-settings", "--sensors", dir.file("sensors.csv"), dir.file("run_raw")});
    EXPECT_EQ(exitCode(result), 2) << result.err;
    EXPECT_NE(result.err.find("sensors.csv: line 4"), std::string::npos) << result.err;
    EXPECT_EQ(entries(dir.path()).size(), 2);
}

struct BadFile {
    const char* name;
    QByteArray tail;  // after one valid block of 513 lines
    int line;         // expected line of the message
    const char* reason;
};

QByteArray lines(int count, const char* line) {
    QByteArray text;
    for (int i = 0; i < count; ++i) text += line;
    return text;
}

// A block of 512 points on an increasing axis (1510.000, 1510.001, ...),
// count 100, except that point `at` reads `line`.
QByteArray blockWith(int at, const char* line) {
    QByteArray text;
    for (int i = 0; i < 512; ++i) {
        if (i == at) {
            text += line;
        } else {
            text += QByteArray::number(1510.0 + i * 0.001, 'f', 3) + " 100\n";
        }
    }
    return text + "\n";
}

TEST(Replay, MalformedFilesNameFileAndLineAndLeaveNoOutput) {
    const BadFile cases[] = {
        {"short block", lines(511, "1510.000 100\n") + "\n", 513 + 512,
         "ends before all its points"},
        {"long block", lines(513, "1510.000 100\n") + "\n", 513 + 513, "more points"},
        {"word for a count",
         lines(4, "1510.000 100\n") + "1510.000 abc\n" + lines(507, "1510.000 100\n") + "\n",
         513 + 5, "not a \"wavelength count\" line"},
        {"three numbers", "1510.000 100 7\n" + lines(511, "1510.000 100\n") + "\n", 514, "not a"},
        {"count missing",
         lines(9, "1510.000 100\n") + "1510.000\n" + lines(502, "1510.000 100\n") + "\n", 523,
         "not a"},
        {"comma decimal", "1510,000 100\n" + lines(511, "1510.000 100\n") + "\n", 514, "not a"},
        {"cut short", lines(300, "1510.000 100\n"), 513 + 300, "not ended by an empty line"},
        {"extra empty line", "\n", 514, "ends before all its points"},
        {"count of 19 digits", blockWith(7, "1510.007 1234567890123456789\n"), 513 + 8,
         "a count beyond"},
        {"count of 20 digits", blockWith(7, "1510.007 -12345678901234567890\n"), 513 + 8,
         "a count beyond"},
        {"count nan", blockWith(3, "1510.003 nan\n"), 513 + 4, "not a finite number"},
        {"count inf", blockWith(3, "1510.003 inf\n"), 513 + 4, "not a finite number"},
        {"wavelength -inf", blockWith(3, "-inf 100\n"), 513 + 4, "not a finite number"},
        {"constant wavelength axis", lines(512, "1510.000 100\n") + "\n", 513 + 2,
         "the wavelength does not increase"},
        {"wavelength going back", blockWith(200, "1510.100 100\n"), 513 + 201,
         "the wavelength does not increase"},
    };
    const QByteArray valid = sampleRaw(1, SEED);
    for (const BadFile& bad : cases) {
        SCOPED_TRACE(bad.name);
        tooltest::TempDir dir("bryth-replay");
        const std::string out = dir.file("out");
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(out)));
        const std::string input = dir.file("bad_raw");
        writeFile(input, valid + bad.tail);

        const auto failed = replay({"--no-settings", "-o", out, input});
        EXPECT_EQ(exitCode(failed), 1) << tooltest::describeStatus(failed.status);
        const std::string where = input + ":" + std::to_string(bad.line) + ":";
        EXPECT_NE(failed.err.find(where), std::string::npos)
            << "expected " << where << " in: " << failed.err;
        EXPECT_NE(failed.err.find(bad.reason), std::string::npos) << failed.err;
        EXPECT_EQ(countLines(failed.err), 1) << failed.err;
        EXPECT_TRUE(entries(out).isEmpty()) << entries(out).join(' ').toStdString();

        const auto skipped = replay({"--no-settings", "--keep-going", "-o", out, input});
        EXPECT_EQ(exitCode(skipped), 0) << skipped.err;
        EXPECT_NE(skipped.err.find("skipped 1 malformed"), std::string::npos) << skipped.err;
        const std::string peaks = tooltest::readFile(out + "/bad_replay_peaks");
        EXPECT_EQ(countLines(peaks), 1) << peaks;
        EXPECT_EQ(peaks.rfind("0 ", 0), 0u) << peaks;
    }
}

TEST(Replay, UnreadableInputAndOutput) {
    tooltest::TempDir dir("bryth-replay");
    const auto missing = replay({"--no-settings", dir.file("none_raw")});
    EXPECT_EQ(exitCode(missing), 1);
    EXPECT_NE(missing.err.find(dir.file("none_raw")), std::string::npos) << missing.err;

    // An output folder that cannot be written to (not even by root: it is a file).
    writeFile(dir.file("run_raw"), sampleRaw(3, SEED));
    const auto result =
        replay({"--no-settings", "-o", dir.file("run_raw") + "/sub", dir.file("run_raw")});
    EXPECT_EQ(exitCode(result), 2) << result.err;
}

// Only regular files are recordings: a FIFO, a device or a folder would read
// as an empty recording, or (/dev/zero) never end. Refused as a bad argument
// before anything is written.
TEST(Replay, InputsThatAreNotRegularFilesAreRefused) {
    tooltest::TempDir dir("bryth-replay");
    const std::string out = dir.file("out");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(out)));
    const std::string fifo = dir.file("fifo_raw");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.file("folder_raw"))));
    writeFile(dir.file("good_raw"), sampleRaw(2, SEED));
    for (const std::string& input :
         {fifo, std::string("/dev/zero"), std::string("/dev/null"), dir.file("folder_raw")}) {
        SCOPED_TRACE(input);
        const auto result = replay({"--no-settings", "-o", out, dir.file("good_raw"), input});
        EXPECT_EQ(exitCode(result), 2) << tooltest::describeStatus(result.status) << result.err;
        EXPECT_NE(result.err.find(input + ": not a regular file"), std::string::npos) << result.err;
        EXPECT_TRUE(entries(out).isEmpty()) << entries(out).join(' ').toStdString();
    }
}

// Two inputs that would write the same output files (the same base name into
// one folder) are refused before either is replayed.
TEST(Replay, InputsWithOneOutputNameAreRefused) {
    tooltest::TempDir dir("bryth-replay");
    const std::string out = dir.file("out");
    for (const char* sub : {"out", "a", "b"})
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.file(sub))));
    writeFile(dir.file("a/run_raw"), sampleRaw(2, SEED));
    writeFile(dir.file("b/run_raw"), sampleRaw(3, SEED + 1));
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string folder;
    } cases[] = {
        {"same name, one output folder",
         {"--no-settings", "-o", out, dir.file("a/run_raw"), dir.file("b/run_raw")},
         out},
        {"one input twice",
         {"--no-settings", dir.file("a/run_raw"), dir.file("a/run_raw")},
         dir.file("a")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = replay(c.arguments);
        EXPECT_EQ(exitCode(result), 2) << tooltest::describeStatus(result.status) << result.err;
        EXPECT_NE(result.err.find("run_raw"), std::string::npos) << result.err;
        EXPECT_TRUE(entries(c.folder).filter("replay").isEmpty())
            << entries(c.folder).join(' ').toStdString();
    }
    // Different folders without -o: each writes beside its input.
    const auto apart = replay({"--no-settings", dir.file("a/run_raw"), dir.file("b/run_raw")});
    EXPECT_EQ(exitCode(apart), 0) << apart.err;
    EXPECT_EQ(countLines(tooltest::readFile(dir.file("a/run_replay_peaks"))), 2);
    EXPECT_EQ(countLines(tooltest::readFile(dir.file("b/run_replay_peaks"))), 3);
}

// A replay stopped by SIGTERM or SIGINT leaves no temporary file behind.
TEST(Replay, StopSignalLeavesNoTemporaryFile) {
    tooltest::TempDir dir("bryth-replay");
    const std::string out = dir.file("out");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(out)));
    // Long enough that the signal lands while the output is written.
    writeFile(dir.file("long_raw"), sampleRaw(5000, SEED));
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        tooltest::Child child = tooltest::start(
            BRYTH_REPLAY_PATH,
            {"bryth-replay", "--no-settings", "-j", "1", "-o", out, dir.file("long_raw")},
            tooltest::environmentWith({}), false);
        // Wait for the temporary output to appear, then stop the replay.
        bool started = false;
        for (int i = 0; i < 2000 && !started; ++i) {
            started = !entries(out).isEmpty();
            if (!started) usleep(5000);
        }
        ASSERT_TRUE(started) << "no output appeared";
        ASSERT_EQ(kill(child.pid(), signal), 0);
        const int status = child.waitExit(60);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            // Finished before the signal came: the output is whole.
            EXPECT_EQ(entries(out), QStringList{"long_replay_peaks"});
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
                << tooltest::describeStatus(status);
            EXPECT_TRUE(entries(out).isEmpty()) << entries(out).join(' ').toStdString();
        }
        QDir(QString::fromStdString(out)).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(out)));
    }
}

// ---- Run by run -----------------------------------------------------------

// A line of a runs file as the recorder writes it.
QByteArray runLine(int run, qint64 firstStep, const QJsonObject& settings, const char* sensors) {
    QJsonObject line;
    line.insert("run", run);
    line.insert("start_utc", "2026-12-17T13:20:05.123Z");
    line.insert("first_step", firstStep);
    line.insert("program", "bryth-record-mock");
    line.insert("version", "test");
    line.insert("device", "/dev/imon512e20");
    line.insert("settings", settings);
    line.insert("sensors", QString::fromUtf8(sensors));
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

// Two runs recorded with other chains, sensor tables, averaging and
// uncertainty columns, and (only in the runs file) a run before them that
// recorded no raw spectra.
const QJsonObject SETTINGS_A{{"peakRising", 0.5},
                             {"peakFalling", 0.2},
                             {"peakPoints", 5},
                             {"rangeMin", 1515},
                             {"rangeMax", 1580},
                             {"selectedFBGs", "all"},
                             {"baselineOrder", 7},
                             {"baselineIterations", 20},
                             {"sensorThreshold", 5},
                             {"sensorAverage", 3},
                             {"sensorUncertainties", false},
                             {"recordingRawSpectra", true}};
const QJsonObject SETTINGS_B{{"peakRising", 1.0},
                             {"peakFalling", 0.5},
                             {"peakPoints", 9},
                             {"rangeMin", 1520},
                             {"rangeMax", 1590},
                             {"selectedFBGs", "1,2,3"},
                             {"sensorAverage", 2},
                             {"sensorUncertainties", true},
                             {"recordingRawSpectra", true}};
const QJsonObject SETTINGS_NO_RAW{{"peakRising", 3.0}, {"recordingRawSpectra", false}};
const char* const TABLE_B =
    "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
    "C,1536.8,1538.0,pm,,,\n"
    "B,1543.5,1544.7,pm,,,\n";
constexpr int STEPS_A = 10;  // not a multiple of either average
constexpr int STEPS_B = 8;

// `text`'s lines with `offset` added to the number before the first blank or
// comma of each line that starts with a digit.
std::string shifted(const std::string& text, int offset) {
    std::string result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            const size_t cut = line.find_first_of(" ,");
            line = std::to_string(std::stoll(line.substr(0, cut)) + offset) +
                   (cut == std::string::npos ? "" : line.substr(cut));
        }
        result += line + '\n';
    }
    return result;
}

void writeH5(const std::string& path, const std::vector<Data>& spectra,
             const std::vector<quint32>& runs) {
    RawH5File file;
    ASSERT_TRUE(file.open(QString::fromStdString(path), int(IMON_N_WAVELENGHTS), RAW_COUNT_MAX,
                          RawH5Header()))
        << file.errorString().toStdString();
    for (size_t i = 0; i < spectra.size(); ++i)
        ASSERT_TRUE(file.append(spectra[i], qint64(i), -1, runs[i]));
    ASSERT_TRUE(file.close());
}

// THE RUNS OF ONE FILE REPLAY AS IF RECORDED APART: a text file and an HDF5
// file holding two runs give the peaks and sensors of the two runs replayed
// each alone (the index and time_ms counted on in the second), with each
// run's own chain, table, averaging and reference (its first value); no
// averaging block takes steps of two runs. Flags override both runs alike.
TEST(Replay, RunsOfOneFileReplayAsIfRecordedApart) {
    std::mt19937 random(SEED);
    std::vector<Data> a, b;
    for (int i = 0; i < STEPS_A; ++i) a.push_back(sampleSpectrum(random));
    for (int i = 0; i < STEPS_B; ++i) b.push_back(sampleSpectrum(random));
    QByteArray textA, textB;
    for (const Data& d : a) appendRawBlock(textA, d);
    for (const Data& d : b) appendRawBlock(textB, d);

    tooltest::TempDir dir("bryth-replay");
    // Text: the run without raw spectra holds steps 0-6 of the peaks file.
    writeFile(dir.file("both_raw"), textA + textB);
    writeFile(dir.file("both_runs.jsonl"), runLine(0, 0, SETTINGS_NO_RAW, "") +
                                               runLine(1, 7, SETTINGS_A, SENSOR_TABLE) +
                                               runLine(2, 7 + STEPS_A, SETTINGS_B, TABLE_B));
    writeFile(dir.file("a_raw"), textA);
    writeFile(dir.file("a_runs.jsonl"), runLine(0, 0, SETTINGS_A, SENSOR_TABLE));
    writeFile(dir.file("b_raw"), textB);
    writeFile(dir.file("b_runs.jsonl"), runLine(0, 0, SETTINGS_B, TABLE_B));
    // HDF5: the same runs by their index in the run dataset.
    std::vector<Data> both = a;
    both.insert(both.end(), b.begin(), b.end());
    std::vector<quint32> runs(size_t(STEPS_A), 1);
    runs.resize(size_t(STEPS_A + STEPS_B), 2);
    writeH5(dir.file("both5_raw.h5"), both, runs);
    writeFile(dir.file("both5_runs.jsonl"),
              tooltest::readFile(dir.file("both_runs.jsonl")).c_str());
    writeH5(dir.file("a5_raw.h5"), a, std::vector<quint32>(size_t(STEPS_A), 0));
    writeFile(dir.file("a5_runs.jsonl"), runLine(0, 0, SETTINGS_A, SENSOR_TABLE));
    writeH5(dir.file("b5_raw.h5"), b, std::vector<quint32>(size_t(STEPS_B), 0));
    writeFile(dir.file("b5_runs.jsonl"), runLine(0, 0, SETTINGS_B, TABLE_B));

    const std::vector<std::vector<std::string>> flagCases = {
        {}, {"--rising", "0.8", "--sensor-average", "4"}};
    for (const std::vector<std::string>& flags : flagCases) {
        for (const char* kind : {"", "5"}) {
            const std::string suffix = *kind ? "_raw.h5" : "_raw";
            SCOPED_TRACE(std::string(*kind ? "HDF5" : "text") +
                         (flags.empty() ? ", recorded settings" : ", flags"));
            auto replayed = [&](const std::string& name, const char* jobs) {
                std::vector<std::string> arguments = {"--no-settings", "-j", jobs};
                arguments.insert(arguments.end(), flags.begin(), flags.end());
                arguments.push_back(dir.file(name + kind + suffix));
                const auto result = replay(arguments);
                EXPECT_EQ(exitCode(result), 0) << name << ": " << result.err;
                return std::make_pair(
                    tooltest::readFile(dir.file(name + kind + "_replay_peaks")),
                    tooltest::readFile(dir.file(name + kind + "_replay_sensors.csv")));
            };
            const auto whole = replayed("both", "3");
            const auto alone = replayed("a", "1");
            const auto second = replayed("b", "1");
            EXPECT_EQ(countLines(whole.first), STEPS_A + STEPS_B);
            // A header and a line per whole block of each run's averaging.
            EXPECT_EQ(countLines(alone.second), 1 + STEPS_A / (flags.empty() ? 3 : 4));
            EXPECT_EQ(countLines(second.second), 1 + STEPS_B / (flags.empty() ? 2 : 4));
            EXPECT_EQ(whole.first, alone.first + shifted(second.first, STEPS_A));
            EXPECT_EQ(whole.second, alone.second + shifted(second.second, STEPS_A));
            // Each run's table has its header, the second's with uncertainties.
            EXPECT_NE(whole.second.find("\ntime_ms,utc,C [pm],C u [pm],B [pm],B u [pm]\n"),
                      std::string::npos)
                << whole.second;
        }
    }
}

// A runs file that is not one cannot decide the runs: the replay names the
// file and the line, ends with status 1 and writes nothing.
TEST(Replay, MalformedRunsFileIsRefusedWithFileAndLine) {
    tooltest::TempDir dir("bryth-replay");
    writeFile(dir.file("run_raw"), sampleRaw(3, SEED));
    const QByteArray good = runLine(0, 0, SETTINGS_A, SENSOR_TABLE);
    const struct {
        const char* name;
        QByteArray runs;
        const char* reason;
    } cases[] = {
        {"no JSON", good + "{\"run\":1,\n", ":2: not a JSON object"},
        {"negative run", runLine(-1, 0, SETTINGS_A, ""), ":1: \"run\""},
        {"first step going back", runLine(0, 5, SETTINGS_A, "") + runLine(1, 2, SETTINGS_A, ""),
         ":2: \"first_step\""},
        {"rising as text", runLine(0, 0, QJsonObject{{"peakRising", "high"}}, ""),
         ":1: settings: peakRising is not a number"},
        {"fractional points", runLine(0, 0, QJsonObject{{"peakPoints", 5.5}}, ""),
         ":1: settings: peakPoints is not a whole number"},
        {"bad table", runLine(0, 0, SETTINGS_A, "name,low_nm\nX,1\n"), ":1: sensors: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("run_runs.jsonl"), c.runs);
        const auto result = replay({"--no-settings", dir.file("run_raw")});
        EXPECT_EQ(exitCode(result), 1) << result.err;
        EXPECT_NE(result.err.find(dir.file("run_runs.jsonl") + c.reason), std::string::npos)
            << result.err;
        EXPECT_EQ(entries(dir.path()).size(), 2) << entries(dir.path()).join(' ').toStdString();
    }
    // A last line cut short (the recorder stopped while writing it) is not
    // a line yet.
    writeFile(dir.file("run_runs.jsonl"), good + "{\"run\":1,\"first");
    const auto result = replay({"--no-settings", dir.file("run_raw")});
    EXPECT_EQ(exitCode(result), 0) << result.err;
    EXPECT_EQ(countLines(tooltest::readFile(dir.file("run_replay_peaks"))), 3);
}

TEST(Replay, EmptyRecordingGivesEmptyOutput) {
    tooltest::TempDir dir("bryth-replay");
    writeFile(dir.file("empty_raw"), QByteArray());
    const auto result = replay({"--no-settings", dir.file("empty_raw")});
    EXPECT_EQ(exitCode(result), 0) << result.err;
    EXPECT_TRUE(QFile::exists(QString::fromStdString(dir.file("empty_replay_peaks"))));
    EXPECT_EQ(tooltest::readFile(dir.file("empty_replay_peaks")), "");
}

}  // namespace
