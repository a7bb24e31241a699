/*
 * Turns the command lines of the headless recorder and of the replay tool into option structs.
 * Each parse function builds a QCommandLineParser, adds the processing options the two tools
 * share, and first rewrites "--range LO HI" into one value with joinRange so the parser can take
 * it. Every value is then checked against the settings table's limits or its own range. Any
 * problem is thrown as BadValue inside the try, caught at the end, and returned as one error line
 * that starts with the program name. The caller's struct is assigned only after every check
 * passed, and ProcessingFlags::applyTo later lays the flags that were given over loaded chain and
 * sensor settings.
 */
#include "headlessoptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <cmath>
#include <limits>

#include "acquisitionsettings.h"
#include "fileset.h"
#include "sensors.h"
#include "settingstable.h"
#include "stepchain.h"

namespace {

// The two values of --range travel through the parser as one, joined by this.
const QChar RANGE_JOIN = QChar(' ');

// Thrown inside a parse to end it with a one-line message.
struct BadValue {
    // The message without the program name; the catch in each parse function puts the name in
    // front.
    QString text;
};

// The braced lists at the call sites, such as {"name"}, become the option's QStringList of names.
QCommandLineOption valueOption(const QStringList& names, const QString& description,
                               const QString& valueName) {
    return QCommandLineOption(names, description, valueName);
}

// Rejects text that does not parse, any infinite or NaN result, and values outside [min, max]; for
// example "--duration 2e9" with a maximum of 1e9 throws.
double number(const QString& flag, const QString& text, double min, double max) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < min || value > max)
        throw BadValue{QStringLiteral("%1: not a number from %2 to %3: '%4'")
                           .arg(flag)
                           .arg(min)
                           .arg(max)
                           .arg(text)};
    return value;
}

// "MIN to MAX" of a field, for the help text.
QString limitsText(const NumberSetting& setting) {
    return QStringLiteral("%1 to %2").arg(setting.limits.minimum).arg(setting.limits.maximum);
}

// The value of a flag that sets a field of the window: within that field's
// limits, as the settings table gives them.
double fieldValue(const NumberSetting& setting, const QString& text) {
    double value = 0.0;
    // parseNumberFlag gives an empty reason on success and fills value; a non-empty reason ends
    // the whole parse as a BadValue.
    const QString reason = parseNumberFlag(setting.flag, text, setting.limits, value);
    if (!reason.isEmpty()) throw BadValue{reason};
    return value;
}

// A fraction such as "1.5" fails toLongLong and is refused like any out-of-range value; for
// example "--count 0" with a minimum of 1 throws.
qint64 integer(const QString& flag, const QString& text, qint64 min, qint64 max) {
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    if (!ok || value < min || value > max)
        throw BadValue{QStringLiteral("%1: not a whole number from %2 to %3: '%4'")
                           .arg(flag)
                           .arg(min)
                           .arg(max)
                           .arg(text)};
    return value;
}

// Moves "--range LO HI" into the single-valued form the parser understands.
QStringList joinRange(const QStringList& arguments) {
    // The list still holds the program name at index 0, as QCommandLineParser::parse expects, and
    // it is copied through like any other argument.
    QStringList joined;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Everything after "--" is positional, so it is copied unchanged and a literal "--range"
        // there is not joined.
        if (argument == QLatin1String("--")) {
            joined += arguments.mid(i);
            break;
        }
        if (argument != QLatin1String("--range")) {
            joined.append(argument);
            continue;
        }
        // Both values must follow the flag: for ["prog", "--range", "1500"] the size is 3, i is 1,
        // and i + 2 = 3 is not below 3, so it throws.
        if (i + 2 >= arguments.size())
            throw BadValue{QStringLiteral("--range needs two values: LO HI")};
        joined.append(argument);
        // Joining before the parser sees them lets a value that starts with a dash, such as "-5",
        // be taken as a value rather than an option; readProcessingOptions splits on the same
        // character.
        joined.append(arguments[i + 1] + RANGE_JOIN + arguments[i + 2]);
        // Steps past the two values just consumed.
        i += 2;
    }
    return joined;
}

// Both tools call this, so record and replay accept the same processing flags, and the help texts
// show the limits straight from the settings table.
void addProcessingOptions(QCommandLineParser& parser) {
    parser.addOption(valueOption(
        {"settings"}, "Read the settings from FILE instead of the settings store.", "FILE"));
    parser.addOption(
        QCommandLineOption(QStringLiteral("no-settings"), "Start from the built-in defaults."));
    namespace T = SettingsTable;
    parser.addOption(valueOption(
        {"range"},
        QStringLiteral(
            "Wavelength window in nm (two values: LO HI; LO %1, HI %2, HI at least LO + %3).")
            .arg(limitsText(T::RANGE_MIN), limitsText(T::RANGE_MAX))
            .arg(MIN_RANGE_WIDTH),
        "LO HI"));
    parser.addOption(valueOption(
        {"order"}, "Order of the baseline polynomial (" + limitsText(T::BASELINE_ORDER) + ").",
        "N"));
    parser.addOption(valueOption({"iterations"},
                                 "Baseline iteration limit; 0 removes no baseline (" +
                                     limitsText(T::BASELINE_ITERATIONS) + ").",
                                 "N"));
    parser.addOption(valueOption(
        {"rising"}, "Rising threshold, multiple of the mean (" + limitsText(T::PEAK_RISING) + ").",
        "X"));
    parser.addOption(valueOption(
        {"falling"},
        "Falling threshold, multiple of the mean (" + limitsText(T::PEAK_FALLING) + ").", "X"));
    parser.addOption(valueOption(
        {"points"}, "Points of the Gaussian fit window (" + limitsText(T::PEAK_POINTS) + ").",
        "N"));
    parser.addOption(
        valueOption({"fbgs"}, "Selected FBGs: 1-based peak numbers such as 3,1, or all.", "LIST"));
    parser.addOption(
        valueOption({"sensors"}, "Sensor table (CSV) to assign the peaks to.", "FILE"));
    parser.addOption(valueOption({"sensor-threshold"},
                                 "A sensor's grating counts from this many times the noise (" +
                                     limitsText(T::SENSOR_THRESHOLD) + ").",
                                 "K"));
    parser.addOption(valueOption(
        {"sensor-average"},
        "One sensors line per N steps, each value their mean (" + limitsText(T::SENSOR_AVERAGE) + ").",
        "N"));
    parser.addOption(QCommandLineOption(QStringLiteral("uncertainty"),
                                        "A standard error after every sensor value."));
}

void readProcessingOptions(const QCommandLineParser& parser, ProcessingFlags& flags) {
    // Checked before either is read, so the two flags cannot both be given.
    if (parser.isSet("settings") && parser.isSet("no-settings"))
        throw BadValue{QStringLiteral("--settings and --no-settings exclude each other")};
    if (parser.isSet("settings")) {
        flags.settingsFile = parser.value("settings");
        // A settings file that does not exist would silently give the defaults.
        if (!QFileInfo(flags.settingsFile).isFile())
            throw BadValue{
                QStringLiteral("--settings: no such file: '%1'").arg(flags.settingsFile)};
    }
    flags.noSettings = parser.isSet("no-settings");
    namespace T = SettingsTable;
    if (parser.isSet("range")) {
        // A value that held a space of its own splits into more than two parts and is refused
        // here.
        const QStringList values = parser.value("range").split(RANGE_JOIN);
        if (values.size() != 2) throw BadValue{QStringLiteral("--range needs two values: LO HI")};
        // Each bound is checked against its own field's limits before the width between them is
        // checked.
        flags.rangeMin = fieldValue(T::RANGE_MIN, values[0]);
        flags.rangeMax = fieldValue(T::RANGE_MAX, values[1]);
        // Both optionals were just set, so dereferencing them is defined; HI below LO +
        // MIN_RANGE_WIDTH is refused.
        if (*flags.rangeMax - *flags.rangeMin < MIN_RANGE_WIDTH)
            throw BadValue{
                QStringLiteral("--range: HI must be at least LO + %1 nm").arg(MIN_RANGE_WIDTH)};
    }
    if (parser.isSet("order"))
        flags.order = int(fieldValue(T::BASELINE_ORDER, parser.value("order")));
    if (parser.isSet("iterations"))
        flags.iterations = int(fieldValue(T::BASELINE_ITERATIONS, parser.value("iterations")));
    if (parser.isSet("rising")) flags.rising = fieldValue(T::PEAK_RISING, parser.value("rising"));
    if (parser.isSet("falling"))
        flags.falling = fieldValue(T::PEAK_FALLING, parser.value("falling"));
    if (parser.isSet("points"))
        flags.points = int(fieldValue(T::PEAK_POINTS, parser.value("points")));
    // Kept as text and not checked here; applyTo copies it into fbgSelection.
    if (parser.isSet("fbgs")) flags.fbgs = parser.value("fbgs");
    if (parser.isSet("sensor-threshold"))
        flags.sensorThreshold = fieldValue(T::SENSOR_THRESHOLD, parser.value("sensor-threshold"));
    if (parser.isSet("sensor-average"))
        flags.sensorAverage = int(fieldValue(T::SENSOR_AVERAGE, parser.value("sensor-average")));
    // The flag can only turn the option on, and applyTo only ever sets it to true.
    flags.uncertainty = parser.isSet("uncertainty");
    if (parser.isSet("sensors")) {
        flags.sensorsFile = parser.value("sensors");
        // Only the file's existence is checked here; its content is not parsed.
        if (!QFileInfo(*flags.sensorsFile).isFile())
            throw BadValue{QStringLiteral("--sensors: no such file: '%1'").arg(*flags.sensorsFile)};
    }
}

// Runs `parser` over `arguments`; a failure becomes a BadValue.
void parseOrThrow(QCommandLineParser& parser, const QStringList& arguments) {
    // In this mode a single-dash word is read as grouped short options, so "-range" is not taken
    // as "--range".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // joinRange may throw its own BadValue before the parser runs; otherwise the parser's own
    // error text, such as for an unknown option, becomes the message.
    if (!parser.parse(joinRange(arguments))) throw BadValue{parser.errorText()};
}

// The one line of an error message: control characters of the arguments it
// quotes (a line feed would start a second line in a journal) as \xNN.
QString oneLine(const QString& text) {
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        // Only C0 controls and DEL are escaped, so a line feed becomes "\x0a"; characters above
        // 0x7f pass through unchanged.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            line += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            line += c;
    }
    return line;
}

QString programName(const QStringList& arguments, const char* fallback) {
    // Strips the folder: "/usr/bin/bryth-record" gives "bryth-record"; the fallback covers an
    // empty argument list.
    return arguments.isEmpty() ? QString::fromLatin1(fallback)
                               : QFileInfo(arguments.first()).fileName();
}

}  // namespace

// Gives the duration in seconds, or -1 for any text it refuses.
qint64 parseRotateDuration(const QString& text) {
    const QString trimmed = text.trimmed();
    // A bare "0" is the only number allowed without a unit.
    if (trimmed == QLatin1String("0")) return 0;
    // Anything else needs at least one digit before its unit, so "h" alone is refused.
    if (trimmed.size() < 2) return -1;
    const QChar unit = trimmed.back();
    qint64 factor = 0;
    if (unit == QLatin1Char('s')) factor = 1;
    else if (unit == QLatin1Char('m')) factor = 60;
    else if (unit == QLatin1Char('h')) factor = 3600;
    else if (unit == QLatin1Char('d')) factor = 86400;
    else return -1;
    bool ok = false;
    // The unit is cut off before parsing, so "1.5h" fails here and "-5m" fails the sign check.
    const qint64 count = trimmed.left(trimmed.size() - 1).toLongLong(&ok);
    if (!ok || count < 0) return -1;
    const qint64 maximum = qint64(SettingsTable::ROTATE_SECONDS.limits.maximum);
    // Comparing with maximum / factor, rounded down, avoids overflowing count * factor; if the
    // maximum were 3600, "60m" would give 3600 and "61m" would be refused, since 61 is more than
    // 60.
    if (count > maximum / factor) return -1;
    return count * factor;
}

// Only flags that were given replace a value, so every other field keeps what the settings file or
// the defaults put there.
void ProcessingFlags::applyTo(ChainSettings& settings) const {
    if (rangeMin) settings.rangeMin = *rangeMin;
    if (rangeMax) settings.rangeMax = *rangeMax;
    if (order) settings.baselineOrder = *order;
    if (iterations) settings.baselineIterations = *iterations;
    if (rising) settings.rising = *rising;
    if (falling) settings.falling = *falling;
    if (points) settings.points = *points;
    if (fbgs) settings.fbgSelection = *fbgs;
}

// The same rule as for the chain: only flags that were given change the options.
void ProcessingFlags::applyTo(SensorOptions& options) const {
    if (sensorThreshold) options.threshold = *sensorThreshold;
    if (sensorAverage) options.averageSteps = *sensorAverage;
    if (uncertainty) options.uncertainties = true;
}

ParseOutcome parseRecordArguments(const QStringList& arguments, RecordOptions& options) {
    const QString program = programName(arguments, "bryth-record");
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Records FBG peaks without a window: every step's peaks go to the queue "
        "\"brythpeaks\" and, with --name, to <name>_peaks (and <name>_raw, <name>_sensors.csv).");
    // Kept as a named option so that parser.isSet(help) can test it.
    const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
    parser.addOption(help);
    parser.addOption(
        valueOption({"name"}, "Experiment name; without it nothing is recorded.", "NAME"));
    parser.addOption(
        valueOption({"dir"}, "Folder of the files instead of the default data folder.", "DIR"));
    parser.addOption(QCommandLineOption(QStringLiteral("raw"), "Also record the raw spectra."));
    parser.addOption(valueOption({"raw-format"},
                                 "File format of the raw spectra: text (<name>_raw, the default) "
                                 "or hdf5 (<name>_raw.h5).",
                                 "FORMAT"));
    parser.addOption(valueOption({"rotate"},
                                 "Start a new set of files every DURATION (a number with s, m, h "
                                 "or d, such as 1h; 0: never).",
                                 "DURATION"));
    parser.addOption(valueOption(
        {"keep"},
        "With --rotate: keep N sets of files of the name, remove older ones (" +
            limitsText(SettingsTable::KEEP_SETS) + "; 0: all).",
        "N"));
    parser.addOption(valueOption(
        {"min-free"},
        "Free space in MiB kept in the data folder: below it the raw spectra stop, below a tenth "
        "of it the recording (" +
            limitsText(SettingsTable::MIN_FREE_MIB) +
            "; 0: 2 GiB or 5 % of the disk, the smaller; -1: no limit).",
        "MIB"));
    parser.addOption(valueOption(
        {"exposure"}, "Exposure time in ms (" + limitsText(SettingsTable::EXPOSURE_TIME) + ").",
        "MS"));
    parser.addOption(valueOption(
        {"sleep"},
        "Sleep between acquisitions in ms (" + limitsText(SettingsTable::EXPOSURE_WAIT) + ").",
        "MS"));
    parser.addOption(valueOption({"device"}, "Device node of the spectrometer.", "PATH"));
    addProcessingOptions(parser);
    parser.addOption(
        valueOption({"duration"}, "Stop after SECONDS (fractions allowed).", "SECONDS"));
    parser.addOption(valueOption({"count"}, "Stop after STEPS steps.", "STEPS"));
    parser.addOption(QCommandLineOption(QStringLiteral("quiet"), "No status line."));
    parser.addOption(valueOption({"alarm-missing"},
                                 "Raise a sensor's missing alarm after SECONDS without a value (" +
                                     limitsText(SettingsTable::ALARM_MISSING_SECONDS) + ").",
                                 "SECONDS"));
    parser.addOption(valueOption(
        {"detect-sensors"},
        "Write the sensor table proposed for the first spectrum to FILE and exit.", "FILE"));
    parser.addOption(valueOption({"mqtt"}, "Also publish to the MQTT broker at URL.", "URL"));
    parser.addOption(valueOption({"mqtt-qos"}, "MQTT quality of service (0 or 1).", "N"));
    parser.addOption(valueOption({"mqtt-user"}, "MQTT user name.", "U"));
    parser.addOption(valueOption({"mqtt-password-file"}, "File holding the MQTT password.", "F"));
    parser.addOption(valueOption({"mqtt-ca"}, "CA certificate file for MQTT over TLS.", "F"));
    parser.addOption(valueOption(
        {"mqtt-client-id"}, "MQTT client id (default <host>-<program>-<name>).", "ID"));
    parser.addOption(valueOption({"mqtt-drain"},
                                 "At a stop, wait up to SECONDS for the broker to take the "
                                 "queued steps (" +
                                     limitsText(SettingsTable::MQTT_DRAIN_SECONDS) + ").",
                                 "SECONDS"));

    try {
        parseOrThrow(parser, arguments);
        // Help is answered before any value is checked, so "--help --order 999" still shows the
        // help; an unknown option still fails in parseOrThrow first.
        if (parser.isSet(help)) return {ParseOutcome::Help, parser.helpText()};
        // The recorder takes no positional arguments; the first one found is quoted in the error.
        if (!parser.positionalArguments().isEmpty())
            throw BadValue{QStringLiteral("unexpected argument '%1'")
                               .arg(parser.positionalArguments().first())};
        // A fresh local is filled and copied to options only at the end, so a failed parse leaves
        // the caller's options untouched.
        RecordOptions parsed;
        readProcessingOptions(parser, parsed.processing);
        if (parser.isSet("name")) {
            parsed.name = parser.value("name");
            // experimentNameProblem gives an empty text for an acceptable name.
            const QString problem = experimentNameProblem(*parsed.name);
            if (!problem.isEmpty()) throw BadValue{QStringLiteral("--name: ") + problem};
        }
        if (parser.isSet("dir")) parsed.dir = parser.value("dir");
        parsed.raw = parser.isSet("raw");
        if (parser.isSet("exposure"))
            parsed.exposure = fieldValue(SettingsTable::EXPOSURE_TIME, parser.value("exposure"));
        if (parser.isSet("sleep"))
            parsed.sleep = fieldValue(SettingsTable::EXPOSURE_WAIT, parser.value("sleep"));
        if (parser.isSet("device")) parsed.device = parser.value("device");
        if (parser.isSet("duration")) {
            parsed.durationSeconds = number("--duration", parser.value("duration"), 0.0, 1e9);
            // number allows its minimum of 0, so zero is refused separately here.
            if (*parsed.durationSeconds <= 0.0)
                throw BadValue{QStringLiteral("--duration: must be more than 0")};
        }
        if (parser.isSet("count"))
            parsed.count =
                integer("--count", parser.value("count"), 1, std::numeric_limits<qint64>::max());
        parsed.quiet = parser.isSet("quiet");
        if (parser.isSet("alarm-missing"))
            parsed.alarmMissingSeconds = fieldValue(SettingsTable::ALARM_MISSING_SECONDS,
                                                    parser.value("alarm-missing"));
        if (parser.isSet("detect-sensors")) parsed.detectSensorsFile = parser.value("detect-sensors");
        if (parser.isSet("raw-format")) {
            const QString format = parser.value("raw-format");
            // The two formats are compared exactly, so "HDF5" is refused.
            if (format != QLatin1String("text") && format != QLatin1String("hdf5"))
                throw BadValue{
                    QStringLiteral("--raw-format: text or hdf5, not '%1'").arg(format)};
            parsed.rawFormat = format;
        }
        if (parser.isSet("rotate")) {
            const qint64 seconds = parseRotateDuration(parser.value("rotate"));
            // A negative result is parseRotateDuration's sign for any text it refuses.
            if (seconds < 0)
                throw BadValue{QStringLiteral("--rotate: a whole number with s, m, h or d (at "
                                              "most a year), or 0: '%1'")
                                   .arg(parser.value("rotate"))};
            parsed.rotateSeconds = seconds;
        }
        if (parser.isSet("keep"))
            parsed.keepSets = int(fieldValue(SettingsTable::KEEP_SETS, parser.value("keep")));
        if (parser.isSet("min-free"))
            parsed.minFreeMiB =
                qint64(fieldValue(SettingsTable::MIN_FREE_MIB, parser.value("min-free")));
        // The MQTT values, including QoS and drain, are stored as given text and not checked here.
        if (parser.isSet("mqtt")) parsed.mqtt.url = parser.value("mqtt");
        if (parser.isSet("mqtt-qos")) parsed.mqtt.qos = parser.value("mqtt-qos");
        if (parser.isSet("mqtt-user")) parsed.mqtt.user = parser.value("mqtt-user");
        if (parser.isSet("mqtt-password-file"))
            parsed.mqtt.passwordFile = parser.value("mqtt-password-file");
        if (parser.isSet("mqtt-ca")) parsed.mqtt.caFile = parser.value("mqtt-ca");
        if (parser.isSet("mqtt-client-id"))
            parsed.mqtt.clientId = parser.value("mqtt-client-id");
        if (parser.isSet("mqtt-drain")) parsed.mqtt.drain = parser.value("mqtt-drain");
        options = parsed;
        return {};
    } catch (const BadValue& bad) {
        // oneLine covers the whole message, the program name included.
        return {ParseOutcome::Error, oneLine(program + ": " + bad.text)};
    }
}

ParseOutcome parseReplayArguments(const QStringList& arguments, ReplayOptions& options) {
    const QString program = programName(arguments, "bryth-replay");
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Finds the peaks again in recorded raw spectra: for every X_raw writes X_replay_peaks "
        "(first column: the spectrum's index) and, with sensors, X_replay_sensors.csv.");
    const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
    parser.addOption(help);
    addProcessingOptions(parser);
    parser.addOption(
        valueOption({"o"}, "Write the results into DIR (default: beside each input).", "DIR"));
    parser.addOption(valueOption({"j"}, "Threads (default: one per core).", "N"));
    parser.addOption(QCommandLineOption(QStringLiteral("keep-going"),
                                        "Skip malformed blocks, count and report them."));
    // The RAW files are taken from the positional arguments, not from an option.
    parser.addPositionalArgument("RAW", "Raw-spectra files (<name>_raw).", "RAW...");

    try {
        parseOrThrow(parser, arguments);
        if (parser.isSet(help)) return {ParseOutcome::Help, parser.helpText()};
        ReplayOptions parsed;
        readProcessingOptions(parser, parsed.processing);
        parsed.inputs = parser.positionalArguments();
        // Replay needs at least one input, unlike record, which refuses any positional argument.
        if (parsed.inputs.isEmpty()) throw BadValue{QStringLiteral("no RAW file given")};
        if (parser.isSet("o")) {
            parsed.outputDir = parser.value("o");
            // The output folder must already exist; it is not created here.
            if (!QFileInfo(parsed.outputDir).isDir())
                throw BadValue{QStringLiteral("-o: no such folder: '%1'").arg(parsed.outputDir)};
        }
        // Threads are limited to 1 through 1024; a value outside that range or a fraction is
        // refused by integer().
        if (parser.isSet("j")) parsed.jobs = int(integer("-j", parser.value("j"), 1, 1024));
        parsed.keepGoing = parser.isSet("keep-going");
        options = parsed;
        return {};
    } catch (const BadValue& bad) {
        return {ParseOutcome::Error, oneLine(program + ": " + bad.text)};
    }
}
