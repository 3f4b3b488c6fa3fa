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

#include <array>

#include "zel/component.hpp"

namespace flux_step {
using namespace zel;

inline constexpr Parameter parameters[] = {
    {"R", 1, "Ohm", "stator resistance per phase"},
    {"T", 1, "s", "length of the step (the sample time)"},
};
inline constexpr int32_t kR = slot_of(parameters, "R");
inline constexpr int32_t kT = slot_of(parameters, "T");

// Indices of component k in a K-component group.
constexpr int32_t current(int32_t /*K*/, int32_t k) { return 2 + k; }
constexpr int32_t voltage(int32_t K, int32_t k) { return 2 + K + k; }
constexpr int32_t flux(int32_t K, int32_t k) { return 2 + 2 * K + k; }
constexpr int32_t next_flux(int32_t K, int32_t k) { return 2 + 3 * K + k; }
// The group's number of variables.
constexpr int32_t variable_count(int32_t K) { return 2 + 4 * K; }

// The variable table of a K-component group (K <= 3): currents i1 .., voltages
// u1 .., present fluxes psi1 .. (inputs) and predicted fluxes psi1_next ..
template <int32_t K>
constexpr std::array<Variable, 4 * K> make_variables() {
    static_assert(K >= 1 && K <= 3, "one to three components");
    constexpr const char* currents[] = {"i1", "i2", "i3"};
    constexpr const char* voltages[] = {"u1", "u2", "u3"};
    constexpr const char* fluxes[] = {"psi1", "psi2", "psi3"};
    constexpr const char* next_fluxes[] = {"psi1_next", "psi2_next", "psi3_next"};
    constexpr const char* current_meanings[] = {"stator current, component 1", "stator current, component 2",
                                                "stator current, component 3"};
    constexpr const char* voltage_meanings[] = {"stator voltage, component 1", "stator voltage, component 2",
                                                "stator voltage, component 3"};
    constexpr const char* flux_meanings[] = {"stator flux linkage now, component 1",
                                             "stator flux linkage now, component 2",
                                             "stator flux linkage now, component 3"};
    constexpr const char* next_meanings[] = {"stator flux linkage one step T later, component 1",
                                             "stator flux linkage one step T later, component 2",
                                             "stator flux linkage one step T later, component 3"};
    std::array<Variable, 4 * K> v{};
    for (int32_t k = 0; k < K; ++k) {
        v[k] = {current(K, k), currents[k], VarKind::Input, "A", current_meanings[k], 10.0};
        v[K + k] = {voltage(K, k), voltages[k], VarKind::Input, "V", voltage_meanings[k], 100.0};
        v[2 * K + k] = {flux(K, k), fluxes[k], VarKind::Input, "Wb", flux_meanings[k], 0.1};
        v[3 * K + k] = {next_flux(K, k), next_fluxes[k], VarKind::Output, "Wb", next_meanings[k], 0.1};
    }
    return v;
}
template <int32_t K>
inline constexpr std::array<Variable, 4 * K> variables = make_variables<K>();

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
