// bryth-record and bryth-record-mock: acquisition and recording without a
// window (no display needed), stopped by --count, --duration, SIGINT, SIGTERM
// or SIGHUP.

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaType>
#include <QVector>
#include <cstdio>

#include "headlessoptions.h"
#include "headlessrecorder.h"
#include "headlesssettings.h"

int main(int argc, char* argv[]) {
    // Before any thread exists, so that every thread leaves the stop signals
    // to the recorder's signalfd.
    if (!HeadlessRecorder::blockStopSignals()) {
        std::fprintf(stderr, "%s: cannot block the stop signals\n", argv[0]);
        return RECORD_EXIT_FAILURE;
    }
    QCoreApplication app(argc, argv);
    // These two names locate the settings store and the recordings' folder,
    // the same as the window's.
    QCoreApplication::setOrganizationName(SETTINGS_ORGANISATION);
    QCoreApplication::setApplicationName(SETTINGS_APPLICATION);
    qRegisterMetaType<QVector<double>>("QVector<double>");
    // The backends trace every step as debug output, some 90 lines a second
    // that would fill a service's journal; QT_LOGGING_RULES brings them back.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    const QString program = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    RecordOptions options;
    const ParseOutcome parsed = parseRecordArguments(QCoreApplication::arguments(), options);
    if (parsed.kind == ParseOutcome::Help) {
        std::fputs(parsed.text.toLocal8Bit().constData(), stdout);
        return RECORD_EXIT_OK;
    }
    if (parsed.kind == ParseOutcome::Error) {
        std::fprintf(stderr, "%s\n", parsed.text.toLocal8Bit().constData());
        return RECORD_EXIT_USAGE;
    }

    RecorderConfig config;
    const QString problem = resolveRecorderConfig(options, program, config);
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s: %s\n", program.toLocal8Bit().constData(),
                     problem.toLocal8Bit().constData());
        return RECORD_EXIT_USAGE;
    }

    HeadlessRecorder recorder(config);
    return recorder.run();
}
