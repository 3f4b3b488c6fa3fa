// Zel.Basic.Signal.Sum: the weighted sum y = k1 u1 + k2 u2 (k2 = -1 makes a
// difference). Unset weights are 0.
#pragma once

#include "basic.hpp"

namespace basic_sum {
using namespace zel;

inline constexpr int32_t N = 5;
inline constexpr int32_t kU1 = 2, kU2 = 3, kY = 4;

inline constexpr Variable variables[] = {
    {kU1, "u1", VarKind::Input, "1", "first input", 1.0},
    {kU2, "u2", VarKind::Input, "1", "second input", 1.0},
    {kY, "y", VarKind::Output, "1", "output, k1 u1 + k2 u2", 1.0},
};

inline constexpr Parameter parameters[] = {
    {"k1", 1, "1", "weight of u1"},
    {"k2", 1, "1", "weight of u2"},
};
inline constexpr int32_t kK1 = slot_of(parameters, "k1");
inline constexpr int32_t kK2 = slot_of(parameters, "k2");

// | # | equation              | form             |
// | 1 | y = k1 u1 + k2 u2     | linear algebraic |
inline void sum_row(const double* p, double* row) {
    clear_row<N>(row);
    row[kU1] = -p[kK1];
    row[kU2] = -p[kK2];
    row[kY] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = basic::row(1), .pattern = list<kU1, kU2, kY>, .coefficients = sum_row},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Signal.Sum",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_sum
