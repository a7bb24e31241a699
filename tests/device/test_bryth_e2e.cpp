// The program bryth end to end on the simulated driver: a virtual X server, the real
// binary with the simulator preloaded, the window driven from outside by synthetic
// input (xdotool), the peaks read from the program's queue, and the driver
// operations read from the simulator's log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imonsim.h"
#include "isolation.h"
#include "shmcourier.h"
#include "simprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous: these bound a wait for something that the program does at once.
constexpr double PATIENCE_S = 30;

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool waitUntil(const std::function<bool()>& done, double seconds = PATIENCE_S) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One open period of the device in the driver log: the operations from an open to
// its close (or to the end of the log).
struct DeviceRun {
    std::vector<std::string> ops;  // shaped, the open first
    bool closed = false;
};

class BrythOnSimulatedDriver : public ::testing::Test {
protected:
    simtest::TempDir dir;
    std::string xdotool;
    std::string display;
    pid_t xvfb = -1;
    pid_t bryth = -1;
    int queue = -1;
    std::string unread;                        // queue text after the last line feed
    std::vector<std::vector<double>> records;  // one per published acquisition

    void SetUp() override {
        BRYTH_REQUIRE_ISOLATION();
        std::string xvfbPath = findProgram("Xvfb");
        std::string unshare = findProgram("unshare");
        xdotool = findProgram("xdotool");
        if (xvfbPath.empty() || unshare.empty() || xdotool.empty())
            BRYTH_REQUIRE_SETUP("needs Xvfb, unshare and xdotool (scripts/setup.sh installs them)");

        // The X server gets a /tmp of its own, so that its lock and socket files meet
        // no other server's; clients reach it through its abstract socket.
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(pipeFds[1], F_SETFD, 0), 0);
        std::string xvfbLog = dir.file("xvfb.log");
        int logFd = open(xvfbLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        xvfb = simtest::spawn(
            {unshare, "--mount", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs tmpfs /tmp && exec \"$0\" \"$@\"", xvfbPath, "-displayfd",
             std::to_string(pipeFds[1]), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
            {}, logFd, logFd);
        close(pipeFds[1]);
        std::string number;
        waitUntil([&] {
            char c;
            while (read(pipeFds[0], &c, 1) == 1) {
                if (c == '\n') return true;
                number += c;
            }
            return false;
        });
        close(pipeFds[0]);
        ASSERT_FALSE(number.empty()) << "no X server: " << simtest::readFile(xvfbLog);
        display = ":" + number;

        mkdir(dir.file("home").c_str(), 0700);
        mkdir(dir.file("runtime").c_str(), 0700);
        std::string out = dir.file("bryth.log");
        int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bryth = simtest::spawn(
            {BRYTH_PROGRAM},
            {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "HOME=" + dir.file("home"),
             "XDG_CONFIG_HOME=" + dir.file("home/.config"),
             "XDG_DATA_HOME=" + dir.file("home/.local/share"),
             "XDG_CACHE_HOME=" + dir.file("home/.cache"), "XDG_RUNTIME_DIR=" + dir.file("runtime"),
             "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS", "LD_PRELOAD=" + simtest::preloadValue(),
             std::string(imonsim::ENV_DEVICE) + "=" + imonsim::DEFAULT_DEVICE,
             std::string(imonsim::ENV_LOG) + "=" + dir.file("driver.log"),
             std::string(imonsim::ENV_FAIL_FILE) + "=" + dir.file("fail"), imonsim::ENV_FAIL,
             imonsim::ENV_SHORT, imonsim::ENV_FRAMES},
            outFd, outFd);
        close(outFd);
        close(logFd);

        ASSERT_TRUE(waitUntil([&] { return !mainWindow().empty(); })) << diagnostics();
    }

    void TearDown() override {
        simtest::stop(bryth);
        simtest::stop(xvfb);
    }

    std::vector<std::string> xdo(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {xdotool};
        argv.insert(argv.end(), args.begin(), args.end());
        return simtest::splitLines(simtest::run(argv, {"DISPLAY=" + display}, 10).out);
    }

    std::vector<std::string> visibleWindows(const std::string& title) {
        return xdo({"search", "--onlyvisible", "--name", "^" + title + "$"});
    }

    std::string mainWindow() {
        std::vector<std::string> windows = visibleWindows("BRYTH");
        return windows.empty() ? "" : windows[0];
    }

    // Without a window manager nothing activates the main window; a click on the
    // plot (which ignores the mouse) does, and keyboard shortcuts then reach it.
    void activate() {
        std::string window = mainWindow();
        ASSERT_FALSE(window.empty());
        int width = 0, height = 0;
        for (const std::string& line : xdo({"getwindowgeometry", window}))
            std::sscanf(line.c_str(), " Geometry: %dx%d", &width, &height);
        ASSERT_GT(width, 0);
        xdo({"mousemove", "--window", window, std::to_string(width / 2), std::to_string(height / 2),
             "click", "1"});
    }

    // Alt+T is claimed by both "&Today" and "S&tart", so it only moves the focus;
    // Start is reached from the name field (Alt+N), three tab stops on.
    void pressStart() {
        activate();
        xdo({"key", "alt+n", "Tab", "Tab", "Tab", "space"});
    }

    void pressStop() {
        activate();
        xdo({"key", "alt+p"});
    }

    std::vector<DeviceRun> deviceRuns() {
        std::vector<DeviceRun> runs;
        for (const std::string& line :
             simtest::splitLines(simtest::readFile(dir.file("driver.log")))) {
            std::string shaped = simtest::shape(line);
            if (shaped.rfind("open ", 0) == 0) runs.push_back({});
            if (runs.empty() || runs.back().closed) {
                ADD_FAILURE() << "an operation outside an open period: " << line;
                continue;
            }
            runs.back().ops.push_back(shaped);
            runs.back().closed = shaped == "close FD = 0";
        }
        return runs;
    }

    // The program makes the queue at the first Start; only it holds it.
    void readQueue() {
        if (queue < 0) queue = shmcourier_connectmmap("bryth", "brythpeaks");
        if (queue < 0) return;
        char* text = shmcourier_readmmap(queue, 1);
        unread += text;
        std::free(text);
        for (std::size_t end; (end = unread.find('\n')) != std::string::npos;) {
            std::istringstream values(unread.substr(0, end));
            records.emplace_back();
            for (double v; values >> v;) records.back().push_back(v);
            unread.erase(0, end + 1);
        }
    }

    std::string diagnostics() {
        return "\n--- driver log (tail) ---\n" + tail(dir.file("driver.log")) +
               "--- program output (tail) ---\n" + tail(dir.file("bryth.log"));
    }

    static std::string tail(const std::string& path) {
        std::vector<std::string> lines = simtest::splitLines(simtest::readFile(path));
        std::string text;
        for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i)
            text += lines[i] + "\n";
        return text;
    }
};

// The operations of a run: the open and the three configuration requests, then
// `spectra` complete spectra.
void expectRun(const DeviceRun& run, std::size_t spectra, const std::string& which) {
    SCOPED_TRACE(which);
    ASSERT_GE(run.ops.size(), 4 + 9 * spectra);
    EXPECT_EQ(run.ops[0], std::string("open ") + imonsim::DEFAULT_DEVICE + " flags=0x0 = FD");
    EXPECT_EQ(run.ops[1], "ioctl FD 0x4002BD10 int 256 = 0");
    // Default exposure 10 ms, cycle 20 ms.
    EXPECT_EQ(run.ops[2], "ioctl FD 0x4008BD1C in 40 D3 88 00 00 00 00 00 = 0");
    EXPECT_EQ(run.ops[3], "ioctl FD 0x4008BD1A in 40 C3 88 00 00 00 00 00 = 0");
    for (std::size_t s = 0; s < spectra; ++s) {
        std::vector<std::string> ops(run.ops.begin() + 4 + 9 * s, run.ops.begin() + 13 + 9 * s);
        EXPECT_EQ(ops, simtest::SPECTRUM) << "spectrum " << s;
    }
}

TEST_F(BrythOnSimulatedDriver, RunsPublishesPeaksAndShowsOneExceptionWhenTheDeviceFails) {
    // Start: every acquisition publishes the peaks of the eight simulated gratings.
    pressStart();
    ASSERT_TRUE(waitUntil([&] {
        readQueue();
        return records.size() >= 4;
    })) << diagnostics();
    for (const std::vector<double>& record : records) {
        ASSERT_EQ(record.size(), 8u);
        for (double peak : record) {
            EXPECT_GT(peak, 1509.77);
            EXPECT_LT(peak, 1596.345);
        }
    }
    EXPECT_NE(records.front(), records.back()) << "the peaks drift from frame to frame";

    // Stop: the run ends with the device closed, one record per spectrum taken.
    pressStop();
    ASSERT_TRUE(waitUntil([&] {
        std::vector<DeviceRun> runs = deviceRuns();
        return runs.size() == 1 && runs[0].closed;
    })) << diagnostics();
    DeviceRun first = deviceRuns()[0];
    ASSERT_EQ((first.ops.size() - 5) % 9, 0u) << "only whole spectra";
    const std::size_t spectra = (first.ops.size() - 5) / 9;
    expectRun(first, spectra, "first run");
    readQueue();
    EXPECT_EQ(records.size(), spectra);
    EXPECT_TRUE(visibleWindows("Exception").empty());

    // The next run: the third data read fails.
    simtest::writeFile(dir.file("fail"), "readdata@3");
    const std::size_t published = records.size();
    pressStart();
    ASSERT_TRUE(waitUntil([&] { return !visibleWindows("Exception").empty(); })) << diagnostics();
    EXPECT_EQ(visibleWindows("Exception").size(), 1u);

    // The run stopped at the failure: two whole spectra, the failed read, the close;
    // and nothing published for the failed step.
    std::vector<DeviceRun> runs = deviceRuns();
    ASSERT_EQ(runs.size(), 2u) << diagnostics();
    expectRun(runs[1], 2, "failing run");
    const std::vector<std::string> failedEnd = {
        "ioctl FD 0x4002BD2F int 1 = 0", "ioctl FD 0x8008BD41 out PTR = 0", "read FD PTR 512 = 512",
        "read FD PTR 1024 = -1", "close FD = 0"};
    ASSERT_EQ(runs[1].ops.size(), 4 + 18 + failedEnd.size()) << diagnostics();
    EXPECT_EQ(std::vector<std::string>(runs[1].ops.end() - 5, runs[1].ops.end()), failedEnd);
    readQueue();
    EXPECT_EQ(records.size(), published + 2);

    // The box has the focus; Return closes it.
    std::string box = visibleWindows("Exception")[0];
    xdo({"windowfocus", box});
    xdo({"key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return visibleWindows("Exception").empty(); })) << diagnostics();

    // Idle again: Start works and Stop ends that run.
    std::remove(dir.file("fail").c_str());
    pressStart();
    ASSERT_TRUE(waitUntil([&] {
        readQueue();
        return records.size() >= published + 4;
    })) << diagnostics();
    pressStop();
    ASSERT_TRUE(waitUntil([&] {
        runs = deviceRuns();
        return runs.size() == 3 && runs[2].closed;
    })) << diagnostics();
    expectRun(runs[2], (runs[2].ops.size() - 5) / 9, "run after the failure");
    EXPECT_TRUE(visibleWindows("Exception").empty()) << "one box only";
}

}  // namespace
