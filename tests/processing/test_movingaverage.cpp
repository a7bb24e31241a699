// The running mean of peak vectors: restarts, the count reduction and the
// weights it gives to new vectors.
#include <gtest/gtest.h>

#include "movingaverage.h"

namespace {

QVector<double> vec(double a, double b) {
    return {a, b};
}

void expectVector(const QVector<double>& actual, const QVector<double>& expected,
                  const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (int i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-12) << what << " [" << i << "]";
}

TEST(MovingAverage, FirstVectorRestarts) {
    for (int length : {0, 1, 3, 12}) {
        MovingAverage avg(30);
        QVector<double> v(length);
        for (int i = 0; i < length; ++i) v[i] = 1.5 * i - 2;
        const QVector<double>& result = avg.update(v);
        EXPECT_EQ(&result, &avg.getAverage());
        expectVector(result, v, "length " + std::to_string(length));
        // An empty first vector matches the empty sum: it only raises the count.
        EXPECT_EQ(avg.getCount(), 1u) << length;
    }
}

TEST(MovingAverage, WindowThirtyCutsToTen) {
    MovingAverage avg(30);
    double sum0 = 0, sum1 = 0;
    for (int k = 1; k <= 30; ++k) {
        const QVector<double> v = vec(k, 100.0 - 2 * k);
        sum0 += v[0];
        sum1 += v[1];
        expectVector(avg.update(v), vec(sum0 / k, sum1 / k), "vector " + std::to_string(k));
        EXPECT_EQ(avg.getCount(), k < 30 ? unsigned(k) : 10u) << k;
    }
    const QVector<double> before = avg.getAverage();
    // The 31st vector enters with weight 1/11.
    const QVector<double> v31 = vec(1000.0, -1000.0);
    expectVector(avg.update(v31),
                 vec((10 * before[0] + v31[0]) / 11, (10 * before[1] + v31[1]) / 11), "vector 31");
    EXPECT_EQ(avg.getCount(), 11u);

    // From then on the count climbs to 30 and drops to 10 again.
    for (int k = 32; k <= 80; ++k) {
        avg.update(vec(k, k));
        const unsigned expected = 11 + (k - 31) % 20;
        EXPECT_EQ(avg.getCount(), expected == 30 ? 10u : expected) << k;
    }
}

TEST(MovingAverage, SmallWindows) {
    // Window 3: three vectors give their mean, and the count ends at 1.
    MovingAverage three(3);
    three.update(vec(1, 10));
    three.update(vec(2, 20));
    expectVector(three.update(vec(6, 60)), vec(3, 30), "window 3");
    EXPECT_EQ(three.getCount(), 1u);
    // The next vector weighs 1/2 against the whole history.
    expectVector(three.update(vec(5, 50)), vec(4, 40), "window 3, fourth");

    // Windows 1 and 2 cut the count to 0 and the sums to zero; the update that
    // triggers the cut still returns the mean, and the next vector starts over.
    for (unsigned window : {1u, 2u}) {
        MovingAverage avg(window);
        avg.update(vec(4, 8));
        expectVector(avg.update(vec(6, 12)), vec(5, 10), "window " + std::to_string(window));
        EXPECT_EQ(avg.getCount(), 0u) << window;
        expectVector(avg.update(vec(-1, 3)), vec(-1, 3),
                     "after cut, window " + std::to_string(window));
        EXPECT_EQ(avg.getCount(), window == 1 ? 0u : 1u) << window;
    }
}

TEST(MovingAverage, LengthChangeAndReset) {
    MovingAverage avg(30);
    const QVector<double>& ref = avg.getAverage();
    avg.update(vec(1, 1));
    avg.update(vec(3, 3));
    expectVector(ref, vec(2, 2), "two vectors");

    // Another length restarts from that vector; the old history is gone even
    // when the old length comes back.
    avg.update({7, 7, 7});
    expectVector(ref, {7, 7, 7}, "restart");
    EXPECT_EQ(avg.getCount(), 1u);
    avg.update(vec(10, 20));
    expectVector(ref, vec(10, 20), "old length again");
    EXPECT_EQ(avg.getCount(), 1u);

    avg.reset();
    EXPECT_TRUE(avg.getAverage().isEmpty());
    EXPECT_TRUE(ref.isEmpty());
    EXPECT_EQ(avg.getCount(), 0u);
    // The window survives a reset.
    for (int k = 1; k <= 30; ++k) avg.update(vec(k, k));
    EXPECT_EQ(avg.getCount(), 10u);
    expectVector(ref, vec(15.5, 15.5), "after reset");
}

}  // namespace
