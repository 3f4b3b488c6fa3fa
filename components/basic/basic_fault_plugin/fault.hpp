// Zel.Basic.Electrical.Fault: a fault from the phases of a three-phase node
// to a ground node through the resistance R_f. It is on while the command
// variable cmd is >= 0.5 (drive cmd with a ramp or a step across 0.5 to
// switch it in at a time); the vector parameter `phases` chooses the phases
// it involves (non-zero: involved). Off, or for a phase not involved, no
// current flows:
//     on:  n_k - gnd = R_f i_k,   off:  i_k = 0,   i_g = i_a + i_b + i_c.
#pragma once

#include "basic.hpp"
#include "zel/checks.hpp"

namespace basic_fault {
using namespace zel;

inline constexpr int32_t N = 11;
inline constexpr int32_t kCmd = 2, kNode = 3, kGnd = 6, kI = 7, kIg = 10;

inline constexpr Variable variables[] = {
    {kCmd, "cmd", VarKind::Input, "1", "fault command: on while cmd >= 0.5", 1.0},
    {3, "n_a", VarKind::Across, "V", "faulted node, phase a", 100.0},
    {4, "n_b", VarKind::Across, "V", "faulted node, phase b", 100.0},
    {5, "n_c", VarKind::Across, "V", "faulted node, phase c", 100.0},
    {kGnd, "gnd", VarKind::Across, "V", "ground node", 1.0},
    {7, "i_a", VarKind::ThroughIn, "A", "fault current from the node's phase a into the fault", 10.0},
    {8, "i_b", VarKind::ThroughIn, "A", "fault current from the node's phase b into the fault", 10.0},
    {9, "i_c", VarKind::ThroughIn, "A", "fault current from the node's phase c into the fault", 10.0},
    {kIg, "i_g", VarKind::ThroughOut, "A", "current out of the fault into the ground node", 10.0},
};

inline constexpr Parameter parameters[] = {
    {"R_f", 1, "Ohm", "fault resistance"},
    {"phases", 3, "1", "per phase a, b, c: non-zero when the fault involves it"},
};
inline constexpr int32_t kRf = slot_of(parameters, "R_f");
inline constexpr int32_t kPhases = slot_of(parameters, "phases");

// ---- modes -------------------------------------------------------------------------
// | mode  | condition              |
// | 0     | cmd >= 0.5             |
// | 1 + k | phases[k] != 0         |
enum Mode : int32_t { kOn = 0, kInvolved = 1, kModes = 4 };

inline void modes(const Args& a, int32_t* m) {
    m[kOn] = is_ge(a.x[kCmd], basic::kCommandThreshold);
    for (int32_t k = 0; k < 3; ++k) m[kInvolved + k] = is_nonzero(a.p[kPhases + k]);
}

// ---- zero-crossings: cmd - 0.5, non-strict ------------------------------------------
inline constexpr ZeroCrossing zero_crossings[] = {{ZcKind::NonStrict, {basic::row(1)}}};
inline void signals(const Args& a, double* z) { z[0] = a.x[kCmd] - basic::kCommandThreshold; }

// ---- equations -------------------------------------------------------------------------
// | #   | equation                                           | form                |
// | 1-3 | faulted: n_k - gnd = R_f i_k;  otherwise: i_k = 0  | nonlinear algebraic |
// | 4   | i_g = i_a + i_b + i_c                              | linear algebraic    |
template <int32_t K>
inline bool faulted(const Args& a) {
    return a.mode[kOn] && a.mode[kInvolved + K];
}
template <int32_t K>
inline double phase_residual(const Args& a) {
    if (faulted<K>(a)) return a.x[kNode + K] - a.x[kGnd] - a.p[kRf] * a.x[kI + K];
    return a.x[kI + K];
}
// By n_k, gnd, i_k.
template <int32_t K>
inline void phase_jacobian(const Args& a, double* out) {
    const bool on = faulted<K>(a);
    out[0] = on ? 1.0 : 0.0;
    out[1] = on ? -1.0 : 0.0;
    out[2] = on ? -a.p[kRf] : 1.0;
}


template <int32_t K>
inline constexpr Equation phase_equation{.form = Form::NonlinearAlgebraic,
                                         .range = basic::row(1 + K),
                                         .pattern = list<kNode + K, kGnd, kI + K>,
                                         .residual = method<phase_residual<K>>,
                                         .jacobian = method<phase_jacobian<K>>};

inline constexpr Equation equations[] = {
    phase_equation<0>, phase_equation<1>, phase_equation<2>,
    {.form = Form::LinearAlgebraic, .range = basic::row(4), .pattern = list<kI, kI + 1, kI + 2, kIg>,
     .coefficients = basic::phase_total_row<N, kI, kIg>},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Electrical.Fault",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {kModes, method<modes>},
    .zero_crossings = zero_crossings,
    .zc_signals = method<signals>,
};

}  // namespace basic_fault
