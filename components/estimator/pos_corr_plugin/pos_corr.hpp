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

// Currents x[2] .. x[4] (multiplied by R), voltages x[5] .. x[7], present
// fluxes x[8] .. x[10], predicted fluxes x[11] .. x[13].
inline constexpr auto& variables = flux_step::variables<K>;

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
