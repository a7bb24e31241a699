// bryth-record-mock as a program against the window's settings store in a
// fresh home: it reads ~/.config/Veltr/BRYTH.conf (the file the window
// writes), refuses a sensor table it cannot use, replaces unusable numbers by
// their defaults with one warning each, never stops on a stored object, and
// refuses flags outside the window's field limits.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <algorithm>
#include <string>
#include <vector>

#include "headlessrun.h"
#include "isolation.h"
#include "toolprocess.h"

// The process's own environment, read by environment() to build the child's.
extern char** environ;

namespace {

using namespace headlesstest;
using tooltest::ProgramResult;

// A home of its own: HOME and XDG_CONFIG_HOME point into it, no display.
class FreshHome {
public:
    // config and store are built from home.path() in the initialiser list, so home must stay
    // declared before them; reordering the fields would read an unconstructed TempDir.
    FreshHome() : config(home.path() + "/.config"), store(config + "/Veltr/BRYTH.conf") {
        // The Veltr folder must exist before writeStore or QSettings can create BRYTH.conf inside
        // it.
        QDir().mkpath(QString::fromStdString(config + "/Veltr"));
    }

    // Writes the store's file as it is given.
    void writeStore(const QByteArray& text) const {
        QFile file(QString::fromStdString(store));
        // A failing ASSERT here returns only from writeStore, not from the test; the test then
        // runs against a missing store and fails later.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // Copies the parent's environment, drops the display variables, HOME, every XDG_ variable and
    // LD_PRELOAD, then points HOME and XDG_CONFIG_HOME at the fresh home. No display and no
    // inherited config folder reach the program.
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            // An entry without '=' makes find return npos, so substr keeps the whole entry as its
            // name.
            const std::string name = text.substr(0, text.find('='));
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" ||
                name.rfind("XDG_", 0) == 0 || name == "LD_PRELOAD")
                continue;
            env.push_back(text);
        }
        env.push_back("HOME=" + home.path());
        env.push_back("XDG_CONFIG_HOME=" + config);
        return env;
    }

    // Puts the program path in front as argv[0]; limitSeconds goes on to tooltest::run unchanged.
    ProgramResult record(std::vector<std::string> arguments, int limitSeconds = 60) const {
        arguments.insert(arguments.begin(), BRYTH_RECORD_MOCK_PATH);
        return tooltest::run(BRYTH_RECORD_MOCK_PATH, arguments, environment(), limitSeconds);
    }

    tooltest::TempDir home;
    const std::string config;
    const std::string store;
};

// Counts newline characters, so a last line with no newline is not counted: "a\nb" gives 1 and
// "a\nb\n" gives 2.
size_t countLines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Expects exit status 2 and exactly one error line that names both the store's path and the key,
// with nothing read into the peaks file.
TEST(RecordSettingsStore, GarbageSensorsInTheWindowsStoreAreRefused) {
    BRYTH_REQUIRE_ISOLATION();
    FreshHome home;
    tooltest::TempDir dir;
    home.writeStore("[General]\nsensors=garbage\n");
    const ProgramResult result = home.record({"--name", "t", "--dir", dir.path(), "--count", "3"});
    EXPECT_EQ(exitCode(result.status), 2) << tooltest::describeStatus(result.status) << result.err;
    EXPECT_EQ(countLines(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(home.store), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("sensors"), std::string::npos) << result.err;
    EXPECT_EQ(tooltest::readFile(dir.file("t_peaks")), "");
}

// A broker URL the window stored but that cannot be used stops the program
// before anything is opened, with the URL's reason (the password of a URL
// that holds one is not repeated).
TEST(RecordSettingsStore, UnusableStoredBrokerUrlIsRefused) {
    BRYTH_REQUIRE_ISOLATION();
    // Each URL is paired with a fragment that its refusal message must contain.
    const struct {
        const char* url;
        const char* reason;
    } cases[] = {{"http://broker/p", "mqtt:// or mqtts://"},
                 {"mqtt://user:pw@broker/p", "must not contain a user"},
                 {"mqtt://broker", "topic prefix"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Each case builds its own home, so no case's store can affect the next one.
        FreshHome home;
        tooltest::TempDir dir;
        home.writeStore(QByteArray("[mqtt]\nurl=") + c.url + "\n");
        const ProgramResult result =
            home.record({"--name", "t", "--dir", dir.path(), "--count", "3"});
        EXPECT_EQ(exitCode(result.status), 2)
            << tooltest::describeStatus(result.status) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        // The case with a user and password must not echo "pw@" back in its message.
        EXPECT_EQ(result.err.find("pw@"), std::string::npos) << result.err;
        EXPECT_EQ(tooltest::readFile(dir.file("t_peaks")), "");
    }
}

// The settings are written with QSettings itself, so the program reads the same format the window
// produces.
TEST(RecordSettingsStore, TheWindowsValuesAreUsed) {
    BRYTH_REQUIRE_ISOLATION();
    FreshHome home;
    tooltest::TempDir dir;
    {
        // Written the way the window writes it.
        QSettings window(QString::fromStdString(home.store), QSettings::NativeFormat);
        // Closing the block destroys the QSettings object, which writes the file before record()
        // starts the program.
        window.setValue("exposureTime", 1.0);
        window.setValue("exposureWait", 0.0);
        window.setValue("selectedFBGs", "1");
        window.setValue("sensors",
                        "name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
                        "whole,1509,1597,nm,,,\n");
    }
    const ProgramResult result = home.record({"--name", "t", "--dir", dir.path(), "--count", "3"});
    ASSERT_EQ(exitCode(result.status), 0) << tooltest::describeStatus(result.status) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string sensors = tooltest::readFile(dir.file("t_sensors.csv"));
    EXPECT_NE(sensors.find("whole"), std::string::npos) << sensors;
    EXPECT_EQ(countLines(sensors), 4u) << sensors;
    const std::string peaks = tooltest::readFile(dir.file("t_peaks"));
    // --count 3 gives three lines in the peaks file.
    ASSERT_EQ(countLines(peaks), 3u) << peaks;
    // "1" keeps one peak per line: a stamp and one value.
    const std::string first = peaks.substr(0, peaks.find('\n'));
    // With selectedFBGs "1", a line holds a stamp and one value, so it contains exactly one space.
    EXPECT_EQ(std::count(first.begin(), first.end(), ' '), 1) << first;
}

// Values that are no finite numbers of their kind, and stored objects that
// QSettings would deserialise (a list claiming 2^31 elements), give the
// defaults with one warning each on standard error; the run records as usual.
TEST(RecordSettingsStore, UnusableValuesGiveTheDefaultsWithOneWarningEach) {
    BRYTH_REQUIRE_ISOLATION();
    FreshHome home;
    tooltest::TempDir dir;
    // Four of the keys hold plain text that is not a finite number of its kind. Three hold the
    // @Variant form that QSettings deserialises into an object.
    home.writeStore(
        "[General]\n"
        "exposureTime=nan\n"
        "peakRising=nan\n"
        "peakFalling=inf\n"
        "baselineIterations=lots\n"
        "peakPoints=@Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\n"
        "recordingRawSpectra=@Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\n"
        "[mqtt]\n"
        "qos=@Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\n");
    const ProgramResult result = home.record({"--name", "t", "--dir", dir.path(), "--count", "3"});
    ASSERT_EQ(exitCode(result.status), 0) << tooltest::describeStatus(result.status) << result.err;
    for (const char* key : {"exposureTime", "peakRising", "peakFalling", "baselineIterations",
                            "peakPoints", "recordingRawSpectra", "mqtt/qos"}) {
        size_t mentions = 0;
        // Each following search starts one past the last hit, so every occurrence of "key:" is
        // counted once.
        for (size_t at = result.err.find(std::string(key) + ":"); at != std::string::npos;
             at = result.err.find(std::string(key) + ":", at + 1))
            ++mentions;
        EXPECT_EQ(mentions, 1u) << key << "\n" << result.err;
    }
    // Seven keys and seven lines: one warning each, and no other output on standard error.
    EXPECT_EQ(countLines(result.err), 7u) << result.err;
    const std::string peaks = tooltest::readFile(dir.file("t_peaks"));
    ASSERT_EQ(countLines(peaks), 3u) << peaks;
    // The default thresholds find the mock's peaks on every line.
    size_t start = 0;
    // Since countLines is 3, each of the three lines ends in '\n', so end is never npos inside
    // this loop.
    for (int line = 0; line < 3; ++line) {
        const size_t end = peaks.find('\n', start);
        const std::string text = peaks.substr(start, end - start);
        // At least one space means a stamp followed by at least one peak.
        EXPECT_GE(std::count(text.begin(), text.end(), ' '), 1) << text;
        start = end + 1;
    }
    EXPECT_EQ(tooltest::readFile(dir.file("t_raw")), "") << "the raw default is off";
}

// Every flag that sets a field of the window obeys that field's limits.
TEST(RecordSettingsStore, FlagsOutsideTheFieldLimitsAreRefused) {
    BRYTH_REQUIRE_ISOLATION();
    FreshHome home;
    tooltest::TempDir dir;
    // Each case pushes one flag just past a field limit. For example, exposure 0.99 is refused
    // while 1 is accepted, and points 52 is refused while 51 is accepted.
    const struct {
        std::vector<std::string> flags;
        const char* mentions;
    } refused[] = {
        {{"--exposure", "0.99"}, "--exposure"},
        {{"--exposure", "1000.5"}, "--exposure"},
        {{"--exposure", "nan"}, "--exposure"},
        {{"--sleep", "100001"}, "--sleep"},
        {{"--sleep", "-0.5"}, "--sleep"},
        {{"--rising", "10.01"}, "--rising"},
        {{"--rising", "-inf"}, "--rising"},
        {{"--falling", "11"}, "--falling"},
        {{"--points", "0"}, "--points"},
        {{"--points", "52"}, "--points"},
        {{"--points", "9.5"}, "--points"},
        {{"--iterations", "1001"}, "--iterations"},
        {{"--iterations", "-1"}, "--iterations"},
        {{"--order", "11"}, "--order"},
        {{"--range", "1508", "1560"}, "--range"},
        {{"--range", "1520", "1598"}, "--range"},
        {{"--range", "1596.5", "1597"}, "--range"},
        {{"--range", "1550", "1550.5"}, "--range"},
    };
    for (const auto& c : refused) {
        // Every case starts from the same base arguments and adds only its own flags.
        std::vector<std::string> arguments = {"--no-settings", "--name",  "t", "--dir",
                                              dir.path(),      "--count", "1"};
        arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
        // Each case has at least two entries in flags, so reading flags[1] here stays in range.
        SCOPED_TRACE(c.flags[0] + " " + c.flags[1]);
        const ProgramResult result = home.record(arguments);
        // A refusal gives exit status 2 and a single error line that names the offending flag.
        EXPECT_EQ(exitCode(result.status), 2) << tooltest::describeStatus(result.status);
        EXPECT_EQ(countLines(result.err), 1u) << result.err;
        EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
    }
    // No refused case may have recorded anything into the shared "t" run.
    EXPECT_EQ(tooltest::readFile(dir.file("t_peaks")), "");

    // The limits themselves are the fields' and are taken.
    const ProgramResult edges = home.record({"--no-settings",
                                             "--name",
                                             "edges",
                                             "--dir",
                                             dir.path(),
                                             "--count",
                                             "1",
                                             "--exposure",
                                             "1",
                                             "--sleep",
                                             "0",
                                             "--rising",
                                             "10",
                                             "--falling",
                                             "0",
                                             "--points",
                                             "51",
                                             "--iterations",
                                             "1000",
                                             "--order",
                                             "10",
                                             "--range",
                                             "1509",
                                             "1597"});
    EXPECT_EQ(exitCode(edges.status), 0) << tooltest::describeStatus(edges.status) << edges.err;
    // --count 1 gives exactly one recorded line under the name "edges".
    EXPECT_EQ(countLines(tooltest::readFile(dir.file("edges_peaks"))), 1u);
}

}  // namespace
