// The sensor table that Detect proposes for the peaks of one spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sensorproposal.h"

namespace {

// Expected edges of one sensor's band, in nanometres.
struct Band {
    double low, high;
};

struct Case {
    const char* name;
    // Input peak wavelengths, in any order and possibly holding NaN, infinities or repeats.
    QVector<double> peaks;
    QVector<Band> bands;  // expected, in wavelength order
};

TEST(ProposeSensors, BandsReachHalfWayAndAtMostTheReach) {
    const double inf = std::numeric_limits<double>::infinity();
    // The reach is 1.5 nm each way. For example, 1550 and 1551 are 1 nm apart and meet at 1550.5,
    // while 1552.3 and 1556 are 3.7 nm apart, so each stops at its reach (1553.8 and 1554.5). In
    // the rounding case, 1548.50049 goes inwards to 1548.501, the midpoint 1550.500505 goes to
    // 1550.501, and 1552.50052 goes inwards to 1552.5.
    const Case cases[] = {
        {"no peaks", {}, {}},
        {"one peak: the full reach both ways", {1550.0}, {{1548.5, 1551.5}}},
        {"far apart", {1530.0, 1560.0}, {{1528.5, 1531.5}, {1558.5, 1561.5}}},
        {"close: they meet half-way", {1550.0, 1551.0}, {{1548.5, 1550.5}, {1550.5, 1552.5}}},
        {"unsorted, mixed distances, the middle on the grid",
         {1552.3, 1550.0, 1556.0},
         {{1548.5, 1551.15}, {1551.15, 1553.8}, {1554.5, 1557.5}}},
        {"exactly twice the reach apart: the reach",
         {1550.0, 1553.0},
         {{1548.5, 1551.5}, {1551.5, 1554.5}}},
        {"ends rounded inwards, the middle to the nearest grid point",
         {1550.00049, 1551.00052},
         {{1548.501, 1550.501}, {1550.501, 1552.5}}},
        {"NaN, infinities and repeats ignored",
         {std::nan(""), 1550.0, inf, 1550.0, -inf},
         {{1548.5, 1551.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QVector<Sensor> sensors = proposeSensors(c.peaks);
        ASSERT_EQ(sensors.size(), c.bands.size());
        for (int i = 0; i < sensors.size(); ++i) {
            const Sensor& s = sensors[i];
            // Names run S1, S2 and so on, in wavelength order, because the bands are compared in
            // that order.
            EXPECT_EQ(s.name, QStringLiteral("S%1").arg(i + 1));
            EXPECT_EQ(s.unit, SensorUnit::Nanometre);
            EXPECT_FALSE(s.lambda0Nm.has_value());
            EXPECT_FALSE(s.factor.has_value());
            EXPECT_TRUE(s.compensator.isEmpty());
            EXPECT_NEAR(s.lowNm, c.bands[i].low, 1e-9) << "sensor " << i;
            EXPECT_NEAR(s.highNm, c.bands[i].high, 1e-9) << "sensor " << i;
        }
        SensorTable table;
        // An empty message from assign means the table accepted the proposed sensors.
        EXPECT_EQ(table.assign(sensors).toStdString(), "") << "the proposal is a valid table";
    }
}

// On a dense, irregular comb of peaks every band holds its own peak and no
// other, so that the assignment gives each sensor its peak.
TEST(ProposeSensors, EachSensorGetsItsOwnPeak) {
    QVector<double> peaks;
    double at = 1510.0;
    for (int i = 0; i < 40; ++i) {
        peaks.append(at);
        // Gaps cycle from 0.2 to 3.16 nm, so most neighbours meet half-way, while the widest gap
        // exceeds twice the 1.5 nm reach.
        at += 0.2 + 0.37 * (i % 9);
    }
    const QVector<Sensor> sensors = proposeSensors(peaks);
    SensorTable table;
    ASSERT_EQ(table.assign(sensors), QString());
    SensorAssigner assigner(table);
    // Fed the same peaks, the assigner must return each sensor's own wavelength exactly, in the
    // same order.
    assigner.update(peaks);
    ASSERT_EQ(assigner.wavelengths().size(), peaks.size());
    for (int i = 0; i < peaks.size(); ++i) {
        EXPECT_EQ(assigner.wavelengths()[i], peaks[i]) << "sensor " << i;
        // The 1e-9 tolerance only absorbs floating error, so no edge may lie farther than the
        // half-band from its peak.
        EXPECT_LE(sensors[i].highNm - peaks[i], PROPOSED_HALF_BAND_NM + 1e-9);
        EXPECT_LE(peaks[i] - sensors[i].lowNm, PROPOSED_HALF_BAND_NM + 1e-9);
    }
    for (int count : assigner.ambiguousCounts()) EXPECT_EQ(count, 0);
}

}  // namespace
