#pragma once

#include "tempdir.h"

// Running programs under the simulated driver: child processes with the preload
// library in their environment, a deadline, and clean-up.

#include <sys/types.h>

#include <string>
#include <vector>

namespace simtest {

// The LD_PRELOAD value that loads the simulated driver into a child of this
// process. A sanitizer runtime loaded here comes first, as that runtime requires.
std::string preloadValue();

using TempDir = testsupport::TempDir;

// Starts argv[0] (a path) with this process's environment changed by `env`: an
// entry "NAME=VALUE" sets a variable, an entry "NAME" removes it. Standard output
// goes to `outFd` and standard error to `errFd` when they are not -1. Returns the pid; a failed
// exec ends the child with status 127.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int outFd = -1, int errFd = -1);

// Waits up to `seconds` for `pid`; kills it (SIGKILL) and reaps it when the time is
// up. Returns the wait status, or -1 when it had to be killed.
int waitFor(pid_t pid, double seconds);

// Sends SIGTERM, waits a little, then SIGKILL; always reaps.
void stop(pid_t pid);

struct Result {
    int status = -1;  // wait status; -1 after a timeout
    std::string out;  // everything written to standard output
};

// Runs a program to its end (at most `seconds`) and collects its standard output.
Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           double seconds = 30);

using testsupport::readFile;
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> splitLines(const std::string& text);
// The blank-separated fields of a line.
std::vector<std::string> fields(const std::string& line);

// A line of the simulator's log with what varies between runs (descriptor numbers,
// pointers) replaced by FD and PTR.
std::string shape(const std::string& line);
std::vector<std::string> shapes(const std::vector<std::string>& lines);

// The nine driver operations of one spectrum, shaped.
extern const std::vector<std::string> SPECTRUM;

}  // namespace simtest
