/*
 * Checks the tables and equations of a permanent-magnet machine with damper windings against
 * hand-computed values and against the same machine without dampers. The helpers build a
 * parametrised harness and fill its 20-entry state with a steady operating point, where every
 * derivative but the angle's is zero. The tests then disturb single entries of that state and read
 * values, residuals, rows or Jacobians back. Entries are addressed by raw index, so a change in
 * the variable order breaks the helpers as well as the tests. Where a torque is needed, equation 9
 * is solved before equation 10, which uses its result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "harness.hpp"
#include "model_checks.hpp"
#include "pmsm_1_0_plugin/pmsm_1_0.hpp"  // the machine without dampers, for comparison
#include "pmsm_2_1.hpp"

using zeltest::Harness;
using zeltest::same_bits;

using zeltest::check_patterns_and_jacobians;
using zeltest::solve_for;

namespace {

constexpr double kShiftB = -2.0943951023931953, kShiftC = 2.0943951023931953;  // -+2*pi/3
constexpr double kP = 4, kPsi = 0.15, kLd = 2.0e-3, kLq = 3.5e-3, kLls = 0.4e-3, kRs = 0.3;
constexpr double kLkd = 2.6e-3, kLkq = 4.1e-3, kRkd = 0.8, kRkq = 1.1;

// Sets just the parameters that the machines with and without dampers share, and returns the same
// harness so that callers can chain their own settings onto it.
template <class H>
H& common(H& h) {
    h.set("nPolePairs", kP).set("pm_flux_linkage", kPsi).set("Ld", kLd).set("Lq", kLq).set("Rs", kRs);
    h.set("shift_3ph", {0.0, kShiftB, kShiftC}).set("mat", {1.0, 1.0, 1.0});
    return h;
}

Harness machine() {
    Harness h(pmsm_2_1::component);
    common(h).set("Lls", kLls).set("Lp_kdkd", kLkd).set("Lp_kqkq", kLkq).set("rp_kd", kRkd).set("rp_kq", kRkq);
    h.update_modes();
    return h;
}

// Steady operation (damper currents decayed to zero): the phase voltages that
// hold id, iq with zero derivatives.
void steady(Harness& h, double angle, double w, double id, double iq) {
    const double theta = kP * angle, omega = kP * w;
    h.x.assign(20, 0.0);
    // The turning speed is the difference x[8] - x[9], so the offset of 0.25 on both leaves w
    // unchanged but would expose an equation that reads x[8] alone.
    h.x[8] = w + 0.25;
    h.x[9] = 0.25;
    h.x[10] = id;
    h.x[11] = iq;
    h.x[19] = angle;
    zeltest::balanced_phases(h.x, 15, theta, id, iq);
    // Each axis needs its resistive drop plus the speed voltage from the other axis. For id = 0,
    // iq = 10 and w = 150, omega is 600, so the d voltage is -600 * 3.5e-3 * 10 = -21 and the q
    // voltage is 0.15 * 600 + 0.3 * 10 = 93.
    zeltest::balanced_phases(h.x, 5, theta, kRs * id - omega * kLq * iq, (kLd * id + kPsi) * omega + kRs * iq);
}

}  // namespace

TEST(Pmsm21, TablesMatchTheModel) {
    const auto& c = pmsm_2_1::component;
    EXPECT_STREQ(c.qualified_name, "Brivane.PMSM_Model_2_1");
    EXPECT_EQ(c.n_variables, 20);
    EXPECT_EQ(zel::block_length(c.parameters), 24);
    Harness h(c);
    // Vector parameters take consecutive slots: initial_currents 13 to 14, shift_3ph 16 to 18 and
    // mat 19 to 21. N.GMIN in slot 23 therefore ends the block of 24.
    const std::pair<const char*, std::size_t> slots[] = {
        {"Lls", 5},     {"Rs", 6},     {"Lp_kdkd", 7},           {"Lp_kqkq", 8},    {"Lp_lkd", 9},
        {"Lp_lkq", 10}, {"rp_kd", 11}, {"rp_kq", 12},            {"initial_currents", 13},
        {"angular_position0", 15},     {"shift_3ph", 16},        {"mat", 19},       {"N.Temperature", 22},
        {"N.GMIN", 23},
    };
    for (const auto& [name, slot] : slots) EXPECT_EQ(h.slot(name), slot) << name;

    using zel::Form;
    struct Row {
        Form form;
        std::vector<int32_t> pattern, derivatives;
        int64_t line, begin, end;
    };
    const Row rows[] = {
        {Form::LinearAlgebraic, {15, 16, 17}, {}, 73, 8, 27},
        {Form::LinearDifferential, {8, 9}, {19}, 105, 12, 52},
        {Form::NonlinearDifferential, {5, 6, 7, 8, 9, 10, 11, 14, 19}, {10, 13}, 108, 12, 70},
        {Form::NonlinearDifferential, {5, 6, 7, 8, 9, 10, 11, 13, 19}, {11, 14}, 109, 12, 70},
        {Form::LinearDifferential, {13}, {10, 13}, 110, 12, 38},
        {Form::LinearDifferential, {14}, {11, 14}, 111, 12, 38},
        {Form::NonlinearAlgebraic, {11, 15, 16, 17, 19}, {}, 112, 14, 41},
        {Form::NonlinearAlgebraic, {10, 15, 16, 17, 19}, {}, 112, 19, 41},
        {Form::LinearAlgebraic, {12, 15, 16, 17}, {}, 112, 24, 41},
        {Form::NonlinearAlgebraic, {10, 11, 13, 14, 18}, {}, 115, 12, 58},
        {Form::LinearAlgebraic, {2, 18}, {}, 116, 12, 34},
        {Form::LinearAlgebraic, {3, 11}, {}, 117, 12, 27},
        {Form::LinearAlgebraic, {4, 10}, {}, 117, 12, 32},
    };
    // A wrong count has to stop the test here, since the loop below indexes the equations by the
    // length of this table.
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
    EXPECT_EQ(c.assertions[0].range.begin_line, 115);
    EXPECT_EQ(c.assertions[0].range.begin_col, 25);
    EXPECT_EQ(c.assertions[1].range.begin_line, 84);
    EXPECT_EQ(c.assertions[1].range.end_col, 24);
    EXPECT_EQ(c.modes.size, 2);
    EXPECT_TRUE(c.zero_crossings.empty());
}

TEST(Pmsm21, DerivativeCoefficientsCoupleStatorAndDampers) {
    Harness h = machine();
    // What couples a damper to its stator axis is the axis inductance less the leakage: 1.6e-3 on
    // d and 3.1e-3 on q. The same value must appear in the stator equation and in the damper
    // equation.
    const double md = kLd - kLls, mq = kLq - kLls;
    EXPECT_EQ(h.derivative_coefficients(1), std::vector<double>{-1.0});
    EXPECT_EQ(h.derivative_coefficients(2), (std::vector<double>{kLd, md}));   // x[10], x[13]
    EXPECT_EQ(h.derivative_coefficients(3), (std::vector<double>{kLq, mq}));   // x[11], x[14]
    EXPECT_EQ(h.derivative_coefficients(4), (std::vector<double>{md, kLkd}));  // x[10], x[13]
    EXPECT_EQ(h.derivative_coefficients(5), (std::vector<double>{mq, kLkq}));  // x[11], x[14]
    // Damper circuits: the only row entry is the resistance on the damper current.
    auto row = h.row(4);
    EXPECT_EQ(row[13], -kRkd);
    row[13] = 0.0;
    EXPECT_EQ(row, std::vector<double>(20, 0.0));
    row = h.row(5);
    EXPECT_EQ(row[14], -kRkq);
    row[14] = 0.0;
    EXPECT_EQ(row, std::vector<double>(20, 0.0));

    // Lls = Ld decouples the d-axis damper from the stator.
    h.set("Lls", kLd);
    EXPECT_EQ(h.derivative_coefficients(2)[1], 0.0);
    EXPECT_EQ(h.derivative_coefficients(4)[0], 0.0);
    steady(h, 0.3, 20.0, 1.0, 2.0);
    // The d-axis damper current reaches the q-axis speed voltage and the torque only through Ld -
    // Lls. With that at exactly zero, even 17.0 in x[13] must leave both residuals equal, with no
    // tolerance.
    const double q0 = h.residual(3), t0 = h.residual(9);
    h.x[13] = 17.0;
    EXPECT_EQ(h.residual(3), q0);
    EXPECT_EQ(h.residual(9), t0);

    // Missing damper resistances: all-zero rows that still list the damper currents.
    Harness none(pmsm_2_1::component);
    EXPECT_EQ(none.pattern(4), std::vector<int32_t>{13});
    // An ordinary comparison takes -0.0 and 0.0 as equal, so the sign of the negated zero
    // resistance needs a bitwise check.
    EXPECT_TRUE(same_bits(none.row(4)[13], -0.0));
}

TEST(Pmsm21, SteadyStateTorqueIsOneAndAHalfPPsiI) {
    for (double current : {10.0, -4.0}) {
        Harness h = machine();
        steady(h, 0.4, 150.0, 0.0, current);
        // Equation 1 is left out because its value is the turning speed, which is not zero in
        // steady operation.
        for (std::size_t e : {0u, 2u, 3u, 4u, 5u, 6u, 7u}) EXPECT_NEAR(h.value(e), 0.0, 1e-12) << e;
        // Equation 10 reads x[18], so x[18] must be solved first. With id = 0 the torque is the
        // magnet term alone: 1.5 * 4 * 0.15 * 10 = 9, and -3.6 for a current of -4.
        solve_for(h, 9, 18);
        solve_for(h, 10, 2);
        EXPECT_NEAR(h.x[2], 1.5 * kP * kPsi * current, 1e-12);  // x[2] is the torque
        EXPECT_NEAR(h.x[18], -h.x[2], 1e-15);
    }
}

TEST(Pmsm21, DamperCurrentsEnterTheFluxLinkages) {
    Harness h = machine();
    steady(h, -0.7, 60.0, -3.0, 7.0);
    const double ikd = 2.0, ikq = -1.5, omega = kP * 60.0;
    // Here psid = -0.006 + 0.0032 + 0.15 = 0.1472 and psiq = 0.0245 - 0.00465 = 0.01985, which
    // give a torque of 6 * (0.1472 * 7 + 0.01985 * 3) = 6.5397.
    const double psid = kLd * -3.0 + (kLd - kLls) * ikd + kPsi, psiq = kLq * 7.0 + (kLq - kLls) * ikq;
    // Taken while the damper currents are still zero, so the differences below hold the damper
    // share alone: 240 * 3.1e-3 * -1.5 = -1.116 on d and -240 * 1.6e-3 * 2 = -0.768 on q.
    const double d0 = h.residual(2), q0 = h.residual(3);
    h.x[13] = ikd;
    h.x[14] = ikq;
    // Speed voltages: +omega*psi_q on d, -omega*psi_d on q.
    EXPECT_NEAR(h.residual(2) - d0, omega * (kLq - kLls) * ikq, 1e-9);
    EXPECT_NEAR(h.residual(3) - q0, -omega * (kLd - kLls) * ikd, 1e-9);
    solve_for(h, 9, 18);
    EXPECT_NEAR(-h.x[18], 1.5 * kP * (psid * 7.0 - psiq * -3.0), 1e-9);
    // The damper circuits decay through their resistances.
    EXPECT_EQ(h.value(4), -kRkd * ikd);
    EXPECT_EQ(h.value(5), -kRkq * ikq);
}

TEST(Pmsm21, WithoutDamperCurrentsItIsTheBaseMachine) {
    // Index of each base-machine variable in this machine: the dampers sit at 13 and 14.
    const int map[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18, 19};
    Harness base(pmsm_1_0::component);
    common(base).set("shift_3ph", {0.2, -1.9, 2.3}).set("mat", {0.5, -1.0, 2.0});
    Harness damped = machine();
    damped.set("shift_3ph", {0.2, -1.9, 2.3}).set("mat", {0.5, -1.0, 2.0});
    base.x = {0, 0, 0, 0, 0, 311.0, -97.0, -214.0, 1.1, 0.3, 1.7, -3.3, 0.25, 0.9, -2.6, 1.7, 0.4, 0.77};
    damped.x.assign(20, 0.0);
    for (int j = 0; j < 18; ++j) damped.x[map[j]] = base.x[j];
    // Pairs of base equation and damped equation. The numbers drift apart after 3 because the two
    // damper circuits take places 4 and 5 in the damped machine.
    const std::pair<std::size_t, std::size_t> same[] = {{2, 2}, {3, 3}, {7, 9}, {4, 6}, {5, 7}};
    for (const auto& [b, d] : same) {
        EXPECT_TRUE(same_bits(base.residual(b), damped.residual(d))) << b << " vs " << d;
        // Jacobian entries of the shared variables agree (up to rounding: the torque's
        // entries group their products differently); those of the dampers are extra.
        const auto jb = base.jacobian(b), jd = damped.jacobian(d);
        const auto pb = base.pattern(b), pd = damped.pattern(d);
        // Jacobian entries follow the order of the pattern, so each base variable is mapped to its
        // damped index and looked up there; its position in the pattern then selects the entry.
        for (std::size_t k = 0; k < pb.size(); ++k) {
            const auto at = std::find(pd.begin(), pd.end(), map[pb[k]]);
            ASSERT_NE(at, pd.end());
            const double j = jd[static_cast<std::size_t>(at - pd.begin())];
            EXPECT_NEAR(jb[k], j, 1e-14 * std::max(1.0, std::fabs(j))) << b << " x" << pb[k];
        }
    }
    // Together with the pairs above, these cover base equations 0 to 10; on the damped side just
    // the damper circuits 4 and 5 have no partner.
    const std::pair<std::size_t, std::size_t> rows[] = {{0, 0}, {1, 1}, {6, 8}, {8, 10}, {9, 11}, {10, 12}};
    for (const auto& [b, d] : rows) EXPECT_EQ(base.value(b), damped.value(d)) << b << " vs " << d;
}

TEST(Pmsm21, BalancedPhaseCurrentsGiveConstantDqCurrentsAsTheRotorTurns) {
    Harness h = machine();
    // The electrical angle is four times this one, so the sweep covers nearly four electrical
    // turns.
    for (double angle = -3.0; angle <= 3.0; angle += 0.37) {
        h.x.assign(20, 0.0);
        h.x[19] = angle;
        // Phase currents 5 sin(theta + s_j - 0.3): d = 5 cos 0.3, q = -5 sin 0.3.
        zeltest::balanced_phases(h.x, 15, kP * angle, 5.0 * std::cos(0.3), -5.0 * std::sin(0.3));
        h.x[10] = 5.0 * std::cos(0.3);
        h.x[11] = -5.0 * std::sin(0.3);
        for (std::size_t e : {0u, 6u, 7u, 8u}) EXPECT_NEAR(h.value(e), 0.0, 1e-12) << e << " at " << angle;
    }
}

TEST(Pmsm21, JacobiansAndPatterns) {
    Harness h = machine();
    steady(h, 0.9, 33.0, -2.0, 5.0);
    h.x[5] += 3.0;  // off the steady state, so every term counts
    h.x[13] = 1.25;
    h.x[14] = -0.75;
    // Shifting a single phase makes the three currents unbalanced, so their sum no longer
    // vanishes.
    h.x[16] -= 1.5;
    h.set("mat", {0.5, -1.0, 2.0});
    check_patterns_and_jacobians(h);
}

TEST(Pmsm21, UnreadParametersChangeNothingAndChecksAlwaysHold) {
    Harness a = machine(), b = machine();
    steady(a, 0.2, 10.0, 1.0, 2.0);
    a.x[13] = 0.5;
    // Both machines must share one state, damper current included, so that a difference can come
    // only from the parameters set next.
    b.x = a.x;
    b.set("Lp_lkd", 3.0).set("Lp_lkq", 4.0).set("stator_param", 9.0).set("initial_currents", {4.0, 5.0});
    b.set("angular_position0", 1.0).set("N.Temperature", 300.0).set("N.GMIN", 1e-12);
    for (std::size_t e = 0; e < pmsm_2_1::component.equations.size(); ++e) {
        EXPECT_TRUE(same_bits(a.value(e), b.value(e))) << e;
        if (!zel::is_linear(pmsm_2_1::component.equations[e].form)) {
            EXPECT_EQ(a.jacobian(e), b.jacobian(e)) << e;
        } else if (zel::is_differential(pmsm_2_1::component.equations[e].form)) {
            EXPECT_EQ(a.derivative_coefficients(e), b.derivative_coefficients(e)) << e;
        }
    }
    Harness zero(pmsm_2_1::component);
    // Both checks hold even with no parameter set.
    EXPECT_EQ(zero.update_modes(), (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(zero.asserts(), (std::vector<int32_t>{1, 1}));
}
