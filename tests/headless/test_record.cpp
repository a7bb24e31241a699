// bryth-record and bryth-record-mock as programs, without a display, in a PID
// namespace of their own: the files and the queue as the window writes them,
// the stop signals, a failing device, the live run equal to its replay, the
// flags refused before anything is opened, and the publication to a real
// mosquitto.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headlessrun.h"
#include "isolation.h"
#include "mosquittobroker.h"
#include "mqttsubscriber.h"
#include "toolprocess.h"
#ifdef BRYTH_RECORD_PATH
#include "simprocess.h"
#endif

extern char** environ;

namespace {

using namespace headlesstest;
using namespace std::chrono_literals;
using tooltest::ProgramResult;

ProgramResult recordMock(const tooltest::TempDir& home, std::vector<std::string> arguments,
                         int limitSeconds = 60) {
    return tooltest::run(BRYTH_RECORD_MOCK_PATH, withProgram(BRYTH_RECORD_MOCK_PATH, arguments),
                         headlessEnvironment(home.path()), limitSeconds);
}

// FAST, then the files of experiment "run" in `dir`, then `extra`.
std::vector<std::string> runArguments(const tooltest::TempDir& dir,
                                      const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = FAST;
    arguments.insert(arguments.end(), {"--name", "run", "--dir", dir.path()});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// runArguments() with the raw spectra.
std::vector<std::string> runArgumentsWithRaw(const tooltest::TempDir& dir,
                                             std::vector<std::string> extra) {
    extra.insert(extra.begin(), "--raw");
    return runArguments(dir, extra);
}

// The peaks of a peaks-file line (the first column dropped).
std::vector<double> peaksOf(const std::string& line) {
    std::vector<double> values;
    std::istringstream in(line);
    std::string stamp;
    in >> stamp;
    for (double value; in >> value;) values.push_back(value);
    return values;
}

// Peaks published with 9 significant digits against the file's 4 decimals:
// the same value when the published one rounds to the file's within half a
// unit of the last decimal (a 9-digit value may sit on the other side of a
// rounding boundary than the full value did).
void expectSamePeaks(const std::vector<double>& published, const std::vector<double>& file,
                     const std::string& what) {
    ASSERT_EQ(published.size(), file.size()) << what;
    for (size_t i = 0; i < file.size(); ++i)
        EXPECT_NEAR(published[i], file[i], 0.5e-4 + 1e-7) << what << ", peak " << i;
}

std::string fourDecimals(const std::vector<double>& values) {
    std::string text;
    for (double value : values) {
        char number[32];
        std::snprintf(number, sizeof number, " %.4f", value);
        text += number;
    }
    return text;
}

// True when `text` from `at` is digits, then (with `decimals` > 0) a point and
// exactly `decimals` digits; `at` moves past them.
bool readNumber(const std::string& text, size_t& at, int decimals) {
    const size_t start = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == start) return false;
    if (decimals == 0) return true;
    if (at >= text.size() || text[at] != '.') return false;
    const size_t fraction = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    return static_cast<int>(at - fraction) == decimals;
}

// "MS PEAK PEAK ...": whole milliseconds, peaks with 4 decimals.
bool isPeaksLine(const std::string& line) {
    size_t at = 0;
    if (!readNumber(line, at, 0)) return false;
    while (at < line.size())
        if (line[at++] != ' ' || !readNumber(line, at, 4)) return false;
    return true;
}

// "WAVELENGTH COUNT": 3 decimals, a whole count.
bool isRawPoint(const std::string& line) {
    size_t at = 0;
    if (!readNumber(line, at, 3) || at >= line.size() || line[at++] != ' ') return false;
    if (at < line.size() && line[at] == '-') ++at;
    return readNumber(line, at, 0) && at == line.size();
}

// Checks that `text` is a peaks file of `expectedLines` lines in the window's
// format: milliseconds from the start, never decreasing (two steps of a
// short period can fall in one millisecond when the timer catches up), then
// peaks with 4 decimals.
void expectPeaksFormat(const std::string& text, size_t expectedLines) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> all = lines(text);
    EXPECT_EQ(all.size(), expectedLines);
    long previous = -1;
    for (const std::string& line : all) {
        ASSERT_TRUE(isPeaksLine(line)) << "'" << line << "'";
        const long stamp = std::stol(line);
        EXPECT_GE(stamp, previous) << line;
        previous = stamp;
    }
}

// The number of complete raw blocks (512 "wavelength count" lines with 3
// decimals, then an empty line); fails on anything else.
size_t countRawBlocks(const std::string& text) {
    const std::vector<std::string> all = lines(text);
    size_t blocks = 0;
    size_t i = 0;
    while (i < all.size()) {
        for (int k = 0; k < 512; ++k, ++i) {
            if (i >= all.size() || !isRawPoint(all[i])) {
                ADD_FAILURE() << "line " << i + 1 << " of the raw file is not a point";
                return blocks;
            }
        }
        if (i >= all.size() || !all[i].empty()) {
            ADD_FAILURE() << "block " << blocks + 1 << " does not end with an empty line";
            return blocks;
        }
        ++i;
        ++blocks;
    }
    return blocks;
}

size_t lineCount(const std::string& path) {
    const std::string text = tooltest::readFile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(RecordProgram, LinksNoWidgetOrGuiLibrary) {
    const ProgramResult dynamic =
        tooltest::run("/usr/bin/readelf", {"readelf", "-d", BRYTH_RECORD_MOCK_PATH},
                      tooltest::environmentWith({}));
    ASSERT_EQ(exitCode(dynamic.status), 0) << dynamic.err;
    EXPECT_NE(dynamic.out.find("libQt5Core"), std::string::npos);
    for (const char* library : {"libQt5Gui", "libQt5Widgets", "libX11", "libxcb"})
        EXPECT_EQ(dynamic.out.find(library), std::string::npos) << library;
}

// A bad flag or value ends with one line and status 2, and no file appears.
TEST(RecordProgram, RefusesBadFlagsBeforeOpeningAnything) {
    tooltest::TempDir home;
    tooltest::TempDir dir;
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* mentions;
    } cases[] = {
        {"unknown flag", {"--bogus"}, "bogus"},
        {"count of zero", {"--count", "0"}, "--count"},
        {"negative duration", {"--duration", "-1"}, "--duration"},
        {"missing folder", {"--dir", "/nonexistent/bryth"}, "--dir"},
        {"missing sensors file", {"--sensors", "/nonexistent/sensors.csv"}, "--sensors"},
        {"broker URL", {"--mqtt", "http://127.0.0.1/x"}, "mqtt"},
        {"QoS 2", {"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-qos", "2"}, "--mqtt-qos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--no-settings", "--name", "run", "--dir",
                                              dir.path()};
        if (std::string(c.name) == "missing folder") arguments.resize(3);
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProgramResult result = recordMock(home, arguments);
        EXPECT_EQ(exitCode(result.status), 2) << tooltest::describeStatus(result.status);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(tooltest::readFile(dir.file("run_peaks")), "");
    }
    const ProgramResult help = recordMock(home, {"--help"});
    EXPECT_EQ(exitCode(help.status), 0);
    for (const char* flag : {"--name", "--dir", "--raw", "--count", "--duration", "--quiet",
                             "--mqtt", "--mqtt-password-file"})
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
}

// The files of a run are those of the window (same line formats, as many raw
// blocks as peaks lines), and peakwatch receives every step's peaks from the
// queue, the same values as the peaks file.
TEST(RecordProgram, WritesTheWindowsFilesAndPublishesOnTheQueueWithoutADisplay) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home;
    tooltest::TempDir dir;
    tooltest::Child watcher =
        tooltest::start(PEAKWATCH_PATH, {"peakwatch"}, tooltest::environmentWith({}), true);
    // Long enough for peakwatch, retrying until the recorder's Start made
    // the queue, to attach within the first third on a loaded machine.
    const size_t steps = 300;
    std::vector<std::string> arguments = FAST;
    arguments.insert(arguments.end(), {"--name", "run", "--dir", dir.path(), "--raw", "--count",
                                       std::to_string(steps)});
    const ProgramResult run = recordMock(home, arguments);
    ASSERT_EQ(exitCode(run.status), 0) << tooltest::describeStatus(run.status) << run.err;
    EXPECT_EQ(run.out, "") << "no status line when the output is not a terminal";

    const std::string peaks = tooltest::readFile(dir.file("run_peaks"));
    expectPeaksFormat(peaks, steps);
    EXPECT_EQ(countRawBlocks(tooltest::readFile(dir.file("run_raw"))), steps);

    // peakwatch prints what it read; give it a moment for the last steps.
    std::this_thread::sleep_for(1500ms);
    watcher.kill();
    std::vector<std::string> records;
    for (std::string line = watcher.readLine(); !line.empty(); line = watcher.readLine()) {
        if (line.rfind("Conn", 0) == 0) continue;
        // A read that caught several steps prints them together.
        for (const std::string& record : split(line, '\n'))
            if (record.find_first_not_of(' ') != std::string::npos) records.push_back(record);
    }
    // peakwatch attaches within a second; everything from then on arrives, in order.
    const std::vector<std::string> fileLines = lines(peaks);
    ASSERT_GE(records.size(), steps / 3) << "peakwatch received too little";
    ASSERT_LE(records.size(), steps) << ::testing::PrintToString(records);
    const size_t offset = steps - records.size();
    for (size_t i = 0; i < records.size(); ++i) {
        std::vector<double> published;
        std::istringstream in(records[i]);
        for (double value; in >> value;) published.push_back(value);
        expectSamePeaks(published, peaksOf(fileLines[offset + i]), "record " + std::to_string(i));
    }
}

// SIGTERM, SIGINT and SIGHUP: the step in progress is completed, the files
// are closed complete (as many raw blocks as peaks lines) and the status is 0.
TEST(RecordProgram, StopSignalsLeaveCompleteFilesAndExitZero) {
    BRYTH_REQUIRE_ISOLATION();
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        tooltest::TempDir home;
        tooltest::TempDir dir;
        std::vector<std::string> arguments = FAST;
        arguments.insert(arguments.end(),
                         {"--name", "run", "--dir", dir.path(), "--raw", "--duration", "60"});
        tooltest::Child recorder =
            tooltest::start(BRYTH_RECORD_MOCK_PATH, withProgram(BRYTH_RECORD_MOCK_PATH, arguments),
                            headlessEnvironment(home.path()), true);
        ASSERT_TRUE(waitUntil([&] { return lineCount(dir.file("run_peaks")) >= 20; }, 20s));
        ASSERT_EQ(kill(recorder.pid(), signal), 0);
        const int status = recorder.waitExit(20);
        EXPECT_EQ(exitCode(status), 0) << tooltest::describeStatus(status);
        const std::string peaks = tooltest::readFile(dir.file("run_peaks"));
        const size_t steps = static_cast<size_t>(std::count(peaks.begin(), peaks.end(), '\n'));
        expectPeaksFormat(peaks, steps);
        EXPECT_EQ(countRawBlocks(tooltest::readFile(dir.file("run_raw"))), steps);
    }
}

// argv with the program first, as execve() takes it.
std::vector<char*> argvOf(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Waits up to `limitSeconds` for `pid`; kills and reaps it when the time is
// up. The wait status, or -1 after a kill.
int waitOrKill(pid_t pid, int limitSeconds) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (std::chrono::steady_clock::now() < end) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// A dropped ssh session. With a terminal, the terminal hangs up: the kernel
// sends SIGHUP and every later write to it fails (the status line goes on
// being drawn). Without one, the pipes of both outputs close, SIGHUP follows,
// and the stop's message (the steps the unreachable broker never took)
// meets a closed pipe. Both end as SIGTERM does: status 0, the files whole,
// as many raw blocks as peaks lines.
TEST(RecordProgram, DroppedConnectionIsACleanStop) {
    BRYTH_REQUIRE_ISOLATION();
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal hung up" : "pipes closed, then SIGHUP");
        tooltest::TempDir home;
        tooltest::TempDir dir;
        std::vector<std::string> argv = withProgram(
            BRYTH_RECORD_MOCK_PATH,
            runArgumentsWithRaw(dir, {"--duration", "60", "--mqtt", "mqtt://127.0.0.1:1/bryth/hup",
                                      "--mqtt-drain", "0"}));
        std::vector<std::string> env = headlessEnvironment(home.path());
        std::vector<char*> args = argvOf(argv);
        std::vector<char*> envp = argvOf(env);
        int parentEnd = -1;
        pid_t pid = -1;
        if (terminal) {
            pid = forkpty(&parentEnd, nullptr, nullptr, nullptr);
        } else {
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            pid = fork();
            if (pid == 0) {
                dup2(ends[1], STDOUT_FILENO);
                dup2(ends[1], STDERR_FILENO);
                close(ends[0]);
                close(ends[1]);
            } else {
                close(ends[1]);
                parentEnd = ends[0];
            }
        }
        ASSERT_GE(pid, 0) << strerror(errno);
        if (pid == 0) {
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        // The terminal's output is read away meanwhile, as a terminal would.
        std::atomic<bool> reading{terminal};
        std::thread reader([&] {
            char buffer[4096];
            pollfd ready{parentEnd, POLLIN, 0};
            while (reading)
                if (poll(&ready, 1, 50) > 0 && read(parentEnd, buffer, sizeof buffer) <= 0) break;
        });
        const bool started = waitUntil([&] { return lineCount(dir.file("run_peaks")) >= 20; }, 20s);
        reading = false;
        reader.join();
        close(parentEnd);
        if (!terminal) kill(pid, SIGHUP);
        const int status = waitOrKill(pid, 30);
        ASSERT_TRUE(started);
        EXPECT_EQ(exitCode(status), 0) << tooltest::describeStatus(status);
        const std::string peaks = tooltest::readFile(dir.file("run_peaks"));
        const size_t steps = static_cast<size_t>(std::count(peaks.begin(), peaks.end(), '\n'));
        expectPeaksFormat(peaks, steps);
        EXPECT_EQ(countRawBlocks(tooltest::readFile(dir.file("run_raw"))), steps);
    }
}

// A tmpfs of `size` mounted on `folder` for the life of the object.
class ScratchDisk {
public:
    ScratchDisk(const std::string& folder, const char* size) : folder(folder) {
        const std::string options = std::string("size=") + size;
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
            problem = std::string("cannot mount a tmpfs: ") + strerror(errno);
    }
    ~ScratchDisk() {
        if (problem.empty()) umount2(folder.c_str(), MNT_DETACH);
    }
    std::string problem;

private:
    std::string folder;
};

// Fills the file system of `folder` until `leftBytes` are free.
void fillUntil(const std::string& folder, qint64 leftBytes) {
    struct statvfs status {};
    ASSERT_EQ(statvfs(folder.c_str(), &status), 0);
    qint64 fill = qint64(status.f_bavail) * qint64(status.f_frsize) - leftBytes;
    std::ofstream filler(folder + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    for (; fill > 0; fill -= qint64(block.size()))
        filler.write(block.data(), std::streamsize(std::min<qint64>(fill, qint64(block.size()))));
}

// Expects a peaks file of whole lines in the window's format; the number of
// lines.
size_t expectWholePeaks(const std::string& text) {
    if (text.empty()) return 0;
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> all = lines(text);
    for (const std::string& line : all) EXPECT_TRUE(isPeaksLine(line)) << "'" << line << "'";
    return all.size();
}

// THE STOPS FROM INSIDE A STEP, each twenty times: the disk guard finding the
// disk nearly full (the stop is asked for while the step is written, and the
// step's news is still on its way to the front), a file system that fills up
// (every write fails from then on; --count ends the run), and the device
// failing in the middle of a step (the driver backend on the simulated
// driver). Each ends with its documented status, never by a signal, with
// whole lines in its files.
TEST(RecordProgram, StopsFromInsideAStepEndCleanlyEveryTime) {
    BRYTH_REQUIRE_ISOLATION();
    constexpr int RUNS = 20;
    for (int attempt = 0; attempt < RUNS; ++attempt) {
        SCOPED_TRACE("disk guard, run " + std::to_string(attempt + 1));
        tooltest::TempDir home;
        tooltest::TempDir dir;
        const ScratchDisk disk(dir.path(), "2m");
        BRYTH_REQUIRE_SETUP(disk.problem);
        // Below a tenth of 1 MiB free the recording stops.
        std::future<ProgramResult> run = std::async(std::launch::async, [&] {
            return recordMock(home, runArguments(dir, {"--min-free", "1", "--duration", "60"}));
        });
        const bool started = waitUntil([&] { return lineCount(dir.file("run_peaks")) >= 5; }, 20s);
        fillUntil(dir.path(), 40 * 1024);
        const ProgramResult result = run.get();
        ASSERT_TRUE(started) << result.err;
        ASSERT_EQ(exitCode(result.status), 1)
            << tooltest::describeStatus(result.status) << result.err;
        EXPECT_NE(result.err.find("the recording stops"), std::string::npos) << result.err;
        EXPECT_GE(expectWholePeaks(tooltest::readFile(dir.file("run_peaks"))), 5u);
    }
    for (int attempt = 0; attempt < RUNS; ++attempt) {
        SCOPED_TRACE("disk full, run " + std::to_string(attempt + 1));
        tooltest::TempDir home;
        tooltest::TempDir dir;
        const ScratchDisk disk(dir.path(), "48k");
        BRYTH_REQUIRE_SETUP(disk.problem);
        const ProgramResult result =
            recordMock(home, runArgumentsWithRaw(dir, {"--count", "40", "--min-free", "-1"}));
        ASSERT_EQ(exitCode(result.status), 3)
            << tooltest::describeStatus(result.status) << result.err;
        EXPECT_NE(result.err.find("not completely recorded: "), std::string::npos) << result.err;
        EXPECT_GE(expectWholePeaks(tooltest::readFile(dir.file("run_peaks"))), 1u);
        countRawBlocks(tooltest::readFile(dir.file("run_raw")));
    }
#ifdef BRYTH_RECORD_PATH
    for (int attempt = 0; attempt < RUNS; ++attempt) {
        const int failing = 2 + attempt;
        SCOPED_TRACE("device failure at reading " + std::to_string(failing));
        tooltest::TempDir home;
        tooltest::TempDir dir;
        const std::string device = dir.file("imon");
        std::vector<std::string> arguments =
            runArgumentsWithRaw(dir, {"--device", device, "--duration", "60"});
        const ProgramResult result = tooltest::run(
            BRYTH_RECORD_PATH, withProgram(BRYTH_RECORD_PATH, arguments),
            headlessEnvironment(
                home.path(), {"LD_PRELOAD=" + simtest::preloadValue(), "IMONSIM_DEVICE=" + device,
                              "IMONSIM_FAIL=readdata@" + std::to_string(failing)}),
            60);
        ASSERT_EQ(exitCode(result.status), 1)
            << tooltest::describeStatus(result.status) << result.err;
        EXPECT_NE(result.err.find("Error when reading the data"), std::string::npos) << result.err;
        expectPeaksFormat(tooltest::readFile(dir.file("run_peaks")), size_t(failing - 1));
        EXPECT_EQ(countRawBlocks(tooltest::readFile(dir.file("run_raw"))), size_t(failing - 1));
    }
#endif
}

// A file system that fills up during the run: every file that lost steps is
// named, each keeps whole lines and blocks, and the status says the run is
// not completely recorded.
TEST(RecordProgram, DiskFullNamesEveryIncompleteFileKeepsWholeLinesAndExitsThree) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home;
    tooltest::TempDir dir;
    const std::string sensors = home.file("sensors.csv");
    {
        std::ofstream out(sensors);
        out << "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
               "wide,1500,1600,nm,,,\n";
    }
    const std::string folder = dir.file("full");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The raw file fills the 48 kB within a few steps; the peaks and sensor
    // lines then find no page to grow into either.
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=48k"), 0) << strerror(errno);
    std::vector<std::string> arguments = FAST;
    // Without the free-space guard, which would stop the run before the
    // disk fills: this is about a disk filled faster than the guard looks.
    arguments.insert(arguments.end(), {"--name", "run", "--dir", folder, "--raw", "--sensors",
                                       sensors, "--count", "400", "--min-free", "-1"});
    const ProgramResult run = recordMock(home, arguments);
    const std::string peaks = tooltest::readFile(folder + "/run_peaks");
    const std::string raw = tooltest::readFile(folder + "/run_raw");
    const std::string sensorLines = tooltest::readFile(folder + "/run_sensors.csv");
    umount2(folder.c_str(), MNT_DETACH);

    EXPECT_EQ(exitCode(run.status), 3) << tooltest::describeStatus(run.status) << run.err;
    const size_t summary = run.err.find("not completely recorded: ");
    ASSERT_NE(summary, std::string::npos) << run.err;
    const std::string named = run.err.substr(summary, run.err.find('\n', summary) - summary);
    for (const char* file : {"/run_raw", "/run_peaks", "/run_sensors.csv"})
        EXPECT_NE(named.find(folder + file), std::string::npos) << file << ": " << named;

    ASSERT_FALSE(peaks.empty());
    EXPECT_EQ(peaks.back(), '\n');
    for (const std::string& line : lines(peaks))
        EXPECT_TRUE(isPeaksLine(line)) << "'" << line << "'";
    countRawBlocks(raw);
    ASSERT_FALSE(sensorLines.empty());
    EXPECT_EQ(sensorLines.back(), '\n');
    const std::vector<std::string> rows = lines(sensorLines);
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), ','), 2) << "line " << i + 1;
}

// ---- Sensors ---------------------------------------------------------------

// A table on the mock's gratings: a tall one, one the global peaks never
// find, a strain sensor compensated by the tall one, a temperature sensor
// with its own factor, and a band beyond the spectrum (never a value).
const char* const MOCK_SENSORS =
    "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
    "T,1523.6,1524.9,pm,,,\n"
    "W,1558.6,1559.8,nm,,,\n"
    "S,1530.5,1531.7,ue,1531.0,,T\n"
    "K,1543.5,1544.7,K,1544.0,12,\n"
    "E,1700.0,1701.0,nm,,,\n";
constexpr int MOCK_SENSOR_COUNT = 5;

std::string writeMockSensors(const tooltest::TempDir& dir) {
    const std::string path = dir.file("sensors.csv");
    std::ofstream(path) << MOCK_SENSORS;
    return path;
}

// The comma-separated fields of a line, empty ones included.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> result(1);
    for (char c : line) {
        if (c == ',')
            result.emplace_back();
        else
            result.back() += c;
    }
    return result;
}

// THE LIVE RUN EQUALS ITS REPLAY: replaying the raw file of a run with the
// run's settings gives, line by line, the peaks of the run's peaks file, and
// the sensors' band readings, averaged over blocks of 3 steps, with their
// standard errors, converted (the compensator included), the same sensors
// lines but for the time columns.
TEST(RecordProgram, ReplayOfTheRawFileGivesThePeaksAndSensorsOfTheRun) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home;
    tooltest::TempDir dir;
    std::vector<std::string> chain = {"--rising", "0.5",  "--falling", "0.2",    "--points", "5",
                                      "--range",  "1515", "1580",      "--fbgs", "all"};
    const std::vector<std::string> sensors = {"--sensors", writeMockSensors(home), "--uncertainty",
                                              "--sensor-average", "3"};
    chain.insert(chain.end(), sensors.begin(), sensors.end());
    std::vector<std::string> arguments = FAST;
    arguments.insert(arguments.end(), chain.begin(), chain.end());
    arguments.insert(arguments.end(),
                     {"--name", "run", "--dir", dir.path(), "--raw", "--count", "200"});
    const ProgramResult run = recordMock(home, arguments);
    ASSERT_EQ(exitCode(run.status), 0) << run.err;

    std::vector<std::string> replayArguments = {"bryth-replay", "--no-settings"};
    replayArguments.insert(replayArguments.end(), chain.begin(), chain.end());
    replayArguments.insert(replayArguments.end(), {"-j", "3", dir.file("run_raw")});
    const ProgramResult replay =
        tooltest::run(BRYTH_REPLAY_PATH, replayArguments, headlessEnvironment(home.path()), 120);
    ASSERT_EQ(exitCode(replay.status), 0) << replay.err;

    const std::vector<std::string> live = lines(tooltest::readFile(dir.file("run_peaks")));
    const std::vector<std::string> replayed =
        lines(tooltest::readFile(dir.file("run_replay_peaks")));
    ASSERT_EQ(live.size(), 200u);
    ASSERT_EQ(replayed.size(), live.size());
    size_t withPeaks = 0;
    for (size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(replayed[i].substr(0, replayed[i].find(' ')), std::to_string(i));
        EXPECT_EQ(fourDecimals(peaksOf(replayed[i])), fourDecimals(peaksOf(live[i])))
            << "step " << i;
        if (!peaksOf(live[i]).empty()) ++withPeaks;
    }
    EXPECT_EQ(withPeaks, live.size()) << "the comparison needs peaks in every step";

    // time_ms, utc, then a value and its uncertainty per sensor.
    const std::vector<std::string> liveSensors =
        lines(tooltest::readFile(dir.file("run_sensors.csv")));
    const std::vector<std::string> replayedSensors =
        lines(tooltest::readFile(dir.file("run_replay_sensors.csv")));
    ASSERT_EQ(liveSensors.size(), 1u + 200 / 3);
    ASSERT_EQ(replayedSensors.size(), liveSensors.size());
    EXPECT_EQ(replayedSensors[0], liveSensors[0]);
    EXPECT_EQ(liveSensors[0],
              "time_ms,utc,T [pm],T u [pm],W [nm],W u [nm],S [ue],S u [ue],K [K],K u [K],E [nm],"
              "E u [nm]");
    for (size_t i = 1; i < liveSensors.size(); ++i) {
        const std::vector<std::string> a = fields(liveSensors[i]);
        const std::vector<std::string> b = fields(replayedSensors[i]);
        ASSERT_EQ(a.size(), 2u + 2 * MOCK_SENSOR_COUNT) << liveSensors[i];
        ASSERT_EQ(b.size(), a.size()) << replayedSensors[i];
        EXPECT_EQ(std::vector<std::string>(b.begin() + 2, b.end()),
                  std::vector<std::string>(a.begin() + 2, a.end()))
            << "sensors line " << i << "\nlive:   " << liveSensors[i]
            << "\nreplay: " << replayedSensors[i];
        // Every real grating has its value and uncertainty; the band beyond
        // the spectrum has neither.
        for (size_t column = 2; column < 2 + 2 * (MOCK_SENSOR_COUNT - 1); ++column)
            EXPECT_FALSE(a[column].empty()) << "column " << column << " of " << liveSensors[i];
        EXPECT_TRUE(a[a.size() - 2].empty() && a.back().empty()) << liveSensors[i];
    }
}

#ifdef BRYTH_RECORD_PATH
// The driver backend on the simulated driver: the 50th reading fails. The
// program says what the backend said, exits with 1 and leaves the 49
// completed steps on disk.
TEST(RecordProgram, DeviceFailureGivesTheBackendsMessageAndStatusOne) {
    BRYTH_REQUIRE_ISOLATION();
    tooltest::TempDir home;
    tooltest::TempDir dir;
    const std::string device = dir.file("imon");
    std::vector<std::string> arguments = FAST;
    arguments.insert(arguments.end(), {"--device", device, "--name", "run", "--dir", dir.path(),
                                       "--raw", "--duration", "60"});
    const ProgramResult run = tooltest::run(
        BRYTH_RECORD_PATH, withProgram(BRYTH_RECORD_PATH, arguments),
        headlessEnvironment(home.path(), {"LD_PRELOAD=" + simtest::preloadValue(),
                                          "IMONSIM_DEVICE=" + device, "IMONSIM_FAIL=readdata@50"}),
        60);
    EXPECT_EQ(exitCode(run.status), 1) << tooltest::describeStatus(run.status);
    EXPECT_NE(run.err.find("Error when reading the data"), std::string::npos) << run.err;
    expectPeaksFormat(tooltest::readFile(dir.file("run_peaks")), 49);
    EXPECT_EQ(countRawBlocks(tooltest::readFile(dir.file("run_raw"))), 49u);
}
#endif

// ---- MQTT ----------------------------------------------------------------

struct Published {
    long long seq = -1;
    std::vector<double> peaks;
};

Published parseStep(const std::string& payload) {
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
    Published step;
    step.seq = object.value("seq").toVariant().toLongLong();
    for (const QJsonValue& value : object.value("peaks_nm").toArray())
        step.peaks.push_back(value.toDouble());
    return step;
}

std::vector<Published> steps(const testsupport::MqttSubscriber& subscriber,
                             const std::string& prefix) {
    std::vector<Published> result;
    for (const std::string& payload : subscriber.payloads(prefix + "/peaks"))
        result.push_back(parseStep(payload));
    return result;
}

// Every step arrives once with QoS 1, in order, with the peaks of the file;
// the retained status ends "offline".
TEST(RecordMqtt, EveryStepArrivesOnceInOrderEqualToThePeaksFile) {
    BRYTH_REQUIRE_ISOLATION();
    testsupport::MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    testsupport::MqttSubscriber subscriber("record-test", false);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "site/#", 1, &error)) << error;

    tooltest::TempDir home;
    tooltest::TempDir dir;
    const ProgramResult run =
        recordMock(home, runArguments(dir, {"--count", "100", "--mqtt", broker.url("site/ifx1")}));
    ASSERT_EQ(exitCode(run.status), 0) << run.err;
    EXPECT_EQ(run.err, "");

    ASSERT_TRUE(subscriber.waitFor(
        [](const std::vector<testsupport::MqttSubscriber::Message>& messages) {
            return std::count_if(messages.begin(), messages.end(),
                                 [](const auto& m) { return m.topic == "site/ifx1/peaks"; }) >= 100;
        },
        10s));
    const std::vector<std::string> file = lines(tooltest::readFile(dir.file("run_peaks")));
    const std::vector<Published> received = steps(subscriber, "site/ifx1");
    ASSERT_EQ(received.size(), file.size());
    for (size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].seq, static_cast<long long>(i));
        expectSamePeaks(received[i].peaks, peaksOf(file[i]), "step " + std::to_string(i));
    }
    const std::vector<std::string> status = subscriber.payloads("site/ifx1/status");
    ASSERT_FALSE(status.empty());
    EXPECT_NE(status.front().find("\"online\""), std::string::npos) << status.front();
    EXPECT_NE(status.front().find("bryth-record-mock"), std::string::npos) << status.front();
    EXPECT_NE(status.back().find("\"offline\""), std::string::npos) << status.back();
}

// With uncertainties on, every message that carries "sensors" (one per
// block of 2 steps) carries "sensors_u" beside it: the same sensors with the
// same units, a positive finite number wherever there is a value (the one of
// the sensors file, to its decimals) and null where there is none. Without
// them no message has "sensors_u".
TEST(RecordMqtt, SensorUncertaintiesBesideTheValuesOnlyWhenAsked) {
    BRYTH_REQUIRE_ISOLATION();
    testsupport::MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    testsupport::MqttSubscriber subscriber("record-test-u", false);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "site/#", 1, &error)) << error;

    tooltest::TempDir home;
    const std::string table = writeMockSensors(home);
    constexpr int STEPS = 40;
    for (bool uncertainties : {true, false}) {
        SCOPED_TRACE(uncertainties ? "with uncertainties" : "without uncertainties");
        const std::string prefix = uncertainties ? "site/u" : "site/plain";
        tooltest::TempDir dir;
        std::vector<std::string> extra = {"--count", std::to_string(STEPS), "--sensors",
                                          table,     "--sensor-average",    "2",
                                          "--mqtt",  broker.url(prefix)};
        if (uncertainties) extra.push_back("--uncertainty");
        const ProgramResult run = recordMock(home, runArguments(dir, extra));
        ASSERT_EQ(exitCode(run.status), 0) << run.err;
        const std::string topic = prefix + "/peaks";
        ASSERT_TRUE(subscriber.waitFor(
            [&](const std::vector<testsupport::MqttSubscriber::Message>& messages) {
                return std::count_if(messages.begin(), messages.end(),
                                     [&](const auto& m) { return m.topic == topic; }) >= STEPS;
            },
            10s));
        const std::vector<std::string> file =
            lines(tooltest::readFile(dir.file("run_sensors.csv")));
        ASSERT_EQ(file.size(), 1u + STEPS / 2);

        int withSensors = 0, nulls = 0;
        for (const std::string& payload : subscriber.payloads(topic)) {
            const QJsonObject message =
                QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
            if (!message.contains("sensors")) {
                EXPECT_FALSE(message.contains("sensors_u")) << payload;
                continue;
            }
            ++withSensors;
            if (!uncertainties) {
                EXPECT_FALSE(message.contains("sensors_u")) << payload;
                continue;
            }
            ASSERT_TRUE(message.value("sensors_u").isObject()) << payload;
            const QJsonObject values = message.value("sensors").toObject();
            const QJsonObject errors = message.value("sensors_u").toObject();
            EXPECT_EQ(errors.keys(), values.keys()) << payload;
            ASSERT_LE(size_t(withSensors), file.size() - 1);
            const std::vector<std::string> row = fields(file[size_t(withSensors)]);
            ASSERT_EQ(row.size(), 2u + 2 * MOCK_SENSOR_COUNT) << file[size_t(withSensors)];
            const std::vector<std::string> header = fields(file[0]);
            for (int k = 0; k < MOCK_SENSOR_COUNT; ++k) {
                const std::string uHeader = header[size_t(3 + 2 * k)];
                const QString name = QString::fromStdString(uHeader.substr(0, uHeader.find(' ')));
                const QJsonObject value = values.value(name).toObject();
                const QJsonObject u = errors.value(name).toObject();
                EXPECT_EQ(u.value("unit").toString(), value.value("unit").toString()) << payload;
                const std::string& fileU = row[size_t(3 + 2 * k)];
                if (value.value("value").isNull()) {
                    ++nulls;
                    EXPECT_TRUE(u.value("value").isNull()) << payload;
                    EXPECT_TRUE(fileU.empty()) << file[size_t(withSensors)];
                    continue;
                }
                ASSERT_TRUE(u.value("value").isDouble()) << payload;
                const double published = u.value("value").toDouble();
                EXPECT_TRUE(std::isfinite(published) && published > 0.0) << payload;
                ASSERT_FALSE(fileU.empty()) << file[size_t(withSensors)];
                const int decimals = int(fileU.size() - fileU.find('.') - 1);
                EXPECT_NEAR(published, std::stod(fileU), 0.5 * std::pow(10.0, -decimals) + 1e-9)
                    << name.toStdString() << " in " << payload;
            }
        }
        EXPECT_EQ(withSensors, STEPS / 2) << "one message with sensors per block of 2 steps";
        if (uncertainties) {
            EXPECT_EQ(nulls, STEPS / 2) << "the band beyond the spectrum";
        }
    }
}

// The broker goes away for a few seconds mid-run: after the reconnect every
// step has arrived.
TEST(RecordMqtt, BrokerRestartedMidRunLosesNoStep) {
    BRYTH_REQUIRE_ISOLATION();
    testsupport::MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    testsupport::MqttSubscriber subscriber("record-restart", true);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "site/ifx1/peaks", 1, &error)) << error;

    tooltest::TempDir home;
    tooltest::TempDir dir;
    tooltest::Child recorder = tooltest::start(
        BRYTH_RECORD_MOCK_PATH,
        withProgram(BRYTH_RECORD_MOCK_PATH,
                    runArguments(dir, {"--duration", "7", "--mqtt", broker.url("site/ifx1")})),
        headlessEnvironment(home.path()), true);
    std::this_thread::sleep_for(1500ms);
    broker.stop();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(broker.start()) << broker.error();
    const int status = recorder.waitExit(30);
    ASSERT_EQ(exitCode(status), 0) << tooltest::describeStatus(status);

    const size_t total = lineCount(dir.file("run_peaks"));
    ASSERT_GT(total, 300u);
    ASSERT_TRUE(subscriber.waitFor(
        [&](const std::vector<testsupport::MqttSubscriber::Message>& messages) {
            std::set<long long> seen;
            for (const auto& m : messages) seen.insert(parseStep(m.payload).seq);
            return seen.size() >= total;
        },
        20s));
    std::set<long long> seen;
    for (const Published& step : steps(subscriber, "site/ifx1")) seen.insert(step.seq);
    EXPECT_EQ(seen.size(), total);
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), static_cast<long long>(total) - 1);
}

// Away longer than a backlog of 1 s: exactly the oldest waiting steps are
// dropped, the count is on stderr and in the next status message.
TEST(RecordMqtt, BrokerAwayLongerThanTheBacklogDropsTheOldest) {
    BRYTH_REQUIRE_ISOLATION();
    testsupport::MosquittoBroker broker;
    START_BROKER_OR_SKIP(broker);
    testsupport::MqttSubscriber subscriber("record-backlog", true);
    std::string error;
    ASSERT_TRUE(subscriber.subscribe(broker.port(), "site/ifx1/#", 1, &error)) << error;

    tooltest::TempDir home;
    tooltest::TempDir dir;
    const std::string settings = dir.file("settings.conf");
    {
        std::ofstream out(settings);
        out << "[mqtt]\nbacklogSeconds=1\n";
    }
    std::vector<std::string> arguments = {"--settings", settings, "--exposure", "1", "--sleep", "0",
                                          "--name", "run", "--dir", dir.path(), "--duration", "7",
                                          "--mqtt", broker.url("site/ifx1"),
                                          // A loaded machine may need longer than the
                                          // default drain to reconnect and hand over
                                          // the rest; what is not taken by then would
                                          // count as dropped too.
                                          "--mqtt-drain", "60"};
    tooltest::TempDir errors;
    const std::string errFile = errors.file("err");
    // Standard error into a file, through a shell that execs the program.
    std::string command = "exec";
    for (const std::string& a : withProgram(BRYTH_RECORD_MOCK_PATH, arguments))
        command += " '" + a + "'";
    command += " 2>'" + errFile + "'";
    tooltest::Child recorder =
        tooltest::start("/bin/sh", {"sh", "-c", command}, headlessEnvironment(home.path()), true);
    std::this_thread::sleep_for(1500ms);
    broker.stop();
    std::this_thread::sleep_for(3500ms);
    ASSERT_TRUE(broker.start()) << broker.error();
    const int status = recorder.waitExit(90);
    ASSERT_EQ(exitCode(status), 0) << tooltest::describeStatus(status);
    const size_t total = lineCount(dir.file("run_peaks"));

    // Wait for the last step.
    ASSERT_TRUE(subscriber.waitFor(
        [&](const std::vector<testsupport::MqttSubscriber::Message>& messages) {
            for (const auto& m : messages)
                if (m.topic == "site/ifx1/peaks" &&
                    parseStep(m.payload).seq == static_cast<long long>(total) - 1)
                    return true;
            return false;
        },
        20s));
    std::set<long long> seen;
    for (const Published& step : steps(subscriber, "site/ifx1")) seen.insert(step.seq);
    // The missing steps are one run: the oldest of the outage's backlog.
    std::vector<long long> missing;
    for (long long seq = 0; seq < static_cast<long long>(total); ++seq)
        if (!seen.count(seq)) missing.push_back(seq);
    ASSERT_FALSE(missing.empty()) << "nothing was dropped";
    EXPECT_EQ(missing.back() - missing.front() + 1, static_cast<long long>(missing.size()))
        << "the dropped steps are not one run of the oldest";

    // The last count reported on stderr.
    const std::string err = tooltest::readFile(errFile);
    const std::string marker = "MQTT: ";
    long long reported = -1;
    for (const std::string& line : lines(err)) {
        const size_t at = line.find(marker);
        if (at != std::string::npos && line.find(" step(s) dropped", at) != std::string::npos)
            reported = std::stoll(line.substr(at + marker.size()));
    }
    EXPECT_EQ(reported, static_cast<long long>(missing.size())) << err;
    bool statusHasCount = false;
    for (const std::string& payload : subscriber.payloads("site/ifx1/status"))
        if (payload.find("\"dropped\":" + std::to_string(missing.size())) != std::string::npos)
            statusHasCount = true;
    EXPECT_TRUE(statusHasCount) << "no status message with the dropped count";
}

// A wrong password: one message naming the broker, the run is recorded in
// full, and the password appears in no output line.
TEST(RecordMqtt, WrongPasswordIsReportedWhileRecordingGoesOn) {
    BRYTH_REQUIRE_ISOLATION();
    testsupport::MosquittoBroker::Options options;
    options.user = "ifx1";
    options.password = "right-secret";
    testsupport::MosquittoBroker broker(options);
    START_BROKER_OR_SKIP(broker);

    tooltest::TempDir home;
    tooltest::TempDir dir;
    const std::string passwordFile = dir.file("password");
    const std::string wrong = "Wr0ng-Pa55word";
    {
        std::ofstream out(passwordFile);
        out << wrong << "\n";
    }
    ASSERT_EQ(chmod(passwordFile.c_str(), 0600), 0);
    const ProgramResult run = recordMock(
        home,
        runArguments(dir, {"--count", "150", "--mqtt", broker.url("site/ifx1"), "--mqtt-user",
                           "ifx1", "--mqtt-password-file", passwordFile, "--mqtt-drain", "0"}));
    EXPECT_EQ(exitCode(run.status), 0) << run.err;
    EXPECT_EQ(lineCount(dir.file("run_peaks")), 150u);
    EXPECT_NE(run.err.find("127.0.0.1:" + std::to_string(broker.port())), std::string::npos)
        << run.err;
    // The refusal once, and at the stop the steps it kept from the broker.
    ASSERT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_NE(run.err.find("MQTT: 150 step(s) not taken by the broker"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(wrong), std::string::npos);
    EXPECT_EQ(run.out.find(wrong), std::string::npos);
}

}  // namespace
