// The exponential of the peak fit, the library's own so that its bits do not
// depend on the variant of the C library's exp that the processor selects,
// against std::exp; and the fit of several windows side by side in vector
// lanes, in every build of the kernels, against the one-window fit, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "peakkernel.h"
#include "simd.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Distance in units in the last place between two finite doubles of one sign.
std::int64_t ulps(double a, double b) {
    std::int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    return ia > ib ? ia - ib : ib - ia;
}

TEST(Exponential, MatchesStdExp) {
    const unsigned seed = 777u;
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> wide(-760.0, 720.0), narrow(-20.0, 0.0);
    std::vector<double> in;
    for (int i = 0; i < 20000; ++i) in.push_back(i % 2 ? wide(gen) : narrow(gen));
    for (double x : {0.0, -0.0, 1.0, -1.0, 0.5, -0.34657359027997264, 0.34657359027997264, -708.0,
                     -709.0, -744.0, -745.0, -745.2, -746.0, -800.0, 709.0, 709.7, 709.8, 710.0}) {
        in.push_back(x);
    }
    std::int64_t worst = 0;
    for (double x : in) {
        const double expected = std::exp(x);
        const double result = peak_kernel::exponential(x);
        if (expected == 0.0 || std::isinf(expected)) {
            ASSERT_EQ(result, expected) << "seed " << seed << " x " << x;
            continue;
        }
        const std::int64_t distance = ulps(result, expected);
        worst = std::max(worst, distance);
        ASSERT_LE(distance, 2) << "seed " << seed << " x " << x;
    }
    std::printf("seed %u: largest distance %lld ulp\n", seed, (long long)worst);

    EXPECT_TRUE(std::isnan(peak_kernel::exponential(kNaN)));
    EXPECT_EQ(peak_kernel::exponential(-kInf), 0.0);
    EXPECT_EQ(peak_kernel::exponential(kInf), kInf);
    EXPECT_EQ(peak_kernel::exponential(0.0), 1.0);
    EXPECT_EQ(peak_kernel::exponential(-1e-300), 1.0);
    EXPECT_GT(peak_kernel::exponential(-7e2), 0.0);
}

std::uint64_t bitsOf(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Records on which every branch of the fit is taken: clean and noisy peaks,
// windows of every length up to 15 mixed in one group (so lanes stop at
// different iterations and some run past their window's end), flat and zero
// windows whose system is singular (the pivoting fallback in some lanes
// only), NaN and infinite points, and huge values.
TEST(FitWindows, EqualsOneWindowFitBitForBit) {
    const unsigned seed = 4242u;
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int n = 400;
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = i / double(n - 1);
        const double centre =
            (std::floor(i / 20.0) * 20.0 + 10.0 + unit(gen) * 4.0 - 2.0) / (n - 1);
        const double width = 0.004 + unit(gen) * 0.01;
        y[i] =
            (0.2 + unit(gen)) * std::exp(-(x[i] - centre) * (x[i] - centre) / (2 * width * width)) +
            (i % 40 < 20 ? 0.05 * unit(gen) : 0.0);
    }
    for (int i = 300; i < 330; ++i) y[i] = 0.0;  // singular windows
    for (int i = 330; i < 340; ++i) y[i] = 0.5;  // flat
    y[345] = kNaN;
    y[352] = kInf;
    for (int i = 360; i < 370; ++i) y[i] = 1e300;

    std::vector<peak_kernel::Window> windows;
    std::uniform_int_distribution<int> length(1, 15);
    for (int start = 0; start < n; start += 1 + int(unit(gen) * 6)) {
        const int end = std::min(n - 1, start + length(gen) - 1);
        windows.push_back({start, end});
    }
    std::vector<double> expected(windows.size());
    for (size_t k = 0; k < windows.size(); ++k) {
        expected[k] = peak_kernel::fit(x.data(), y.data(), windows[k].start, windows[k].end);
    }

    const simd::Build initial = simd::active();
    for (simd::Build build : {simd::Build::Baseline, simd::Build::Avx2, simd::Build::Avx512}) {
        if (!simd::use(build)) {
            std::printf("kernel build %d not supported here; not run\n", int(build));
            continue;
        }
        // Every batch size, so that groups end in every lane and hold every mix.
        for (int batch : {1, 3, 4, 5, 8, 32}) {
            std::vector<double> centres(windows.size(), -1.0);
            for (size_t first = 0; first < windows.size(); first += batch) {
                const int count = int(std::min<size_t>(batch, windows.size() - first));
                peak_kernel::fitWindows(x.data(), y.data(), windows.data() + first, count,
                                        centres.data() + first);
            }
            for (size_t k = 0; k < windows.size(); ++k) {
                ASSERT_EQ(bitsOf(centres[k]), bitsOf(expected[k]))
                    << "seed " << seed << " build " << int(build) << " batch " << batch
                    << " window " << windows[k].start << ".." << windows[k].end << ": "
                    << centres[k] << " vs " << expected[k];
            }
        }
    }
    simd::use(initial);
}

}  // namespace
