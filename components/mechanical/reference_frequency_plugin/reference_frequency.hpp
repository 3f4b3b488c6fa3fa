// Brivane.Reference_Frequency: scales an input x[2] by the base frequency fs
// into a frequency x[3] = fs * x[2] and an angular frequency
// x[4] = fs * 2pi * x[2], and integrates the angular frequency into the angle
// x[5]. Three linear equations, the last differential; no modes.
#pragma once

#include "zel/component.hpp"

namespace reference_frequency {
using namespace zel;

inline constexpr int32_t N = 6;
inline constexpr double kTwoPi = 6.283185307179586;

inline constexpr Variable variables[] = {
    {2, "u", VarKind::Input, "1", "frequency command per unit of the base frequency fs", 1.0},
    {3, "f", VarKind::Output, "Hz", "frequency fs * u", 50.0},
    {4, "omega", VarKind::Output, "rad/s", "angular frequency 2pi * fs * u", 314.0},
    {5, "theta", VarKind::State, "rad", "angle, the time integral of omega", 1.0},
};

inline constexpr Parameter parameters[] = {{"fs", 1, "Hz", "base frequency: the frequency of the command u = 1"}};
inline constexpr int32_t kFs = slot_of(parameters, "fs");

// x[4] = (fs * 2pi) * x[2]; the product is negated after the multiplication.
inline void angular_frequency_row(const double* p, double* row) {
    clear_row<N>(row);
    row[2] = -(p[kFs] * kTwoPi);
    row[4] = 1.0;
}

// x[3] = fs * x[2].
inline void frequency_row(const double* p, double* row) {
    clear_row<N>(row);
    row[2] = -p[kFs];
    row[3] = 1.0;
}

// -der(x[5]) = -x[4].
inline void angle_row(const double*, double* row) {
    clear_row<N>(row);
    row[4] = -1.0;
}
inline double angle_derivative_coefficient(const Args&) { return -1.0; }

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = {21, 8, 21, 24}, .pattern = list<2, 4>, .coefficients = angular_frequency_row},
    {.form = Form::LinearAlgebraic, .range = {22, 8, 22, 19}, .pattern = list<2, 3>, .coefficients = frequency_row},
    {.form = Form::LinearDifferential,
     .range = {23, 8, 23, 22},
     .pattern = list<4>,
     .coefficients = angle_row,
     .derivative_coefficients = method<angle_derivative_coefficient>,
     .derivatives = list<5>},
};

inline constexpr Component component{
    .qualified_name = "Brivane.Reference_Frequency",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace reference_frequency
