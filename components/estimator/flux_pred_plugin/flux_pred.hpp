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

// Currents x[2], x[3] (multiplied by R), voltages x[4], x[5], present fluxes
// x[6], x[7], predicted fluxes x[8], x[9].
inline constexpr auto& variables = flux_step::variables<K>;

inline constexpr Equation equations[] = {flux_step::equation<K, 0>, flux_step::equation<K, 1>};

inline constexpr Component component{
    .qualified_name = "Brivane.Dovlet.flux_pred",
    .n_variables = N,
    .variables = variables,
    .parameters = flux_step::parameters,
    .equations = equations,
};

}  // namespace flux_pred
