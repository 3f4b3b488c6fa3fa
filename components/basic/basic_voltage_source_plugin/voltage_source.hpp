// Zel.Basic.Electrical.VoltageSource: a balanced three-phase sinusoidal
// voltage source behind a series resistance R, with amplitude and frequency
// as inputs and its phase currents as variables. The layout of
// Brivane.controlled_voltage, plus the currents x[13..15]:
//     der(theta) = 2 pi freq,   v = n2 - n1 = amp cos(theta + shift) - R i
// with the shifts 0, -2pi/3, +2pi/3. R = 0 is an ideal source.
#pragma once

#include "three_phase.hpp"

namespace basic_voltage_source {
using namespace zel;
using namespace basic;

inline constexpr int32_t N = kSourceN;

inline constexpr auto variables =
    join(std::array<Variable, 1>{{{kAmp, "amp", VarKind::Input, "V", "peak phase voltage", 100.0}}}, source_variables);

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

// F = v - amp cos(phi) + R i.
template <int Phase>
inline double emf_residual(const Args& a) {
    return a.x[kSrcV + Phase] - Sinusoid<Phase>(a.x).value + a.p[kR] * a.x[kSrcI + Phase];
}
// By amp, v, i, theta.
template <int Phase>
inline void emf_jacobian(const Args& a, double* out) {
    const Sinusoid<Phase> s(a.x);
    out[0] = -s.by_amp;
    out[1] = 1.0;
    out[2] = a.p[kR];
    out[3] = -s.by_theta;
}

template <int Phase>
inline constexpr Equation emf_equation{.form = Form::NonlinearAlgebraic,
                                       .range = row(5 + Phase),
                                       .pattern = list<kAmp, kSrcV + Phase, kSrcI + Phase, kTheta>,
                                       .residual = method<emf_residual<Phase>>,
                                       .jacobian = method<emf_jacobian<Phase>>};

inline constexpr Equation equations[] = {
    source_angle_equation, source_voltage_equation<0>, source_voltage_equation<1>, source_voltage_equation<2>,
    emf_equation<0>,       emf_equation<1>,            emf_equation<2>,
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Electrical.VoltageSource",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_voltage_source
