// The three permanent-magnet machines share their stator and rotor-frame
// physics; each lays out its variables and equations its own way. The shared
// checks run on every layout; what one machine alone has (the load's inertia,
// the dampers of 2_1) is tested for that machine below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "model_checks.hpp"
#include "pmsm_1_0_load_plugin/pmsm_1_0_load.hpp"
#include "pmsm_1_0_plugin/pmsm_1_0.hpp"
#include "pmsm_2_1_plugin/pmsm_2_1.hpp"

using zeltest::check_patterns_and_jacobians;
using zeltest::Harness;
using zeltest::same_bits;
using zeltest::solve_for;

namespace {

constexpr double kShiftB = -2.0943951023931953, kShiftC = 2.0943951023931953;  // -+2*pi/3
using Values = std::vector<std::pair<int, double>>;                         // x[index] = value
using Parameters = std::vector<std::pair<const char*, double>>;

// Where one machine keeps what the shared physics reads. Every layout has the
// phase-current sum as equation 0, the rotor angle's as 1 and the d and q
// stator voltages as 2 and 3, x[3] = iq and x[4] = id as copies.
struct Layout {
    const char* name;
    const zel::Component* component;
    double p, psi, ld, lq, rs;
    Parameters extra;  // further machine data
    int n, v_abc, i_abc, id, iq, angle;
    int w_rotor, w_housing;  // the mechanical speed is x[w_rotor] - x[w_housing], or x[w_rotor] when w_housing < 0
    std::size_t iq_eq, id_eq, zero_sequence_eq, torque_eq, iq_copy_eq, id_copy_eq;
    std::vector<std::size_t> steady_zero;      // equations that hold in steady operation
    std::vector<std::pair<std::size_t, int>> torque_solves;  // (equation, variable), solved in order
    Values torque_vars;                        // (variable, sign): x[variable] = sign * electromagnetic torque
    int torque_var;                            // the torque equation's own variable ...
    double torque_sign;                        // ... is torque_sign * electromagnetic torque
    Values speed_x;                            // a speed `speed` (and variables that are no speed)
    double speed;
    std::vector<double> d_coefficients, q_coefficients;  // of the stator equations' derivatives
    Values off_steady;                         // added to a steady state for the Jacobian check
    Values shared_x;                           // set in both runs of the unread-parameter check
    Values unread_x;                           // variables no equation reads
    Parameters unread;                         // parameters no equation reads, besides the common ones
    std::vector<int32_t> modes_without_parameters;
    // The torque's Jacobian in the base machine's products (2_1 groups its
    // damper terms in, agreeing to rounding: WithoutDamperCurrentsItIsTheBaseMachine).
    bool base_torque_jacobian;
};

const Layout k10{
    "Pmsm10", &pmsm_1_0::component, 3, 0.12, 2.5e-3, 4.0e-3, 0.35, {},
    18, 5, 13, 10, 11, 17, 8, 9,
    4, 5, 6, 7, 9, 10,
    {2, 3, 4, 5, 0}, {{7, 16}, {8, 2}}, {{2, 1.0}, {16, -1.0}}, 16, -1.0,
    {{8, 7.0}, {9, 2.0}}, 5.0, {2.5e-3}, {4.0e-3},
    {{5, 3.0}, {14, -1.5}}, {}, {},
    {}, {1, 1}, true};
const Layout kLoad{
    "Pmsm10Load", &pmsm_1_0_load::component, 2, 0.09, 3.0e-3, 5.5e-3, 0.2, {{"J", 0.04}},
    19, 6, 12, 9, 10, 17, 18, -1,
    4, 5, 6, 7, 11, 12,
    {2, 3, 4, 5, 0}, {{7, 15}, {9, 16}, {10, 2}}, {{15, 1.0}, {16, 1.0}, {2, -1.0}}, 15, 1.0,
    {{18, 12.5}, {8, 99.0}}, 12.5, {3.0e-3}, {5.5e-3},  // x[8] is a phase voltage here, not a velocity
    {{6, 3.0}, {13, -1.5}}, {}, {{5, 123.0}},         // x[5] belongs to no equation
    {{"Tbrk", 7.5}}, {1, 1, 0}, true};
constexpr double kLls21 = 0.4e-3, kLkd21 = 2.6e-3, kLkq21 = 4.1e-3, kRkd21 = 0.8, kRkq21 = 1.1;
const Layout k21{
    "Pmsm21", &pmsm_2_1::component, 4, 0.15, 2.0e-3, 3.5e-3, 0.3,
    {{"Lls", kLls21}, {"Lp_kdkd", kLkd21}, {"Lp_kqkq", kLkq21}, {"rp_kd", kRkd21}, {"rp_kq", kRkq21}},
    20, 5, 15, 10, 11, 19, 8, 9,
    6, 7, 8, 9, 11, 12,
    {0, 2, 3, 4, 5, 6, 7}, {{9, 18}, {10, 2}}, {{2, 1.0}, {18, -1.0}}, 18, -1.0,
    {{8, 7.0}, {9, 2.0}}, 5.0, {2.0e-3, 2.0e-3 - kLls21}, {3.5e-3, 3.5e-3 - kLls21},
    {{5, 3.0}, {13, 1.25}, {14, -0.75}, {16, -1.5}}, {{13, 0.5}}, {},
    {{"Lp_lkd", 3.0}, {"Lp_lkq", 4.0}}, {1, 1}, false};

template <class H>
H& stator_data(H& h, const Layout& L) {
    h.set("nPolePairs", L.p).set("pm_flux_linkage", L.psi).set("Ld", L.ld).set("Lq", L.lq).set("Rs", L.rs);
    h.set("shift_3ph", {0.0, kShiftB, kShiftC}).set("mat", {1.0, 1.0, 1.0});
    return h;
}

Harness machine(const Layout& L) {
    Harness h(*L.component);
    stator_data(h, L);
    for (const auto& [name, v] : L.extra) h.set(name, v);
    h.update_modes();
    return h;
}

void put(Harness& h, const Values& values, bool add = false) {
    for (const auto& [j, v] : values) h.x[static_cast<std::size_t>(j)] = (add ? h.x[static_cast<std::size_t>(j)] : 0.0) + v;
}

// Steady operation at rotor angle `angle` and mechanical speed w with currents
// id, iq (damper currents decayed to zero): the phase voltages that hold the
// currents with zero current derivatives.
void steady(Harness& h, const Layout& L, double angle, double w, double id, double iq) {
    const double theta = L.p * angle, omega = L.p * w;
    h.x.assign(static_cast<std::size_t>(L.n), 0.0);
    if (L.w_housing >= 0) {
        h.x[L.w_rotor] = w + 0.25;
        h.x[L.w_housing] = 0.25;
    } else {
        h.x[L.w_rotor] = w;
    }
    h.x[L.id] = id;
    h.x[L.iq] = iq;
    h.x[L.angle] = angle;
    zeltest::balanced_phases(h.x, L.i_abc, theta, id, iq);
    zeltest::balanced_phases(h.x, L.v_abc, theta, L.rs * id - omega * L.lq * iq, (L.ld * id + L.psi) * omega + L.rs * iq);
}

// The torque variables solved from their equations.
void solve_torque(Harness& h, const Layout& L) {
    for (const auto& [eq, var] : L.torque_solves) solve_for(h, eq, var);
}

std::size_t position_in(const std::vector<int32_t>& pattern, int var) {
    return static_cast<std::size_t>(std::find(pattern.begin(), pattern.end(), var) - pattern.begin());
}

class PmsmLayout : public ::testing::TestWithParam<const Layout*> {
protected:
    const Layout& L = *GetParam();
};

}  // namespace

TEST_P(PmsmLayout, SteadyStateTorqueIsOneAndAHalfPPsiI) {
    for (double current : {10.0, -4.0}) {
        Harness h = machine(L);
        steady(h, L, 0.4, 150.0, 0.0, current);
        for (std::size_t e : L.steady_zero) EXPECT_NEAR(h.value(e), 0.0, 1e-12) << e;
        solve_torque(h, L);
        const auto [first, first_sign] = L.torque_vars.front();
        for (const auto& [var, sign] : L.torque_vars) {
            EXPECT_NEAR(h.x[var], sign * 1.5 * L.p * L.psi * current, 1e-12) << "x" << var;
            EXPECT_NEAR(sign * h.x[var], first_sign * h.x[first], 1e-15) << "x" << var << " copies x" << first;
        }
    }
}

TEST_P(PmsmLayout, ReluctanceTorqueAndCurrentCopies) {
    Harness h = machine(L);
    steady(h, L, -1.3, 40.0, -6.0, 8.0);
    solve_torque(h, L);
    const auto [var, sign] = L.torque_vars.front();
    EXPECT_NEAR(sign * h.x[var], 1.5 * L.p * (L.psi * 8.0 + (L.ld - L.lq) * -6.0 * 8.0), 1e-12);
    h.x[3] = 8.0;
    h.x[4] = -6.0;
    EXPECT_EQ(h.value(L.iq_copy_eq), 0.0);
    EXPECT_EQ(h.value(L.id_copy_eq), 0.0);
}

TEST_P(PmsmLayout, BalancedPhaseCurrentsGiveConstantDqCurrentsAsTheRotorTurns) {
    Harness h = machine(L);
    for (double angle = -3.0; angle <= 3.0; angle += 0.37) {
        h.x.assign(static_cast<std::size_t>(L.n), 0.0);
        h.x[L.angle] = angle;
        // Phase currents 5 sin(theta + s_j - 0.3): d = 5 cos 0.3, q = -5 sin 0.3.
        zeltest::balanced_phases(h.x, L.i_abc, L.p * angle, 5.0 * std::cos(0.3), -5.0 * std::sin(0.3));
        h.x[L.id] = 5.0 * std::cos(0.3);
        h.x[L.iq] = -5.0 * std::sin(0.3);
        // They sum to zero; with equal mat there is no zero-sequence current.
        for (std::size_t e : {std::size_t{0}, L.iq_eq, L.id_eq, L.zero_sequence_eq})
            EXPECT_NEAR(h.value(e), 0.0, 1e-12) << e << " at " << angle;
    }
}

TEST_P(PmsmLayout, ZeroAngleAndShiftsProjectOntoQOnly) {
    Harness h = machine(L);
    h.set("shift_3ph", {0.0, 0.0, 0.0});
    h.x[L.i_abc] = 1.25;
    h.x[L.i_abc + 1] = -0.5;
    h.x[L.i_abc + 2] = 2.0;
    // Pd(i) = 0 and Pq(i) = k * (sum of the phase currents).
    EXPECT_EQ(h.residual(L.id_eq), 0.0);
    EXPECT_EQ(h.residual(L.iq_eq), -(2.0 / 3.0) * (1.25 + -0.5 + 2.0));
}

TEST_P(PmsmLayout, RotorAngleAdvancesAtTheSpeedAndStatorFluxesAtTheirInductances) {
    Harness h = machine(L);
    put(h, L.speed_x);
    // m * der(angle) = row . x with m = -1.
    EXPECT_EQ(h.derivative_coefficients(1), std::vector<double>{-1.0});
    EXPECT_EQ(h.value(1) / -1.0, L.speed);
    EXPECT_EQ(h.derivative_coefficients(2), L.d_coefficients);
    EXPECT_EQ(h.derivative_coefficients(3), L.q_coefficients);
}

TEST_P(PmsmLayout, JacobiansAndPatterns) {
    Harness h = machine(L);
    steady(h, L, 0.9, 33.0, -2.0, 5.0);
    put(h, L.off_steady, true);  // off the steady state, so every term counts
    h.set("mat", {0.5, -1.0, 2.0});
    check_patterns_and_jacobians(h);
    if (L.w_housing < 0) return;
    // The rotor and housing velocities enter the stator equations equal and opposite.
    for (std::size_t e : {2u, 3u}) {
        const auto j = h.jacobian(e);
        const auto pattern = h.pattern(e);
        EXPECT_TRUE(same_bits(j[position_in(pattern, L.w_rotor)], -j[position_in(pattern, L.w_housing)])) << e;
    }
}

TEST_P(PmsmLayout, FormulasInTheirStatedOrder) {
    Harness h = machine(L);
    h.set("shift_3ph", {0.1, -2.0, 2.2});
    h.x.assign(static_cast<std::size_t>(L.n), 0.0);
    put(h, L.speed_x);
    put(h, {{L.v_abc, 311.0}, {L.v_abc + 1, -97.0}, {L.v_abc + 2, -214.0}, {L.id, 1.7}, {L.iq, -3.3},
            {L.i_abc, 0.9}, {L.i_abc + 1, -2.6}, {L.i_abc + 2, 1.7}, {L.torque_var, 0.4}, {L.angle, 0.77}});
    const double* x = h.x.data();
    const double p = L.p, psi = L.psi, ld = L.ld, lq = L.lq, k = 2.0 / 3.0, th = p * x[L.angle];
    const double w = L.w_housing >= 0 ? p * (x[L.w_rotor] - x[L.w_housing]) : p * x[L.w_rotor];
    const double s[] = {0.1, -2.0, 2.2};
    const double* v = x + L.v_abc;
    const double* i = x + L.i_abc;
    const double pd = k * (std::sin(th + s[0]) * v[0] + std::sin(th + s[1]) * v[1] + std::sin(th + s[2]) * v[2]);
    const double pq = k * (std::cos(th + s[0]) * v[0] + std::cos(th + s[1]) * v[1] + std::cos(th + s[2]) * v[2]);
    const double iq = k * (std::cos(th + s[0]) * i[0] + std::cos(th + s[1]) * i[1] + std::cos(th + s[2]) * i[2]);
    const double xd = x[L.id], xq = x[L.iq];
    EXPECT_TRUE(same_bits(h.residual(2), pd - (L.rs * xd - w * lq * xq)));
    EXPECT_TRUE(same_bits(h.residual(3), pq - ((ld * xd + psi) * w + L.rs * xq)));
    EXPECT_TRUE(same_bits(h.residual(L.iq_eq), xq - iq));
    EXPECT_TRUE(same_bits(h.residual(L.torque_eq),
                          x[L.torque_var] - ((ld * xd + psi) * xq - xq * lq * xd) * (p * (L.torque_sign * 1.5))));
    if (L.base_torque_jacobian) {
        const auto jt = h.jacobian(L.torque_eq);
        EXPECT_TRUE(same_bits(jt[0], -L.torque_sign * 1.5 * p * (ld - lq) * xq));
        EXPECT_TRUE(same_bits(jt[1], -L.torque_sign * 1.5 * p * (ld * xd + psi - lq * xd)));
    }
    if (L.w_housing >= 0) return;
    // The speed entries of the stator equations.
    EXPECT_TRUE(same_bits(h.jacobian(2)[position_in(h.pattern(2), L.w_rotor)], p * lq * xq));
    EXPECT_TRUE(same_bits(h.jacobian(3)[position_in(h.pattern(3), L.w_rotor)], -p * (ld * xd + psi)));
}

TEST_P(PmsmLayout, UnreadParametersAndVariablesChangeNothing) {
    Harness a = machine(L), b = machine(L);
    steady(a, L, 0.2, 10.0, 1.0, 2.0);
    put(a, L.shared_x);
    b.x = a.x;
    put(b, L.unread_x);
    b.set("stator_param", 9.0).set("initial_currents", {4.0, 5.0}).set("angular_position0", 1.0);
    b.set("N.Temperature", 300.0).set("N.GMIN", 1e-12);
    for (const auto& [name, value] : L.unread) b.set(name, value);
    b.update_modes();
    EXPECT_EQ(a.mode, b.mode);
    const auto& eqs = L.component->equations;
    for (std::size_t e = 0; e < eqs.size(); ++e) {
        EXPECT_TRUE(same_bits(a.value(e), b.value(e))) << e;
        if (!zel::is_linear(eqs[e].form)) {
            EXPECT_EQ(a.jacobian(e), b.jacobian(e)) << e;
        } else if (zel::is_differential(eqs[e].form)) {
            EXPECT_EQ(a.derivative_coefficients(e), b.derivative_coefficients(e)) << e;
        }
    }
}

TEST_P(PmsmLayout, ChecksHoldWithoutParametersAndFollowTheModes) {
    Harness zero(*L.component);  // no parameters at all
    EXPECT_EQ(zero.update_modes(), L.modes_without_parameters);
    EXPECT_EQ(zero.asserts(), L.modes_without_parameters);
    zero.mode[0] = 0;  // results follow the modes
    std::vector<int32_t> followed = L.modes_without_parameters;
    followed[0] = 0;
    EXPECT_EQ(zero.asserts(), followed);
    // Missing Ld and Lq are zero derivative coefficients.
    EXPECT_TRUE(same_bits(zero.derivative_coefficients(2)[0], 0.0));
}

INSTANTIATE_TEST_SUITE_P(Machines, PmsmLayout, ::testing::Values(&k10, &kLoad, &k21),
                         [](const ::testing::TestParamInfo<const Layout*>& info) { return std::string(info.param->name); });

// ---- the machine with its load's inertia -----------------------------------------

// -der(w) = -tau/J: a positive torque accelerates the rotor while x[2] (minus the torque) is negative.
TEST(Pmsm10Load, PositiveTorqueAcceleratesTheRotor) {
    for (double current : {10.0, -4.0}) {
        Harness h = machine(kLoad);
        steady(h, kLoad, 0.4, 150.0, 0.0, current);
        solve_torque(h, kLoad);
        const double torque = 1.5 * kLoad.p * kLoad.psi * current;
        const double acceleration = h.value(8) / h.derivative_coefficients(8)[0];
        EXPECT_NEAR(acceleration, torque / 0.04, 1e-9);
        if (current > 0) {
            EXPECT_GT(acceleration, 0.0);
            EXPECT_LT(h.x[2], 0.0);
        }
    }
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
        Harness h = machine(kLoad);
        h.set("J", c.j);
        EXPECT_EQ(h.update_modes(), (std::vector<int32_t>{1, 1, c.mode})) << c.j;
        EXPECT_EQ(h.asserts(), (std::vector<int32_t>{1, 1, c.assertion})) << c.j;
        const auto row = h.row(8);
        EXPECT_TRUE(same_bits(row[15], c.coefficient) || (std::isnan(c.coefficient) && std::isnan(row[15]))) << c.j;
        EXPECT_EQ(h.derivative_coefficients(8), std::vector<double>{-1.0});
    }
    // A missing J behaves as a zero one.
    Harness none(pmsm_1_0_load::component);
    EXPECT_EQ(none.update_modes(), (std::vector<int32_t>{1, 1, 0}));
    EXPECT_EQ(none.asserts(), (std::vector<int32_t>{1, 1, 0}));
    EXPECT_EQ(none.row(8)[15], -1e16);
}

// ---- the machine with d and q dampers --------------------------------------------

TEST(Pmsm21, DerivativeCoefficientsCoupleStatorAndDampers) {
    Harness h = machine(k21);
    const double md = k21.ld - kLls21, mq = k21.lq - kLls21;
    EXPECT_EQ(h.derivative_coefficients(4), (std::vector<double>{md, kLkd21}));  // x[10], x[13]
    EXPECT_EQ(h.derivative_coefficients(5), (std::vector<double>{mq, kLkq21}));  // x[11], x[14]
    // Damper circuits: the only row entry is the resistance on the damper current.
    auto row = h.row(4);
    EXPECT_EQ(row[13], -kRkd21);
    row[13] = 0.0;
    EXPECT_EQ(row, std::vector<double>(20, 0.0));
    row = h.row(5);
    EXPECT_EQ(row[14], -kRkq21);
    row[14] = 0.0;
    EXPECT_EQ(row, std::vector<double>(20, 0.0));

    // Lls = Ld decouples the d-axis damper from the stator.
    h.set("Lls", k21.ld);
    EXPECT_EQ(h.derivative_coefficients(2)[1], 0.0);
    EXPECT_EQ(h.derivative_coefficients(4)[0], 0.0);
    steady(h, k21, 0.3, 20.0, 1.0, 2.0);
    const double q0 = h.residual(3), t0 = h.residual(9);
    h.x[13] = 17.0;
    EXPECT_EQ(h.residual(3), q0);
    EXPECT_EQ(h.residual(9), t0);

    // Missing damper resistances: all-zero rows that still list the damper currents.
    Harness none(pmsm_2_1::component);
    EXPECT_EQ(none.pattern(4), std::vector<int32_t>{13});
    EXPECT_TRUE(same_bits(none.row(4)[13], -0.0));
}

TEST(Pmsm21, DamperCurrentsEnterTheFluxLinkages) {
    Harness h = machine(k21);
    steady(h, k21, -0.7, 60.0, -3.0, 7.0);
    const double ikd = 2.0, ikq = -1.5, omega = k21.p * 60.0;
    const double psid = k21.ld * -3.0 + (k21.ld - kLls21) * ikd + k21.psi, psiq = k21.lq * 7.0 + (k21.lq - kLls21) * ikq;
    const double d0 = h.residual(2), q0 = h.residual(3);
    h.x[13] = ikd;
    h.x[14] = ikq;
    // Speed voltages: +omega*psi_q on d, -omega*psi_d on q.
    EXPECT_NEAR(h.residual(2) - d0, omega * (k21.lq - kLls21) * ikq, 1e-9);
    EXPECT_NEAR(h.residual(3) - q0, -omega * (k21.ld - kLls21) * ikd, 1e-9);
    solve_for(h, 9, 18);
    EXPECT_NEAR(-h.x[18], 1.5 * k21.p * (psid * 7.0 - psiq * -3.0), 1e-9);
    // The damper circuits decay through their resistances.
    EXPECT_EQ(h.value(4), -kRkd21 * ikd);
    EXPECT_EQ(h.value(5), -kRkq21 * ikq);
}

TEST(Pmsm21, WithoutDamperCurrentsItIsTheBaseMachine) {
    // Index of each base-machine variable in this machine: the dampers sit at 13 and 14.
    const int map[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18, 19};
    Harness base(pmsm_1_0::component);
    stator_data(base, k21).set("shift_3ph", {0.2, -1.9, 2.3}).set("mat", {0.5, -1.0, 2.0});
    Harness damped = machine(k21);
    damped.set("shift_3ph", {0.2, -1.9, 2.3}).set("mat", {0.5, -1.0, 2.0});
    base.x = {0, 0, 0, 0, 0, 311.0, -97.0, -214.0, 1.1, 0.3, 1.7, -3.3, 0.25, 0.9, -2.6, 1.7, 0.4, 0.77};
    damped.x.assign(20, 0.0);
    for (int j = 0; j < 18; ++j) damped.x[map[j]] = base.x[j];
    const std::pair<std::size_t, std::size_t> same[] = {{2, 2}, {3, 3}, {7, 9}, {4, 6}, {5, 7}};
    for (const auto& [b, d] : same) {
        EXPECT_TRUE(same_bits(base.residual(b), damped.residual(d))) << b << " vs " << d;
        // Jacobian entries of the shared variables agree (up to rounding: the torque's
        // entries group their products differently); those of the dampers are extra.
        const auto jb = base.jacobian(b), jd = damped.jacobian(d);
        const auto pb = base.pattern(b), pd = damped.pattern(d);
        for (std::size_t k = 0; k < pb.size(); ++k) {
            const auto at = std::find(pd.begin(), pd.end(), map[pb[k]]);
            ASSERT_NE(at, pd.end());
            const double j = jd[static_cast<std::size_t>(at - pd.begin())];
            EXPECT_NEAR(jb[k], j, 1e-14 * std::max(1.0, std::fabs(j))) << b << " x" << pb[k];
        }
    }
    const std::pair<std::size_t, std::size_t> rows[] = {{0, 0}, {1, 1}, {6, 8}, {8, 10}, {9, 11}, {10, 12}};
    for (const auto& [b, d] : rows) EXPECT_EQ(base.value(b), damped.value(d)) << b << " vs " << d;
}
