// Test helper: a process that publishes peaks the way bryth does, through the
// recorder (which creates the queue "brythpeaks" when it prepares a run). Its
// name contains "bryth", so readers looking for bryth find it.
//
// Prints "mapid N", then reads standard input line by line: every line holds
// the peak values of one step, separated by blanks ("-" for a step without
// peaks), and is published as one step; "published K" follows each. Ends at
// the end of its input.

#include <QVector>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "logger.h"

int main() {
    Logger logger(nullptr);
    // An empty experiment name: nothing is recorded, the queue is made.
    logger.prepare(RecordingSettings());
    std::printf("mapid %d\n", openPeakQueue());
    std::fflush(stdout);

    std::string line;
    int steps = 0;
    while (std::getline(std::cin, line)) {
        QVector<double> peaks;
        std::istringstream values(line);
        double value;
        while (values >> value) peaks.append(value);
        logger.appendPeaks({}, peaks, steps * 100);
        std::printf("published %d\n", ++steps);
        std::fflush(stdout);
    }
    return 0;
}
