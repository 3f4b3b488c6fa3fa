// Zel.Basic.Rotational.TorqueSource: drives its flange with the torque of
// the input tau_ref and takes the reaction from its support:
//     tau = tau_ref,  tau_s = -tau_ref  (both delivered into their nodes).
// Leave the support unconnected for a source fixed to the ground.
#pragma once

#include "basic.hpp"

namespace basic_torque_source {
using namespace zel;

inline constexpr int32_t N = 5;
inline constexpr int32_t kRef = 2, kTau = 3, kTauS = 4;

inline constexpr Variable variables[] = {
    {kRef, "tau_ref", VarKind::Input, "N*m", "torque to apply", 10.0},
    {kTau, "tau", VarKind::ThroughOut, "N*m", "torque delivered into the node at the flange", 10.0},
    {kTauS, "tau_s", VarKind::ThroughOut, "N*m", "torque delivered into the node at the support", 10.0},
};

// | # | equation           | form             |
// | 1 | tau = tau_ref      | linear algebraic |
// | 2 | tau_s = -tau_ref   | linear algebraic |
inline void drive_row(const double*, double* row) {
    clear_row<N>(row);
    row[kRef] = -1.0;
    row[kTau] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = basic::row(1), .pattern = list<kRef, kTau>, .coefficients = drive_row},
    {.form = Form::LinearAlgebraic, .range = basic::row(2), .pattern = list<kRef, kTauS>,
     .coefficients = basic::opposite_row<N, kRef, kTauS>},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Rotational.TorqueSource",
    .n_variables = N,
    .variables = variables,
    .parameters = {},
    .equations = equations,
};

}  // namespace basic_torque_source
