// Brivane.Pump_Load_Model: a rotational load whose torque is quadratic in the
// relative angular velocity w = x[4] - x[3], x[5] = -alpha * w^2, the same for
// both directions of rotation. x[2] carries the torque with the opposite sign.
// One nonlinear and one linear algebraic equation, no modes.
#pragma once

#include "torque_pair.hpp"
#include "zel/component.hpp"

namespace pump_load {
using namespace zel;

inline constexpr int32_t N = mechanical::kTorquePairN;

inline constexpr Parameter parameters[] = {
    {"alpha", 1, "N*m*s^2/rad^2", "load coefficient: torque per square of the relative angular velocity w2 - w1"}};
inline constexpr int32_t kAlpha = slot_of(parameters, "alpha");

// F = x[5] + (w * a) * w.
inline double torque_residual(const Args& in) {
    const double w = mechanical::relative_velocity(in.x);
    const double a = in.p[kAlpha];
    return in.x[5] + (w * a) * w;
}

// dF/dx[3] = -2aw, dF/dx[4] = 2aw, dF/dx[5] = 1, each product formed as written.
inline void torque_jacobian(const Args& in, double* out) {
    const double w = mechanical::relative_velocity(in.x);
    const double a = in.p[kAlpha];
    out[0] = (-a) * w - w * a;
    out[1] = w * a + w * a;
    out[2] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::NonlinearAlgebraic,
     .range = {38, 12, 38, 37},
     .pattern = list<3, 4, 5>,
     .residual = method<torque_residual>,
     .jacobian = method<torque_jacobian>},
    {.form = Form::LinearAlgebraic,
     .range = {39, 12, 39, 29},
     .pattern = mechanical::opposite_torque_pattern,
     .coefficients = mechanical::opposite_torque_row},
};

inline constexpr Component component{
    .qualified_name = "Brivane.Pump_Load_Model",
    .n_variables = N,
    .variables = mechanical::torque_pair_variables<mechanical::TorqueEnters::AtW1>,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace pump_load
