// Brivane.Dovlet.pos_corr: the forward Euler flux step over a step T for
// three components:
//   x[11 + k] = x[8 + k] + T (x[5 + k] - R x[2 + k]),  k = 0, 1, 2.
// Three linear algebraic equations; no modes, zero-crossings or checks.
#pragma once

#include "flux_step.hpp"
#include "zel/component.hpp"

namespace pos_corr {
using namespace zel;

inline constexpr int32_t K = 3;
inline constexpr int32_t N = flux_step::variable_count(K);
static_assert(N == 14);

inline constexpr Variable variables[] = {
    {2, "i1"},         {3, "i2"},         {4, "i3"},          // current (multiplied by R)
    {5, "u1"},         {6, "u2"},         {7, "u3"},          // voltage
    {8, "psi1"},       {9, "psi2"},       {10, "psi3"},       // present flux
    {11, "psi1_next"}, {12, "psi2_next"}, {13, "psi3_next"},  // predicted flux
};

inline constexpr Equation equations[] = {flux_step::equation<K, 0>, flux_step::equation<K, 1>,
                                         flux_step::equation<K, 2>};

inline constexpr Component component{
    .qualified_name = "Brivane.Dovlet.pos_corr",
    .n_variables = N,
    .variables = variables,
    .parameters = flux_step::parameters,
    .equations = equations,
};

}  // namespace pos_corr
