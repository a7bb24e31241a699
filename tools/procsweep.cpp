// procsweep: decides whether a measurement program of the installation is alive
// by attaching to its queue, and when neither answers kills the nstest helpers
// left behind in both installation directories. Reads no arguments and always
// ends with status 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shmcourier.h"

namespace {

// The sibling program is probed first: one call and up to 12 retries.
constexpr const char* kSiblingProcess = "glimmerscand";
constexpr const char* kSiblingQueue = "pfgs";
constexpr int kSiblingAttempts = 13;

// Then the GUI program of this system, up to 12 calls.
constexpr const char* kGuiProcess = "bryth";
constexpr const char* kGuiQueue = "brythpeaks";
constexpr int kGuiAttempts = 12;

// pkill matches the pattern against each process's whole command line, which
// for the shell that system() starts holds the pattern too: pkill would kill
// that shell and go on alone while procsweep went on to the next command or
// ended. The shell therefore replaces itself with pkill, so each command has
// finished when system() returns.
//
// The pattern holds a command line that starts with the program's path, alone
// or followed by its arguments; a command line that merely mentions the path
// ("less /usr/lib/bryth/nstest.log", an editor opening the program) or a
// longer name beside it ("nstest.log", "nstest2") is left alone. pkill reads
// the pattern as an extended regular expression: the directory's dots are
// escaped, and the pattern is quoted for the shell. The directories hold only
// letters, digits and /._- (checked when the build is configured).
std::string killPattern(const char* installationDir) {
    std::string pattern = "^";
    for (const char* c = installationDir; *c; ++c) {
        if (*c == '.') pattern += '\\';
        pattern += *c;
    }
    return pattern + "/nstest( |$)";
}

std::string killCommand(const char* installationDir) {
    return "exec pkill -f -9 '" + killPattern(installationDir) + "'";
}

void runIgnoringResult(const std::string& command) {
    // The kill commands find nothing to kill in the common case; their status
    // carries no information for the caller.
    if (std::system(command.c_str()) == -1) {
    }
}

}  // namespace

int main() {
    int id = shmcourier_connectmmap(kSiblingProcess, kSiblingQueue);
    for (int attempt = 1; id == -1 && attempt < kSiblingAttempts; ++attempt) {
        id = shmcourier_connectmmap(kSiblingProcess, kSiblingQueue);
        sleep(0);
    }
    for (int attempt = 0; id == -1 && attempt < kGuiAttempts; ++attempt) {
        id = shmcourier_connectmmap(kGuiProcess, kGuiQueue);
        sleep(0);
    }

    if (id == -1) {
        std::puts("Glimmerscan not running");
        // The line must be out before the shell commands write anything.
        std::fflush(stdout);
        runIgnoringResult(killCommand(BRYTH_GLIMMERSCAN_DIR));
        runIgnoringResult(killCommand(BRYTH_NSTEST_DIR));
    } else {
        // The line names the sibling program whichever program answered.
        std::puts("Glimmerscan already running");
    }
    return 0;
}
