// Zel.Basic.Electrical.CurrentSource: a balanced three-phase sinusoidal
// current source with amplitude and frequency as inputs, in the layout of
// the voltage source; v is the voltage it develops:
//     der(theta) = 2 pi freq,   i = amp cos(theta + shift),   v = n2 - n1
// with the shifts 0, -2pi/3, +2pi/3. The current flows from the first node
// through the source into the second.
#pragma once

#include "circuit.hpp"

namespace basic_current_source {
using namespace zel;
using namespace basic;

inline constexpr SourceLayout L = kThreePhaseSource;
inline constexpr int32_t N = L.n;

inline constexpr auto variables =
    join(std::array<Variable, 1>{{{L.amp, "amp", VarKind::Input, "A", "peak phase current", 10.0}}}, source_variables);

// | # | equation                         | form                   |
// | 1 | der(theta) = 2 pi freq           | linear differential    |
// | 2 | v_a = n2_a - n1_a                | linear algebraic       |
// | 3 | v_b = n2_b - n1_b                | linear algebraic       |
// | 4 | v_c = n2_c - n1_c                | linear algebraic       |
// | 5 | i_a = amp cos(theta)             | nonlinear algebraic    |
// | 6 | i_b = amp cos(theta - 2pi/3)     | nonlinear algebraic    |
// | 7 | i_c = amp cos(theta + 2pi/3)     | nonlinear algebraic    |

// F = i - amp cos(phi).
template <int Phase>
inline double current_residual(const Args& a) {
    return a.x[L.i + Phase] - Sinusoid<L, Phase>(a.x).value;
}
// By amp, i, theta.
template <int Phase>
inline void current_jacobian(const Args& a, double* out) {
    const Sinusoid<L, Phase> s(a.x);
    out[0] = -s.by_amp;
    out[1] = 1.0;
    out[2] = -s.by_theta;
}

template <int Phase>
inline constexpr Equation current_equation{.form = Form::NonlinearAlgebraic,
                                           .range = row(5 + Phase),
                                           .pattern = list<L.amp, L.i + Phase, L.theta>,
                                           .residual = method<current_residual<Phase>, false>,
                                           .jacobian = method<current_jacobian<Phase>, false>};

inline constexpr Equation equations[] = {
    source_angle_equation<L>, source_voltage_equation<L, 0>, source_voltage_equation<L, 1>, source_voltage_equation<L, 2>,
    current_equation<0>,      current_equation<1>,           current_equation<2>,
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Electrical.CurrentSource",
    .n_variables = N,
    .variables = variables,
    .parameters = {},
    .equations = equations,
};

}  // namespace basic_current_source
