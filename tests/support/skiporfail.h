// Skipping a test that cannot set up what it needs (a PID namespace of its
// own, root): allowed on a developer's machine, a failure in CI (environment
// variable CI set and not empty), so that a green CI run always means that
// every test ran.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

inline bool runsInCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != 0;
}

}  // namespace testsupport

// Ends the current test (a void function): skipped with `reason`, or failed
// with it in CI. `reason` is anything a test message can stream.
#define BRYTH_SKIP_OR_FAIL(reason)                                   \
    do {                                                             \
        if (testsupport::runsInCi()) {                               \
            FAIL() << "cannot run in CI, where it must: " << reason; \
        } else {                                                     \
            GTEST_SKIP() << reason;                                  \
        }                                                            \
    } while (0)
