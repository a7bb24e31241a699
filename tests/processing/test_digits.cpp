// The processing chain gives the same bits on every processor. Its results on
// 3,000 mock spectra are pinned by fingerprints (the 4-decimal peaks text and
// the bit patterns of the peaks and of the baseline-corrected intensities),
// and the chain built whole for each instruction-set level of x86-64, run
// where this processor has that level, and run with the C library told to
// pick its routines for a processor without AVX2 and FMA, gives the same
// fingerprints as this build; so does every build of the kernels that the
// library picks from at run time.
#include <gtest/gtest.h>

#include <QtGlobal>
#include <cstdio>
#include <string>

#include "chaindigits.h"
#include "simd.h"

namespace {

void discard(QtMsgType, const QMessageLogContext&, const QString&) {}

struct Setting {
    const char* name;
    double rising, falling;
    int points;
    // Taken from this chain; a change of any bit of any result changes them.
    ChainDigits golden;
};

const int kSpectra = 3000;
const unsigned kSeed = 20240611u;

const Setting kSettings[] = {
    {"defaults",
     1.0,
     0.5,
     9,
     {3000, 26298, 6001161700331284513ull, 14350292034254458469ull, 13967812658700976897ull}},
    {"low thresholds",
     0.5,
     0.2,
     5,
     {3000, 34765, 4644928444307216641ull, 14208524453416667191ull, 13967812658700976897ull}},
};

class Digits : public ::testing::Test {
protected:
    void SetUp() override { previous = qInstallMessageHandler(discard); }
    void TearDown() override { qInstallMessageHandler(previous); }
    QtMessageHandler previous = nullptr;
};

// Every build of the kernels that the library chooses from at run time gives
// the pinned results.
TEST_F(Digits, PinnedByFingerprints) {
    const simd::Build initial = simd::active();
    const struct {
        simd::Build build;
        const char* name;
    } builds[] = {{simd::Build::Baseline, "baseline"},
                  {simd::Build::Avx2, "AVX2"},
                  {simd::Build::Avx512, "AVX-512"}};
    for (const auto& b : builds) {
        if (!simd::use(b.build)) {
            std::printf("this processor lacks %s; its kernel build not run\n", b.name);
            continue;
        }
        ASSERT_EQ(simd::active(), b.build);
        for (const Setting& s : kSettings) {
            const ChainDigits d = runChainDigits(kSpectra, kSeed, s.rising, s.falling, s.points);
            EXPECT_EQ(d.toString(), s.golden.toString())
                << s.name << " seed " << kSeed << " kernel build " << b.name;
        }
    }
    simd::use(initial);
}

// Output of one build of the chain program, empty when it did not run.
std::string runVariant(const std::string& environment, const std::string& program,
                       const Setting& s) {
    const std::string command = environment + " '" + program + "' " + std::to_string(kSpectra) +
                                " " + std::to_string(kSeed) + " " + std::to_string(s.rising) + " " +
                                std::to_string(s.falling) + " " + std::to_string(s.points);
    FILE* out = popen(command.c_str(), "r");
    if (!out) return {};
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, out)) text += buffer;
    const int status = pclose(out);
    if (status != 0) return "status " + std::to_string(status) + ": " + text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST_F(Digits, SameOnEveryInstructionSetLevel) {
    struct Variant {
        const char* level;        // what the processor must run
        const char* program;      // the chain built for that level
        const char* environment;  // of the run
    } variants[] = {
        {"x86-64", BRYTH_CHAIN_DIGITS_DIR "/chain_digits_x86-64", ""},
        // The C library's maths routines (pow) for a processor without AVX2 and FMA.
        {"x86-64", BRYTH_CHAIN_DIGITS_DIR "/chain_digits_x86-64",
         "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-AVX512F"},
        {"x86-64-v2", BRYTH_CHAIN_DIGITS_DIR "/chain_digits_x86-64-v2", ""},
        {"x86-64-v3", BRYTH_CHAIN_DIGITS_DIR "/chain_digits_x86-64-v3", ""},
        {"x86-64-v4", BRYTH_CHAIN_DIGITS_DIR "/chain_digits_x86-64-v4", ""},
    };
    __builtin_cpu_init();
    const bool runs[] = {true, true, bool(__builtin_cpu_supports("x86-64-v2")),
                         bool(__builtin_cpu_supports("x86-64-v3")),
                         bool(__builtin_cpu_supports("x86-64-v4"))};
    for (const Setting& s : kSettings) {
        const std::string expected =
            runChainDigits(kSpectra, kSeed, s.rising, s.falling, s.points).toString();
        for (size_t k = 0; k < sizeof variants / sizeof variants[0]; ++k) {
            const Variant& v = variants[k];
            if (!runs[k]) {
                std::printf("%s: this processor lacks %s; not run\n", s.name, v.level);
                continue;
            }
            EXPECT_EQ(runVariant(v.environment, v.program, s), expected)
                << s.name << ": built for " << v.level << " " << v.environment;
        }
    }
}

}  // namespace
