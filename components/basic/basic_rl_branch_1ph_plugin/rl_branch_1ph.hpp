// Zel.Basic.Electrical.RLBranch1: a single-phase series resistance and
// inductance between two nodes:  L der(i) = (n1 - n2) - R i.
// The current is a state (0 unless given an initial value); L must be positive.
#pragma once

#include "circuit.hpp"

namespace basic_rl_branch_1ph {
using namespace zel;

inline constexpr int32_t N = 5;
inline constexpr int32_t kN1 = 2, kN2 = 3, kI = 4;

inline constexpr Variable variables[] = {
    {kN1, "n1", VarKind::Across, "V", "first node", 100.0},
    {kN2, "n2", VarKind::Across, "V", "second node", 100.0},
    {kI, "i", VarKind::ThroughIn, "A", "current, first node to second (a state)", 10.0},
};

inline constexpr Parameter parameters[] = {
    {"R", 1, "Ohm", "series resistance"},
    {"L", 1, "H", "series inductance"},
};
inline constexpr int32_t kR = slot_of(parameters, "R");
inline constexpr int32_t kL = slot_of(parameters, "L");

// | # | equation                  | form                |
// | 1 | L der(i) = n1 - n2 - R i  | linear differential |
inline constexpr Equation equations[] = {basic::rl_equation<N, kN1, kN2, kI, kR, kL, 1>};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Electrical.RLBranch1",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_rl_branch_1ph
