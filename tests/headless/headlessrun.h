#pragma once

// What the tests of the programs without a window share: a private
// environment to run them in, their exit status, and their text output cut
// into lines.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace headlesstest {

// The shortest period: exposure 1 ms + 10 ms, no sleep, no settings store.
extern const std::vector<std::string> FAST;

// The parts of `text` between `separator`s; a last part without one is kept.
std::vector<std::string> split(const std::string& text, char separator);
// The lines of a text, without their line feeds; a last line without a line
// feed is kept as it is.
std::vector<std::string> lines(const std::string& text);

// This process's environment without a display, a service manager's socket
// or watchdog, or the sanitizer's preload, with HOME set to `home` so that no
// settings store or data folder of the machine is read or written; `extra`
// entries ("NAME=value") are added.
std::vector<std::string> headlessEnvironment(const std::string& home,
                                             const std::vector<std::string>& extra = {});

// `arguments` with `path` in front, as a program's argv.
std::vector<std::string> withProgram(const char* path, std::vector<std::string> arguments);

// The exit status of a wait() status; -1 when the program did not exit.
int exitCode(int status);

// Polls `done` until it holds or `limit` has passed; its last answer.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace headlesstest
