/*
 * Checks a load whose torque is minus alpha times the square of the relative velocity x[4] - x[3],
 * and a second equation that makes x[2] the opposite of the torque x[5]. Most tests write the
 * whole state, then read the residual or the Jacobian of equation 0.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "harness.hpp"
#include "pump_load.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

// The torque x[5] that satisfies the torque law at the given velocities.
double solved_torque(Harness& h, double w1, double w2) {
    // x[5] must be zero here, so that the residual is the velocity term alone; the rest of the
    // state is overwritten too.
    h.x = {0, 0, 0, w1, w2, 0.0};
    return -h.residual(0);  // F = x[5] + a*w^2, so x[5] = -F(x[5] = 0)
}

}  // namespace

TEST(PumpLoad, TorqueIsMinusAlphaTimesSquaredVelocityInBothDirections) {
    struct Case {
        double alpha, w1, w2, torque;
    };
    const Case cases[] = {
        {2.0, 1.0, 4.0, -18.0},   // w = 3
        {2.0, 4.0, 1.0, -18.0},   // w = -3: same torque
        {0.5, -2.0, 0.0, -2.0},   // w = 2
        {0.5, 0.0, -2.0, -2.0},   // w = -2
        {-1.5, 0.0, 2.0, 6.0},    // negative alpha is taken as given
        {3.0, 2.5, 2.5, 0.0},     // w = 0
    };
    for (const auto& c : cases) {
        Harness h(pump_load::component);
        h.set("alpha", c.alpha);
        EXPECT_EQ(solved_torque(h, c.w1, c.w2), c.torque) << c.alpha << " " << c.w1 << " " << c.w2;
    }
}

TEST(PumpLoad, TorqueIsEvenInTheRelativeVelocityBitForBit) {
    Harness h(pump_load::component);
    h.set("alpha", 0.37);
    // The largest velocity squares to 1e300, still within the range of a double.
    for (double w : {1e-3, 0.7, 3.3, 123.456, 1e150}) {
        const double forward = solved_torque(h, 0.0, w);
        const double reverse = solved_torque(h, 0.0, -w);
        EXPECT_TRUE(same_bits(forward, reverse)) << w;
    }
}

TEST(PumpLoad, AbsentAlphaGivesNoTorque) {
    Harness h(pump_load::component);
    for (double w : {-5.0, 0.0, 7.25}) {
        h.x = {0, 0, 0, 0.0, w, 0.0};
        EXPECT_EQ(h.residual(0), 0.0) << w;
    }
}

TEST(PumpLoad, JacobianMatchesFiniteDifferences) {
    Harness h(pump_load::component);
    h.set("alpha", 1.7);
    ASSERT_EQ(h.pattern(0), (std::vector<int32_t>{3, 4, 5}));
    for (auto x : {std::vector<double>{0, 0, 0, 0.3, 2.1, -1.0}, std::vector<double>{0, 0, 0, 4.0, -1.5, 2.0}}) {
        h.x = x;
        const auto jac = h.jacobian(0);
        for (std::size_t k = 0; k < 3; ++k) {
            const auto j = static_cast<std::size_t>(h.pattern(0)[k]);
            EXPECT_NEAR(jac[k], h.finite_difference(0, j), 1e-6 * std::max(1.0, std::fabs(jac[k]))) << j;
        }
        // Only the difference of the velocities counts, so their entries are exact opposites: at
        // 0.3 and 2.1 they are -6.12 and 2 * 1.7 * 1.8 = 6.12.
        EXPECT_EQ(jac[0], -jac[1]);
    }
}

TEST(PumpLoad, StandstillGivesZeroVelocityEntries) {
    Harness h(pump_load::component);
    h.set("alpha", 4.0);
    // Equal nonzero velocities show that the slope 2 * alpha * w follows the difference, not
    // either velocity.
    h.x = {0, 0, 0, 1.25, 1.25, 0.0};
    EXPECT_EQ(h.jacobian(0), (std::vector<double>{0.0, 0.0, 1.0}));
}

TEST(PumpLoad, OppositeTorqueRow) {
    Harness h(pump_load::component);
    h.set("alpha", 9.0);  // the row does not depend on alpha
    EXPECT_EQ(h.row(1), (std::vector<double>{0, 0, -1.0, 0, 0, -1.0}));
    EXPECT_EQ(h.pattern(1), (std::vector<int32_t>{2, 5}));
}
