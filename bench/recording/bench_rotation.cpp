// The step thread's cost of a rotation in a crowded folder: a recorder with
// one-second sets (one set per step, so that every measured step cuts) and
// "keep 3" records into a folder that already holds FILES other files
// (200,000 by default). Prints the time the step that opens a new set takes
// on the calling thread (median and maximum over the steps), which is what
// the acquisition waits for, and the same for steps without a cut.
//
//   bench_rotation [FILES] [STEPS]

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "data.h"
#include "imon.h"
#include "logger.h"
#include "recordingsettings.h"
#include "steprecord.h"

namespace {

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int steps = argc > 2 ? std::atoi(argv[2]) : 40;
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    const QByteArray folder = QFile::encodeName(dir.path());
    for (int i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/noise_%07d_peaks", i);
        const int fd =
            open((folder + QByteArray(name)).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        close(fd);
    }

    RecordingSettings settings;
    settings.experimentName = dir.filePath(QStringLiteral("exp"));
    settings.useCurrentDir = true;
    settings.rotateSeconds = 1;
    settings.keepSets = 3;
    settings.minFreeMiB = -1;
    Logger logger;
    if (!logger.prepare(settings)) return 1;

    Data data(static_cast<int>(IMON_N_WAVELENGHTS));
    for (int i = 0; i < data.x.size(); ++i) data.x[i] = IMON_WAVELENGTHS[i] / 1000.0;
    StepRecord step;
    step.selected = {1530.0, 1550.0};
    const qint64 start = QDateTime::currentMSecsSinceEpoch() / 1000 * 1000;
    std::vector<double> cutMs, plainMs;
    for (int i = 0; i < steps; ++i) {
        // Two steps per second: the first of each cuts to a new set.
        for (int half = 0; half < 2; ++half) {
            step.timeMs = i * 1000 + half * 500;
            step.utc = QDateTime::fromMSecsSinceEpoch(start + step.timeMs, Qt::UTC);
            const auto before = std::chrono::steady_clock::now();
            logger.appendRawData(data);
            logger.appendPeaks({}, step.selected, step.timeMs);
            logger.appendStep(step);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
                    .count();
            (half == 0 ? cutMs : plainMs).push_back(ms);
        }
    }
    logger.finish();
    std::printf("files in folder: %d, sets: %d, keep 3\n", files, steps);
    std::printf("step with a cut:    median %.3f ms, max %.3f ms\n", median(cutMs),
                *std::max_element(cutMs.begin(), cutMs.end()));
    std::printf("step without a cut: median %.3f ms, max %.3f ms\n", median(plainMs),
                *std::max_element(plainMs.begin(), plainMs.end()));
    return 0;
}
