// Brivane.controlled_voltage_vec: a three-phase source driven by an angle
// input x[4] and two amplitude components, a (x[2], cosine) and b (x[3],
// sine): each phase voltage, the difference of the two node voltages, is
// b * sin(phi) + a * cos(phi) at the phase angle phi = theta, theta - 2pi/3,
// theta + 2pi/3. Every equation is algebraic.
#pragma once

#include <cmath>

#include "three_phase_source.hpp"
#include "zel/component.hpp"

namespace controlled_voltage_vec {
using namespace zel;

inline constexpr int32_t N = 17;
inline constexpr int32_t kA = 2, kB = 3, kTheta = 4, kPhase = 11;

// The source is ideal: it sets its phase voltages whatever current flows, and
// has no current variable (x[14] .. x[16] enter no equation).
inline constexpr Variable variables[] = {
    {2, "a", VarKind::Input, "V", "cosine component: the phase a voltage at theta = 0", network::kNominalVoltage},
    {3, "b", VarKind::Input, "V", "sine component: the phase a voltage at theta = pi/2", network::kNominalVoltage},
    {4, "theta", VarKind::Input, "rad", "angle of phase a (phases b and c lag and lead it by 2pi/3)", 1.0},
    network::node_potential(5, network::Node::First, 0),
    network::node_potential(6, network::Node::First, 1),
    network::node_potential(7, network::Node::First, 2),
    network::node_potential(8, network::Node::Second, 0),
    network::node_potential(9, network::Node::Second, 1),
    network::node_potential(10, network::Node::Second, 2),
    {11, "v_a", VarKind::Output, "V", "phase a voltage n2_a - n1_a = a cos(theta) + b sin(theta)",
     network::kNominalVoltage},
    {12, "v_b", VarKind::Output, "V", "phase b voltage n2_b - n1_b, at the angle theta - 2pi/3",
     network::kNominalVoltage},
    {13, "v_c", VarKind::Output, "V", "phase c voltage n2_c - n1_c, at the angle theta + 2pi/3",
     network::kNominalVoltage},
};

// F = x[V] - (sin(phi) * b + cos(phi) * a), the sine product first.
template <int Phase>
inline double phase_residual(const Args& in) {
    const double phi = network::phase_angle<Phase>(in.x[kTheta]);
    return in.x[kPhase + Phase] - (std::sin(phi) * in.x[kB] + std::cos(phi) * in.x[kA]);
}
// By x[2], x[3], x[4], x[V].
template <int Phase>
inline void phase_jacobian(const Args& in, double* out) {
    const double phi = network::phase_angle<Phase>(in.x[kTheta]);
    const double c = std::cos(phi), s = std::sin(phi);
    out[0] = -c;
    out[1] = -s;
    out[2] = -(c * in.x[kB] - s * in.x[kA]);
    out[3] = 1.0;
}

template <int Phase>
inline constexpr Equation phase_equation(Range r, IndexList pattern) {
    return {.form = Form::NonlinearAlgebraic,
            .range = r,
            .pattern = pattern,
            .residual = method<phase_residual<Phase>>,
            .jacobian = method<phase_jacobian<Phase>>};
}

inline constexpr Range kNodeRange{31, 4, 31, 18};

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = kNodeRange, .pattern = list<5, 8, 11>,
     .coefficients = network::node_difference_row<N, 5, 8, 11>},
    {.form = Form::LinearAlgebraic, .range = kNodeRange, .pattern = list<6, 9, 12>,
     .coefficients = network::node_difference_row<N, 6, 9, 12>},
    {.form = Form::LinearAlgebraic, .range = kNodeRange, .pattern = list<7, 10, 13>,
     .coefficients = network::node_difference_row<N, 7, 10, 13>},
    phase_equation<0>({32, 4, 32, 38}, list<2, 3, 4, 11>),
    phase_equation<1>({33, 4, 33, 52}, list<2, 3, 4, 12>),
    phase_equation<2>({34, 4, 34, 52}, list<2, 3, 4, 13>),
};

// The constant divisor 3 of the phase shift in equation 4.
inline constexpr Assertion assertions[] = {{Check::NonZero, {33, 30, 33, 31}}};

inline constexpr Component component{
    .qualified_name = "Brivane.controlled_voltage_vec",
    .n_variables = N,
    .variables = variables,
    .parameters = network::node_parameters,
    .equations = equations,
    .modes = {1, method<network::constant_divisor_mode>},
    .assertions = assertions,
    .assert_results = method<network::constant_divisor_result>,
};

}  // namespace controlled_voltage_vec
