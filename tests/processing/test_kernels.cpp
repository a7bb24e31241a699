// The vectorised pieces of the processing library, on every instruction set
// this processor runs: the vector exponential against std::exp, and the record's
// scaling and bounds against their element-wise definitions, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "data.h"
#include "isas.h"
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

TEST(VectorExp, MatchesStdExp) {
    IsaGuard guard;
    const unsigned seed = 777u;
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> wide(-760.0, 720.0), narrow(-20.0, 0.0);
    std::vector<double> in;
    for (int i = 0; i < 20000; ++i) in.push_back(i % 2 ? wide(gen) : narrow(gen));
    for (double x : {0.0, -0.0, 1.0, -1.0, 0.5, -0.34657359027997264, 0.34657359027997264, -708.0,
                     -709.0, -744.0, -745.0, -745.2, -746.0, -800.0, 709.0, 709.7, 709.8, 710.0}) {
        in.push_back(x);
    }
    for (simd::Isa isa : supportedIsas()) {
        ASSERT_TRUE(simd::select(isa));
        std::vector<double> out(in.size());
        peak_kernel::exponentials(in.data(), out.data(), int(in.size()));
        std::int64_t worst = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            const double expected = std::exp(in[i]);
            if (expected == 0.0 || std::isinf(expected)) {
                ASSERT_EQ(out[i], expected) << isaName(isa) << " seed " << seed << " x " << in[i];
                continue;
            }
            // Subnormal results have fewer bits; allow one step of the smallest one.
            const std::int64_t distance = ulps(out[i], expected);
            worst = std::max(worst, distance);
            ASSERT_LE(distance, 2) << isaName(isa) << " seed " << seed << " x " << in[i];
        }
        std::printf("%s: largest distance %lld ulp\n", isaName(isa).c_str(), (long long)worst);

        const double special[] = {kNaN, -kInf, kInf, 0.0, -1e-300, -7e2};
        double result[6];
        peak_kernel::exponentials(special, result, 6);
        EXPECT_TRUE(std::isnan(result[0])) << isaName(isa);
        EXPECT_EQ(result[1], 0.0) << isaName(isa);
        EXPECT_EQ(result[2], kInf) << isaName(isa);
        EXPECT_EQ(result[3], 1.0) << isaName(isa);
        EXPECT_EQ(result[4], 1.0) << isaName(isa);
        EXPECT_GT(result[5], 0.0) << isaName(isa);
    }
}

// Values that stress the scaling and the bounds: ordinary numbers, NaN,
// infinities, both zeros, values outside the interval.
std::vector<double> awkwardValues(std::mt19937_64& gen, int n) {
    std::uniform_real_distribution<double> unit(-2.0, 2.0);
    const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e-300, -1e300, 1e9, 2e9};
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) {
        v[i] = gen() % 17 == 0 ? specials[gen() % 9] : 1550.0 + 50.0 * unit(gen);
    }
    return v;
}

TEST(VectorScale, EqualsElementWiseDefinition) {
    IsaGuard guard;
    const unsigned seed = 4711u;
    std::mt19937_64 gen(seed);
    const ScaleInfo froms[] = {{1509.77, 1596.345}, {-3, 1e-9}, {2, 2}, {1e9, 1e-9}, {0, kInf}};
    const ScaleInfo tos[] = {{0, 1}, {1500, 1600}, {1, 0}, {-0.0, 5}};
    for (simd::Isa isa : supportedIsas()) {
        ASSERT_TRUE(simd::select(isa));
        for (int n : {0, 1, 2, 3, 7, 8, 9, 17, 512, 513}) {
            for (const ScaleInfo& from : froms) {
                for (const ScaleInfo& to : tos) {
                    const std::vector<double> v = awkwardValues(gen, n);
                    QVector<double> scaled(n);
                    std::copy(v.begin(), v.end(), scaled.begin());
                    Data().scale(scaled, from, to);
                    for (int i = 0; i < n; ++i) {
                        const double expected = from.scale(v[i], to);
                        ASSERT_EQ(std::memcmp(&scaled[i], &expected, sizeof expected), 0)
                            << isaName(isa) << " seed " << seed << " n " << n << " value " << v[i]
                            << " gives " << scaled[i] << " not " << expected;
                    }
                }
            }
        }
    }
}

TEST(VectorBounds, EqualsElementWiseDefinition) {
    IsaGuard guard;
    const unsigned seed = 815u;
    std::mt19937_64 gen(seed);
    for (simd::Isa isa : supportedIsas()) {
        ASSERT_TRUE(simd::select(isa));
        for (int trial = 0; trial < 3000; ++trial) {
            const int n = int(gen() % 40);
            std::vector<double> v = awkwardValues(gen, n);
            if (trial % 3 == 0) {
                // Only zeros and negatives: the first zero decides the sign of the bound.
                for (double& e : v) e = gen() % 2 ? (gen() % 2 ? 0.0 : -0.0) : -double(gen() % 5);
            }
            double lower = 1e9, upper = 1e-9;
            for (double e : v) {
                if (e < lower) lower = e;
                if (e > upper) upper = e;
            }
            const ScaleInfo b = Data().calcBounds(QVector<double>(v.begin(), v.end()));
            ASSERT_EQ(std::memcmp(&b.min, &lower, sizeof lower), 0)
                << isaName(isa) << " seed " << seed << " trial " << trial;
            ASSERT_EQ(std::memcmp(&b.max, &upper, sizeof upper), 0)
                << isaName(isa) << " seed " << seed << " trial " << trial;
        }
    }
}

}  // namespace
