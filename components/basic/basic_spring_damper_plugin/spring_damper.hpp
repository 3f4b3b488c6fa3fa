// Zel.Basic.Rotational.SpringDamper: a torsion spring and a viscous damper
// in parallel between flanges 1 and 2. Its twist phi (flange 1 minus flange
// 2) is its own state:
//     der(phi) = w1 - w2,   tau = c phi + d (w1 - w2),   tau_opp = -tau.
// phi starts at 0 unless the netlist gives it an initial value.
#pragma once

#include "basic.hpp"

namespace basic_spring_damper {
using namespace zel;

inline constexpr int32_t N = 7;
inline constexpr int32_t kW1 = 2, kW2 = 3, kTau = 4, kTauOpp = 5, kPhi = 6;

inline constexpr Variable variables[] = {
    {kW1, "w1", VarKind::Across, "rad/s", "angular velocity of flange 1", 100.0},
    {kW2, "w2", VarKind::Across, "rad/s", "angular velocity of flange 2", 100.0},
    {kTau, "tau", VarKind::ThroughIn, "N*m", "torque from the node at flange 1 into the element", 10.0},
    {kTauOpp, "tau_opp", VarKind::ThroughIn, "N*m", "torque from the node at flange 2 into the element, -tau", 10.0},
    {kPhi, "phi", VarKind::State, "rad", "twist, angle of flange 1 minus angle of flange 2", 1.0},
};

inline constexpr Parameter parameters[] = {
    {"c", 1, "N*m/rad", "torsional stiffness"},
    {"d", 1, "N*m*s/rad", "viscous damping coefficient"},
};
inline constexpr int32_t kC = slot_of(parameters, "c");
inline constexpr int32_t kD = slot_of(parameters, "d");

// | # | equation                        | form                |
// | 1 | der(phi) = w1 - w2              | linear differential |
// | 2 | tau = c phi + d (w1 - w2)       | linear algebraic    |
// | 3 | tau_opp = -tau                  | linear algebraic    |
inline void twist_row(const double*, double* row) {
    clear_row<N>(row);
    row[kW1] = 1.0;
    row[kW2] = -1.0;
}
inline void torque_row(const double* p, double* row) {
    clear_row<N>(row);
    row[kW1] = -p[kD];
    row[kW2] = p[kD];
    row[kTau] = 1.0;
    row[kPhi] = -p[kC];
}

inline constexpr Equation equations[] = {
    {.form = Form::LinearDifferential, .range = basic::row(1), .pattern = list<kW1, kW2>, .coefficients = twist_row,
     .derivative_coefficients = method<basic::unit_coefficient>, .derivatives = list<kPhi>},
    {.form = Form::LinearAlgebraic, .range = basic::row(2), .pattern = list<kW1, kW2, kTau, kPhi>,
     .coefficients = torque_row},
    {.form = Form::LinearAlgebraic, .range = basic::row(3), .pattern = list<kTau, kTauOpp>,
     .coefficients = basic::opposite_row<N, kTau, kTauOpp>},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Rotational.SpringDamper",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_spring_damper
