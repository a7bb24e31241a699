#pragma once

// Child processes for tests: start a program with a chosen argv[0] and
// environment, collect what it writes, and reap it.

#include <sys/types.h>

#include <string>
#include <vector>

#include "tempdir.h"

namespace testsupport {

struct ProgramResult {
    int status = -1;  // raw wait status
    std::string out;
    std::string err;
};

// A running child. `out` is the read end of its standard output when it was
// asked for, else -1. The destructor kills and reaps a child still running.
class Child {
public:
    Child() = default;
    Child(pid_t pid, int out) : pid_(pid), out_(out) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    int out() const { return out_; }
    // Reads its standard output up to and including the next line feed, or
    // to the end; "" when nothing more comes.
    std::string readLine();
    // True while it has not ended (and was not reaped).
    bool running();
    // Waits up to `limitSeconds` for its end and returns the wait status;
    // -1 when it did not end in that time (it is then still running).
    int waitExit(int limitSeconds);
    // SIGKILL and reap; the wait status.
    int kill();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
};

// The environment of this process with `overrides` ("NAME=value") in place of
// or beside the entries of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

// Starts `path` with the arguments `argv` (argv[0] included, and free to differ
// from `path`) and the environment `env`. Returns once the program image has
// been replaced, so its /proc/PID/cmdline is already the new one. Standard
// output goes to a pipe when `captureOut` is set, else to /dev/null; standard
// error stays this process's. It runs in `cwd` when that is not empty. Throws
// std::runtime_error when exec fails.
Child start(const std::string& path, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, bool captureOut, const std::string& cwd = "");

// Runs `path` to its end and collects both outputs. A program that has not
// ended after `limitSeconds` is killed (its status then says so).
ProgramResult run(const std::string& path, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, int limitSeconds = 60);

// "exited with 1", "killed by signal 9", ... for failure messages.
std::string describeStatus(int status);

}  // namespace testsupport
