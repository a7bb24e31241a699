// The flags of bryth-record and bryth-replay: what they set, and the one-line
// refusals that end the programs with status 2 before anything is opened.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include "headlessoptions.h"
#include "stepchain.h"
#include "toolprocess.h"

namespace {

// Builds an argument list like argv: the program's name first, then each argument decoded as
// UTF-8.
QStringList args(const char* program, std::initializer_list<const char*> list) {
    QStringList result{QString::fromLatin1(program)};
    for (const char* a : list) result << QString::fromUtf8(a);
    return result;
}

TEST(HeadlessOptions, RecordFlagsSetTheirValues) {
    RecordOptions options;
    // Every record flag is given once. The expectations below check that each value lands in its
    // own field.
    const ParseOutcome outcome = parseRecordArguments(args("bryth-record", {"--name",
                                                                            "bridge",
                                                                            "--dir",
                                                                            "/tmp",
                                                                            "--raw",
                                                                            "--exposure",
                                                                            "12.5",
                                                                            "--sleep",
                                                                            "0",
                                                                            "--device",
                                                                            "/dev/x",
                                                                            "--range",
                                                                            "1520",
                                                                            "1580.5",
                                                                            "--order",
                                                                            "3",
                                                                            "--iterations",
                                                                            "0",
                                                                            "--rising",
                                                                            "0",
                                                                            "--falling",
                                                                            "0.25",
                                                                            "--points",
                                                                            "5",
                                                                            "--fbgs",
                                                                            "3,1",
                                                                            "--duration",
                                                                            "1.5",
                                                                            "--count",
                                                                            "7",
                                                                            "--quiet",
                                                                            "--mqtt",
                                                                            "mqtt://127.0.0.1:1883",
                                                                            "--mqtt-qos",
                                                                            "1",
                                                                            "--mqtt-user",
                                                                            "u",
                                                                            "--mqtt-password-file",
                                                                            "/p",
                                                                            "--mqtt-ca",
                                                                            "/ca"}),
                                                      options);
    // When the outcome is not Run, the parser's text is printed, so the reason for a refusal shows
    // in the failure.
    ASSERT_EQ(outcome.kind, ParseOutcome::Run) << outcome.text.toStdString();
    EXPECT_EQ(options.name, QString("bridge"));
    EXPECT_EQ(options.dir, QString("/tmp"));
    EXPECT_TRUE(options.raw);
    EXPECT_EQ(options.exposure, 12.5);
    EXPECT_EQ(options.sleep, 0.0);
    EXPECT_EQ(options.device, QString("/dev/x"));
    EXPECT_EQ(options.durationSeconds, 1.5);
    EXPECT_EQ(options.count, 7);
    EXPECT_TRUE(options.quiet);
    EXPECT_EQ(options.mqtt.url, QString("mqtt://127.0.0.1:1883"));
    // The QoS is kept as the string given, not as a number.
    EXPECT_EQ(options.mqtt.qos, QString("1"));
    EXPECT_EQ(options.mqtt.user, QString("u"));
    EXPECT_EQ(options.mqtt.passwordFile, QString("/p"));
    EXPECT_EQ(options.mqtt.caFile, QString("/ca"));

    // Processing flags are not read from the options directly. applyTo copies them into a
    // ChainSettings, where range, order, iterations, rising, falling, points and selection are
    // checked.
    ChainSettings chain;
    options.processing.applyTo(chain);
    EXPECT_EQ(chain.rangeMin, 1520.0);
    EXPECT_EQ(chain.rangeMax, 1580.5);
    EXPECT_EQ(chain.baselineOrder, 3);
    // An iterations value of 0 and a rising of 0 are kept as given, not treated as absent.
    EXPECT_EQ(chain.baselineIterations, 0);
    EXPECT_EQ(chain.rising, 0.0);
    EXPECT_EQ(chain.falling, 0.25);
    EXPECT_EQ(chain.points, 5);
    EXPECT_EQ(chain.fbgSelection, QString("3,1"));
}

TEST(HeadlessOptions, FlagsNotGivenLeaveTheSettingsAlone) {
    RecordOptions options;
    // An empty argument list still parses to Run.
    ASSERT_EQ(parseRecordArguments(args("bryth-record", {}), options).kind, ParseOutcome::Run);
    // name tests false when no --name was given.
    EXPECT_FALSE(options.name);
    EXPECT_FALSE(options.raw);
    ChainSettings chain;
    // The preset values stand for settings already in place. applyTo must leave them as they are
    // when their flags are absent.
    chain.rising = 0.7;
    chain.fbgSelection = "2";
    options.processing.applyTo(chain);
    EXPECT_EQ(chain.rising, 0.7);
    EXPECT_EQ(chain.fbgSelection, QString("2"));
}

TEST(HeadlessOptions, ReplayFlags) {
    ReplayOptions options;
    const ParseOutcome outcome =
        parseReplayArguments(args("bryth-replay", {"-j", "3", "--keep-going", "-o", "/tmp", "a_raw",
                                                   "b_raw", "--range", "1510", "1590"}),
                             options);
    ASSERT_EQ(outcome.kind, ParseOutcome::Run) << outcome.text.toStdString();
    EXPECT_EQ(options.jobs, 3);
    EXPECT_TRUE(options.keepGoing);
    EXPECT_EQ(options.outputDir, QString("/tmp"));
    EXPECT_EQ(options.inputs, QStringList({"a_raw", "b_raw"}));
    // For replay, the range is read from processing.rangeMax directly, without applyTo.
    EXPECT_EQ(options.processing.rangeMax, 1590.0);
}

TEST(HeadlessOptions, HelpListsEveryFlag) {
    // The help text's usage line takes the program's name from the application.
    int argc = 1;
    // QCoreApplication keeps argc and argv for its whole life. So they live in this scope, with a
    // writable name and a null entry at the end of argv.
    char name[] = "bryth-record";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    RecordOptions record;
    const ParseOutcome help = parseRecordArguments(args("bryth-record", {"--help"}), record);
    // --help gives Help rather than Run or Error, and its text must name each listed flag.
    ASSERT_EQ(help.kind, ParseOutcome::Help);
    for (const char* flag : {"--settings",   "--no-settings", "--name",    "--dir",    "--raw",
                             "--exposure",   "--sleep",       "--device",  "--range",  "--order",
                             "--iterations", "--rising",      "--falling", "--points", "--fbgs",
                             "--sensors",    "--duration",    "--count",   "--quiet",  "--mqtt"})
        EXPECT_TRUE(help.text.contains(flag)) << flag;
    ReplayOptions replay;
    // Replay accepts -h as well as --help.
    const ParseOutcome replayHelp = parseReplayArguments(args("bryth-replay", {"-h"}), replay);
    ASSERT_EQ(replayHelp.kind, ParseOutcome::Help);
    for (const char* flag : {"--settings", "--range", "--sensors", "-o", "-j", "--keep-going"})
        EXPECT_TRUE(replayHelp.text.contains(flag)) << flag;
}

// One refused command line: a label for the trace, the arguments after the program's name, and
// text the message must contain.
struct BadArguments {
    const char* name;
    std::vector<const char*> arguments;
    const char* mention;  // the message names this
};

// Each row must end in Error. Values are refused for their form (not a number, fractional,
// infinite, a unit suffix) and for their range (zero, negative, reversed, order 11). Also refused
// are files that do not exist, --settings together with --no-settings, positional arguments, and
// names that hold a folder, are made of dots, or hold a control character.
const BadArguments RECORD_ERRORS[] = {
    {"unknown flag", {"--colour"}, "colour"},
    {"flag without value", {"--name"}, "name"},
    {"exposure not a number", {"--exposure", "ten"}, "--exposure"},
    {"exposure zero", {"--exposure", "0"}, "--exposure"},
    {"negative sleep", {"--sleep", "-1"}, "--sleep"},
    {"range with one value", {"--range", "1520"}, "--range"},
    {"range reversed", {"--range", "1580", "1520"}, "--range"},
    {"range not numbers", {"--range", "a", "b"}, "--range"},
    {"order too large", {"--order", "11"}, "--order"},
    {"fractional iterations", {"--iterations", "2.5"}, "--iterations"},
    {"negative rising", {"--rising", "-0.1"}, "--rising"},
    {"falling infinite", {"--falling", "inf"}, "--falling"},
    {"zero points", {"--points", "0"}, "--points"},
    {"missing sensors file", {"--sensors", "/nonexistent/sensors.csv"}, "--sensors"},
    {"missing settings file", {"--settings", "/nonexistent/bryth.conf"}, "--settings"},
    {"settings and no settings", {"--settings", "/etc/hostname", "--no-settings"}, "--no-settings"},
    {"zero duration", {"--duration", "0"}, "--duration"},
    {"duration not a number", {"--duration", "1m"}, "--duration"},
    {"zero count", {"--count", "0"}, "--count"},
    {"positional argument", {"extra"}, "extra"},
    {"name leaving the folder", {"--name", "../x"}, "--name"},
    {"name with a folder", {"--name", "a/b"}, "--name"},
    {"name of two dots", {"--name", ".."}, "--name"},
    {"name of one dot", {"--name", " . "}, "--name"},
    {"name with a control character", {"--name", "a\tb"}, "--name"},
};

// Replay needs at least one input, and the message for none mentions RAW. --raw is refused, and
// -j, -o, --rising and --range are checked as in record.
const BadArguments REPLAY_ERRORS[] = {
    {"no input", {}, "RAW"},
    {"zero threads", {"-j", "0", "x_raw"}, "-j"},
    {"threads not a number", {"-j", "all", "x_raw"}, "-j"},
    {"missing output folder", {"-o", "/nonexistent/out", "x_raw"}, "-o"},
    {"record-only flag", {"--raw", "x_raw"}, "raw"},
    {"bad rising", {"--rising", "x", "x_raw"}, "--rising"},
    {"range with one value", {"x_raw", "--range", "1520"}, "--range"},
};

// Serves both tables. parse takes the list and a default-constructed Options, in the way
// parseRecordArguments and parseReplayArguments do.
template <typename Options, typename Parse>
void expectRefused(const char* program, const BadArguments& bad, Parse parse) {
    SCOPED_TRACE(bad.name);
    QStringList list{program};
    for (const char* a : bad.arguments) list << a;
    Options options;
    const ParseOutcome outcome = parse(list, options);
    // An ASSERT, so the text checks below run only on an Error outcome.
    ASSERT_EQ(outcome.kind, ParseOutcome::Error);
    // The message is a single line starting with the program's name, a colon and a space.
    EXPECT_FALSE(outcome.text.contains('\n')) << outcome.text.toStdString();
    EXPECT_TRUE(outcome.text.startsWith(QString(program) + ": ")) << outcome.text.toStdString();
    EXPECT_TRUE(outcome.text.contains(bad.mention)) << outcome.text.toStdString();
}

TEST(HeadlessOptions, BadRecordArgumentsAreRefused) {
    // Every row of the record table, parsed in this process.
    for (const BadArguments& bad : RECORD_ERRORS)
        expectRefused<RecordOptions>("bryth-record", bad, parseRecordArguments);
}

TEST(HeadlessOptions, BadReplayArgumentsAreRefused) {
    // Every row of the replay table, parsed in this process.
    for (const BadArguments& bad : REPLAY_ERRORS)
        expectRefused<ReplayOptions>("bryth-replay", bad, parseReplayArguments);
}

// The program itself: status 2, one line on standard error, nothing written.
TEST(HeadlessOptions, ReplayProgramEndsWithStatusTwo) {
    tooltest::TempDir dir("bryth-options");
    for (const BadArguments& bad : REPLAY_ERRORS) {
        SCOPED_TRACE(bad.name);
        std::vector<std::string> argv{"bryth-replay"};
        for (const char* a : bad.arguments) argv.push_back(a);
        // Runs the built program once for each row of the replay table.
        const auto result =
            tooltest::run(BRYTH_REPLAY_PATH, argv, tooltest::environmentWith({}), 60);
        // After a signal, WIFEXITED is false and there is no exit code to read, so the loop stops
        // here.
        ASSERT_TRUE(WIFEXITED(result.status)) << tooltest::describeStatus(result.status);
        EXPECT_EQ(WEXITSTATUS(result.status), 2);
        // Exactly one line feed on standard error, and standard output stays empty.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    // Help exits with status 0 and writes to standard output, unlike the refusals.
    const auto help = tooltest::run(BRYTH_REPLAY_PATH, {"bryth-replay", "--help"},
                                    tooltest::environmentWith({}), 60);
    EXPECT_EQ(WEXITSTATUS(help.status), 0);
    EXPECT_NE(help.out.find("--keep-going"), std::string::npos);
}

}  // namespace
