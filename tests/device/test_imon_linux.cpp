// The driver backend against the simulated driver: every case runs the backend in
// a probe process that has the simulator preloaded, then checks what the probe
// reported and the operations that the simulator logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "imonsim.h"
#include "simprocess.h"

// The expected bytes and pixel values in the cases assume a little-endian host, so another byte
// order fails to compile instead of failing the cases.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the cases spell out little-endian data");

using simtest::shapes;
using simtest::SPECTRUM;

namespace {

// Served by the simulator only: nothing exists at this path.
const std::string DEVICE = "/nonexistent-imonsim/imon512e20";

// One command of the probe as it reported it.
struct Step {
    // The first word of a report line, before its first blank.
    std::string command;
    // True only when the text between the command and " | " is exactly "ok".
    bool ok = false;
    // The text after "error "; stays empty for a successful command.
    std::string message;
    bool initialized = false;
    // Read from "size="; parseSteps always sets it, so -1 is only the default of a fresh Step.
    int size = -1;
    // x and y come from "x " and "y " lines printed after the report line; peaks from a "peaks "
    // line printed before it.
    std::vector<double> x, y, peaks;
};

// Skips the first word (the label) and reads the rest as doubles up to the first token that is no
// number; "y 3 4.5" gives {3, 4.5}.
std::vector<double> numbers(const std::string& line) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    std::vector<double> values;
    for (double v; in >> v;) values.push_back(v);
    return values;
}

// One Step per line containing " | ". x and y lines attach to the last step; x or y lines before
// any step are dropped. A peaks line is held until the next report line, which takes it. Other
// lines without " | " are skipped.
std::vector<Step> parseSteps(const std::string& out) {
    std::vector<Step> steps;
    std::vector<double> peaks;
    for (const std::string& line : simtest::splitLines(out)) {
        if (line.rfind("x ", 0) == 0 && !steps.empty()) {
            steps.back().x = numbers(line);
        } else if (line.rfind("y ", 0) == 0 && !steps.empty()) {
            steps.back().y = numbers(line);
        } else if (line.rfind("peaks ", 0) == 0 && line.find(" | ") == std::string::npos) {
            peaks = numbers(line);
        } else {
            std::size_t bar = line.find(" | ");
            if (bar == std::string::npos) continue;
            Step step;
            std::string head = line.substr(0, bar);
            // With no blank in head, space is npos and space + 1 wraps to 0, so both command and
            // rest become the whole head.
            std::size_t space = head.find(' ');
            step.command = head.substr(0, space);
            std::string rest = head.substr(space + 1);
            step.ok = rest == "ok";
            if (rest.rfind("error ", 0) == 0) step.message = rest.substr(6);
            step.initialized = line.find("initialized=1") != std::string::npos;
            // stoi reads the integer right after "size=" and stops at the first character that is
            // not part of it.
            step.size = std::stoi(line.substr(line.find("size=") + 5));
            // Clearing makes each peaks list belong to one step only, not to every later step.
            step.peaks = peaks;
            peaks.clear();
            steps.push_back(step);
        }
    }
    return steps;
}

// The simulator's log cut at the probe's "# COMMAND" marks: one section per command.
struct Section {
    std::string command;
    std::vector<std::string> lines;
};

// A line starting with "# " opens a section named by the rest, and lines before the first mark are
// dropped. So section i matches the i-th command: new, init, acquire, acquire, delete give
// sections 0 to 4.
std::vector<Section> sections(const std::string& log) {
    std::vector<Section> result;
    for (const std::string& line : simtest::splitLines(log)) {
        if (line.rfind("# ", 0) == 0)
            result.push_back({line.substr(2), {}});
        else if (!result.empty())
            result.back().lines.push_back(line);
    }
    return result;
}

// Past the end it gives "". On a raw open line field 4 is the returned descriptor; on ioctl, read
// and close lines field 1 is the descriptor, and field 2 of a read and field 4 of an out-ioctl are
// the buffer addresses.
std::string field(const std::string& line, std::size_t index) {
    std::vector<std::string> f = simtest::fields(line);
    return index < f.size() ? f[index] : "";
}

// A successful init with cycle 20000 and exposure 10000, shaped, in issue order: the open, then
// three ioctls. failedOp in the failure table indexes into it.
const std::vector<std::string> INITIALIZE = {"open " + DEVICE + " flags=0x0 = FD",
                                             "ioctl FD 0x4002BD10 int 256 = 0",
                                             "ioctl FD 0x4008BD1C in 40 D3 88 00 00 00 00 00 = 0",
                                             "ioctl FD 0x4008BD1A in 40 C3 88 00 00 00 00 00 = 0"};

// A frame as the device sends it: pixel k at bytes 2k (low) and 2k + 1 (high).
std::string frameBytes(const std::vector<std::uint16_t>& pixels) {
    // 512 pixels give 1024 bytes, the size of the data read in SPECTRUM; 0x1234 gives 0x34 then
    // 0x12.
    std::string bytes;
    for (std::uint16_t p : pixels) {
        bytes += char(p & 0xFF);
        bytes += char(p >> 8);
    }
    return bytes;
}

// Frame 0 starts with the bytes 0x34 0x12 and ends with 0xCD 0xAB; pixel k of it is
// 0x2000 + k in between. Frame 1 holds 30000 + k.
std::vector<std::uint16_t> framePixels(int frame) {
    // Frame 0 pixel 1 is 0x2001 and frame 1 pixel 1 is 30001; every value fits in 16 bits, the
    // largest being 30511.
    std::vector<std::uint16_t> pixels(512);
    for (int k = 0; k < 512; ++k) pixels[k] = std::uint16_t(frame == 0 ? 0x2000 + k : 30000 + k);
    if (frame == 0) {
        pixels[0] = 0x1234;
        pixels[511] = 0xABCD;
    }
    return pixels;
}

// Each test gets its own TempDir, and probe empties driver.log before every run, so one Run sees
// only its own operations even in a loop of cases.
class ImonLinux : public ::testing::Test {
protected:
    simtest::TempDir dir;

    // steps parsed from standard output, the simulator log cut into sections, and the raw output
    // for failure messages.
    struct Run {
        std::vector<Step> steps;
        std::vector<Section> log;
        std::string out;
    };

    // Runs the probe with the given commands; `env` adds IMONSIM_* settings.
    Run probe(const std::vector<std::string>& commands, std::vector<std::string> env = {}) {
        std::string log = dir.file("driver.log");
        simtest::writeFile(log, "");
        // The bare names clear any inherited simulator setting. Entries of env come later, and
        // spawn applies entries in order, so a setting in env overrides its clearing.
        std::vector<std::string> full = {imonsim::ENV_FAIL,
                                         imonsim::ENV_FAIL_FILE,
                                         imonsim::ENV_SHORT,
                                         imonsim::ENV_FRAMES,
                                         "LD_PRELOAD=" + simtest::preloadValue(),
                                         std::string(imonsim::ENV_DEVICE) + "=" + DEVICE,
                                         std::string(imonsim::ENV_LOG) + "=" + log};
        full.insert(full.end(), env.begin(), env.end());
        std::vector<std::string> argv = {IMON_PROBE};
        argv.insert(argv.end(), commands.begin(), commands.end());
        simtest::Result result = simtest::run(argv, full);
        // A non-zero exit only records a failure; the parsed run is still returned so the test's
        // own checks can add detail.
        EXPECT_EQ(result.status, 0) << result.out;
        return {parseSteps(result.out), sections(simtest::readFile(log)), result.out};
    }

    // Frame 0 then frame 1, 2048 bytes back to back; the tests expect the first acquire to yield
    // frame 0 and the second frame 1.
    std::string framesFile() {
        std::string path = dir.file("frames.bin");
        simtest::writeFile(path, frameBytes(framePixels(0)) + frameBytes(framePixels(1)));
        return std::string(imonsim::ENV_FRAMES) + "=" + path;
    }
};

// Reverses the pixel order: pixel 0 lands at y[511] and pixel 511 at y[0], so frame 0 gives y[511]
// = 4660 and y[0] = 0xABCD.
std::vector<double> spectrumOf(const std::vector<std::uint16_t>& pixels) {
    std::vector<double> y(512);
    for (int k = 0; k < 512; ++k) y[511 - k] = pixels[k];
    return y;
}

// Each case is a fresh probe; section 0 (new) must stay empty and section 1 holds the four
// operations carrying the expected timing bytes.
TEST_F(ImonLinux, InitializeSendsCaptureModeAndBigEndianTimes) {
    struct Case {
        const char* cycle;
        const char* exposure;
        const char* cycleBytes;
        const char* exposureBytes;
    };
    const Case cases[] = {
        {"20000", "10000", "40 D3 88 00 00 00 00 00", "40 C3 88 00 00 00 00 00"},
        {"110000", "100000", "40 FA DB 00 00 00 00 00", "40 F8 6A 00 00 00 00 00"},
        {"99900", "1.5", "40 F8 63 C0 00 00 00 00", "3F F8 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("cycle ") + c.cycle + ", exposure " + c.exposure);
        // init takes the cycle, then the exposure, then the node path.
        Run run = probe({"new", "init", c.cycle, c.exposure, DEVICE});
        ASSERT_EQ(run.steps.size(), 2u) << run.out;
        EXPECT_TRUE(run.steps[1].ok) << run.steps[1].message;
        EXPECT_TRUE(run.steps[1].initialized);
        ASSERT_EQ(run.log.size(), 2u);
        EXPECT_TRUE(run.log[0].lines.empty()) << "the constructor touches no device";
        const std::vector<std::string> expected = {
            "open " + DEVICE + " flags=0x0 = FD", "ioctl FD 0x4002BD10 int 256 = 0",
            std::string("ioctl FD 0x4008BD1C in ") + c.cycleBytes + " = 0",
            std::string("ioctl FD 0x4008BD1A in ") + c.exposureBytes + " = 0"};
        EXPECT_EQ(shapes(run.log[1].lines), expected);
    }
}

// Five sections: new, init, two spectra, and the close issued by delete.
TEST_F(ImonLinux, EverySpectrumCostsNineOperationsInOrder) {
    Run run = probe({"new", "init", "20000", "10000", DEVICE, "acquire", "acquire", "delete"});
    ASSERT_EQ(run.log.size(), 5u) << run.out;
    EXPECT_EQ(shapes(run.log[1].lines), INITIALIZE);
    EXPECT_EQ(shapes(run.log[2].lines), SPECTRUM);
    EXPECT_EQ(shapes(run.log[3].lines), SPECTRUM);
    EXPECT_EQ(shapes(run.log[4].lines), std::vector<std::string>{"close FD = 0"});

    // One descriptor throughout; one scratch buffer for every cycle request and one
    // data buffer for every read, the same for both spectra.
    const std::string fd = field(run.log[1].lines[0], 4);
    std::vector<std::string> scratch, buffers;
    for (int s = 2; s <= 4; ++s) {
        for (const std::string& line : run.log[s].lines) {
            EXPECT_EQ(field(line, 1), fd) << line;
            if (field(line, 3) == "out") scratch.push_back(field(line, 4));
            if (field(line, 0) == "read") buffers.push_back(field(line, 2));
        }
    }
    // Each spectrum has five out-ioctls and two reads, so two spectra give ten and four; the close
    // section adds neither.
    ASSERT_EQ(scratch.size(), 10u);
    ASSERT_EQ(buffers.size(), 4u);
    for (const std::string& p : scratch) EXPECT_EQ(p, scratch[0]);
    for (const std::string& p : buffers) EXPECT_EQ(p, buffers[0]);
    EXPECT_NE(scratch[0], buffers[0]);
}

// Steps are new, init, acquire, acquire, so indexes 2 and 3 are the two spectra from frames 0 and
// 1.
TEST_F(ImonLinux, DataArrivesInHostOrderAndDescendingWavelength) {
    Run run =
        probe({"new", "init", "20000", "10000", DEVICE, "acquire", "acquire"}, {framesFile()});
    ASSERT_EQ(run.steps.size(), 4u) << run.out;
    const Step& first = run.steps[2];
    ASSERT_TRUE(first.ok) << first.message;
    ASSERT_EQ(first.y.size(), 512u);
    EXPECT_EQ(first.y[511], 4660) << "the first two bytes 0x34 0x12 belong to the last point";
    EXPECT_EQ(first.y[0], 0xABCD) << "the last two bytes belong to the first point";
    EXPECT_EQ(first.y, spectrumOf(framePixels(0)));
    EXPECT_EQ(run.steps[3].y, spectrumOf(framePixels(1)));
}

// prefill leaves a three-point record (the failure table checks it as three values of -1), so
// acquire must resize it to 512 points.
TEST_F(ImonLinux, WavelengthAxisIsFixedWhateverArrives) {
    struct Case {
        const char* name;
        std::string frame;  // empty: the simulator's own spectrum
        double y;           // every intensity, or -1 to skip the check
    };
    // 1024 zero bytes give an intensity of 0 everywhere and 1024 bytes of 0xFF give 65535; an
    // empty frame sets no frames file, so the simulator's own spectrum is used and y goes
    // unchecked.
    const Case cases[] = {
        {"zeros", std::string(1024, '\0'), 0},
        {"all bits set", std::string(1024, '\xFF'), 65535},
        {"generated spectrum", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env;
        if (!c.frame.empty()) {
            simtest::writeFile(dir.file("frame.bin"), c.frame);
            env.push_back(std::string(imonsim::ENV_FRAMES) + "=" + dir.file("frame.bin"));
        }
        Run run = probe({"new", "init", "20000", "10000", DEVICE, "prefill", "acquire"}, env);
        ASSERT_EQ(run.steps.size(), 4u) << run.out;
        const Step& step = run.steps[3];
        ASSERT_TRUE(step.ok) << step.message;
        ASSERT_EQ(step.size, 512) << "a cropped record grows back to 512 points";
        ASSERT_EQ(step.x.size(), 512u);
        // The endpoints, the two middle points and strict growth are checked; none of them depends
        // on the intensities.
        EXPECT_DOUBLE_EQ(step.x[0], 1509.770);
        EXPECT_DOUBLE_EQ(step.x[255], 1557.191);
        EXPECT_DOUBLE_EQ(step.x[256], 1557.360);
        EXPECT_DOUBLE_EQ(step.x[511], 1596.345);
        for (int i = 1; i < 512; ++i) {
            ASSERT_LT(step.x[i - 1], step.x[i]) << "at " << i;
        }
        if (c.y >= 0) {
            EXPECT_EQ(step.y, std::vector<double>(512, c.y));
        }
    }
}

// Every row of the failure table: where the failure strikes, the message, and what
// the backend and the record look like afterwards.
struct Failure {
    const char* fail;     // IMONSIM_FAIL
    bool inInitialize;    // else in acquire
    int failedOp;         // index into INITIALIZE or SPECTRUM of the failing operation
    const char* message;  // what() of the exception
};

// Lets gtest print a parameter by its IMONSIM_FAIL text.
std::ostream& operator<<(std::ostream& out, const Failure& f) {
    return out << f.fail;
}

class ImonLinuxFailure : public ImonLinux, public ::testing::WithParamInterface<Failure> {};

// Replaces what follows the last "= " with -1, turning a shaped success into the logged failure:
// "read FD PTR 1024 = 1024" becomes "read FD PTR 1024 = -1". The "flags=0x0" of an open has no
// blank after '=' and is not matched.
std::string failed(const std::string& shaped) {
    std::size_t eq = shaped.rfind("= ");
    return shaped.substr(0, eq) + "= -1";
}

// Failures in init are checked after a delete; failures in acquire come after a prefill, so the
// untouched record is known, and a second acquire shows the device still works.
TEST_P(ImonLinuxFailure, ThrowsItsMessageAndLeavesTheDocumentedState) {
    const Failure& f = GetParam();
    const std::vector<std::string> env = {std::string(imonsim::ENV_FAIL) + "=" + f.fail,
                                          framesFile()};
    if (f.inInitialize) {
        Run run = probe({"new", "init", "20000", "10000", DEVICE, "delete"}, env);
        ASSERT_EQ(run.steps.size(), 3u) << run.out;
        EXPECT_FALSE(run.steps[1].ok);
        EXPECT_EQ(run.steps[1].message, f.message);
        EXPECT_FALSE(run.steps[1].initialized);

        // The failing operation ends the sequence; an opened device is closed again.
        std::vector<std::string> expected(INITIALIZE.begin(), INITIALIZE.begin() + f.failedOp);
        // Operations before failedOp ran and succeeded; capturemode (failedOp 1) logs the open,
        // the failed ioctl and a close, while a failed open (failedOp 0) leaves nothing to close.
        expected.push_back(failed(INITIALIZE[f.failedOp]));
        if (f.failedOp > 0) expected.push_back("close FD = 0");
        ASSERT_EQ(run.log.size(), 3u);
        EXPECT_EQ(shapes(run.log[1].lines), expected);
        if (f.failedOp > 0) {
            EXPECT_EQ(field(run.log[1].lines.back(), 1), field(run.log[1].lines[0], 4))
                << "the opened descriptor is the one closed";
        }
        EXPECT_TRUE(run.log[2].lines.empty()) << "destroying a closed backend touches nothing";
        return;
    }

    // Six steps: new, init, prefill, acquire, acquire, delete; the failure strikes the acquire at
    // step 3, whose log is section 3.
    Run run = probe(
        {"new", "init", "20000", "10000", DEVICE, "prefill", "acquire", "acquire", "delete"}, env);
    ASSERT_EQ(run.steps.size(), 6u) << run.out;
    const Step& failedStep = run.steps[3];
    EXPECT_FALSE(failedStep.ok);
    EXPECT_EQ(failedStep.message, f.message);
    EXPECT_TRUE(failedStep.initialized) << "acquire never closes the device";
    // The record is filled right after the data read (operation 3).
    if (f.failedOp > 3) {
        EXPECT_EQ(failedStep.size, 512);
        EXPECT_EQ(failedStep.y, spectrumOf(framePixels(0))) << "the new spectrum is kept";
    } else {
        EXPECT_EQ(failedStep.size, 3) << "the record is untouched";
        EXPECT_EQ(failedStep.y, std::vector<double>(3, -1.0));
    }

    // readheader@1 (failedOp 2), for example, expects the first two operations of SPECTRUM and the
    // header read ending in -1.
    std::vector<std::string> expected(SPECTRUM.begin(), SPECTRUM.begin() + f.failedOp);
    expected.push_back(failed(SPECTRUM[f.failedOp]));
    ASSERT_EQ(run.log.size(), 6u);
    EXPECT_EQ(shapes(run.log[3].lines), expected) << "nothing more of that spectrum is sent";

    // Still open: the next spectrum goes through, and destruction closes the device.
    EXPECT_TRUE(run.steps[4].ok) << run.steps[4].message;
    // Section 4 is the second acquire and section 5 the delete.
    EXPECT_EQ(shapes(run.log[4].lines), SPECTRUM);
    EXPECT_EQ(shapes(run.log[5].lines), std::vector<std::string>{"close FD = 0"});
}

// As the table reads, the @n suffix counts occurrences within a run: begincycle@1 and begincycle@2
// hit indexes 1 and 6 of SPECTRUM, the same operation twice in one spectrum.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, ImonLinuxFailure,
    ::testing::Values(Failure{"open", true, 0, "Error when opening the device"},
                      Failure{"capturemode", true, 1, "Error setting the capture mode"},
                      Failure{"exposurecycle", true, 2, "Error setting the exposure cycle"},
                      Failure{"exposuretime", true, 3, "Error setting the exposute time"},
                      Failure{"startcapture@1", false, 0, "Error when starting the capture"},
                      Failure{"begincycle@1", false, 1, "Error when initiating the cycle"},
                      Failure{"readheader@1", false, 2, "Error when reading the header"},
                      Failure{"readdata@1", false, 3, "Error when reading the data"},
                      Failure{"endcycle@1", false, 4, "Error when ending the cycle"},
                      Failure{"stopcapture@1", false, 5, "Error when stopping the capture"},
                      Failure{"begincycle@2", false, 6, "Error on clean-up"},
                      Failure{"endheader@1", false, 7, "Error on clean-up"},
                      Failure{"endcycle@2", false, 8, "Error on clean-up"}),
    [](const ::testing::TestParamInfo<Failure>& info) {
        // gtest names may hold only letters, digits and underscores, so begincycle@2 becomes
        // begincycle2.
        std::string name;
        for (const char* p = info.param.fail; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// The first init names a node the simulator does not serve: its open fails with nothing logged,
// and the next init on the served node runs the full sequence.
TEST_F(ImonLinux, MissingNodeFailsAndAValidNodeWorksAfterIt) {
    Run run = probe({"new", "init", "20000", "10000", "/nonexistent-imonsim/missing", "init",
                     "20000", "10000", DEVICE});
    ASSERT_EQ(run.steps.size(), 3u) << run.out;
    EXPECT_FALSE(run.steps[1].ok);
    EXPECT_EQ(run.steps[1].message, "Error when opening the device");
    EXPECT_FALSE(run.steps[1].initialized);
    EXPECT_TRUE(run.steps[2].ok) << run.steps[2].message;
    EXPECT_TRUE(run.steps[2].initialized);
    ASSERT_EQ(run.log.size(), 3u);
    EXPECT_TRUE(run.log[1].lines.empty()) << "the simulator serves only its own node";
    EXPECT_EQ(shapes(run.log[2].lines), INITIALIZE) << "no close of the failed descriptor";
}

// A simulator told something it cannot parse refuses the node rather than
// running a test with half of what it was told.
TEST_F(ImonLinux, UnparsableSimulatorSettingsRefuseTheNode) {
    // Each setting is tried alone, and each must make the open fail.
    const std::string settings[] = {std::string(imonsim::ENV_FAIL) + "=bogus",
                                    std::string(imonsim::ENV_SHORT) + "=readdata"};
    for (const std::string& setting : settings) {
        SCOPED_TRACE(setting);
        Run run = probe({"new", "init", "20000", "10000", DEVICE}, {setting});
        ASSERT_EQ(run.steps.size(), 2u) << run.out;
        EXPECT_FALSE(run.steps[1].ok);
        EXPECT_EQ(run.steps[1].message, "Error when opening the device");
        EXPECT_FALSE(run.steps[1].initialized);
    }
}

TEST_F(ImonLinux, SecondInitializeClosesTheFirstDescriptorBeforeOpening) {
    Run run = probe(
        {"new", "init", "20000", "10000", DEVICE, "init", "20000", "10000", DEVICE, "delete"});
    ASSERT_EQ(run.steps.size(), 4u) << run.out;
    EXPECT_TRUE(run.steps[2].ok) << run.steps[2].message;
    EXPECT_TRUE(run.steps[2].initialized);
    ASSERT_EQ(run.log.size(), 4u);
    std::vector<std::string> expected = {"close FD = 0"};
    expected.insert(expected.end(), INITIALIZE.begin(), INITIALIZE.end());
    ASSERT_EQ(shapes(run.log[2].lines), expected);
    const std::string first = field(run.log[1].lines[0], 4);
    const std::string second = field(run.log[2].lines[1], 4);
    EXPECT_EQ(field(run.log[2].lines[0], 1), first);
    ASSERT_EQ(run.log[3].lines.size(), 1u);
    EXPECT_EQ(field(run.log[3].lines[0], 1), second) << "destruction closes the second one";
}

// closes counts close lines across every section; closedByDelete says whether the last section,
// the delete, holds exactly that close or nothing.
TEST_F(ImonLinux, DestructionClosesAnOpenDeviceAndLeavesAClosedOneAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        std::vector<std::string> fail;
        int closes;  // close lines in the whole log
        bool closedByDelete;
    };
    const std::vector<Case> cases = {
        {"open", {"new", "init", "20000", "10000", DEVICE, "delete"}, {}, 1, true},
        {"never opened", {"new", "delete"}, {}, 0, false},
        {"finalized",
         {"new", "init", "20000", "10000", DEVICE, "finalize", "delete"},
         {},
         1,
         false},
        {"failed configuration",
         {"new", "init", "20000", "10000", DEVICE, "delete"},
         {std::string(imonsim::ENV_FAIL) + "=capturemode"},
         1,
         false},
        {"failed open",
         {"new", "init", "20000", "10000", DEVICE, "delete"},
         {std::string(imonsim::ENV_FAIL) + "=open"},
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Run run = probe(c.commands, c.fail);
        ASSERT_FALSE(run.log.empty()) << run.out;
        int closes = 0;
        for (const Section& s : run.log)
            for (const std::string& line : s.lines) closes += field(line, 0) == "close";
        EXPECT_EQ(closes, c.closes);
        EXPECT_EQ(run.log.back().command, "delete");
        EXPECT_EQ(shapes(run.log.back().lines), c.closedByDelete
                                                    ? std::vector<std::string>{"close FD = 0"}
                                                    : std::vector<std::string>{});
    }
}

// A descriptor number freed by a close may be handed out again, here to a second
// backend; finalizing the first one again must not close it.
TEST_F(ImonLinux, FinalizingAClosedBackendLeavesAReusedDescriptorAlone) {
    // Ten commands give ten sections: the inits are sections 1 and 5, section 7 is the second
    // finalize and section 9 the final acquire.
    Run run = probe({"new", "init", "20000", "10000", DEVICE, "finalize", "use", "1", "new", "init",
                     "20000", "10000", DEVICE, "use", "0", "finalize", "use", "1", "acquire"});
    ASSERT_EQ(run.log.size(), 10u) << run.out;
    const std::string first = field(run.log[1].lines[0], 4);
    const std::string second = field(run.log[5].lines[0], 4);
    ASSERT_EQ(first, second) << "the test needs the descriptor number to be reused";
    EXPECT_EQ(run.log[7].command, "finalize");
    EXPECT_TRUE(run.log[7].lines.empty());
    EXPECT_EQ(shapes(run.log[9].lines), SPECTRUM);
    EXPECT_TRUE(run.steps.back().ok) << run.steps.back().message;
}

// One buffer serves both reads of a spectrum, so a short read leaves the rest of it as earlier
// reads left it.
TEST_F(ImonLinux, ShortReadsAreAcceptedAndKeepWhatTheBufferHeld) {
    struct Case {
        const char* shortRead;  // IMONSIM_SHORT: a read of the second spectrum
        bool data;              // the data read (else the header read) is short
        int bytes;
    };
    const Case cases[] = {
        {"readdata@2:100", true, 100},   {"readdata@2:0", true, 0},
        {"readdata@2:1023", true, 1023}, {"readdata@2:3", true, 3},
        {"readheader@2:10", false, 10},
    };
    const std::string frame0 = frameBytes(framePixels(0));
    const std::string frame1 = frameBytes(framePixels(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shortRead);
        Run run = probe({"new", "init", "20000", "10000", DEVICE, "acquire", "acquire"},
                        {std::string(imonsim::ENV_SHORT) + "=" + c.shortRead, framesFile()});
        ASSERT_EQ(run.steps.size(), 4u) << run.out;
        ASSERT_TRUE(run.steps[3].ok) << run.steps[3].message;

        // The buffer after the second spectrum: the header of frame 1 over its first
        // 512 bytes, then the data read over its first bytes.
        std::string header(imonsim::HEADER_BYTES, char(imonsim::HEADER_FILL));
        // The first 12 bytes of the header become this fixed prefix; the rest keeps HEADER_FILL.
        header.replace(0, 12, std::string("IMONSIM\0\1\0\0\0", 12));
        std::string buffer = frame0;
        // A short data read of n bytes takes bytes 0 to n-1 from frame 1, the header up to its
        // end, then frame 0. With 3 bytes, pixel 0 is frame 1's pixel 0, and pixel 1 takes its low
        // byte from frame 1 and its high byte from the header.
        if (c.data) {
            buffer.replace(0, header.size(), header);
            buffer.replace(0, c.bytes, frame1.substr(0, c.bytes));
        } else {
            buffer = frame1;
        }
        // Rebuilds each pixel from its low and high byte, as frameBytes lays them out.
        std::vector<std::uint16_t> pixels(512);
        for (int k = 0; k < 512; ++k)
            pixels[k] =
                std::uint16_t(std::uint8_t(buffer[2 * k]) | std::uint8_t(buffer[2 * k + 1]) << 8);
        EXPECT_EQ(run.steps[3].y, spectrumOf(pixels));

        const std::string expectedRead = c.data ? "read FD PTR 1024 = " + std::to_string(c.bytes)
                                                : "read FD PTR 512 = " + std::to_string(c.bytes);
        const std::vector<std::string> shaped = shapes(run.log[3].lines);
        ASSERT_EQ(shaped.size(), SPECTRUM.size());
        // Index 3 of SPECTRUM is the data read and index 2 the header read.
        EXPECT_EQ(shaped[c.data ? 3 : 2], expectedRead);
    }
}

// Seven steps, the peaks lines landing in steps 3 and 6; each of the eight peaks must stay within
// 0.7 of its first value, yet at least one must move more than 0.05.
TEST_F(ImonLinux, SimulatedGratingsGivePeaksThatDrift) {
    Run run = probe({"new", "init", "20000", "10000", DEVICE, "acquire", "peaks", "skip", "60",
                     "acquire", "peaks"});
    ASSERT_EQ(run.steps.size(), 7u) << run.out;
    const std::vector<double>& before = run.steps[3].peaks;
    const std::vector<double>& after = run.steps[6].peaks;
    ASSERT_EQ(before.size(), 8u) << "one peak per simulated grating";
    ASSERT_EQ(after.size(), before.size());
    double largest = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_GT(before[i], 1509.77);
        EXPECT_LT(before[i], 1596.345);
        EXPECT_LT(std::abs(after[i] - before[i]), 0.7) << "grating " << i << " stays in place";
        largest = std::max(largest, std::abs(after[i] - before[i]));
    }
    EXPECT_GT(largest, 0.05) << "the peaks move visibly within 60 frames";
}

}  // namespace
