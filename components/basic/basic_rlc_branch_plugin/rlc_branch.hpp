// Zel.Basic.Electrical.RLCBranch: a three-phase series resistance,
// inductance and capacitance per phase between two three-phase nodes:
//     L der(i) = (n1 - n2) - R i - vc,   C der(vc) = i.
// Currents and capacitor voltages are states (0 unless given initial
// values). L and C must be positive.
#pragma once

#include "circuit.hpp"

namespace basic_rlc_branch {
using namespace zel;

inline constexpr int32_t N = 14;
inline constexpr int32_t kVc = 11;

inline constexpr auto variables = basic::join(
    basic::branch_variables,
    std::array<Variable, 3>{{
        {kVc, "vc_a", VarKind::State, "V", "phase a capacitor voltage, first-node side minus second", 100.0},
        {kVc + 1, "vc_b", VarKind::State, "V", "phase b capacitor voltage, first-node side minus second", 100.0},
        {kVc + 2, "vc_c", VarKind::State, "V", "phase c capacitor voltage, first-node side minus second", 100.0},
    }});

inline constexpr Parameter parameters[] = {
    {"R", 1, "Ohm", "series resistance per phase"},
    {"L", 1, "H", "series inductance per phase"},
    {"C", 1, "F", "series capacitance per phase"},
};
inline constexpr int32_t kR = slot_of(parameters, "R");
inline constexpr int32_t kL = slot_of(parameters, "L");
inline constexpr int32_t kC = slot_of(parameters, "C");

// | # | equation                                 | form                |
// | 1 | L der(i_a) = n1_a - n2_a - R i_a - vc_a  | linear differential |
// | 2 | L der(i_b) = n1_b - n2_b - R i_b - vc_b  | linear differential |
// | 3 | L der(i_c) = n1_c - n2_c - R i_c - vc_c  | linear differential |
// | 4 | C der(vc_a) = i_a                        | linear differential |
// | 5 | C der(vc_b) = i_b                        | linear differential |
// | 6 | C der(vc_c) = i_c                        | linear differential |
template <int32_t Phase>
inline void charge_row(const double*, double* row) {
    clear_row<N>(row);
    row[basic::kI + Phase] = 1.0;
}

template <int32_t Phase>
inline constexpr Equation voltage_equation{
    .form = Form::LinearDifferential,
    .range = basic::row(1 + Phase),
    .pattern = list<basic::kN1 + Phase, basic::kN2 + Phase, basic::kI + Phase, kVc + Phase>,
    .coefficients = basic::branch_voltage_row<N, basic::kN1 + Phase, basic::kN2 + Phase, basic::kI + Phase, kR, kVc + Phase>,
    .derivative_coefficients = method<basic::slot_coefficient<kL>>,
    .derivatives = list<basic::kI + Phase>};

template <int32_t Phase>
inline constexpr Equation charge_equation{.form = Form::LinearDifferential,
                                          .range = basic::row(4 + Phase),
                                          .pattern = list<basic::kI + Phase>,
                                          .coefficients = charge_row<Phase>,
                                          .derivative_coefficients = method<basic::slot_coefficient<kC>>,
                                          .derivatives = list<kVc + Phase>};

inline constexpr Equation equations[] = {voltage_equation<0>, voltage_equation<1>, voltage_equation<2>,
                                         charge_equation<0>,  charge_equation<1>,  charge_equation<2>};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Electrical.RLCBranch",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_rlc_branch
