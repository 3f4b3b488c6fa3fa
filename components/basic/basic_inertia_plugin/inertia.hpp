// Zel.Basic.Rotational.Inertia: a rigid body with two flanges a and b that
// turn at its angular velocity w. The torques the two nodes apply to it
// accelerate it:  J der(w) = tau_a + tau_b.
#pragma once

#include "basic.hpp"

namespace basic_inertia {
using namespace zel;

inline constexpr int32_t N = 5;
inline constexpr int32_t kW = 2, kTauA = 3, kTauB = 4;

inline constexpr Variable variables[] = {
    {kW, "w", VarKind::Across, "rad/s", "angular velocity of the body and both flanges (a state)", 100.0},
    {kTauA, "tau_a", VarKind::ThroughIn, "N*m", "torque from the node at flange a into the body", 10.0},
    {kTauB, "tau_b", VarKind::ThroughIn, "N*m", "torque from the node at flange b into the body", 10.0},
};

inline constexpr Parameter parameters[] = {{"J", 1, "kg*m^2", "moment of inertia"}};
inline constexpr int32_t kJ = slot_of(parameters, "J");

// | # | equation                      | form                |
// | 1 | J der(w) = tau_a + tau_b      | linear differential |
inline void momentum_row(const double*, double* row) {
    clear_row<N>(row);
    row[kTauA] = 1.0;
    row[kTauB] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::LinearDifferential, .range = basic::row(1), .pattern = list<kTauA, kTauB>,
     .coefficients = momentum_row, .derivative_coefficients = method<basic::slot_coefficient<kJ>>,
     .derivatives = list<kW>},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Rotational.Inertia",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_inertia
