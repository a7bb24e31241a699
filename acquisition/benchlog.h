#pragma once

#include <QByteArray>

// Figures for the window benchmark (bench/app/run_window_bench.sh), off unless
// the environment variable BRYTH_BENCH_LOG names a file when the program
// starts. Each line is `<ms since 1970> <kind> <figures...>`, appended to that
// file with one write, so that the GUI thread and the session's thread can
// both log into it. While off, nothing is opened and enabled() is the only
// cost.
namespace benchlog {

// The variable's name.
constexpr const char* ENV_VARIABLE = "BRYTH_BENCH_LOG";

// The file is open (read once, at the first call).
bool enabled();
// Appends one line with the current time, `kind` and `figures` (space
// separated, no newline); does nothing while off.
void write(const char* kind, const QByteArray& figures);

}  // namespace benchlog
