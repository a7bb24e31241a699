/*
 * Launches test programs as child processes with an edited environment and optional output
 * redirection, waits on them against a deadline, and turns simulator log lines into comparable
 * text. spawn builds every argument and environment array before forking, run adds a pipe and a
 * poll loop on top of spawn and ends with waitFor, and stop also relies on waitFor after its
 * SIGTERM. shape swaps per-run values for FD and PTR so that logs can be compared with fixed lists
 * such as SPECTRUM.
 */
#include "simprocess.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Declared here because unistd.h need not declare it; spawn copies the inherited variables from
// it.
extern char** environ;

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

// Callback for dl_iterate_phdr: the first loaded object whose path contains /libasan.so is stored
// in out, and returning 1 ends the walk.
int findSanitizerRuntime(dl_phdr_info* info, size_t, void* out) {
    const char* name = info->dlpi_name;
    if (name && std::strstr(name, "/libasan.so")) {
        *static_cast<std::string*>(out) = name;
        return 1;
    }
    return 0;
}

}  // namespace

std::string preloadValue() {
    std::string runtime;
    dl_iterate_phdr(findSanitizerRuntime, &runtime);
    std::string library = IMONSIM_LIBRARY;
    // With no sanitizer runtime loaded the value is the library alone; otherwise it is
    // "runtime:library", the runtime first.
    return runtime.empty() ? library : runtime + ":" + library;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
            int errFd) {
    // A std::map keeps one value per name, so a later entry for a name replaces an earlier one and
    // the child gets its variables sorted by name. Inherited entries without '=' are dropped.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& entry : env) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos)
            vars.erase(entry);
        else
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Everything the child needs is built before the fork.
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = argv;
    for (std::string& s : argStrings) args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on descriptors 1 and 2, so a pipe end made with O_CLOEXEC
        // still reaches the program while the original descriptor closes at exec.
        if (outFd >= 0) dup2(outFd, 1);
        if (errFd >= 0) dup2(errFd, 2);
        // execve does no PATH search, so argv[0] must be a path.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Polls with WNOHANG every 5 ms; a waitpid error returns -1 at once. On timeout a blocking wait
// reaps the killed child so no zombie stays, and -1 comes back although a status was read.
int waitFor(pid_t pid, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (Clock::now() < deadline) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

void stop(pid_t pid) {
    // kill with pid -1 would signal every process the caller may signal, so a failed spawn's -1 is
    // skipped.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (waitFor(pid, 5) == -1) std::fprintf(stderr, "process %d killed\n", int(pid));
}

Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           double seconds) {
    Result result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    pid_t pid = spawn(argv, env, pipeFds[1]);
    // Without closing the parent's write end, read would never return 0 and the loop would run to
    // the deadline.
    close(pipeFds[1]);
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    char chunk[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) break;
        ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        result.out.append(chunk, std::size_t(n));
    }
    close(pipeFds[0]);
    auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
    result.status = waitFor(pid, left > 0 ? left : 0.001);
    return result;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string token; in >> token;) result.push_back(token);
    return result;
}

// Example: "read 3 0x55d0 512 = 512" becomes "read FD PTR 512 = 512". An open that returned -1
// keeps it. Tokens are rejoined with single blanks; a blank line comes back unchanged.
std::string shape(const std::string& line) {
    std::vector<std::string> t = fields(line);
    if (t.empty()) return line;
    if (t[0] == "open" && t.back() != "-1") t.back() = "FD";
    if ((t[0] == "ioctl" || t[0] == "read" || t[0] == "close") && t.size() > 1) t[1] = "FD";
    if (t[0] == "ioctl" && t.size() > 4 && t[3] == "out") t[4] = "PTR";
    if (t[0] == "read" && t.size() > 2) t[2] = "PTR";
    std::string shaped;
    for (const std::string& token : t) shaped += (shaped.empty() ? "" : " ") + token;
    return shaped;
}

std::vector<std::string> shapes(const std::vector<std::string>& lines) {
    std::vector<std::string> shaped;
    for (const std::string& line : lines) shaped.push_back(shape(line));
    return shaped;
}

// Compared with shaped log sections, hence FD and PTR in place of per-run values.
const std::vector<std::string> SPECTRUM = {
    "ioctl FD 0x4002BD2F int 1 = 0",   "ioctl FD 0x8008BD41 out PTR = 0",
    "read FD PTR 512 = 512",           "read FD PTR 1024 = 1024",
    "ioctl FD 0x8008BD42 out PTR = 0", "ioctl FD 0xBD31 none = 0",
    "ioctl FD 0x8008BD41 out PTR = 0", "ioctl FD 0x8008BD44 out PTR = 0",
    "ioctl FD 0x8008BD42 out PTR = 0"};

}  // namespace simtest
