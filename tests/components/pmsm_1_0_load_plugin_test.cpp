/*
 * Tests a permanent-magnet motor model that includes the rotor inertia J. machine() supplies a
 * parameter set and refreshes the modes, and steady() fills x with currents and voltages at which
 * the current derivatives vanish; several tests then solve, perturb or compare from there. The
 * table test fixes the layout that the other tests rely on, since they address equations and
 * variables by number. The rest covers torque signs, the guarded division by J, the projections,
 * the Jacobians and inputs that must have no effect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "harness.hpp"
#include "model_checks.hpp"
#include "pmsm_1_0_load.hpp"

using zeltest::Harness;
using zeltest::same_bits;

using zeltest::check_patterns_and_jacobians;
using zeltest::solve_for;

namespace {

constexpr double kShiftB = -2.0943951023931953, kShiftC = 2.0943951023931953;  // -+2*pi/3
// Ld and Lq differ so that terms with Ld - Lq do not drop out and a swap of the two would show.
constexpr double kP = 2, kPsi = 0.09, kLd = 3.0e-3, kLq = 5.5e-3, kRs = 0.2, kJ = 0.04;

Harness machine() {
    Harness h(pmsm_1_0_load::component);
    h.set("nPolePairs", kP).set("pm_flux_linkage", kPsi).set("Ld", kLd).set("Lq", kLq).set("Rs", kRs);
    h.set("J", kJ).set("shift_3ph", {0.0, kShiftB, kShiftC}).set("mat", {1.0, 1.0, 1.0});
    // The third mode depends on J, so the modes are evaluated after the parameters are set.
    h.update_modes();
    return h;
}

// Steady operation at rotor angle `angle` and rotor speed w = x[18] with currents id, iq:
// the phase voltages that hold the currents with zero current derivatives.
void steady(Harness& h, double angle, double w, double id, double iq) {
    // The equations work on the electrical angle and speed, the pole pairs times the mechanical
    // ones.
    const double theta = kP * angle, omega = kP * w;
    h.x.assign(19, 0.0);
    h.x[9] = id;
    h.x[10] = iq;
    h.x[17] = angle;
    h.x[18] = w;
    zeltest::balanced_phases(h.x, 12, theta, id, iq);
    // With zero derivatives the voltages are the resistive drops plus the speed terms. For id = 0,
    // iq = 10 and w = 150, omega is 300, so the d voltage is -300 * 5.5e-3 * 10 = -16.5 and the q
    // voltage 0.09 * 300 + 0.2 * 10 = 29.
    zeltest::balanced_phases(h.x, 6, theta, kRs * id - omega * kLq * iq, (kLd * id + kPsi) * omega + kRs * iq);
}

}  // namespace

TEST(Pmsm10Load, TablesMatchTheModel) {
    const auto& c = pmsm_1_0_load::component;
    EXPECT_STREQ(c.qualified_name, "Brivane.PMSM_Model_1_0_wLoad");
    EXPECT_EQ(c.n_variables, 19);
    EXPECT_EQ(zel::block_length(c.parameters), 19);
    Harness h(c);
    // Tbrk and J sit after angular_position0, so everything after moves two slots.
    EXPECT_EQ(h.slot("angular_position0"), 8u);
    EXPECT_EQ(h.slot("Tbrk"), 9u);
    EXPECT_EQ(h.slot("J"), 10u);
    // Three-element parameters fill consecutive slots: shift_3ph takes 11 to 13 and mat 14 to 16,
    // which with the last two scalars gives the length of 19.
    EXPECT_EQ(h.slot("shift_3ph"), 11u);
    EXPECT_EQ(h.slot("mat"), 14u);
    EXPECT_EQ(h.slot("N.Temperature"), 17u);
    EXPECT_EQ(h.slot("N.GMIN"), 18u);

    using zel::Form;
    struct Row {
        Form form;
        std::vector<int32_t> pattern, derivatives;
        int64_t line, begin, end;
    };
    // A row's position is the equation number used in the other tests: 2 and 3 are the stator
    // voltages, 7 the torque and 8 the rotor speed. The derivatives column lists variables whose
    // derivative appears; x[9] and x[10] also sit in the patterns of rows 2 and 3 because their
    // values are read too.
    const Row rows[] = {
        {Form::LinearAlgebraic, {12, 13, 14}, {}, 64, 8, 27},
        {Form::LinearDifferential, {18}, {17}, 87, 12, 52},
        {Form::NonlinearDifferential, {6, 7, 8, 9, 10, 17, 18}, {9}, 90, 12, 70},
        {Form::NonlinearDifferential, {6, 7, 8, 9, 10, 17, 18}, {10}, 91, 12, 70},
        {Form::NonlinearAlgebraic, {10, 12, 13, 14, 17}, {}, 92, 14, 41},
        {Form::NonlinearAlgebraic, {9, 12, 13, 14, 17}, {}, 92, 19, 41},
        {Form::LinearAlgebraic, {11, 12, 13, 14}, {}, 92, 24, 41},
        {Form::NonlinearAlgebraic, {9, 10, 15}, {}, 96, 12, 54},
        {Form::LinearDifferential, {15}, {18}, 97, 12, 46},
        {Form::LinearAlgebraic, {15, 16}, {}, 98, 12, 21},
        {Form::LinearAlgebraic, {2, 16}, {}, 100, 12, 30},
        {Form::LinearAlgebraic, {3, 10}, {}, 101, 12, 27},
        {Form::LinearAlgebraic, {4, 9}, {}, 101, 12, 32},
    };
    ASSERT_EQ(c.equations.size(), std::size(rows));
    for (std::size_t e = 0; e < std::size(rows); ++e) {
        const auto& q = c.equations[e];
        EXPECT_EQ(q.form, rows[e].form) << e;
        EXPECT_EQ(h.pattern(e), rows[e].pattern) << e;
        const auto d = q.derivatives.span();
        EXPECT_EQ(std::vector<int32_t>(d.begin(), d.end()), rows[e].derivatives) << e;
        EXPECT_EQ(q.range.begin_line, rows[e].line) << e;
        EXPECT_EQ(q.range.end_line, rows[e].line) << e;
        EXPECT_EQ(q.range.begin_col, rows[e].begin) << e;
        EXPECT_EQ(q.range.end_col, rows[e].end) << e;
    }
    // The third assertion is the one that guards J, so its place fixes the index used in the
    // inertia test.
    const int64_t assert_ranges[][4] = {{96, 21, 96, 22}, {71, 23, 71, 24}, {97, 39, 97, 40}};
    ASSERT_EQ(c.assertions.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& r = c.assertions[k].range;
        EXPECT_EQ((std::vector<int64_t>{r.begin_line, r.begin_col, r.end_line, r.end_col}),
                  (std::vector<int64_t>(assert_ranges[k], assert_ranges[k] + 4)))
            << k;
        EXPECT_EQ(c.assertions[k].check, zel::Check::NonZero);
    }
    EXPECT_EQ(c.modes.size, 3);
    EXPECT_TRUE(c.zero_crossings.empty());
}

TEST(Pmsm10Load, SteadyStateTorqueAndItsSigns) {
    for (double current : {10.0, -4.0}) {
        Harness h = machine();
        steady(h, 0.4, 150.0, 0.0, current);
        for (std::size_t e : {2u, 3u, 4u, 5u, 0u}) EXPECT_NEAR(h.value(e), 0.0, 1e-12) << e;
        // The order counts: x[15] feeds x[16], which feeds x[2].
        solve_for(h, 7, 15);
        solve_for(h, 9, 16);
        solve_for(h, 10, 2);
        // Only the magnet contributes because id is zero: 1.5 * 2 * 0.09 * 10 = 2.7, which J =
        // 0.04 turns into an acceleration of 67.5.
        const double torque = 1.5 * kP * kPsi * current;
        EXPECT_NEAR(h.x[15], torque, 1e-12);  // x[15] is the torque itself
        EXPECT_NEAR(h.x[16], torque, 1e-12);
        EXPECT_NEAR(h.x[2], -torque, 1e-12);  // x[2] is minus the torque
        // -der(x[18]) = -x[15]/J: a positive torque accelerates the rotor while x[2] < 0.
        const double acceleration = h.value(8) / h.derivative_coefficients(8)[0];
        EXPECT_NEAR(acceleration, torque / kJ, 1e-9);
        if (current > 0) {
            EXPECT_GT(acceleration, 0.0);
            EXPECT_LT(h.x[2], 0.0);
        }
    }
}

TEST(Pmsm10Load, RotorAngleIntegratesTheRotorSpeed) {
    Harness h = machine();
    h.x[18] = 12.5;
    h.x[8] = 99.0;  // x[8] is a phase voltage here, not a velocity
    EXPECT_EQ(h.derivative_coefficients(1), std::vector<double>{-1.0});
    EXPECT_EQ(h.value(1) / -1.0, 12.5);
    EXPECT_EQ(h.derivative_coefficients(2), std::vector<double>{kLd});
    EXPECT_EQ(h.derivative_coefficients(3), std::vector<double>{kLq});
}

TEST(Pmsm10Load, InertiaCoefficientModeAndAssertion) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double j, coefficient;
        int32_t mode, assertion;
    };
    const Case cases[] = {
        {2.0, -0.5, 1, 1},
        {-4.0, 0.25, 1, 1},      // negative inertia: -1/J is positive, still no failure
        {0.0, -1e16, 0, 0},      // guarded: 1/1e-16
        {-0.0, -1e16, 0, 0},
        {1e-20, -1e20, 1, 1},    // small but non-zero: used as it is
        {nan, nan, 1, 1},        // NaN counts as non-zero and takes 1/J
    };
    for (const auto& c : cases) {
        Harness h = machine();
        h.set("J", c.j);
        // machine() left modes that belong to J = 0.04, so they are evaluated again before the
        // assertions and the row are read.
        EXPECT_EQ(h.update_modes(), (std::vector<int32_t>{1, 1, c.mode})) << c.j;
        EXPECT_EQ(h.asserts(), (std::vector<int32_t>{1, 1, c.assertion})) << c.j;
        const auto row = h.row(8);
        // A NaN can have many bit patterns, so for it the test asks only that both are NaN.
        EXPECT_TRUE(same_bits(row[15], c.coefficient) || (std::isnan(c.coefficient) && std::isnan(row[15]))) << c.j;
        EXPECT_EQ(h.derivative_coefficients(8), std::vector<double>{-1.0});
    }
    // A missing J behaves as a zero one.
    Harness none(pmsm_1_0_load::component);
    EXPECT_EQ(none.update_modes(), (std::vector<int32_t>{1, 1, 0}));
    EXPECT_EQ(none.asserts(), (std::vector<int32_t>{1, 1, 0}));
    EXPECT_EQ(none.row(8)[15], -1e16);
}

TEST(Pmsm10Load, BalancedPhaseCurrentsGiveConstantDqCurrentsAsTheRotorTurns) {
    Harness h = machine();
    // With two pole pairs these 17 angles, -3 to 2.92, sweep nearly two electrical turns.
    for (double angle = -3.0; angle <= 3.0; angle += 0.37) {
        h.x.assign(19, 0.0);
        h.x[17] = angle;
        // Phase currents 5 sin(theta + s_j - 0.3): d = 5 cos 0.3, q = -5 sin 0.3.
        zeltest::balanced_phases(h.x, 12, kP * angle, 5.0 * std::cos(0.3), -5.0 * std::sin(0.3));
        h.x[9] = 5.0 * std::cos(0.3);
        h.x[10] = -5.0 * std::sin(0.3);
        for (std::size_t e : {0u, 4u, 5u, 6u}) EXPECT_NEAR(h.value(e), 0.0, 1e-12) << e << " at " << angle;
    }
}

TEST(Pmsm10Load, JacobiansAndPatterns) {
    Harness h = machine();
    steady(h, 0.9, 33.0, -2.0, 5.0);
    h.x[6] += 3.0;  // off the steady state, so every term counts
    h.x[13] -= 1.5;
    // Unequal weights give equation 6 three distinct phase entries, so a mix-up between phases
    // would show.
    h.set("mat", {0.5, -1.0, 2.0});
    check_patterns_and_jacobians(h);
}

TEST(Pmsm10Load, FormulasInTheirStatedOrder) {
    Harness h = machine();
    h.set("shift_3ph", {0.1, -2.0, 2.2});
    h.x = {0, 0, 0, 0, 0, 0, 311.0, -97.0, -214.0, 1.7, -3.3, 0, 0.9, -2.6, 1.7, 0.4, 0, 0.77, 51.3};
    const double* x = h.x.data();
    const double k = 2.0 / 3.0, th = kP * x[17], w = kP * x[18];
    const double s[] = {0.1, -2.0, 2.2};
    // Floating-point sums depend on their order, so these expressions repeat the component's order
    // of operations; regrouping a term here can break the bit comparison.
    const double pd = k * (std::sin(th + s[0]) * x[6] + std::sin(th + s[1]) * x[7] + std::sin(th + s[2]) * x[8]);
    const double pq = k * (std::cos(th + s[0]) * x[6] + std::cos(th + s[1]) * x[7] + std::cos(th + s[2]) * x[8]);
    EXPECT_TRUE(same_bits(h.residual(2), pd - (kRs * x[9] - w * kLq * x[10])));
    EXPECT_TRUE(same_bits(h.residual(3), pq - ((kLd * x[9] + kPsi) * w + kRs * x[10])));
    EXPECT_TRUE(same_bits(h.residual(7), x[15] - ((kLd * x[9] + kPsi) * x[10] - x[10] * kLq * x[9]) * (kP * 1.5)));
    const auto j7 = h.jacobian(7);
    // Entries follow the pattern 9, 10, 15, so j7[0] is the slope in x[9] and j7[1] the slope in
    // x[10].
    EXPECT_TRUE(same_bits(j7[0], -1.5 * kP * (kLd - kLq) * x[10]));
    EXPECT_TRUE(same_bits(j7[1], -1.5 * kP * (kLd * x[9] + kPsi - kLq * x[9])));
    const auto j2 = h.jacobian(2);
    EXPECT_TRUE(same_bits(j2[6], kP * kLq * x[10]));
    const auto j3 = h.jacobian(3);
    EXPECT_TRUE(same_bits(j3[6], -kP * (kLd * x[9] + kPsi)));
}

TEST(Pmsm10Load, UnreadParametersAndVariablesChangeNothing) {
    Harness a = machine(), b = machine();
    steady(a, 0.2, 10.0, 1.0, 2.0);
    // b starts from the same state, so any difference must come from the extra inputs.
    b.x = a.x;
    b.x[5] = 123.0;  // x[5] belongs to no equation
    b.set("Tbrk", 7.5).set("stator_param", 9.0).set("initial_currents", {4.0, 5.0}).set("angular_position0", 1.0);
    b.set("N.Temperature", 300.0).set("N.GMIN", 1e-12);
    b.update_modes();
    EXPECT_EQ(a.mode, b.mode);
    for (std::size_t e = 0; e < pmsm_1_0_load::component.equations.size(); ++e) {
        EXPECT_TRUE(same_bits(a.value(e), b.value(e))) << e;
        if (!zel::is_linear(pmsm_1_0_load::component.equations[e].form)) {
            EXPECT_EQ(a.jacobian(e), b.jacobian(e)) << e;
        }
    }
}
