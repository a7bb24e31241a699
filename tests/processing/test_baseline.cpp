// Baseline removal: the design matrix, the documented cases, degenerate input,
// and agreement of the library's factorisation reuse with the direct computation.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>

#include "baseline.h"
#include "data.h"
#include "direct.h"

namespace {

// Non-finite values for the degenerate cases and for the scale argument of make_vandermonde.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The abscissa is filled as 1500, 1501, ... so the record is complete; y is copied as given.
Data recordOf(const QVector<double>& y) {
    Data d(y.size());
    d.y = y;
    for (int i = 0; i < y.size(); ++i) d.x[i] = 1500.0 + i;
    return d;
}

// Largest magnitude, 0 for an empty vector; the tolerances below are relative to it.
double maxAbs(const QVector<double>& v) {
    double m = 0;
    for (double e : v) m = std::max(m, std::abs(e));
    return m;
}

TEST(MakeVandermonde, PowersOfTheScaledAbscissa) {
    // Rows are powers of t = s(i + 1)/n: with n 4 and s 2 that gives 0.5, 1, 1.5, 2, as the
    // expected table states.
    const Eigen::MatrixXd v = make_vandermonde(4, 3, 2.0);
    ASSERT_EQ(v.rows(), 4);
    ASSERT_EQ(v.cols(), 3);
    const double t[] = {0.5, 1.0, 1.5, 2.0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v(i, 0), 1.0);
        EXPECT_EQ(v(i, 1), t[i]);
        EXPECT_EQ(v(i, 2), t[i] * t[i]);
    }
    // The last row sits exactly at s; column 0 is ones whatever s is.
    EXPECT_EQ(make_vandermonde(512, 8, 3.7)(511, 1), 3.7);
    // With a single column the matrix is all ones even for an infinite, NaN or zero scale.
    for (double s : {kInf, kNaN, 0.0}) {
        const Eigen::MatrixXd one = make_vandermonde(5, 1, s);
        EXPECT_TRUE((one.array() == 1.0).all()) << s;
    }
    // Zero rows give an empty matrix.
    EXPECT_EQ(make_vandermonde(0, 3, 1.0).size(), 0);
}

// A polynomial of degree at most the order lies in the span of the design matrix, so the fit
// reproduces it and only rounding remains; orders above 10 are held to 1e-7 of the scale instead
// of 1e-9.
TEST(RemoveBaseline, PolynomialInputGoesToZero) {
    struct Case {
        const char* name;
        int order;
        double c0, c1, c2, c3;  // y = c0 + c1 i + c2 i^2 + c3 i^3
    } cases[] = {
        {"constant, order 0", 0, 1234.0, 0, 0, 0},
        {"constant, order 7", 7, 1234.0, 0, 0, 0},
        {"line, order 1", 1, 2000.0, 3.5, 0, 0},
        {"parabola, order 2", 2, 2700.0, 12.0, -0.02, 0},
        {"cubic, order 7", 7, 2700.0, 12.0, -0.02, 1e-5},
        {"cubic, order 10", 10, 2700.0, 12.0, -0.02, 1e-5},
        {"cubic, order 13", 13, 2700.0, 12.0, -0.02, 1e-5},
    };
    for (const Case& c : cases) {
        QVector<double> y(512);
        // Horner form of c0 + c1 i + c2 i^2 + c3 i^3.
        for (int i = 0; i < 512; ++i) y[i] = c.c0 + i * (c.c1 + i * (c.c2 + i * c.c3));
        const double scale = maxAbs(y);
        Data d = recordOf(y);
        d.removeBaseline(c.order, 20);
        ASSERT_EQ(d.y.size(), 512) << c.name;
        EXPECT_LT(maxAbs(d.y), (c.order > 10 ? 1e-7 : 1e-9) * scale) << c.name;
    }
}

TEST(RemoveBaseline, NarrowPeakKeepsItsHeight) {
    QVector<double> y(512);
    for (int i = 0; i < 512; ++i) {
        const double u = (i - 256) / 1.5;
        // A peak with standard deviation 1.5 samples and height 19000 on a constant 1000.
        y[i] = 1000.0 + 19000.0 * std::exp(-u * u / 2);
    }
    Data d = recordOf(y);
    d.removeBaseline(2, 20);
    EXPECT_GT(d.y[256], 0.99 * 19000.0);
    // Away from the peak the background is gone.
    EXPECT_LT(std::abs(d.y[20]), 0.01 * 19000.0);
}

TEST(RemoveBaseline, IterationCountsAndOrderZero) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> noise(0.0, 500.0);
    QVector<double> y(300);
    // A line with uniform noise between 0 and 500 added on top.
    for (int i = 0; i < y.size(); ++i) y[i] = 3000.0 + 2.0 * i + noise(gen);

    // One iteration subtracts the least-squares fit of the unclipped data: the
    // residual is orthogonal to every power of the abscissa.
    for (int order : {0, 1, 3, 7}) {
        Data d = recordOf(y);
        d.removeBaseline(order, 1);
        // Scaling the abscissa only rescales columns and leaves their span unchanged, so the
        // orthogonality check holds with s = 1 whatever scale the library chose.
        const Eigen::MatrixXd v = make_vandermonde(y.size(), order + 1, 1.0);
        const Eigen::VectorXd residual = Eigen::Map<const Eigen::VectorXd>(d.y.constData(), 300);
        const Eigen::VectorXd projections = v.transpose() * residual;
        const Eigen::VectorXd columnNorms = v.colwise().norm();
        const double yNorm = Eigen::Map<const Eigen::VectorXd>(y.constData(), 300).norm();
        for (int j = 0; j <= order; ++j) {
            // The tolerance is relative to the column's norm times the data's norm, so it holds at
            // any magnitude.
            EXPECT_LT(std::abs(projections[j]), 1e-10 * columnNorms[j] * yNorm)
                << "order " << order << " column " << j;
        }
    }

    // Order 0 with one iteration subtracts the mean.
    double mean = 0;
    for (double e : y) mean += e;
    mean /= y.size();
    Data flat = recordOf(y);
    flat.removeBaseline(0, 1);
    for (int i = 0; i < y.size(); ++i) ASSERT_NEAR(flat.y[i], y[i] - mean, 1e-9) << i;

    // More iterations lower the constant to the mean of the clipped data: a
    // constant below the mean, the same for every point.
    Data lowered = recordOf(y);
    // Clipping lowers the points above each constant, so every refit gives a lower constant,
    // ending below the first mean.
    lowered.removeBaseline(0, 20);
    const double constant = y[0] - lowered.y[0];
    EXPECT_LT(constant, mean);
    for (int i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i] - lowered.y[i], constant, 1e-9) << i;

    // No iteration at all: the baseline is the data, every intensity becomes 0.
    for (int iterations : {0, -3}) {
        Data zero = recordOf(y);
        zero.removeBaseline(7, iterations);
        for (double e : zero.y) ASSERT_EQ(e, 0.0) << iterations;
    }
}

// Only y may change: the axis and all four scale records must come back as they went in.
TEST(RemoveBaseline, LeavesAxisAndIntervalsAlone) {
    Data d = recordOf(QVector<double>(100, 5.0));
    d.xBounds = ScaleInfo(1, 2);
    d.xScale = ScaleInfo(3, 4);
    d.yBounds = ScaleInfo(5, 6);
    d.yScale = ScaleInfo(7, 8);
    const QVector<double> x = d.x;
    d.removeBaseline(7, 20);
    EXPECT_EQ(d.x, x);
    EXPECT_EQ(d.y.size(), 100);
    EXPECT_EQ(d.xBounds.min, 1);
    EXPECT_EQ(d.xScale.max, 4);
    EXPECT_EQ(d.yBounds.min, 5);
    EXPECT_EQ(d.yScale.max, 8);
}

// Degenerate spectra: the call returns, the record keeps its length, and the
// outcome is the one documented beside each case.
TEST(RemoveBaseline, DegenerateInput) {
    QVector<double> peakBelowZero(512);
    for (int i = 0; i < 512; ++i) {
        const double u = (i - 200) / 1.2;
        peakBelowZero[i] = -5000.0 + 2.0 * i + 3000.0 * std::exp(-u * u / 2);
    }
    QVector<double> withNaN(512, 3000.0);
    withNaN[17] = kNaN;
    QVector<double> withInf(512, 3000.0);
    withInf[400] = kInf;

    // Zero means within rounding of 0, Finite every value finite, AllNaN every value NaN,
    // Unchanged bit-identical to the input, NonFinite no finite value.
    enum Expect { Zero, Finite, AllNaN, Unchanged, NonFinite };
    struct Case {
        const char* name;
        QVector<double> y;
        int order, iterations;
        Expect expect;
    } cases[] = {
        // A largest intensity of 0 or below fits on the unscaled abscissa.
        {"all zero", QVector<double>(512, 0.0), 7, 20, Zero},
        {"negative constant", QVector<double>(512, -40.0), 7, 20, Zero},
        {"negative line, odd order",
         [] {
             // A negative, falling line, fitted at odd order 3.
             QVector<double> v(512);
             for (int i = 0; i < 512; ++i) v[i] = -1000.0 - i;
             return v;
         }(),
         3, 20, Zero},
        {"peak below zero", peakBelowZero, 7, 20, Finite},
        {"NaN point", withNaN, 7, 20, AllNaN},
        {"infinite point", withInf, 7, 20, NonFinite},
        {"empty", {}, 7, 20, Zero},
        {"one point, order 0", {42.0}, 0, 20, Zero},
        {"one point, order 7", {42.0}, 7, 20, Zero},
        {"order n - 1", {1, 5, 2, 8, 3}, 4, 20, Zero},
        {"order n", {1, 5, 2, 8, 3}, 5, 20, Zero},
        {"order INT_MAX", {1, 5, 2, 8, 3}, INT_MAX, 20, Zero},
        {"order -1", {1, 5, 2, 8, 3}, -1, 20, Unchanged},
        {"order INT_MIN", {1, 5, 2, 8, 3}, INT_MIN, 20, Unchanged},
        {"huge iteration count", QVector<double>(64, 9.0), 2, 1000000, Zero},
    };
    // Whatever the outcome, the record keeps its length and x keeps the same length as y.
    for (const Case& c : cases) {
        Data d = recordOf(c.y);
        d.removeBaseline(c.order, c.iterations);
        ASSERT_EQ(d.y.size(), c.y.size()) << c.name;
        ASSERT_EQ(d.x.size(), c.y.size()) << c.name;
        for (int i = 0; i < c.y.size(); ++i) {
            const double v = d.y[i];
            switch (c.expect) {
                case Zero:
                    // The tolerance grows with the input value, 1e-9 times 1 + |y|.
                    ASSERT_NEAR(v, 0.0, 1e-9 * (1 + std::abs(c.y[i]))) << c.name << " " << i;
                    break;
                case Finite:
                    ASSERT_TRUE(std::isfinite(v)) << c.name << " " << i;
                    break;
                case AllNaN:
                    ASSERT_TRUE(std::isnan(v)) << c.name << " " << i;
                    break;
                case Unchanged:
                    ASSERT_EQ(v, c.y[i]) << c.name << " " << i;
                    break;
                case NonFinite:
                    ASSERT_FALSE(std::isfinite(v)) << c.name << " " << i;
                    break;
            }
        }
    }

    // The spectrum below zero is treated like any other: its peak keeps most of
    // its height and the sloped background is gone.
    Data d = recordOf(peakBelowZero);
    // A peak of 3000 on a background from -5000 rising 2 per sample must keep over 95% of its
    // height, with the background at sample 450 removed to within 2%.
    d.removeBaseline(7, 20);
    EXPECT_GT(d.y[200], 0.95 * 3000.0);
    EXPECT_LT(std::abs(d.y[450]), 0.02 * 3000.0);
}

// A synthetic spectrum of the kind the device delivers: background, narrow
// peaks and noise; or plain uniform noise.
QVector<double> randomSpectrum(std::mt19937& gen, int n, bool shaped) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    QVector<double> y(n);
    if (!shaped) {
        // Unshaped spectra are uniform noise from -2000 to 8000.
        for (double& e : y) e = 1e4 * unit(gen) - 2e3;
        return y;
    }
    // a is the offset, b the slope, and c the depth of a parabola centred at t = 0.6.
    const double a = 2000 + 3000 * unit(gen), b = 2000 * unit(gen), c = 1500 * unit(gen);
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / n;
        y[i] = a + b * t - c * (t - 0.6) * (t - 0.6) * 4 + 500 * unit(gen);
    }
    // From 1 to 12 peaks, each 1.1 samples wide with heights from 2000 to 30000.
    const int peaks = 1 + int(12 * unit(gen));
    for (int k = 0; k < peaks; ++k) {
        const double centre = n * unit(gen), height = 2000 + 28000 * unit(gen);
        for (int i = 0; i < n; ++i) {
            const double u = (i - centre) / 1.1;
            y[i] += height * std::exp(-u * u / 2);
        }
    }
    return y;
}

// Holds the library's removeBaseline to direct::removeBaseline over sizes, orders, iteration
// counts and both kinds of spectrum, all drawn from one seed.
TEST(RemoveBaseline, AgreesWithDirectComputation) {
    const unsigned seed = 1234567u;
    std::mt19937 gen(seed);
    double worst = 0;
    int compared = 0;
    for (int n : {512, 300, 37, 13, 4, 3}) {
        // order < n - 1 keeps fewer coefficients than points: n 4 tries only orders 0 and 1, and n
        // 3 only order 0.
        for (int order = 0; order <= 10 && order < n - 1; ++order) {
            for (int iterations : {1, 2, 20, 300}) {
                for (bool shaped : {true, false}) {
                    const QVector<double> y = randomSpectrum(gen, n, shaped);
                    Data fast = recordOf(y);
                    fast.removeBaseline(order, iterations);
                    QVector<double> reference = y;
                    direct::removeBaseline(reference, order, iterations);
                    const double scale = maxAbs(y);
                    for (int i = 0; i < n; ++i) {
                        const double diff = std::abs(fast.y[i] - reference[i]);
                        worst = std::max(worst, diff / scale);
                        // Differences are measured against the spectrum's largest magnitude, at
                        // most 1e-7 of it.
                        ASSERT_LE(diff, 1e-7 * scale)
                            << "seed " << seed << " n " << n << " order " << order << " iterations "
                            << iterations << " shaped " << shaped << " point " << i;
                    }
                    ++compared;
                }
            }
        }
    }
    // Reports the worst relative difference seen, for inspection when the tolerance is changed.
    std::printf("seed %u: %d spectra, largest difference %.3g of the largest value\n", seed,
                compared, worst);
}

}  // namespace
