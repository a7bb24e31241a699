// The exponential of the peak fit, the library's own so that its bits do not
// depend on the variant of the C library's exp that the processor selects,
// against std::exp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "peakkernel.h"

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

}  // namespace
