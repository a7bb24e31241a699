#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// True when the environment variable CI is set (to anything but "" or "0"):
// there a test that cannot set up what it needs fails instead of skipping, so
// that a green CI always means that it ran.
bool inCi();

// Empty when this process runs alone in a PID namespace made for it by
// scripts/isolate.sh (its shell is PID 1 and this process its child); else
// why not. Queue discovery walks all of /proc, so a test that creates or looks
// for a queue needs this.
std::string isolationProblem();

}  // namespace testsupport

// Ends the current test when `problem` (a std::string) is not empty: a skip
// on a developer's machine, a failure under CI. Use at the top of a test body
// or of SetUp().
#define BRYTH_REQUIRE_SETUP(problem)                            \
    do {                                                        \
        const std::string brythProblem_ = (problem);            \
        if (!brythProblem_.empty()) {                           \
            if (::testsupport::inCi()) FAIL() << brythProblem_; \
            GTEST_SKIP() << brythProblem_;                      \
        }                                                       \
    } while (0)

// The isolation check of tests that create or look for queues, or that
// mount, kill or unshare: skips on a developer's machine, fails under CI.
#define BRYTH_REQUIRE_ISOLATION() BRYTH_REQUIRE_SETUP(::testsupport::isolationProblem())
