// Brivane.Dovlet.flux_pred: one forward Euler step of the stator flux over a
// step T, for two components:
//   x[8] = x[6] + T (x[4] - R x[2]),  x[9] = x[7] + T (x[5] - R x[3]).
// Two linear algebraic equations; no modes, zero-crossings or checks.
#pragma once

#include "flux_step.hpp"
#include "zel/component.hpp"

namespace flux_pred {
using namespace zel;

inline constexpr int32_t K = 2;
inline constexpr int32_t N = flux_step::variable_count(K);
static_assert(N == 10);

inline constexpr Variable variables[] = {
    {2, "i1"},        {3, "i2"},         // current (multiplied by R)
    {4, "u1"},        {5, "u2"},         // voltage
    {6, "psi1"},      {7, "psi2"},       // present flux
    {8, "psi1_next"}, {9, "psi2_next"},  // predicted flux
};

inline constexpr Equation equations[] = {flux_step::equation<K, 0>, flux_step::equation<K, 1>};

inline constexpr Component component{
    .qualified_name = "Brivane.Dovlet.flux_pred",
    .n_variables = N,
    .variables = variables,
    .parameters = flux_step::parameters,
    .equations = equations,
};

}  // namespace flux_pred
