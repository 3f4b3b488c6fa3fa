// Zel.Basic.Signal.Gain: y = k u.
#pragma once

#include "basic.hpp"

namespace basic_gain {
using namespace zel;

// N counts slots 0 and 1 too, which lie below the two variables declared here.
inline constexpr int32_t N = 4;
inline constexpr int32_t kU = 2, kY = 3;

inline constexpr Variable variables[] = {
    {kU, "u", VarKind::Input, "1", "input signal", 1.0},
    {kY, "y", VarKind::Output, "1", "output signal, k u", 1.0},
};

inline constexpr Parameter parameters[] = {{"k", 1, "1", "gain"}};
inline constexpr int32_t kK = slot_of(parameters, "k");

// | # | equation  | form             |
// | 1 | y = k u   | linear algebraic |
inline void gain_row(const double* p, double* row) {
    clear_row<N>(row);
    // The row holds y - k u = 0, so the gain enters negated: with k = 3 and u = 2 it reads -6 + y
    // = 0, hence y = 6.
    row[kU] = -p[kK];
    row[kY] = 1.0;
}

// The pattern names the columns gain_row fills, so change the two together.
inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = basic::row(1), .pattern = list<kU, kY>, .coefficients = gain_row},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Signal.Gain",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_gain
