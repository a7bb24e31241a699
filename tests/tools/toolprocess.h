#pragma once

// The tool tests name the shared child-process helpers tooltest::...
#include "childprocess.h"
#include "tempdir.h"

namespace tooltest {
using namespace testsupport;
}  // namespace tooltest
