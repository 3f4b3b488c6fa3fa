// Brivane.PMSM_Model_1_0_wLoad: the permanent-magnet machine of
// Brivane.PMSM_Model_1_0 with a rotor inertia of its own. The rotor speed
// x[18] is a variable of the group, integrated from the electromagnetic torque
// x[15] through the inertia J; the rotor angle x[17] integrates the speed.
// x[15] is the torque itself (constant +1.5), x[16] copies it and x[2] is
// minus the torque. No load or braking torque acts: Tbrk is stored only.
//
// Thirteen equations, eight of them linear. Modes 0 and 1 are non-zero checks
// on constants; mode 2 is J != 0, reported by assertion 2.
#pragma once

#include "magnet_stator.hpp"
#include "rotor_frame.hpp"
#include "zel/checks.hpp"
#include "zel/component.hpp"
#include "zel/guarded.hpp"

namespace pmsm_1_0_load {
using namespace zel;

inline constexpr int32_t N = 19;

// The rotor is not a mechanical port: no torque from outside enters
// J der(w) = tau, so w and the torques are the machine's own to read.
inline constexpr Variable variables[] = {
    {2, "tau_opp", VarKind::Output, "N*m", "minus the electromagnetic torque, -tau_copy", pmsm::kNominalTorque},
    pmsm::q_current_copy(3),
    pmsm::d_current_copy(4),
    pmsm::phase_voltage(6, 0),
    pmsm::phase_voltage(7, 1),
    pmsm::phase_voltage(8, 2),
    pmsm::d_current(9),
    pmsm::q_current(10),
    pmsm::zero_sequence_current(11),
    pmsm::phase_current(12, 0),
    pmsm::phase_current(13, 1),
    pmsm::phase_current(14, 2),
    {15, "tau", VarKind::Output, "N*m", "electromagnetic torque, accelerating the rotor: J der(w) = tau",
     pmsm::kNominalTorque},
    {16, "tau_copy", VarKind::Output, "N*m", "copy of the electromagnetic torque tau", pmsm::kNominalTorque},
    {17, "angle", VarKind::State, "rad", "mechanical rotor angle, der(angle) = w; theta = nPolePairs * angle", 1.0},
    {18, "w", VarKind::State, "rad/s", "mechanical angular velocity of the rotor, J der(w) = tau",
     pmsm::kNominalSpeed},
};

inline constexpr Parameter parameters[] = {
    pmsm::pole_pairs_parameter,
    pmsm::magnet_flux_parameter,
    pmsm::stator_param_parameter,
    pmsm::ld_parameter,
    pmsm::lq_parameter,
    pmsm::rs_parameter,
    pmsm::initial_currents_parameter,
    pmsm::initial_angle_parameter,
    {"Tbrk", 1, "N*m", "braking torque of the source model; stored, read by no method (no load torque acts)", false},
    {"J", 1, "kg*m^2", "moment of inertia of the rotor"},
    pmsm::shift_parameter,
    pmsm::mat_parameter,
    pmsm::node_temperature_parameter,
    pmsm::node_gmin_parameter,
};
inline constexpr int32_t kP = slot_of(parameters, "nPolePairs");
inline constexpr int32_t kPsi = slot_of(parameters, "pm_flux_linkage");
inline constexpr int32_t kLd = slot_of(parameters, "Ld");
inline constexpr int32_t kLq = slot_of(parameters, "Lq");
inline constexpr int32_t kRs = slot_of(parameters, "Rs");
inline constexpr int32_t kJ = slot_of(parameters, "J");
inline constexpr int32_t kShift = slot_of(parameters, "shift_3ph");
inline constexpr int32_t kMat = slot_of(parameters, "mat");

inline constexpr pmsm::Layout L{.n = N, .v = 6, .id = 9, .iq = 10, .i0 = 11, .i = 12, .angle = 17,
                                .pole_pairs = kP, .shift = kShift, .mat = kMat};
inline constexpr pmsm::StatorSlots S{.psi = kPsi, .ld = kLd, .lq = kLq, .rs = kRs};
inline constexpr int32_t kTorque = 15, kTorqueCopy = 16, kSpeed = 18;

// omega = p * x[18].
inline double omega(const Args& a) { return a.p[kP] * a.x[kSpeed]; }

// ---- equation 1: d(angle)/dt = x[18] -------------------------------------------
inline void angle_row(const double*, double* row) {
    clear_row<N>(row);
    row[kSpeed] = -1.0;
}

// ---- equations 2 and 3: stator voltages ----------------------------------------
// Pattern 6, 7, 8 (voltages), 9, 10 (currents), 17 (angle), 18 (speed).
inline constexpr IndexList stator_pattern = list<6, 7, 8, 9, 10, 17, 18>;

inline void write_stator(const pmsm::StatorPartials& d, double* out) {
    out[0] = d.v[0];
    out[1] = d.v[1];
    out[2] = d.v[2];
    out[3] = d.id;
    out[4] = d.iq;
    out[5] = d.angle;
    out[6] = d.speed;
}

inline double d_stator_residual(const Args& a) {
    const pmsm::Frame<L> f(a);
    return pmsm::d_stator(f.vd(), a.p[kRs], a.x[L.id], omega(a), a.p[kLq], a.x[L.iq]);
}
inline void d_stator_jacobian(const Args& a, double* out) {
    write_stator(pmsm::d_stator_partials<L, S>(pmsm::Frame<L>(a), a.p, omega(a)), out);
}
inline double d_inductance(const Args& a) { return a.p[kLd]; }

inline double q_stator_residual(const Args& a) {
    const pmsm::Frame<L> f(a);
    return pmsm::q_stator(f.vq(), a.p[kLd], a.x[L.id], a.p[kPsi], omega(a), a.p[kRs], a.x[L.iq]);
}
inline void q_stator_jacobian(const Args& a, double* out) {
    write_stator(pmsm::q_stator_partials<L, S>(pmsm::Frame<L>(a), a.p, omega(a)), out);
}
inline double q_inductance(const Args& a) { return a.p[kLq]; }

// ---- equation 7: x[15] is the torque itself (constant +1.5) ------------------------
inline constexpr double kTorqueConstant = 1.5;

// ---- equation 8: J * d(speed)/dt = torque ------------------------------------------
// -der(x[18]) = -g * x[15] with g = 1/J, guarded: a zero J gives g = 1e16
// (1 / 1e-16) and fails assertion 2. A NaN J takes the 1/J branch.
inline double inverse_inertia(double j) { return guarded_div(1.0, j); }
inline void inertia_row(const double* p, double* row) {
    clear_row<N>(row);
    row[kTorque] = -inverse_inertia(p[kJ]);
}

// ---- modes and assertions ----------------------------------------------------------
enum Mode : int32_t { kConstCheck0 = 0, kConstCheck1 = 1, kJNonZero = 2, kModes };

inline void modes(const Args& a, int32_t* m) {
    m[kConstCheck0] = 1;
    m[kConstCheck1] = 1;
    m[kJNonZero] = is_nonzero(a.p[kJ]);
}

inline constexpr Assertion assertions[] = {
    {Check::NonZero, {96, 21, 96, 22}},  // constant, in the torque equation
    {Check::NonZero, {71, 23, 71, 24}},  // constant
    {Check::NonZero, {97, 39, 97, 40}},  // the division by J
};

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = {64, 8, 64, 27}, .pattern = pmsm::phase_sum_pattern<L>,
     .coefficients = pmsm::phase_sum_row<L>},
    {.form = Form::LinearDifferential, .range = {87, 12, 87, 52}, .pattern = list<kSpeed>,
     .coefficients = angle_row, .derivative_coefficients = method<pmsm::minus_one>, .derivatives = list<L.angle>},
    {.form = Form::NonlinearDifferential, .range = {90, 12, 90, 70}, .pattern = stator_pattern,
     .residual = method<d_stator_residual>, .jacobian = method<d_stator_jacobian>,
     .derivative_coefficients = method<d_inductance>, .derivatives = list<L.id>},
    {.form = Form::NonlinearDifferential, .range = {91, 12, 91, 70}, .pattern = stator_pattern,
     .residual = method<q_stator_residual>, .jacobian = method<q_stator_jacobian>,
     .derivative_coefficients = method<q_inductance>, .derivatives = list<L.iq>},
    {.form = Form::NonlinearAlgebraic, .range = {92, 14, 92, 41}, .pattern = pmsm::q_current_pattern<L>,
     .residual = method<pmsm::q_current_residual<L>>, .jacobian = method<pmsm::q_current_jacobian<L>>},
    {.form = Form::NonlinearAlgebraic, .range = {92, 19, 92, 41}, .pattern = pmsm::d_current_pattern<L>,
     .residual = method<pmsm::d_current_residual<L>>, .jacobian = method<pmsm::d_current_jacobian<L>>},
    {.form = Form::LinearAlgebraic, .range = {92, 24, 92, 41}, .pattern = pmsm::zero_sequence_pattern<L>,
     .coefficients = pmsm::zero_sequence_row<L>},
    {.form = Form::NonlinearAlgebraic, .range = {96, 12, 96, 54}, .pattern = pmsm::torque_pattern<L, kTorque>,
     .residual = method<pmsm::torque_residual<L, S, kTorque, kTorqueConstant>>,
     .jacobian = method<pmsm::torque_jacobian<L, S, kTorque, kTorqueConstant>>},
    {.form = Form::LinearDifferential, .range = {97, 12, 97, 46}, .pattern = list<kTorque>,
     .coefficients = inertia_row, .derivative_coefficients = method<pmsm::minus_one>, .derivatives = list<kSpeed>},
    {.form = Form::LinearAlgebraic, .range = {98, 12, 98, 21}, .pattern = list<kTorque, kTorqueCopy>,
     .coefficients = pmsm::copy_row<N, kTorque, kTorqueCopy>},
    {.form = Form::LinearAlgebraic, .range = {100, 12, 100, 30}, .pattern = list<2, kTorqueCopy>,
     .coefficients = pmsm::negated_copy_row<N, 2, kTorqueCopy>},
    {.form = Form::LinearAlgebraic, .range = {101, 12, 101, 27}, .pattern = list<3, L.iq>,
     .coefficients = pmsm::copy_row<N, 3, L.iq>},
    {.form = Form::LinearAlgebraic, .range = {101, 12, 101, 32}, .pattern = list<4, L.id>,
     .coefficients = pmsm::copy_row<N, 4, L.id>},
};

inline constexpr Component component{
    .qualified_name = "Brivane.PMSM_Model_1_0_wLoad",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {kModes, method<modes>},
    .assertions = assertions,
    .assert_results = method<pmsm::results_from_modes<3>>,
};

}  // namespace pmsm_1_0_load
