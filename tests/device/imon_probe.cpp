// Drives the driver backend through a scenario given on the command line and prints
// what it observed, one line per command, for tests that run it under the
// simulated driver. Between commands it appends "# COMMAND" to the simulator's log
// (IMONSIM_LOG), so that a test can tell which driver operations each command sent.
//
// Commands:
//   use N                     direct the following commands to backend N (0 or 1;
//                             0 at the start)
//   new                       construct the backend
//   init CYCLE EXPOSURE PATH  initialize(CYCLE, EXPOSURE, PATH)
//   prefill                   make the record 3 points of -1 (a sentinel)
//   acquire                   acquire into the record
//   finalize                  finalize()
//   delete                    destroy the backend
//   skip N                    acquire N times, printing only the last result
//   peaks                     run the program's default processing chain on the
//                             record and print "peaks ..." (nm)
//
// Output per command: "COMMAND ok" or "COMMAND error MESSAGE", then " | initialized=B
// size=N", where N is the size of the record. After "acquire" a line "x ..." and a
// line "y ..." list the record's values.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "data.h"
#include "defaults.h"
#include "imon.h"

namespace {

void mark(const std::string& command) {
    const char* log = std::getenv("IMONSIM_LOG");
    if (!log) return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = "# " + command + "\n";
    if (write(fd, line.data(), line.size()) < 0) std::perror("mark");
    close(fd);
}

void printValues(const char* name, const QVector<double>& v) {
    std::printf("%s", name);
    for (double value : v) std::printf(" %.17g", value);
    std::printf("\n");
}

int usage() {
    std::fprintf(stderr, "usage: imon_probe COMMAND...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    IMON* backends[2] = {nullptr, nullptr};
    IMON** current = &backends[0];
    Data data;
    for (int i = 1; i < argc; ++i) {
        std::string command = argv[i];
        mark(command);
        std::string error;
        IMON*& imon = *current;
        try {
            if (command == "use" && i + 1 < argc) {
                current = &backends[std::atoi(argv[++i]) == 1 ? 1 : 0];
            } else if (command == "new") {
                imon = new IMON;
            } else if (command == "init" && i + 3 < argc && imon) {
                i += 3;
                imon->initialize(std::atof(argv[i - 2]), std::atof(argv[i - 1]), argv[i]);
            } else if (command == "prefill") {
                data.x.fill(-1.0, 3);
                data.y.fill(-1.0, 3);
            } else if (command == "acquire" && imon) {
                imon->acquire(data);
            } else if (command == "skip" && i + 1 < argc && imon) {
                for (int n = std::atoi(argv[++i]); n > 0; --n) imon->acquire(data);
            } else if (command == "peaks") {
                data.removeBaseline(BASELINE_ORDER, BASELINE_ITERS);
                data.setRange(RANGE_MIN, RANGE_MAX);
                data.calcBounds();
                data.scaleX(ScaleInfo(0.0, 1.0));
                data.scaleY(ScaleInfo(0.0, 1.0));
                printValues("peaks", data.detectPeaks(PEAK_RISING, PEAK_FALLING, PEAK_POINTS));
            } else if (command == "finalize" && imon) {
                imon->finalize();
            } else if (command == "delete" && imon) {
                delete imon;
                imon = nullptr;
            } else {
                return usage();
            }
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        std::printf("%s %s%s | initialized=%d size=%d\n", command.c_str(),
                    error.empty() ? "ok" : "error ", error.c_str(),
                    *current ? (*current)->initialized : 0, int(data.y.size()));
        if (command == "acquire") {
            printValues("x", data.x);
            printValues("y", data.y);
        }
        std::fflush(stdout);
    }
    return 0;
}
