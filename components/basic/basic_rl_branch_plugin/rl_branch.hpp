// Zel.Basic.Electrical.RLBranch: a three-phase series resistance and
// inductance per phase between two three-phase nodes, no coupling between
// the phases:  L der(i) = (n1 - n2) - R i.
// The phase currents are states; they start at 0 unless the netlist gives
// initial values. L must be positive.
#pragma once

#include "circuit.hpp"

namespace basic_rl_branch {
using namespace zel;

inline constexpr int32_t N = 11;
inline constexpr auto variables = basic::branch_variables;

inline constexpr Parameter parameters[] = {
    {"R", 1, "Ohm", "series resistance per phase"},
    {"L", 1, "H", "series inductance per phase"},
};
inline constexpr int32_t kR = slot_of(parameters, "R");
inline constexpr int32_t kL = slot_of(parameters, "L");

// | # | equation                          | form                |
// | 1 | L der(i_a) = n1_a - n2_a - R i_a  | linear differential |
// | 2 | L der(i_b) = n1_b - n2_b - R i_b  | linear differential |
// | 3 | L der(i_c) = n1_c - n2_c - R i_c  | linear differential |
template <int32_t Phase>
inline constexpr Equation phase_equation =
    basic::rl_equation<N, basic::kN1 + Phase, basic::kN2 + Phase, basic::kI + Phase, kR, kL, 1 + Phase>;

inline constexpr Equation equations[] = {phase_equation<0>, phase_equation<1>, phase_equation<2>};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Electrical.RLBranch",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_rl_branch
