// procsweep against real processes: queue holders standing in for the two
// measurement programs and `sleep` processes whose command lines are (or merely
// resemble) the nstest paths of the two installations. procsweep runs with a
// preloaded tracer that records each walk of /proc and each shell command.
//
// procsweep kills by command line across the whole machine, so every case runs
// only inside a PID namespace of its own (ctest starts this binary isolated).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "isolation.h"
#include "toolprocess.h"

namespace {

using tooltest::Child;

// The pattern of command lines that start with the program's path, as pkill
// reads it: an extended regular expression, quoted for the shell.
std::string killCommand(const std::string& dir) {
    std::string pattern;
    for (char c : dir) pattern += c == '.' ? std::string("\\.") : std::string(1, c);
    return "exec pkill -f -9 '^" + pattern + "/nstest( |$)'";
}

// The shell becomes pkill, so it cannot match itself (see procsweep.cpp).
const std::string kGlimmerscanKill = killCommand(BRYTH_GLIMMERSCAN_DIR);
const std::string kBrythKill = killCommand(BRYTH_NSTEST_DIR);

std::string sleepProgram() {
    struct stat st {};
    return stat("/usr/bin/sleep", &st) == 0 ? "/usr/bin/sleep" : "/bin/sleep";
}

struct Holder {
    const char* commandName;  // argv[0]: what attaching processes search for
    const char* queue;
};

struct SweepCase {
    const char* name;
    std::vector<Holder> holders;
    bool standIns;  // whether nstest stand-ins and look-alikes run
    int walks;      // connection attempts, one walk of /proc each
    const char* line;
    bool kills;
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c) {
    return os << c.name;
}

class ProcsweepTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(ProcsweepTest, ProbesInOrderAndKillsOnlyWhenNothingAnswers) {
    const SweepCase& c = GetParam();
    // procsweep kills processes across the whole machine.
    BRYTH_REQUIRE_ISOLATION();

    std::vector<Child> holders;
    for (const Holder& h : c.holders) {
        holders.push_back(tooltest::start(
            QUEUETOOL_PATH, {h.commandName, "hold"},
            tooltest::environmentWith({std::string("QUEUETOOL_QUEUE=") + h.queue}), true));
        ASSERT_EQ(holders.back().readLine(), "ready\n") << h.commandName << " holding " << h.queue;
    }

    // Command lines that are the nstest paths, and ones that only resemble them.
    const std::vector<std::string> matching = {BRYTH_GLIMMERSCAN_DIR "/nstest",
                                               BRYTH_NSTEST_DIR "/nstest"};
    const std::vector<std::string> resembling = {BRYTH_NSTEST_DIR "/nstes",
                                                 BRYTH_NSTEST_DIR "2/nstest",
                                                 BRYTH_GLIMMERSCAN_DIR "/NSTEST",
                                                 BRYTH_GLIMMERSCAN_DIR "-nstest",
                                                 "nstest",
                                                 BRYTH_NSTEST_DIR "/nstest.log",
                                                 BRYTH_GLIMMERSCAN_DIR "/nstest2",
                                                 "x" BRYTH_NSTEST_DIR "/nstest"};
    // Command lines that name the path after another program, as a pager
    // showing the log beside it or the program itself would: shells (argv[0]
    // "less") that wait and never run what they name.
    const std::vector<std::string> mentioning = {BRYTH_NSTEST_DIR "/nstest.log",
                                                 BRYTH_NSTEST_DIR "/nstest",
                                                 BRYTH_GLIMMERSCAN_DIR "/nstest"};
    std::vector<Child> doomed, survivors;
    if (c.standIns) {
        for (const std::string& name : matching)
            doomed.push_back(tooltest::start(sleepProgram(), {name, "1000"},
                                             tooltest::environmentWith({}), false));
        for (const std::string& name : resembling)
            survivors.push_back(tooltest::start(sleepProgram(), {name, "1000"},
                                                tooltest::environmentWith({}), false));
        for (const std::string& path : mentioning)
            survivors.push_back(tooltest::start("/bin/sh", {"less", "-c", "sleep 1000; exit", path},
                                                tooltest::environmentWith({}), false));
    }

    tooltest::TempDir dir;
    const std::string traceFile = dir.path() + "/trace";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const tooltest::ProgramResult result = tooltest::run(
        PROCSWEEP_PATH, {"procsweep"},
        tooltest::environmentWith(
            {"LD_PRELOAD=" PROBETRACE_PATH, "PROBETRACE_FILE=" + traceFile,
             // The tracer is preloaded ahead of the sanitizer runtime.
             std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"}));

    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)
        << tooltest::describeStatus(result.status) << "; stderr: " << result.err;
    EXPECT_EQ(result.out, std::string(c.line) + "\n");

    std::istringstream trace(tooltest::readFile(traceFile));
    int walks = 0;
    std::vector<std::string> commands;
    for (std::string line; std::getline(trace, line);) {
        if (line.rfind("walk ", 0) == 0) {
            EXPECT_TRUE(commands.empty()) << "a walk of /proc after a shell command";
            ++walks;
        } else if (line.rfind("system ", 0) == 0) {
            commands.push_back(line.substr(7));
        } else if (line.rfind("returned ", 0) == 0) {
            // The command ran to its end: its shell was not killed under it.
            const int status = std::stoi(line.substr(9));
            EXPECT_TRUE(WIFEXITED(status))
                << commands.back() << ": " << tooltest::describeStatus(status);
        }
    }
    EXPECT_EQ(walks, c.walks) << "connection attempts";
    const std::vector<std::string> expectedCommands =
        c.kills ? std::vector<std::string>{kGlimmerscanKill, kBrythKill}
                : std::vector<std::string>{};
    EXPECT_EQ(commands, expectedCommands);

    // pkill has sent its signals before procsweep ended; the wait only covers
    // their delivery.
    for (size_t i = 0; i < doomed.size(); ++i) {
        if (c.kills) {
            const int status = doomed[i].waitExit(30);
            EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << matching[i] << ": " << tooltest::describeStatus(status);
        } else {
            EXPECT_TRUE(doomed[i].running()) << matching[i] << " was killed";
        }
    }
    for (size_t i = 0; i < survivors.size(); ++i)
        EXPECT_TRUE(survivors[i].running())
            << (i < resembling.size() ? resembling[i]
                                      : "less ... " + mentioning[i - resembling.size()])
            << " was killed";
    for (size_t i = 0; i < holders.size(); ++i)
        EXPECT_TRUE(holders[i].running()) << c.holders[i].commandName << " was killed";
}

const Holder kGui = {"bryth", "brythpeaks"};
const Holder kSibling = {"glimmerscand", "pfgs"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcsweepTest,
    ::testing::Values(
        // 13 attempts on the sibling's queue, then 12 on the GUI program's.
        SweepCase{"NeitherRunningNoHelpers", {}, false, 25, "Glimmerscan not running", true},
        SweepCase{"NeitherRunning", {}, true, 25, "Glimmerscan not running", true},
        // Queues of the right names held by processes of the wrong names, and
        // the right processes holding near names, answer for nobody.
        SweepCase{"OnlyLookAlikeQueues",
                  {{"glimmerscan", "pfgs"},
                   {"bryt", "brythpeaks"},
                   {"glimmerscand", "pfgs2"},
                   {"bryth", "brythpeak"}},
                  true,
                  25,
                  "Glimmerscan not running",
                  true},
        // The sibling's 13 failed attempts, then the GUI program's first.
        SweepCase{"OnlyGuiProgram", {kGui}, true, 14, "Glimmerscan already running", false},
        // The first attempt answers; the GUI program is never probed.
        SweepCase{"OnlySibling", {kSibling}, true, 1, "Glimmerscan already running", false},
        SweepCase{"Both", {kGui, kSibling}, true, 1, "Glimmerscan already running", false}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
