/*
 * Runs the damping component's two equations in the harness and compares values, rows and
 * patterns. The first equation ties x[5] to alpha times x[3] minus x[4], and the second ties x[2]
 * to minus x[5]. Each test starts from a new Harness, so no parameter or state carries over.
 */
#include <gtest/gtest.h>

#include "damping.hpp"
#include "harness.hpp"

using zeltest::Harness;
using zeltest::same_bits;

TEST(Damping, TorqueIsAlphaTimesVelocityDifference) {
    Harness h(damping::component);
    h.set("alpha", 2.0);
    h.x = {0, 0, 0, 1.5, 0.5, 2.0};  // x[5] = 2 * (1.5 - 0.5)
    EXPECT_EQ(h.value(0), 0.0);
    h.x[2] = -2.0;
    EXPECT_EQ(h.value(1), 0.0);
    // Row times x must vanish: -2 * 1.5 + 2 * 0.5 + 1 * 2 = 0.
    EXPECT_EQ(h.row(0), (std::vector<double>{0, 0, 0, -2.0, 2.0, 1.0}));
    EXPECT_EQ(h.row(1), (std::vector<double>{0, 0, -1.0, 0, 0, -1.0}));
}

TEST(Damping, AbsentAlphaGivesSignedZerosAndKeepsPatterns) {
    Harness h(damping::component);  // block zero-filled: alpha absent
    const auto row = h.row(0);
    EXPECT_TRUE(same_bits(row[3], -0.0));
    EXPECT_TRUE(same_bits(row[4], 0.0));
    EXPECT_EQ(h.pattern(0), (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(h.pattern(1), (std::vector<int32_t>{2, 5}));
    // The torque is forced to zero whatever the velocities.
    h.x = {0, 0, 0, 7.0, -3.0, 0.0};
    EXPECT_EQ(h.value(0), 0.0);
}

TEST(Damping, EqualVelocitiesGiveZeroTorqueForAnyAlpha) {
    for (double alpha : {-3.0, 0.0, 1e-9, 5.0}) {
        Harness h(damping::component);
        h.set("alpha", alpha);
        h.x = {0, 0, 0, 4.25, 4.25, 0.0};
        EXPECT_EQ(h.value(0), 0.0) << alpha;
    }
}
