// nsrun as a real process: its usage and failure paths, and real joins of the
// namespaces of another process. For the joins a stand-in for bryth-mock,
// which prints the namespaces it runs in, is put at the command's path on a
// tmpfs inside a private mount namespace, so the machine's own installation is
// neither needed nor touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "toolprocess.h"

namespace {

using tooltest::Child;
using tooltest::ProgramResult;

const char* const kNamespaces[] = {"uts", "ipc", "net", "mnt"};
const char* const kTargetHostname = "nsrun-target";

// Prints the inode links of its namespaces in the order of kNamespaces, then
// its host name, and fails, which nsrun must not pass on.
const char* const kStandIn =
    "#!/bin/sh\n"
    "readlink /proc/self/ns/uts /proc/self/ns/ipc /proc/self/ns/net /proc/self/ns/mnt\n"
    "cat /proc/sys/kernel/hostname\n"
    "exit 3\n";

std::string namespaceLink(const std::string& process, const std::string& ns) {
    char buffer[256];
    const std::string path = "/proc/" + process + "/ns/" + ns;
    ssize_t got = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return got < 0 ? "" : std::string(buffer, got);
}

std::string hostname() {
    std::string name = tooltest::readFile("/proc/sys/kernel/hostname");
    return name;
}

// What the stand-in prints when it runs in the namespaces of `process` with
// the host name `host` (a line of its own).
std::string standInReport(const std::string& process, const std::string& host) {
    std::string report;
    for (const char* ns : kNamespaces) report += namespaceLink(process, ns) + "\n";
    return report + host;
}

// Why a process cannot join a namespace here; empty when it can.
std::string joinProblem() {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 && setns(fd, 0) == 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return std::string("joining a namespace is refused here (setns: ") +
           strerror(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM) + ")";
}

// The top directory on the way to `dir` (/opt for /opt/bryth/bin): the tmpfs
// goes there, on a directory that no package installation or removal running
// beside the test takes away; "/" when there is none.
std::string mountPointFor(const std::string& dir) {
    const std::string top = dir.substr(0, dir.find('/', 1));
    struct stat st {};
    return top.size() > 1 && stat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? top : "/";
}

// A child in new namespaces (`flags`, always with a private mount namespace)
// whose view has the stand-in at nsrun's command path. After the set-up it runs
// `then`, which must not return. The child's standard output goes to a pipe
// when `captureOut` is set.
struct NamespaceChild {
    Child child;
    std::string failure;  // the set-up step that failed, with its error
};

NamespaceChild startInNamespaces(int flags, bool captureOut, const std::function<void()>& then) {
    const std::string command = NSRUN_COMMAND;
    const std::string dir = command.substr(0, command.rfind('/'));
    const std::string mountPoint = mountPointFor(dir);
    if (mountPoint == "/")
        return {Child(), "no directory on the way to " + dir + " to put a tmpfs on"};

    int status[2], out[2] = {-1, -1};
    if (pipe2(status, O_CLOEXEC) != 0 || (captureOut && pipe2(out, O_CLOEXEC) != 0))
        return {Child(), std::string("pipe: ") + strerror(errno)};
    pid_t pid = fork();
    if (pid == 0) {
        close(status[0]);
        auto fail = [&](const char* step) {
            std::string text = std::string(step) + ": " + strerror(errno);
            if (write(status[1], text.data(), text.size()) < 0) {
            }
            _exit(1);
        };
        if (captureOut) dup2(out[1], 1);
        if (unshare(flags | CLONE_NEWNS) != 0) fail("unshare");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0) fail("mount tmpfs");
        for (size_t slash = dir.find('/', mountPoint.size() + 1); slash != std::string::npos;
             slash = dir.find('/', slash + 1))
            mkdir(dir.substr(0, slash).c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        int fd = open(command.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0 || write(fd, kStandIn, strlen(kStandIn)) < 0 || close(fd) != 0)
            fail("write stand-in");
        if ((flags & CLONE_NEWUTS) && sethostname(kTargetHostname, strlen(kTargetHostname)) != 0)
            fail("sethostname");
        close(status[1]);
        then();
        _exit(127);
    }
    close(status[1]);
    if (captureOut) close(out[1]);
    std::string failure;
    char buffer[256];
    for (ssize_t got; (got = read(status[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        failure.append(buffer, got);
    }
    close(status[0]);
    return {Child(pid, out[0]), failure};
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(buffer, got);
    }
    return text;
}

// Usage and failure paths: nothing is started, status 1, one line on stderr.
struct FailureCase {
    const char* name;
    std::string argv0;
    std::vector<std::string> args;
    std::string err;
    bool joinsFirst;  // some of the files must really be joined first
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) {
    return os << c.name;
}

class NsrunFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(NsrunFailureTest, EndsWithStatusOneAndOneLine) {
    const FailureCase& c = GetParam();
    if (c.joinsFirst) {
        const std::string problem = joinProblem();
        if (!problem.empty()) GTEST_SKIP() << problem;
    }
    std::vector<std::string> argv = {c.argv0};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProgramResult result = tooltest::run(NSRUN_PATH, argv, tooltest::environmentWith({}));
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1)
        << tooltest::describeStatus(result.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
}

const std::string kUts = "/proc/self/ns/uts";
const std::string kIpc = "/proc/self/ns/ipc";
const std::string kNet = "/proc/self/ns/net";
const std::string kMissing = "/nonexistent/ns/net";
const std::string kUsageTail = " /proc/PID/ns/FILE cmd args...\n";
const std::string kNoFile = ": No such file or directory\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, NsrunFailureTest,
    ::testing::Values(FailureCase{"NoArguments", NSRUN_PATH, {}, NSRUN_PATH + kUsageTail, false},
                      // The line names the program as invoked.
                      FailureCase{"FourFilesOnly",
                                  "./renamed",
                                  {kUts, kIpc, kNet, kUts},
                                  "./renamed" + kUsageTail,
                                  false},
                      // Any fifth argument lets it go on, here to the first file.
                      FailureCase{"FirstMissing",
                                  "nsrun",
                                  {kMissing, kUts, kIpc, kNet, "x"},
                                  "nsrun: open" + kNoFile,
                                  false},
                      FailureCase{"FirstMissingMoreArguments",
                                  "/some/dir/nsrun",
                                  {kMissing, kUts, kIpc, kNet, "cmd", "a", "b"},
                                  "nsrun: open" + kNoFile,
                                  false},
                      FailureCase{"SecondMissing",
                                  "nsrun",
                                  {kUts, kMissing, kIpc, kNet, "x"},
                                  "nsrun: openb" + kNoFile,
                                  true},
                      FailureCase{"ThirdMissing",
                                  "nsrun",
                                  {kUts, kIpc, kMissing, kNet, "x"},
                                  "nsrun: openc" + kNoFile,
                                  true},
                      FailureCase{"FourthMissing",
                                  "nsrun",
                                  {kUts, kIpc, kNet, kMissing, "x"},
                                  "nsrun: openc" + kNoFile,
                                  true},
                      FailureCase{"FirstNotANamespace",
                                  "nsrun",
                                  {"/dev/null", kUts, kIpc, kNet, "x"},
                                  "nsrun: setns: Invalid argument\n",
                                  false},
                      FailureCase{"ThirdNotANamespace",
                                  "nsrun",
                                  {kUts, kIpc, "/dev/null", kNet, "x"},
                                  "nsrun: setns: Invalid argument\n",
                                  true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Joins of another process's namespaces, given in different orders.
class NsrunJoinTest : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(NsrunJoinTest, StartsTheCommandInsideTheTargetsNamespaces) {
    NamespaceChild target =
        startInNamespaces(CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET, false, [] {
            for (;;) pause();
        });
    if (!target.failure.empty())
        GTEST_SKIP() << "cannot make a process in namespaces of its own here: " << target.failure;

    const std::string pid = std::to_string(target.child.pid());
    for (const char* ns : kNamespaces)
        ASSERT_NE(namespaceLink(pid, ns), namespaceLink("self", ns)) << ns << " is not a new one";

    std::vector<std::string> argv = {"nsrun"};
    for (int i : GetParam()) argv.push_back("/proc/" + pid + "/ns/" + kNamespaces[i]);
    argv.push_back("bryth-mock");
    const ProgramResult result = tooltest::run(NSRUN_PATH, argv, tooltest::environmentWith({}));

    // Status 0 although the command failed.
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)
        << tooltest::describeStatus(result.status) << "; stderr: " << result.err;
    EXPECT_EQ(result.out, standInReport(pid, kTargetHostname) + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(target.child.running());
}

INSTANTIATE_TEST_SUITE_P(Orders, NsrunJoinTest,
                         ::testing::Values(std::vector<int>{0, 1, 2, 3},
                                           std::vector<int>{3, 2, 1, 0},
                                           std::vector<int>{1, 3, 0, 2}),
                         [](const ::testing::TestParamInfo<std::vector<int>>& info) {
                             std::string name;
                             for (int i : info.param) name += kNamespaces[i];
                             return name;
                         });

// With its own namespaces nsrun changes nothing: the command prints what it
// prints when started directly in the same place.
TEST(NsrunOwnNamespaces, RunsTheCommandAsIfStartedDirectly) {
    const std::string problem = joinProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;

    NamespaceChild child = startInNamespaces(0, true, [] {
        if (system(NSRUN_COMMAND) == -1) _exit(126);
        const char* argv[] = {"nsrun",
                              "/proc/self/ns/uts",
                              "/proc/self/ns/ipc",
                              "/proc/self/ns/net",
                              "/proc/self/ns/mnt",
                              "bryth-mock",
                              nullptr};
        execv(NSRUN_PATH, const_cast<char**>(argv));
    });
    if (!child.failure.empty())
        GTEST_SKIP() << "cannot make a private mount namespace here: " << child.failure;

    const std::string out = readAll(child.child.out());
    const int status = child.child.waitExit(60);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << tooltest::describeStatus(status);

    // Twice the same report, in this process's namespaces but for the mount
    // namespace of the child (which holds the stand-in).
    ASSERT_EQ(out.size() % 2, 0u) << out;
    const std::string once = out.substr(0, out.size() / 2);
    EXPECT_EQ(out.substr(out.size() / 2), once);
    std::string expected;
    for (const char* ns : {"uts", "ipc", "net"}) expected += namespaceLink("self", ns) + "\n";
    EXPECT_EQ(once.substr(0, expected.size()), expected);
    const std::string rest = once.substr(std::min(expected.size(), once.size()));
    EXPECT_NE(rest.substr(0, rest.find('\n')), namespaceLink("self", "mnt"));
    EXPECT_EQ(rest.substr(rest.find('\n') + 1), hostname());
}

}  // namespace
