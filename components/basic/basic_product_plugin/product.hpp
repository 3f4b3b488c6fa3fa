// Zel.Basic.Signal.Product: y = u1 u2.
#pragma once

#include "basic.hpp"

namespace basic_product {
using namespace zel;

// Length of x, not the number of variables: the highest index is kY = 4, and slots 0 and 1 are not
// declared here.
inline constexpr int32_t N = 5;
inline constexpr int32_t kU1 = 2, kU2 = 3, kY = 4;

inline constexpr Variable variables[] = {
    {kU1, "u1", VarKind::Input, "1", "first factor", 1.0},
    {kU2, "u2", VarKind::Input, "1", "second factor", 1.0},
    {kY, "y", VarKind::Output, "1", "output, u1 u2", 1.0},
};

// | # | equation    | form                |
// | 1 | y = u1 u2   | nonlinear algebraic |
inline double product_residual(const Args& a) { return a.x[kY] - a.x[kU1] * a.x[kU2]; }
// By u1, u2, y.
inline void product_jacobian(const Args& a, double* out) {
    // Partial derivatives of F = y - u1 u2, packed in the order of the equation's pattern rather
    // than by x index; u1 = 3, u2 = 4 gives -4, -3, 1.
    out[0] = -a.x[kU2];
    out[1] = -a.x[kU1];
    out[2] = 1.0;
}

// Reordering this pattern means reordering the writes to out in product_jacobian as well.
inline constexpr Equation equations[] = {
    {.form = Form::NonlinearAlgebraic, .range = basic::row(1), .pattern = list<kU1, kU2, kY>,
     .residual = method<product_residual, false>, .jacobian = method<product_jacobian, false>},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Signal.Product",
    .n_variables = N,
    .variables = variables,
    .parameters = {},
    .equations = equations,
};

}  // namespace basic_product
