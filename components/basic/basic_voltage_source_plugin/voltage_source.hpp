// Zel.Basic.Electrical.VoltageSource: a balanced three-phase sinusoidal
// voltage source behind a series resistance R, with amplitude and frequency
// as inputs and its phase currents as variables. The layout of
// Brivane.controlled_voltage, plus the currents x[13..15]:
//     der(theta) = 2 pi freq,   v = n2 - n1 = amp cos(theta + shift) - R i
// with the shifts 0, -2pi/3, +2pi/3. R = 0 is an ideal source.
#pragma once

#include "circuit.hpp"

namespace basic_voltage_source {
using namespace zel;
using namespace basic;

inline constexpr int32_t N = kThreePhaseSource.n;

inline constexpr auto variables =
    join(std::array<Variable, 1>{{{kThreePhaseSource.amp, "amp", VarKind::Input, "V", "peak phase voltage", 100.0}}}, source_variables);

inline constexpr Parameter parameters[] = {{"R", 1, "Ohm", "series resistance per phase"}};
inline constexpr int32_t kR = slot_of(parameters, "R");

// | # | equation                                | form                   |
// | 1 | der(theta) = 2 pi freq                  | linear differential    |
// | 2 | v_a = n2_a - n1_a                       | linear algebraic       |
// | 3 | v_b = n2_b - n1_b                       | linear algebraic       |
// | 4 | v_c = n2_c - n1_c                       | linear algebraic       |
// | 5 | v_a = amp cos(theta) - R i_a            | nonlinear algebraic    |
// | 6 | v_b = amp cos(theta - 2pi/3) - R i_b    | nonlinear algebraic    |
// | 7 | v_c = amp cos(theta + 2pi/3) - R i_c    | nonlinear algebraic    |

inline constexpr SourceLayout L = kThreePhaseSource;
inline constexpr Equation equations[] = {
    source_angle_equation<L>, source_voltage_equation<L, 0>, source_voltage_equation<L, 1>, source_voltage_equation<L, 2>,
    emf_equation<L, 0, kR, 5>, emf_equation<L, 1, kR, 6>,     emf_equation<L, 2, kR, 7>,
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Electrical.VoltageSource",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_voltage_source
