/*
 * Tests a permanent-magnet motor model whose speed is the difference of x[8] and x[9] and whose
 * torque appears in x[2]. machine() builds a parameterised Harness with refreshed modes, and
 * steady() writes a state in which the voltages hold the currents, so tests can solve for torque
 * or step away from balance. The table test pins the equation order that the other tests use as
 * plain numbers. Residuals are also compared bit by bit with formulas written out here, which
 * makes the order of operations part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "harness.hpp"
#include "model_checks.hpp"
#include "pmsm_1_0.hpp"

using zeltest::Harness;
using zeltest::same_bits;

using zeltest::check_patterns_and_jacobians;
using zeltest::solve_for;

namespace {

constexpr double kShiftB = -2.0943951023931953, kShiftC = 2.0943951023931953;  // -+2*pi/3
// Ld is below Lq, so a negative id adds to the magnet torque when iq is positive.
constexpr double kP = 3, kPsi = 0.12, kLd = 2.5e-3, kLq = 4.0e-3, kRs = 0.35;

Harness machine() {
    Harness h(pmsm_1_0::component);
    h.set("nPolePairs", kP).set("pm_flux_linkage", kPsi).set("Ld", kLd).set("Lq", kLq).set("Rs", kRs);
    h.set("shift_3ph", {0.0, kShiftB, kShiftC}).set("mat", {1.0, 1.0, 1.0});
    h.update_modes();
    return h;
}

// Steady operation: rotor angle `angle`, mechanical speed w (x[8] - x[9]), currents id, iq,
// and the phase voltages that hold them with zero current derivatives.
void steady(Harness& h, double angle, double w, double id, double iq) {
    const double theta = kP * angle, omega = kP * w;
    h.x.assign(18, 0.0);
    // Both speeds carry an offset of 0.25, so an equation that used x[8] alone instead of the
    // difference would fail.
    h.x[8] = w + 0.25;
    h.x[9] = 0.25;
    h.x[10] = id;
    h.x[11] = iq;
    h.x[17] = angle;
    zeltest::balanced_phases(h.x, 13, theta, id, iq);
    // For example, id = 0, iq = 10 and w = 150 give omega = 450, a d voltage of -450 * 4e-3 * 10 =
    // -18 and a q voltage of 0.12 * 450 + 0.35 * 10 = 57.5.
    zeltest::balanced_phases(h.x, 5, theta, kRs * id - omega * kLq * iq, (kLd * id + kPsi) * omega + kRs * iq);
}

}  // namespace

TEST(Pmsm10, TablesMatchTheModel) {
    const auto& c = pmsm_1_0::component;
    EXPECT_STREQ(c.qualified_name, "Brivane.PMSM_Model_1_0");
    EXPECT_EQ(c.n_variables, 18);
    EXPECT_EQ(zel::block_length(c.parameters), 17);
    Harness h(c);
    EXPECT_EQ(h.slot("Rs"), 5u);
    EXPECT_EQ(h.slot("angular_position0"), 8u);
    EXPECT_EQ(h.slot("shift_3ph"), 9u);
    EXPECT_EQ(h.slot("mat"), 12u);
    EXPECT_EQ(h.slot("N.GMIN"), 16u);

    using zel::Form;
    struct Row {
        Form form;
        std::vector<int32_t> pattern, derivatives;
        int64_t line, begin, end;
    };
    // Both speeds appear in the stator rows 2 and 3 because the electrical speed is built from
    // their difference. Row 1 has x[17] as a derivative only, so the angle is missing from its
    // pattern.
    const Row rows[] = {
        {Form::LinearAlgebraic, {13, 14, 15}, {}, 62, 8, 27},
        {Form::LinearDifferential, {8, 9}, {17}, 85, 12, 52},
        {Form::NonlinearDifferential, {5, 6, 7, 8, 9, 10, 11, 17}, {10}, 88, 12, 70},
        {Form::NonlinearDifferential, {5, 6, 7, 8, 9, 10, 11, 17}, {11}, 89, 12, 70},
        {Form::NonlinearAlgebraic, {11, 13, 14, 15, 17}, {}, 90, 14, 41},
        {Form::NonlinearAlgebraic, {10, 13, 14, 15, 17}, {}, 90, 19, 41},
        {Form::LinearAlgebraic, {12, 13, 14, 15}, {}, 90, 24, 41},
        {Form::NonlinearAlgebraic, {10, 11, 16}, {}, 94, 12, 58},
        {Form::LinearAlgebraic, {2, 16}, {}, 95, 12, 34},
        {Form::LinearAlgebraic, {3, 11}, {}, 96, 12, 27},
        {Form::LinearAlgebraic, {4, 10}, {}, 96, 12, 32},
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
    ASSERT_EQ(c.assertions.size(), 2u);
    EXPECT_EQ(c.assertions[0].range.begin_line, 94);
    EXPECT_EQ(c.assertions[0].range.begin_col, 25);
    EXPECT_EQ(c.assertions[1].range.begin_line, 69);
    EXPECT_EQ(c.assertions[1].range.end_col, 24);
    EXPECT_EQ(c.modes.size, 2);
    EXPECT_TRUE(c.zero_crossings.empty());
}

TEST(Pmsm10, SteadyStateTorqueIsOneAndAHalfPPsiI) {
    for (double current : {10.0, -4.0}) {
        Harness h = machine();
        steady(h, 0.4, 150.0, 0.0, current);
        // The value of a differential equation is its part without the derivative, so zero in
        // equations 2 and 3 means that the currents stay constant.
        for (std::size_t e : {2u, 3u, 4u, 5u, 0u}) EXPECT_NEAR(h.value(e), 0.0, 1e-12) << e;
        solve_for(h, 7, 16);
        // Equation 8 reads x[16], so equation 7 has to be solved first.
        solve_for(h, 8, 2);
        // For 10 this is 1.5 * 3 * 0.12 * 10 = 5.4, and for -4 it is -2.16.
        EXPECT_NEAR(h.x[2], 1.5 * kP * kPsi * current, 1e-12);  // x[2] is the torque
        EXPECT_NEAR(h.x[16], -h.x[2], 1e-15);
    }
}

TEST(Pmsm10, ReluctanceTorqueAndCurrentCopies) {
    Harness h = machine();
    steady(h, -1.3, 40.0, -6.0, 8.0);
    solve_for(h, 7, 16);
    solve_for(h, 8, 2);
    // The magnet gives 0.12 * 8 = 0.96 and the saliency -1.5e-3 * -48 = 0.072, so the torque is
    // 4.5 * 1.032 = 4.644.
    EXPECT_NEAR(h.x[2], 1.5 * kP * (kPsi * 8.0 + (kLd - kLq) * -6.0 * 8.0), 1e-12);
    h.x[3] = 8.0;
    h.x[4] = -6.0;
    EXPECT_EQ(h.value(9), 0.0);
    EXPECT_EQ(h.value(10), 0.0);
}

TEST(Pmsm10, BalancedPhaseCurrentsGiveConstantDqCurrentsAsTheRotorTurns) {
    Harness h = machine();
    for (double angle = -3.0; angle <= 3.0; angle += 0.37) {
        const double theta = kP * angle;
        h.x.assign(18, 0.0);
        h.x[17] = angle;
        // Balanced set of amplitude 5 lagging the d axis by 0.3 rad.
        for (int j = 0; j < 3; ++j) {
            const double s[] = {0.0, kShiftB, kShiftC};
            // A current in phase with sin(theta + s) lies on the d axis, so a lag of 0.3 splits
            // into 5 cos 0.3 and -5 sin 0.3 at any angle.
            h.x[13 + j] = 5.0 * std::sin(theta + s[j] - 0.3);
        }
        h.x[10] = 5.0 * std::cos(0.3);
        h.x[11] = -5.0 * std::sin(0.3);
        EXPECT_NEAR(h.residual(5), 0.0, 1e-12) << angle;
        EXPECT_NEAR(h.residual(4), 0.0, 1e-12) << angle;
        EXPECT_NEAR(h.value(0), 0.0, 1e-12) << angle;  // they sum to zero
        EXPECT_NEAR(h.value(6), 0.0, 1e-12) << angle;  // equal mat: no zero-sequence current
    }
}

TEST(Pmsm10, RotorAngleAdvancesAtTheVelocityDifference) {
    Harness h = machine();
    h.x[8] = 7.0;
    h.x[9] = 2.0;
    // m * der(x[17]) = row . x with m = -1.
    EXPECT_EQ(h.derivative_coefficients(1), std::vector<double>{-1.0});
    // The row gives -(7 - 2) = -5, and division by the coefficient -1 gives the rate 5.
    EXPECT_EQ(h.value(1) / -1.0, 5.0);
    EXPECT_EQ(h.derivative_coefficients(2), std::vector<double>{kLd});
    EXPECT_EQ(h.derivative_coefficients(3), std::vector<double>{kLq});
}

TEST(Pmsm10, JacobiansAndPatterns) {
    Harness h = machine();
    steady(h, 0.9, 33.0, -2.0, 5.0);
    h.x[5] += 3.0;  // off the steady state, so every term counts
    h.x[14] -= 1.5;
    h.set("mat", {0.5, -1.0, 2.0});
    check_patterns_and_jacobians(h);
    // Velocity entries of the stator equations are equal and opposite.
    for (std::size_t e : {2u, 3u}) {
        // In these patterns positions 3 and 4 are x[8] and x[9].
        const auto j = h.jacobian(e);
        EXPECT_TRUE(same_bits(j[3], -j[4])) << e;
    }
}

TEST(Pmsm10, FormulasInTheirStatedOrder) {
    Harness h = machine();
    h.set("shift_3ph", {0.1, -2.0, 2.2});
    h.x = {0, 0, 0, 0, 0, 311.0, -97.0, -214.0, 1.1, 0.3, 1.7, -3.3, 0, 0.9, -2.6, 1.7, 0.4, 0.77};
    const double* x = h.x.data();
    const double k = 2.0 / 3.0, th = kP * x[17], w = kP * (x[8] - x[9]);
    const double s[] = {0.1, -2.0, 2.2};
    // The sine projection is the d component and the cosine projection the q component; both add
    // the phases from left to right, since a different order could change the last bits.
    const double pd = k * (std::sin(th + s[0]) * x[5] + std::sin(th + s[1]) * x[6] + std::sin(th + s[2]) * x[7]);
    const double pq = k * (std::cos(th + s[0]) * x[5] + std::cos(th + s[1]) * x[6] + std::cos(th + s[2]) * x[7]);
    const double iq = k * (std::cos(th + s[0]) * x[13] + std::cos(th + s[1]) * x[14] + std::cos(th + s[2]) * x[15]);
    EXPECT_TRUE(same_bits(h.residual(2), pd - (kRs * x[10] - w * kLq * x[11])));
    EXPECT_TRUE(same_bits(h.residual(3), pq - ((kLd * x[10] + kPsi) * w + kRs * x[11])));
    EXPECT_TRUE(same_bits(h.residual(4), x[11] - iq));
    // The factor is negative because x[16] holds minus the torque, which also makes the slopes
    // below positive multiples of 1.5 * kP.
    EXPECT_TRUE(same_bits(h.residual(7), x[16] - ((kLd * x[10] + kPsi) * x[11] - x[11] * kLq * x[10]) * (kP * -1.5)));
    const auto j7 = h.jacobian(7);
    EXPECT_TRUE(same_bits(j7[0], 1.5 * kP * (kLd - kLq) * x[11]));
    EXPECT_TRUE(same_bits(j7[1], 1.5 * kP * (kLd * x[10] + kPsi - kLq * x[10])));
}

TEST(Pmsm10, ZeroAngleAndShiftsProjectOntoQOnly) {
    Harness h = machine();
    h.set("shift_3ph", {0.0, 0.0, 0.0});
    h.x[13] = 1.25;
    h.x[14] = -0.5;
    h.x[15] = 2.0;
    // Pd(i) = 0 and Pq(i) = k * (sum of the phase currents).
    EXPECT_EQ(h.residual(5), 0.0);
    // The cosine is 1 for each phase, so the projection is 2/3 * 2.75, about 1.833, and x[11] is
    // zero.
    EXPECT_EQ(h.residual(4), -(2.0 / 3.0) * (1.25 + -0.5 + 2.0));
}

TEST(Pmsm10, ChecksHoldForEveryInputAndUnreadParametersChangeNothing) {
    Harness zero(pmsm_1_0::component);  // no parameters at all
    // Neither check depends on a parameter, so both hold on an empty block.
    EXPECT_EQ(zero.update_modes(), (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(zero.asserts(), (std::vector<int32_t>{1, 1}));
    zero.mode = {0, 1};  // results follow the modes
    EXPECT_EQ(zero.asserts(), (std::vector<int32_t>{0, 1}));
    // Missing Ld and Lq are zero derivative coefficients.
    EXPECT_TRUE(same_bits(zero.derivative_coefficients(2)[0], 0.0));

    Harness a = machine(), b = machine();
    steady(a, 0.2, 10.0, 1.0, 2.0);
    b.x = a.x;
    b.set("stator_param", 9.0).set("initial_currents", {4.0, 5.0}).set("angular_position0", 1.0);
    b.set("N.Temperature", 300.0).set("N.GMIN", 1e-12);
    for (std::size_t e = 0; e < pmsm_1_0::component.equations.size(); ++e) {
        EXPECT_TRUE(same_bits(a.value(e), b.value(e))) << e;
        if (!zel::is_linear(pmsm_1_0::component.equations[e].form)) {
            EXPECT_EQ(a.jacobian(e), b.jacobian(e)) << e;
        }
    }
}
