// Zel.Basic.Rotational.Gear: an ideal, lossless gear of ratio w1 / w2.
// Flange 1 turns ratio times as fast as flange 2, and no power is stored or
// lost (tau1 w1 + tau2 w2 = 0):
//     w1 = ratio w2,   tau2 = -ratio tau1.
#pragma once

#include "basic.hpp"

namespace basic_gear {
using namespace zel;

inline constexpr int32_t N = 6;
inline constexpr int32_t kW1 = 2, kW2 = 3, kTau1 = 4, kTau2 = 5;

inline constexpr Variable variables[] = {
    {kW1, "w1", VarKind::Across, "rad/s", "angular velocity of flange 1", 100.0},
    {kW2, "w2", VarKind::Across, "rad/s", "angular velocity of flange 2", 100.0},
    {kTau1, "tau1", VarKind::ThroughIn, "N*m", "torque from the node at flange 1 into the gear", 10.0},
    {kTau2, "tau2", VarKind::ThroughIn, "N*m", "torque from the node at flange 2 into the gear", 10.0},
};

inline constexpr Parameter parameters[] = {{"ratio", 1, "1", "speed ratio w1 / w2"}};
inline constexpr int32_t kRatio = slot_of(parameters, "ratio");

// | # | equation                | form             |
// | 1 | w1 = ratio w2           | linear algebraic |
// | 2 | tau2 = -ratio tau1      | linear algebraic |
inline void speed_row(const double* p, double* row) {
    clear_row<N>(row);
    row[kW1] = 1.0;
    row[kW2] = -p[kRatio];
}
inline void torque_row(const double* p, double* row) {
    clear_row<N>(row);
    row[kTau1] = p[kRatio];
    row[kTau2] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = basic::row(1), .pattern = list<kW1, kW2>, .coefficients = speed_row},
    {.form = Form::LinearAlgebraic, .range = basic::row(2), .pattern = list<kTau1, kTau2>, .coefficients = torque_row},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Rotational.Gear",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_gear
