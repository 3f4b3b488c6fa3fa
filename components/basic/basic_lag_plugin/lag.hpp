// Zel.Basic.Signal.FirstOrderLag: T der(y) = k u - y. y is a state (0
// unless given an initial value); T must be positive.
#pragma once

#include "basic.hpp"

namespace basic_lag {
using namespace zel;

inline constexpr int32_t N = 4;
inline constexpr int32_t kU = 2, kY = 3;

inline constexpr Variable variables[] = {
    {kU, "u", VarKind::Input, "1", "input signal", 1.0},
    {kY, "y", VarKind::Output, "1", "output (a state), tends to k u with time constant T", 1.0},
};

inline constexpr Parameter parameters[] = {
    {"T", 1, "s", "time constant"},
    {"k", 1, "1", "steady-state gain"},
};
inline constexpr int32_t kT = slot_of(parameters, "T");
inline constexpr int32_t kK = slot_of(parameters, "k");

// | # | equation           | form                |
// | 1 | T der(y) = k u - y | linear differential |
inline void lag_row(const double* p, double* row) {
    clear_row<N>(row);
    row[kU] = p[kK];
    row[kY] = -1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::LinearDifferential, .range = basic::row(1), .pattern = list<kU, kY>, .coefficients = lag_row,
     .derivative_coefficients = method<basic::slot_coefficient<kT>>, .derivatives = list<kY>},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Signal.FirstOrderLag",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_lag
