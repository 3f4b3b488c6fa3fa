// Brivane.PMSM_Model_2_1: the permanent-magnet machine of
// Brivane.PMSM_Model_1_0 with one damper winding on each rotor axis. The damper
// currents x[13] (d) and x[14] (q) couple to the stator through the magnetising
// inductances Ld - Lls and Lq - Lls and enter the flux linkages
//
//     psi_d = Ld*id + (Ld - Lls)*ikd + psi,    psi_q = Lq*iq + (Lq - Lls)*ikq,
//
// so each stator equation carries the derivatives of its own current and of
// its damper current, and each damper circuit those of the stator current and
// of itself. The mechanical side is that of the base machine: the rotor angle
// x[19] advances at x[8] - x[9], x[18] is minus the torque, x[2] the torque.
//
// Thirteen equations, eight of them linear; the two modes and assertions are
// non-zero checks on constants. No division occurs in any method.
#pragma once

#include "rotor_frame.hpp"
#include "zel/component.hpp"

namespace pmsm_2_1 {
using namespace zel;

inline constexpr int32_t N = 20;

// The mechanical side is that of the base machine: the rotor flange w1 turns
// against the housing flange w2; the electromagnetic torque leaves the
// machine into the w1 node and its reaction into the w2 node.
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
    {13, "ikd", VarKind::State, "A", "d-axis damper winding current, referred to the stator", pmsm::kNominalCurrent},
    {14, "ikq", VarKind::State, "A", "q-axis damper winding current, referred to the stator", pmsm::kNominalCurrent},
    pmsm::phase_current(15, 0),
    pmsm::phase_current(16, 1),
    pmsm::phase_current(17, 2),
    {18, "tau_opp", VarKind::ThroughOut, "N*m",
     "minus the electromagnetic torque: its reaction, counted out of the machine into the w2 (housing) node",
     pmsm::kNominalTorque},
    {19, "angle", VarKind::State, "rad", "mechanical rotor angle, der(angle) = w1 - w2; theta = nPolePairs * angle",
     1.0},
};

inline constexpr Parameter parameters[] = {
    pmsm::pole_pairs_parameter,
    pmsm::magnet_flux_parameter,
    pmsm::stator_param_parameter,
    pmsm::ld_parameter,
    pmsm::lq_parameter,
    {"Lls", 1, "H", "stator leakage inductance; the magnetising inductances are Ld - Lls and Lq - Lls"},
    pmsm::rs_parameter,
    {"Lp_kdkd", 1, "H", "self inductance of the d-axis damper winding, referred to the stator"},
    {"Lp_kqkq", 1, "H", "self inductance of the q-axis damper winding, referred to the stator"},
    {"Lp_lkd", 1, "H", "leakage inductance of the d-axis damper winding; stored, read by no method", false},
    {"Lp_lkq", 1, "H", "leakage inductance of the q-axis damper winding; stored, read by no method", false},
    {"rp_kd", 1, "Ohm", "resistance of the d-axis damper winding, referred to the stator"},
    {"rp_kq", 1, "Ohm", "resistance of the q-axis damper winding, referred to the stator"},
    pmsm::initial_currents_parameter,
    pmsm::initial_angle_parameter,
    pmsm::shift_parameter,
    pmsm::mat_parameter,
    pmsm::node_temperature_parameter,
    pmsm::node_gmin_parameter,
};
inline constexpr int32_t kP = slot_of(parameters, "nPolePairs");
inline constexpr int32_t kPsi = slot_of(parameters, "pm_flux_linkage");
inline constexpr int32_t kLd = slot_of(parameters, "Ld");
inline constexpr int32_t kLq = slot_of(parameters, "Lq");
inline constexpr int32_t kLls = slot_of(parameters, "Lls");
inline constexpr int32_t kRs = slot_of(parameters, "Rs");
inline constexpr int32_t kLkd = slot_of(parameters, "Lp_kdkd");
inline constexpr int32_t kLkq = slot_of(parameters, "Lp_kqkq");
inline constexpr int32_t kRkd = slot_of(parameters, "rp_kd");
inline constexpr int32_t kRkq = slot_of(parameters, "rp_kq");
inline constexpr int32_t kShift = slot_of(parameters, "shift_3ph");
inline constexpr int32_t kMat = slot_of(parameters, "mat");

inline constexpr pmsm::Layout L{.n = N, .v = 5, .id = 10, .iq = 11, .i0 = 12, .i = 15, .angle = 19,
                                .pole_pairs = kP, .shift = kShift, .mat = kMat};
inline constexpr int32_t kW1 = 8, kW2 = 9, kIkd = 13, kIkq = 14, kTorqueOpp = 18;

// omega = p * (x[8] - x[9]).
inline double omega(const Args& a) { return a.p[kP] * (a.x[kW1] - a.x[kW2]); }
// Magnetising inductances of the two axes.
inline double lmd(const double* p) { return p[kLd] - p[kLls]; }
inline double lmq(const double* p) { return p[kLq] - p[kLls]; }
// psi_d = Ld*x[10] + (Ld - Lls)*x[13] + psi,  psi_q = Lq*x[11] + (Lq - Lls)*x[14].
inline double psi_d(const Args& a) { return a.p[kLd] * a.x[L.id] + lmd(a.p) * a.x[kIkd] + a.p[kPsi]; }
inline double psi_q(const Args& a) { return a.p[kLq] * a.x[L.iq] + lmq(a.p) * a.x[kIkq]; }

// ---- equation 1: d(angle)/dt = x[8] - x[9] -----------------------------------------
inline void angle_row(const double*, double* row) {
    clear_row<N>(row);
    row[kW1] = -1.0;
    row[kW2] = 1.0;
}

// ---- equation 2: d(psi_d)/dt = Pd(v) - Rs*id + omega*psi_q ---------------------------
// Ld*der(x[10]) + (Ld - Lls)*der(x[13]) = Pd(v) - (Rs*x[10] - psi_q*omega).
inline double d_stator_residual(const Args& a) {
    const pmsm::Frame<L> f(a);
    return f.vd() - (a.p[kRs] * a.x[L.id] - psi_q(a) * omega(a));
}
// By 5, 6, 7, 8, 9, 10, 11, 14, 19.
inline void d_stator_jacobian(const Args& a, double* out) {
    const pmsm::Frame<L> f(a);
    const double w = omega(a), pq = psi_q(a);
    pmsm::d_gains(f.theta, f.s, out);
    out[3] = f.p * pq;
    out[4] = -(f.p * pq);
    out[5] = -a.p[kRs];
    out[6] = w * a.p[kLq];
    out[7] = w * lmq(a.p);
    out[8] = f.p * f.vq();
}
inline void d_stator_derivatives(const Args& a, double* m) {
    m[0] = a.p[kLd];
    m[1] = lmd(a.p);
}

// ---- equation 3: d(psi_q)/dt = Pq(v) - Rs*iq - omega*psi_d ---------------------------
// Lq*der(x[11]) + (Lq - Lls)*der(x[14]) = Pq(v) - (psi_d*omega + Rs*x[11]).
inline double q_stator_residual(const Args& a) {
    const pmsm::Frame<L> f(a);
    return f.vq() - (psi_d(a) * omega(a) + a.p[kRs] * a.x[L.iq]);
}
// By 5, 6, 7, 8, 9, 10, 11, 13, 19.
inline void q_stator_jacobian(const Args& a, double* out) {
    const pmsm::Frame<L> f(a);
    const double w = omega(a), pd = psi_d(a);
    pmsm::q_gains(f.theta, f.s, out);
    out[3] = -(f.p * pd);
    out[4] = f.p * pd;
    out[5] = -(w * a.p[kLd]);
    out[6] = -a.p[kRs];
    out[7] = -(w * lmd(a.p));
    out[8] = -(f.p * f.vd());
}
inline void q_stator_derivatives(const Args& a, double* m) {
    m[0] = a.p[kLq];
    m[1] = lmq(a.p);
}

// ---- equations 4 and 5: damper circuits ----------------------------------------------
// (Ld - Lls)*der(x[10]) + Lp_kdkd*der(x[13]) = -rp_kd*x[13].
inline void d_damper_row(const double* p, double* row) {
    clear_row<N>(row);
    row[kIkd] = -p[kRkd];
}
inline void d_damper_derivatives(const Args& a, double* m) {
    m[0] = lmd(a.p);
    m[1] = a.p[kLkd];
}
// (Lq - Lls)*der(x[11]) + Lp_kqkq*der(x[14]) = -rp_kq*x[14].
inline void q_damper_row(const double* p, double* row) {
    clear_row<N>(row);
    row[kIkq] = -p[kRkq];
}
inline void q_damper_derivatives(const Args& a, double* m) {
    m[0] = lmq(a.p);
    m[1] = a.p[kLkq];
}

// ---- equation 9: x[18] = -1.5*p*(psi_d*iq - psi_q*id), minus the torque -----------------
inline double torque_residual(const Args& a) {
    return a.x[kTorqueOpp] - (psi_d(a) * a.x[L.iq] - psi_q(a) * a.x[L.id]) * (a.p[kP] * -1.5);
}
// By 10, 11, 13, 14, 18.
inline void torque_jacobian(const Args& a, double* out) {
    const double g = 1.5 * a.p[kP];
    out[0] = g * (a.p[kLd] * a.x[L.iq] - psi_q(a));
    out[1] = g * (psi_d(a) - a.p[kLq] * a.x[L.id]);
    out[2] = g * lmd(a.p) * a.x[L.iq];
    out[3] = -g * lmq(a.p) * a.x[L.id];
    out[4] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = {73, 8, 73, 27}, .pattern = pmsm::phase_sum_pattern<L>,
     .coefficients = pmsm::phase_sum_row<L>},
    {.form = Form::LinearDifferential, .range = {105, 12, 105, 52}, .pattern = list<kW1, kW2>,
     .coefficients = angle_row, .derivative_coefficients = method<pmsm::minus_one>, .derivatives = list<L.angle>},
    {.form = Form::NonlinearDifferential, .range = {108, 12, 108, 70},
     .pattern = list<5, 6, 7, kW1, kW2, L.id, L.iq, kIkq, L.angle>,
     .residual = method<d_stator_residual>, .jacobian = method<d_stator_jacobian>,
     .derivative_coefficients = method<d_stator_derivatives>, .derivatives = list<L.id, kIkd>},
    {.form = Form::NonlinearDifferential, .range = {109, 12, 109, 70},
     .pattern = list<5, 6, 7, kW1, kW2, L.id, L.iq, kIkd, L.angle>,
     .residual = method<q_stator_residual>, .jacobian = method<q_stator_jacobian>,
     .derivative_coefficients = method<q_stator_derivatives>, .derivatives = list<L.iq, kIkq>},
    {.form = Form::LinearDifferential, .range = {110, 12, 110, 38}, .pattern = list<kIkd>,
     .coefficients = d_damper_row, .derivative_coefficients = method<d_damper_derivatives>,
     .derivatives = list<L.id, kIkd>},
    {.form = Form::LinearDifferential, .range = {111, 12, 111, 38}, .pattern = list<kIkq>,
     .coefficients = q_damper_row, .derivative_coefficients = method<q_damper_derivatives>,
     .derivatives = list<L.iq, kIkq>},
    {.form = Form::NonlinearAlgebraic, .range = {112, 14, 112, 41}, .pattern = pmsm::q_current_pattern<L>,
     .residual = method<pmsm::q_current_residual<L>>, .jacobian = method<pmsm::q_current_jacobian<L>>},
    {.form = Form::NonlinearAlgebraic, .range = {112, 19, 112, 41}, .pattern = pmsm::d_current_pattern<L>,
     .residual = method<pmsm::d_current_residual<L>>, .jacobian = method<pmsm::d_current_jacobian<L>>},
    {.form = Form::LinearAlgebraic, .range = {112, 24, 112, 41}, .pattern = pmsm::zero_sequence_pattern<L>,
     .coefficients = pmsm::zero_sequence_row<L>},
    {.form = Form::NonlinearAlgebraic, .range = {115, 12, 115, 58},
     .pattern = list<L.id, L.iq, kIkd, kIkq, kTorqueOpp>,
     .residual = method<torque_residual>, .jacobian = method<torque_jacobian>},
    {.form = Form::LinearAlgebraic, .range = {116, 12, 116, 34}, .pattern = list<2, kTorqueOpp>,
     .coefficients = pmsm::negated_copy_row<N, 2, kTorqueOpp>},
    {.form = Form::LinearAlgebraic, .range = {117, 12, 117, 27}, .pattern = list<3, L.iq>,
     .coefficients = pmsm::copy_row<N, 3, L.iq>},
    {.form = Form::LinearAlgebraic, .range = {117, 12, 117, 32}, .pattern = list<4, L.id>,
     .coefficients = pmsm::copy_row<N, 4, L.id>},
};

// Non-zero checks on constants, in the torque equation and at 84:23.
inline constexpr Assertion assertions[] = {
    {Check::NonZero, {115, 25, 115, 26}},
    {Check::NonZero, {84, 23, 84, 24}},
};

inline constexpr Component component{
    .qualified_name = "Brivane.PMSM_Model_2_1",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {2, method<pmsm::constant_check_modes>},
    .assertions = assertions,
    .assert_results = method<pmsm::results_from_modes<2>>,
};

}  // namespace pmsm_2_1
