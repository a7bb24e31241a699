// The headless programs' option parsers over any command line (arguments
// separated by NUL bytes): they run, print help or refuse with one line, and
// every value they accept lies inside the window's limits.

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "acquisitionsettings.h"
#include "fuzzsupport.h"
#include "headlessoptions.h"
#include "settingstable.h"

namespace {

// NaN and the infinities fail isfinite, so an accepted value must be a finite number within both
// limits.
bool inside(double value, const FieldLimits& limits) {
    return std::isfinite(value) && value >= limits.minimum && value <= limits.maximum;
}

// Range bounds come in pairs: accepting one without the other, or a pair narrower than
// MIN_RANGE_WIDTH, is a finding.
void checkProcessing(const ProcessingFlags& flags) {
    namespace T = SettingsTable;
    if (flags.rangeMin) FUZZ_CHECK(inside(*flags.rangeMin, T::RANGE_MIN.limits));
    if (flags.rangeMax) FUZZ_CHECK(inside(*flags.rangeMax, T::RANGE_MAX.limits));
    if (flags.rangeMin || flags.rangeMax) {
        FUZZ_CHECK(flags.rangeMin && flags.rangeMax);
        FUZZ_CHECK(*flags.rangeMax - *flags.rangeMin >= MIN_RANGE_WIDTH);
    }
    if (flags.order) FUZZ_CHECK(inside(*flags.order, T::BASELINE_ORDER.limits));
    if (flags.iterations) FUZZ_CHECK(inside(*flags.iterations, T::BASELINE_ITERATIONS.limits));
    if (flags.rising) FUZZ_CHECK(inside(*flags.rising, T::PEAK_RISING.limits));
    if (flags.falling) FUZZ_CHECK(inside(*flags.falling, T::PEAK_FALLING.limits));
    if (flags.points) FUZZ_CHECK(inside(*flags.points, T::PEAK_POINTS.limits));
}

// Only an Error outcome's text is checked: it must be one non-empty line.
void checkOutcome(const ParseOutcome& outcome) {
    if (outcome.kind == ParseOutcome::Error) {
        FUZZ_CHECK(!outcome.text.isEmpty());
        FUZZ_CHECK(!outcome.text.contains(QLatin1Char('\n')));
    }
}

}  // namespace

// The programs parse with their application object in place (the help text
// names the program from it), as here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Static so the application object lives across every input the fuzzer runs.
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    quietQt();
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<int>(size));
    // An empty input splits into one empty argument, and consecutive NULs give empty arguments, so
    // those cases are exercised too.
    QStringList arguments = text.split(QChar(0));
    arguments.prepend(QStringLiteral("bryth-record"));

    RecordOptions record;
    const ParseOutcome recordOutcome = parseRecordArguments(arguments, record);
    checkOutcome(recordOutcome);
    if (recordOutcome.kind == ParseOutcome::Run) {
        checkProcessing(record.processing);
        namespace T = SettingsTable;
        if (record.exposure) FUZZ_CHECK(inside(*record.exposure, T::EXPOSURE_TIME.limits));
        if (record.sleep) FUZZ_CHECK(inside(*record.sleep, T::EXPOSURE_WAIT.limits));
        // A duration must be finite and positive, and a count at least 1.
        if (record.durationSeconds)
            FUZZ_CHECK(std::isfinite(*record.durationSeconds) && *record.durationSeconds > 0.0);
        if (record.count) FUZZ_CHECK(*record.count >= 1);
    }

    // The same arguments go to the replay parser with only the program name changed, so one input
    // checks both parsers.
    arguments[0] = QStringLiteral("bryth-replay");
    ReplayOptions replay;
    const ParseOutcome replayOutcome = parseReplayArguments(arguments, replay);
    checkOutcome(replayOutcome);
    if (replayOutcome.kind == ParseOutcome::Run) {
        checkProcessing(replay.processing);
        // An accepted replay command line must name at least one input.
        FUZZ_CHECK(!replay.inputs.isEmpty());
        FUZZ_CHECK(replay.jobs >= 0);
    }
    return 0;
}
