/*
 * Helpers shared by the tests that run the windowless programs as child processes. They split a
 * process's text output into parts or lines and build an environment with no display,
 * service-manager or preload variables and a private HOME. They also put the program path in front
 * of its arguments as argv, read a wait status and poll a condition until a deadline.
 */
#include "headlessrun.h"

#include <sys/wait.h>

#include <sstream>
#include <thread>

// The process environment, read entry by entry by headlessEnvironment.
extern char** environ;

namespace headlesstest {

const std::vector<std::string> FAST = {"--no-settings", "--exposure", "1", "--sleep", "0"};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    // getline stops at the end of the text. So "a\n\nb" gives "a", "" and "b", "a\n" gives only
    // "a", and empty text gives no parts.
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

std::vector<std::string> lines(const std::string& text) {
    return split(text, '\n');
}

std::vector<std::string> headlessEnvironment(const std::string& home,
                                             const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // For an entry without '=', find returns npos, and the whole entry becomes the name.
        const std::string name = text.substr(0, text.find('='));
        // rfind(prefix, 0) == 0 is a prefix test, so every variable starting with XDG_ or
        // WATCHDOG_ is dropped.
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" ||
            name.rfind("XDG_", 0) == 0 || name == "LD_PRELOAD" || name == "NOTIFY_SOCKET" ||
            name.rfind("WATCHDOG_", 0) == 0)
            continue;
        env.push_back(text);
    }
    // HOME is appended after the filter has removed the inherited one. The extra entries follow
    // last.
    env.push_back("HOME=" + home);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> withProgram(const char* path, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), path);
    return arguments;
}

int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        // Checks the condition about every 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    return done();
}

}  // namespace headlesstest
