/*
 * Starts test programs as child processes and collects their output and wait status. spawn is the
 * shared core: it forks, wires the child's standard descriptors, and uses a close-on-exec status
 * pipe so the parent learns whether execve succeeded before it returns. start wraps the pid and an
 * optional stdout read end in a Child, which kills and reaps on destruction or reassignment; run
 * instead drains both outputs with poll until the pipes close or a deadline passes, then reaps.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// The pointers borrow from `strings`, which must outlive the result; the trailing null is the
// terminator execve expects.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

void makePipe(int fds[2]) {
    // O_CLOEXEC keeps these ends out of exec'd programs, so a child inherits only what dup2 hands
    // it.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
}

// Monotonic seconds, unaffected by wall-clock changes; used only for deadlines.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Forks and execs; the child's descriptors 1 and 2 become `outFd` and `errFd`
// (-1: /dev/null). Returns after the exec succeeded; throws when it failed.
pid_t spawn(const std::string& path, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, int outFd, int errFd,
            const std::string& cwd = "") {
    // The child writes its errno here only when chdir or execve fails; a successful exec closes
    // the write end by itself, so the parent's read sees end of file.
    int status[2];
    makePipe(status);
    // Built before fork so the child has nothing left to allocate before execve.
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(env);
    pid_t pid = fork();
    if (pid == -1) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        // A dup2 copy does not carry close-on-exec, so descriptors 1 and 2 survive the exec
        // although the pipes were made close-on-exec.
        dup2(outFd >= 0 ? outFd : null, 1);
        dup2(errFd >= 0 ? errFd : null, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            int error = errno;
            if (write(status[1], &error, sizeof error) < 0) {
            }
            // _exit skips exit handlers and stdio flushing copied from the parent by fork.
            _exit(127);
        }
        execve(path.c_str(), args.data(), envp.data());
        int error = errno;
        if (write(status[1], &error, sizeof error) < 0) {
        }
        _exit(127);
    }
    // The parent must drop its write end, or the read below would never see end of file.
    close(status[1]);
    int error = 0;
    ssize_t got;
    do {
        got = read(status[0], &error, sizeof error);
    } while (got == -1 && errno == EINTR);
    close(status[0]);
    // A read of more than 0 bytes means the child reported an error and is exiting with 127, so it
    // is reaped before throwing.
    if (got > 0) {
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("exec " + path + ": " + strerror(error));
    }
    return pid;
}

}  // namespace

// Works through assignment because the members already hold -1, so nothing is killed or closed.
Child::Child(Child&& other) noexcept {
    *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // A process this object already holds is killed and reaped first, so assignment does not
        // leave it running.
        if (pid_ > 0) kill();
        if (out_ >= 0) close(out_);
        pid_ = other.pid_;
        out_ = other.out_;
        status_ = other.status_;
        other.pid_ = -1;
        other.out_ = -1;
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0) kill();
    if (out_ >= 0) close(out_);
}

std::string Child::readLine() {
    std::string line;
    char c;
    // One byte at a time so nothing after the line feed is taken from the pipe.
    while (out_ >= 0) {
        ssize_t got = read(out_, &c, 1);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) break;
        line += c;
        if (c == '\n') break;
    }
    return line;
}

bool Child::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // Returns 0 while it runs; an error also counts as running. Once reaped, pid_ is -1 so no
    // later wait targets a reused pid.
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

int Child::waitExit(int limitSeconds) {
    const double deadline = now() + limitSeconds;
    while (running()) {
        if (now() > deadline) return -1;
        usleep(2000);
    }
    return status_;
}

int Child::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
        }
        status_ = status;
        pid_ = -1;
    }
    return status_;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> env = overrides;
    // Overrides come first; an inherited entry is dropped when an override starts with its name
    // plus "=": with {"HOME=/t"}, "HOME=/root" goes and "PATH=..." stays.
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& o : overrides)
            replaced |= o.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) env.push_back(text);
    }
    return env;
}

Child start(const std::string& path, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, bool captureOut, const std::string& cwd) {
    int out[2] = {-1, -1};
    if (captureOut) makePipe(out);
    pid_t pid;
    try {
        // Passing 2 leaves standard error as this process's; with no capture out[1] is -1 and the
        // child gets /dev/null.
        pid = spawn(path, argv, env, out[1], 2, cwd);
    } catch (...) {
        if (captureOut) {
            close(out[0]);
            close(out[1]);
        }
        throw;
    }
    if (captureOut) close(out[1]);
    return Child(pid, out[0]);
}

ProgramResult run(const std::string& path, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, int limitSeconds) {
    int out[2], err[2];
    makePipe(out);
    makePipe(err);
    pid_t pid;
    try {
        pid = spawn(path, argv, env, out[1], err[1]);
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        throw;
    }
    close(out[1]);
    close(err[1]);

    ProgramResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    const double deadline = now() + limitSeconds;
    bool killed = false;
    while (open > 0) {
        // Goes negative after the deadline; after the kill, poll waits a second at a time, and
        // five seconds later the loop stops even with pipes still open.
        int left = static_cast<int>((deadline - now()) * 1000);
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // Something it started may still hold the pipes; give up on them.
        if (killed && left < -5000) break;
        int ready = poll(fds, 2, left > 0 ? left : 1000);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, got);
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    // After a timeout the status reports the SIGKILL.
    while (waitpid(pid, &result.status, 0) == -1 && errno == EINTR) {
    }
    return result;
}

std::string describeStatus(int status) {
    std::ostringstream text;
    if (status == -1)
        text << "still running";
    else if (WIFEXITED(status))
        text << "exited with " << WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        text << "killed by signal " << WTERMSIG(status);
    else
        text << "wait status " << status;
    return text.str();
}

}  // namespace testsupport
