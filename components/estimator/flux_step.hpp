// One explicit (forward Euler) step of the stator flux equation
//   d psi/dt = u - R i   over a step of length T,
// for K components in a group laid out as K currents x[2 ..], K voltages,
// K present fluxes and K predicted fluxes:
//   psi_next_k = psi_k + T (u_k - R i_k)
// Each component is one linear algebraic equation
//   T R i_k - T u_k - psi_k + psi_next_k = 0,
// whose row depends on the parameters only. Shared by the two- and the
// three-component flux prediction blocks.
#pragma once

#include "zel/component.hpp"

namespace flux_step {
using namespace zel;

inline constexpr Parameter parameters[] = {{"R"}, {"T"}};
inline constexpr int32_t kR = slot_of(parameters, "R");
inline constexpr int32_t kT = slot_of(parameters, "T");

// Indices of component k in a K-component group.
constexpr int32_t current(int32_t /*K*/, int32_t k) { return 2 + k; }
constexpr int32_t voltage(int32_t K, int32_t k) { return 2 + K + k; }
constexpr int32_t flux(int32_t K, int32_t k) { return 2 + 2 * K + k; }
constexpr int32_t next_flux(int32_t K, int32_t k) { return 2 + 3 * K + k; }
// The group's number of variables.
constexpr int32_t variable_count(int32_t K) { return 2 + 4 * K; }

// Coefficient row of component k. The current and voltage entries depend on
// the parameters and stay in the dependency list even when they are 0.0.
template <int32_t K, int32_t k>
void row(const double* p, double* out) {
    clear_row<variable_count(K)>(out);
    out[current(K, k)] = p[kT] * p[kR];
    out[voltage(K, k)] = -p[kT];
    out[flux(K, k)] = -1.0;
    out[next_flux(K, k)] = 1.0;
}

// Dependency list of component k.
template <int32_t K, int32_t k>
inline constexpr IndexList pattern = list<current(K, k), voltage(K, k), flux(K, k), next_flux(K, k)>;

// The equation of component k, at the source range shared by every component.
template <int32_t K, int32_t k>
inline constexpr Equation equation{
    .form = Form::LinearAlgebraic, .range = {26, 4, 26, 32}, .pattern = pattern<K, k>, .coefficients = row<K, k>};

}  // namespace flux_step
