// Brivane.PMSM_Model_1_0: a permanent-magnet synchronous machine in rotor
// (d, q) coordinates with a three-phase electrical interface and a rotational
// interface of two angular velocities. The rotor angle x[17] advances at
// x[8] - x[9]; the stator equations carry the d and q currents x[10], x[11];
// x[16] is minus the electromagnetic torque and x[2] the torque itself.
//
// Eleven equations, six of them linear. The two modes and assertions are
// non-zero checks on numeric constants, so they always hold. No division
// occurs in any method.
#pragma once

#include "magnet_stator.hpp"
#include "rotor_frame.hpp"
#include "zel/component.hpp"

namespace pmsm_1_0 {
using namespace zel;

inline constexpr int32_t N = 18;

// The rotor flange w1 turns against the housing flange w2; the
// electromagnetic torque leaves the machine into the w1 node and its reaction
// into the w2 node.
inline constexpr Variable variables[] = {
    {2, "tau", VarKind::ThroughOut, "N*m",
     "electromagnetic torque, counted out of the machine into the w1 (rotor) node; -tau_opp", pmsm::kNominalTorque},
    pmsm::q_current_copy(3),
    pmsm::d_current_copy(4),
    pmsm::phase_voltage(5, 0),
    pmsm::phase_voltage(6, 1),
    pmsm::phase_voltage(7, 2),
    {8, "w1", VarKind::Across, "rad/s", "angular velocity of the rotor flange (mechanical)", pmsm::kNominalSpeed},
    {9, "w2", VarKind::Across, "rad/s", "angular velocity of the housing flange; the rotor turns at w1 - w2",
     pmsm::kNominalSpeed},
    pmsm::d_current(10),
    pmsm::q_current(11),
    pmsm::zero_sequence_current(12),
    pmsm::phase_current(13, 0),
    pmsm::phase_current(14, 1),
    pmsm::phase_current(15, 2),
    {16, "tau_opp", VarKind::ThroughOut, "N*m",
     "minus the electromagnetic torque: its reaction, counted out of the machine into the w2 (housing) node",
     pmsm::kNominalTorque},
    {17, "angle", VarKind::State, "rad", "mechanical rotor angle, der(angle) = w1 - w2; theta = nPolePairs * angle",
     1.0},
};

inline constexpr Parameter parameters[] = {
    pmsm::pole_pairs_parameter,       pmsm::magnet_flux_parameter,   pmsm::stator_param_parameter,
    pmsm::ld_parameter,               pmsm::lq_parameter,            pmsm::rs_parameter,
    pmsm::initial_currents_parameter, pmsm::initial_angle_parameter, pmsm::shift_parameter,
    pmsm::mat_parameter,              pmsm::node_temperature_parameter, pmsm::node_gmin_parameter,
};
inline constexpr int32_t kP = slot_of(parameters, "nPolePairs");
inline constexpr int32_t kPsi = slot_of(parameters, "pm_flux_linkage");
inline constexpr int32_t kLd = slot_of(parameters, "Ld");
inline constexpr int32_t kLq = slot_of(parameters, "Lq");
inline constexpr int32_t kRs = slot_of(parameters, "Rs");
inline constexpr int32_t kShift = slot_of(parameters, "shift_3ph");
inline constexpr int32_t kMat = slot_of(parameters, "mat");

inline constexpr pmsm::Layout L{.n = N, .v = 5, .id = 10, .iq = 11, .i0 = 12, .i = 13, .angle = 17,
                                .pole_pairs = kP, .shift = kShift, .mat = kMat};
inline constexpr pmsm::StatorSlots S{.psi = kPsi, .ld = kLd, .lq = kLq, .rs = kRs};
inline constexpr int32_t kW1 = 8, kW2 = 9, kTorqueOpp = 16;

// omega = p * (x[8] - x[9]).
inline double omega(const Args& a) { return a.p[kP] * (a.x[kW1] - a.x[kW2]); }

// ---- equation 1: d(angle)/dt = x[8] - x[9] -----------------------------------------
// -der(x[17]) = -x[8] + x[9].
inline void angle_row(const double*, double* row) {
    clear_row<N>(row);
    row[kW1] = -1.0;
    row[kW2] = 1.0;
}

// ---- equations 2 and 3: stator voltages ----------------------------------------
// Pattern 5, 6, 7 (voltages), 8, 9 (velocities), 10, 11 (currents), 17 (angle).
inline constexpr IndexList stator_pattern = list<5, 6, 7, 8, 9, 10, 11, 17>;

inline void write_stator(const pmsm::StatorPartials& d, double* out) {
    out[0] = d.v[0];
    out[1] = d.v[1];
    out[2] = d.v[2];
    out[3] = d.speed;
    out[4] = -d.speed;
    out[5] = d.id;
    out[6] = d.iq;
    out[7] = d.angle;
}

// Ld * der(x[10]) = Pd(v) - (Rs*x[10] - omega*Lq*x[11]).
inline double d_stator_residual(const Args& a) {
    const pmsm::Frame<L> f(a);
    return pmsm::d_stator(f.vd(), a.p[kRs], a.x[L.id], omega(a), a.p[kLq], a.x[L.iq]);
}
inline void d_stator_jacobian(const Args& a, double* out) {
    write_stator(pmsm::d_stator_partials<L, S>(pmsm::Frame<L>(a), a.p, omega(a)), out);
}
inline double d_inductance(const Args& a) { return a.p[kLd]; }

// Lq * der(x[11]) = Pq(v) - ((Ld*x[10] + psi)*omega + Rs*x[11]).
inline double q_stator_residual(const Args& a) {
    const pmsm::Frame<L> f(a);
    return pmsm::q_stator(f.vq(), a.p[kLd], a.x[L.id], a.p[kPsi], omega(a), a.p[kRs], a.x[L.iq]);
}
inline void q_stator_jacobian(const Args& a, double* out) {
    write_stator(pmsm::q_stator_partials<L, S>(pmsm::Frame<L>(a), a.p, omega(a)), out);
}
inline double q_inductance(const Args& a) { return a.p[kLq]; }

// ---- equation 7: x[16] is minus the torque (constant -1.5) -----------------------
inline constexpr double kTorqueConstant = -1.5;

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = {62, 8, 62, 27}, .pattern = pmsm::phase_sum_pattern<L>,
     .coefficients = pmsm::phase_sum_row<L>},
    {.form = Form::LinearDifferential, .range = {85, 12, 85, 52}, .pattern = list<kW1, kW2>,
     .coefficients = angle_row, .derivative_coefficients = method<pmsm::minus_one>, .derivatives = list<L.angle>},
    {.form = Form::NonlinearDifferential, .range = {88, 12, 88, 70}, .pattern = stator_pattern,
     .residual = method<d_stator_residual>, .jacobian = method<d_stator_jacobian>,
     .derivative_coefficients = method<d_inductance>, .derivatives = list<L.id>},
    {.form = Form::NonlinearDifferential, .range = {89, 12, 89, 70}, .pattern = stator_pattern,
     .residual = method<q_stator_residual>, .jacobian = method<q_stator_jacobian>,
     .derivative_coefficients = method<q_inductance>, .derivatives = list<L.iq>},
    {.form = Form::NonlinearAlgebraic, .range = {90, 14, 90, 41}, .pattern = pmsm::q_current_pattern<L>,
     .residual = method<pmsm::q_current_residual<L>>, .jacobian = method<pmsm::q_current_jacobian<L>>},
    {.form = Form::NonlinearAlgebraic, .range = {90, 19, 90, 41}, .pattern = pmsm::d_current_pattern<L>,
     .residual = method<pmsm::d_current_residual<L>>, .jacobian = method<pmsm::d_current_jacobian<L>>},
    {.form = Form::LinearAlgebraic, .range = {90, 24, 90, 41}, .pattern = pmsm::zero_sequence_pattern<L>,
     .coefficients = pmsm::zero_sequence_row<L>},
    {.form = Form::NonlinearAlgebraic, .range = {94, 12, 94, 58}, .pattern = pmsm::torque_pattern<L, kTorqueOpp>,
     .residual = method<pmsm::torque_residual<L, S, kTorqueOpp, kTorqueConstant>>,
     .jacobian = method<pmsm::torque_jacobian<L, S, kTorqueOpp, kTorqueConstant>>},
    {.form = Form::LinearAlgebraic, .range = {95, 12, 95, 34}, .pattern = list<2, kTorqueOpp>,
     .coefficients = pmsm::negated_copy_row<N, 2, kTorqueOpp>},
    {.form = Form::LinearAlgebraic, .range = {96, 12, 96, 27}, .pattern = list<3, L.iq>,
     .coefficients = pmsm::copy_row<N, 3, L.iq>},
    {.form = Form::LinearAlgebraic, .range = {96, 12, 96, 32}, .pattern = list<4, L.id>,
     .coefficients = pmsm::copy_row<N, 4, L.id>},
};

// Non-zero checks on constants, in the torque equation and at 69:23.
inline constexpr Assertion assertions[] = {
    {Check::NonZero, {94, 25, 94, 26}},
    {Check::NonZero, {69, 23, 69, 24}},
};

inline constexpr Component component{
    .qualified_name = "Brivane.PMSM_Model_1_0",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {2, method<pmsm::constant_check_modes>},
    .assertions = assertions,
    .assert_results = method<pmsm::results_from_modes<2>>,
};

}  // namespace pmsm_1_0
