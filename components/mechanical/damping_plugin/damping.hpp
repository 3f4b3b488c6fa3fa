// Brivane.Damping: a linear rotational damper. The torque x[5] is alpha times
// the difference of the two angular velocities; x[2] carries it with the
// opposite sign. Two linear algebraic equations, no modes.
#pragma once

#include "torque_pair.hpp"
#include "zel/component.hpp"

namespace damping {
using namespace zel;

inline constexpr int32_t N = mechanical::kTorquePairN;

inline constexpr Parameter parameters[] = {
    {"alpha", 1, "N*m*s/rad", "damping coefficient: torque per unit of relative angular velocity w1 - w2"}};
inline constexpr int32_t kAlpha = slot_of(parameters, "alpha");

// x[5] = alpha * (x[3] - x[4]):  -a*x[3] + a*x[4] + x[5] = 0.
// -a is the sign flip of a, so a = 0.0 gives the entries -0.0 and 0.0.
inline void torque_row(const double* p, double* row) {
    clear_row<N>(row);
    const double a = p[kAlpha];
    row[3] = -a;
    row[4] = a;
    row[5] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = {38, 12, 38, 33}, .pattern = list<3, 4, 5>, .coefficients = torque_row},
    {.form = Form::LinearAlgebraic, .range = {39, 12, 39, 29}, .pattern = mechanical::opposite_torque_pattern,
     .coefficients = mechanical::opposite_torque_row},
};

inline constexpr Component component{
    .qualified_name = "Brivane.Damping",
    .n_variables = N,
    .variables = mechanical::torque_pair_variables<mechanical::TorqueEnters::AtW1>,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace damping
