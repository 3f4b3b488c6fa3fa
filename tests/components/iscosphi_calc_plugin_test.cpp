/*
 * Checks a component that integrates an angle from a frequency and projects three phase currents
 * onto that angle. Equation 0 advances the angle at 2*pi times x[5], and equation 1 sets x[6] to
 * the component of x[2] to x[4] in phase with x[7]. The numeric tests work on a Harness, while the
 * last one runs the registration against a recorder and inspects the declared tables and sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "harness.hpp"
#include "iscosphi_calc.hpp"
#include "registration.hpp"


using zeltest::Harness;
using zeltest::same_bits;

namespace {

constexpr double kDelta = 2.0943951023931953;  // 2*pi/3
constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kAngleEq = 0, kProjectionEq = 1;

Harness at(double i0, double i1, double i2, double theta) {
    Harness h(iscosphi_calc::component);
    h.x = {0, 0, i0, i1, i2, 0, 0, theta};
    // The modes are refreshed after x is written so that they belong to this state.
    h.update_modes();
    return h;
}

// The in-phase component that equation 1 assigns to x[6].
double projection(Harness& h) {
    // With x[6] at zero the residual is minus the computed component; x[6] stays zero for the
    // caller.
    h.x[6] = 0.0;
    return -h.residual(kProjectionEq);
}

}  // namespace

TEST(IsCosPhiCalculation, ProjectionOfBalancedAndEqualCurrents) {
    const double pi = std::acos(-1.0);
    struct Case {
        const char* what;
        double i0, i1, i2, theta, expected;
    };
    // The projection is scaled by 2/3, so a balanced set returns its amplitude: in phase, 2/3 * (1
    // + 0.25 + 0.25) = 1. Equal currents cancel because the three cosines sum to zero at any
    // angle.
    const Case cases[] = {
        {"balanced, in phase", 1.0, -0.5, -0.5, 0.0, 1.0},
        {"balanced, quarter period", 1.0, -0.5, -0.5, pi / 2, 0.0},
        {"balanced, opposite", 1.0, -0.5, -0.5, pi, -1.0},
        {"balanced amplitude 3 at 1 rad", 3 * std::cos(1.0), 3 * std::cos(1.0 - kDelta), 3 * std::cos(1.0 + kDelta), 1.0, 3.0},
        {"equal currents at 0", 1.0, 1.0, 1.0, 0.0, 0.0},
        {"equal currents at 0.7", 1.0, 1.0, 1.0, 0.7, 0.0},
        {"equal currents at -2.4", 1.0, 1.0, 1.0, -2.4, 0.0},
    };
    for (const auto& c : cases) {
        Harness h = at(c.i0, c.i1, c.i2, c.theta);
        EXPECT_NEAR(projection(h), c.expected, 1e-15 * std::max(1.0, std::fabs(c.expected))) << c.what;
        EXPECT_EQ(h.mode, std::vector<int32_t>{1}) << c.what;
        EXPECT_EQ(h.asserts(), std::vector<int32_t>{1}) << c.what;
    }
}

TEST(IsCosPhiCalculation, JacobianMatchesFiniteDifferencesAndCurrentEntriesDependOnAngleOnly) {
    for (double theta : {0.0, 0.9, -1.7, 3.3}) {
        Harness h = at(0.3, 1.7, -2.2, theta);
        h.x[6] = 0.4;
        const auto pattern = h.pattern(kProjectionEq);
        const auto j = h.jacobian(kProjectionEq);
        ASSERT_EQ(j.size(), pattern.size());
        for (std::size_t k = 0; k < pattern.size(); ++k) {
            const double fd = h.finite_difference(kProjectionEq, static_cast<std::size_t>(pattern[k]));
            EXPECT_NEAR(j[k], fd, 1e-8) << "x[" << pattern[k] << "] at " << theta;
        }
        EXPECT_TRUE(same_bits(j[3], 1.0));
        // Other currents and output, same angle: the first four entries are unchanged.
        Harness g = at(-7.0, 0.0, 12.5, theta);
        g.x[6] = -3.0;
        const auto jg = g.jacobian(kProjectionEq);
        // The slope in the angle is left out, since it scales with the currents.
        for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(jg[k], j[k])) << k << " at " << theta;
    }
}

TEST(IsCosPhiCalculation, AngleAdvancesAtTwoPiTimesFrequency) {
    Harness h(iscosphi_calc::component);
    h.x[5] = -60.0;
    const auto m = h.derivative_coefficients(kAngleEq);
    ASSERT_EQ(m.size(), 1u);
    // Dividing by the derivative coefficient gives the rate itself, whatever scale or sign the
    // equation is stored with. A negative frequency turns the angle backwards.
    EXPECT_EQ(h.value(kAngleEq) / m[0], kTwoPi * -60.0);
    EXPECT_EQ(h.pattern(kAngleEq), std::vector<int32_t>{5});
}

TEST(IsCosPhiCalculation, AssertionFollowsItsMode) {
    Harness h(iscosphi_calc::component);
    // The mode is written by hand, without update_modes(), to show that the result is read from
    // the stored mode.
    h.mode = {1};
    EXPECT_EQ(h.asserts(), std::vector<int32_t>{1});
    h.mode = {0};
    EXPECT_EQ(h.asserts(), std::vector<int32_t>{0});
}

// Registered with the host's recording builder: no parameters, so no setup
// or cleanup declaration, and the group methods sized by the tables.
TEST(IsCosPhiCalculation, RegistersWithoutSetupOrCleanup) {
    zelhost::Recorder recorder;
    const zelhost::GroupModel* m = zeltest::record_registration(recorder);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->setup_declared);
    EXPECT_EQ(m->equations.size(), 2u);
    const zelhost::GroupTables& t = m->tables;
    // No zero-crossings: null tables with count 0, and no GRP_ZC.
    EXPECT_TRUE(t.zc_ranges_declared && t.zc_types_declared);
    EXPECT_EQ(t.zc_ranges, nullptr);
    EXPECT_EQ(t.zc_infos, nullptr);
    // Counts cannot be negative, so a zero sum means that each of them is zero.
    EXPECT_EQ(t.n_zc_ranges + t.n_zc_infos + t.n_zc_types, 0u);
    EXPECT_EQ(m->group_method(zel::GRP_ZC), nullptr);
    EXPECT_EQ(t.n_assert_infos, 1u);
    EXPECT_EQ(m->group_size(zel::GRP_MODES), 1);
    EXPECT_EQ(m->group_size(zel::GRP_ASSERTS), 1);
    ASSERT_NE(m->group_method(zel::GRP_PATTERN_15), nullptr);
    EXPECT_EQ(m->group_method(zel::GRP_PATTERN_15)->size, 0);
}
