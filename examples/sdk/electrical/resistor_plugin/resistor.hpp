// Example.Resistor: a resistor R between two nodes, and the power it takes in.
//   x[2] v1, x[3] v2 (node voltages), x[4] i (current from v1 through R to v2), x[5] p.
//   R i - (v1 - v2) = 0        linear
//   p - (v1 - v2) i = 0        nonlinear
#pragma once

#include "zel/component.hpp"

namespace resistor {
using namespace zel;

inline constexpr int32_t N = 6;

inline constexpr Variable variables[] = {
    {2, "v1", VarKind::Across, "V", "voltage of the node the current enters from", 10.0},
    {3, "v2", VarKind::Across, "V", "voltage of the node the current leaves to", 10.0},
    {4, "i", VarKind::ThroughIn, "A", "current counted into the resistor at v1 (it leaves at v2)", 1.0},
    {5, "p", VarKind::Output, "W", "power the resistor takes in", 10.0},
};

inline constexpr Parameter parameters[] = {{"R", 1, "Ohm", "resistance"}};
inline constexpr int32_t kR = slot_of(parameters, "R");

inline void ohm_row(const double* p, double* row) {
    clear_row<N>(row);
    row[2] = -1.0;
    row[3] = 1.0;
    row[4] = p[kR];
}

inline void power_residual(const EvalInputs* in, void* out) {
    const double* x = in->x;
    *static_cast<double*>(out) = x[5] - (x[2] - x[3]) * x[4];
}
// In the order of list<2, 3, 4, 5>.
inline void power_jacobian(const EvalInputs* in, void* out) {
    const double* x = in->x;
    double* j = static_cast<double*>(out);
    j[0] = -x[4];
    j[1] = x[4];
    j[2] = -(x[2] - x[3]);
    j[3] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = {5, 3, 5, 26}, .pattern = list<2, 3, 4>, .coefficients = ohm_row},
    {.form = Form::NonlinearAlgebraic, .range = {6, 3, 6, 26}, .pattern = list<2, 3, 4, 5>,
     .residual = power_residual, .jacobian = power_jacobian},
};

inline constexpr Component component{
    .qualified_name = "Example.Resistor",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace resistor
