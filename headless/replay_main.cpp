// bryth-replay RAW...: finds the peaks again in recorded raw spectra.

#include <QCoreApplication>
#include <QFileInfo>
#include <QMap>
#include <csignal>
#include <cstdio>
#include <thread>

#include "headlessoptions.h"
#include "headlesssettings.h"
#include "replay.h"
#include "terminalprogress.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(SETTINGS_ORGANISATION);
    QCoreApplication::setApplicationName(SETTINGS_APPLICATION);

    ReplayOptions options;
    // Help text goes to standard output with exit code 0; a usage error goes to standard error
    // with code 2.
    const ParseOutcome parsed = parseReplayArguments(QCoreApplication::arguments(), options);
    if (parsed.kind == ParseOutcome::Help) {
        std::fputs(parsed.text.toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parsed.kind == ParseOutcome::Error) {
        std::fprintf(stderr, "%s\n", parsed.text.toLocal8Bit().constData());
        return 2;
    }

    // Each input must be a regular file (a pipe or a device reads as an empty
    // or an endless recording), and no two inputs may write the same output.
    QMap<QString, QString> outputs;
    for (const QString& input : options.inputs) {
        const QFileInfo info(input);
        // A missing input passes this check; the read in replayFile then fails and reports it.
        if (info.exists() && !info.isFile()) {
            std::fprintf(stderr, "bryth-replay: %s: not a regular file\n",
                         input.toLocal8Bit().constData());
            return 2;
        }
        const QString output =
            QFileInfo(replayOutputBase(input, options.outputDir)).absoluteFilePath();
        if (outputs.contains(output)) {
            std::fprintf(stderr, "bryth-replay: %s and %s would write the same output files\n",
                         outputs[output].toLocal8Bit().constData(),
                         input.toLocal8Bit().constData());
            return 2;
        }
        outputs.insert(output, input);
    }

    // A stop signal removes the temporary output before the program ends as
    // the signal would end it.
    struct sigaction stop = {};
    // The signal being handled stays blocked while the handler runs, so raise delivers it only
    // after the handler returns. The default action restored just before then ends the process as
    // the signal normally would.
    stop.sa_handler = [](int signal) {
        removeReplayTemporaries();
        ::signal(signal, SIG_DFL);
        raise(signal);
    };
    sigemptyset(&stop.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &stop, nullptr);

    const std::unique_ptr<QSettings> settings = openHeadlessSettings(options.processing);
    ReplayConfig config;
    config.chain = loadChainSettings(settings.get(), options.processing);
    // hardware_concurrency may report 0, hence the floor of 1 when no job count was given.
    config.jobs =
        options.jobs > 0 ? options.jobs : int(std::max(1u, std::thread::hardware_concurrency()));
    config.keepGoing = options.keepGoing;
    config.flags = options.processing;
    if (settings) config.sensorOptions = loadSensorOptions(*settings);
    // The flags are applied after the stored options, so they win over them. Without settings they
    // apply over the defaults.
    options.processing.applyTo(config.sensorOptions);
    const QString sensorsError =
        loadSensorTable(settings.get(), options.processing, config.sensors);
    if (!sensorsError.isEmpty()) {
        std::fprintf(stderr, "bryth-replay: %s\n", sensorsError.toLocal8Bit().constData());
        return 2;
    }

    // Inputs are replayed one after another, and the first failure stops the rest. Code 2 means an
    // HDF5 input refused as damaged, and 1 any other failure.
    for (const QString& input : options.inputs) {
        ReplayReport report;
        TerminalProgress bar(QFileInfo(input).fileName());
        const bool ok = replayFile(input, options.outputDir, config, report,
                                   [&bar](qint64 done, qint64 total, qint64 spectra) {
                                       bar.update(done, total, spectra);
                                   });
        // The bar's line is ended before any message, so the message starts on a line of its own.
        bar.finish();
        if (!ok) {
            std::fprintf(stderr, "bryth-replay: %s\n", report.error.toLocal8Bit().constData());
            return report.refused ? 2 : 1;
        }
        // When blocks were skipped, report.error holds the position of the first skipped block,
        // not a failure.
        if (report.skipped > 0)
            std::fprintf(stderr,
                         "bryth-replay: %s: skipped %lld malformed block(s), the first at %s\n",
                         input.toLocal8Bit().constData(), static_cast<long long>(report.skipped),
                         report.error.toLocal8Bit().constData());
    }
    return 0;
}
