/*
 * Decides whether a test may run: inCi reads the CI variable, and isolationProblem returns a
 * reason why not, empty when the process seems to have its own PID namespace.
 */
#include "isolation.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

bool inCi() {
    const char* ci = std::getenv("CI");
    // Set, non-empty and not "0" counts as CI.
    return ci && *ci && std::strcmp(ci, "0") != 0;
}

std::string isolationProblem() {
    if (std::getenv("BRYTH_NOT_ISOLATED"))
        return "no PID namespace could be made for this test (scripts/isolate.sh); it would "
               "see or touch the processes and queues of the whole machine";
    // A parent of PID 1 is taken as the namespace's first process.
    if (getppid() != 1)
        return "not started by the isolating runner (scripts/isolate.sh) in a PID namespace of "
               "its own";
    return "";
}

}  // namespace testsupport
