// Zel.Basic.Rotational.SpeedSource: holds its flange at the angular velocity
// of the input w_ref, against the ground. The torque it takes to do so, tau,
// is whatever the balance of the flange node asks; the element's own
// equation does not read it.
#pragma once

#include "basic.hpp"

namespace basic_speed_source {
using namespace zel;

inline constexpr int32_t N = 5;
inline constexpr int32_t kRef = 2, kW = 3, kTau = 4;

inline constexpr Variable variables[] = {
    {kRef, "w_ref", VarKind::Input, "rad/s", "angular velocity to impose", 100.0},
    {kW, "w", VarKind::Across, "rad/s", "angular velocity of the flange", 100.0},
    {kTau, "tau", VarKind::ThroughOut, "N*m", "torque delivered into the node at the flange", 10.0},
};

// | # | equation   | form             |
// | 1 | w = w_ref  | linear algebraic |
inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = basic::row(1), .pattern = list<kRef, kW>,
     .coefficients = basic::equal_row<N, kW, kRef>},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Rotational.SpeedSource",
    .n_variables = N,
    .variables = variables,
    .parameters = {},
    .equations = equations,
};

}  // namespace basic_speed_source
