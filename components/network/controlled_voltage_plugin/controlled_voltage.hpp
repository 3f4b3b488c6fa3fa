// Brivane.controlled_voltage: a balanced three-phase sinusoidal source with
// amplitude x[2] and frequency x[3] as inputs. The frequency is integrated
// into the phase angle x[16], der(x[16]) = 2pi * x[3]; each phase voltage is
// the difference of the two node voltages and equals A * cos(theta + shift)
// with the shifts 0, -2pi/3, +2pi/3.
#pragma once

#include <cmath>

#include "three_phase_source.hpp"
#include "zel/component.hpp"

namespace controlled_voltage {
using namespace zel;

inline constexpr int32_t N = 17;
inline constexpr int32_t kAmp = 2, kFreq = 3, kFirst = 4, kSecond = 7, kPhase = 10, kTheta = 16;

// The source is ideal: it sets its phase voltages whatever current flows, and
// has no current variable (x[13] .. x[15] enter no equation).
inline constexpr Variable variables[] = {
    {2, "amp", VarKind::Input, "V", "amplitude A of the phase voltages", network::kNominalVoltage},
    {3, "freq", VarKind::Input, "Hz", "frequency f; the angle advances at 2pi * f", 50.0},
    network::node_potential(4, network::Node::First, 0),
    network::node_potential(5, network::Node::First, 1),
    network::node_potential(6, network::Node::First, 2),
    network::node_potential(7, network::Node::Second, 0),
    network::node_potential(8, network::Node::Second, 1),
    network::node_potential(9, network::Node::Second, 2),
    {10, "v_a", VarKind::Output, "V", "phase a voltage n2_a - n1_a = A cos(theta)", network::kNominalVoltage},
    {11, "v_b", VarKind::Output, "V", "phase b voltage n2_b - n1_b = A cos(theta - 2pi/3)", network::kNominalVoltage},
    {12, "v_c", VarKind::Output, "V", "phase c voltage n2_c - n1_c = A cos(theta + 2pi/3)", network::kNominalVoltage},
    {16, "theta", VarKind::State, "rad", "phase angle of phase a, the time integral of 2pi * f", 1.0},
};

// -der(theta) = -2pi * f.
inline void angle_row(const double*, double* row) {
    clear_row<N>(row);
    row[kFreq] = -network::kTwoPi;
}
inline double angle_derivative_coefficient(const Args&) { return -1.0; }

// Phase voltage = A * cos(phase angle):  F = x[V] - cos(phi) * A.
template <int Phase>
inline double phase_residual(const Args& in) {
    const double phi = network::phase_angle<Phase>(in.x[kTheta]);
    return in.x[kPhase + Phase] - std::cos(phi) * in.x[kAmp];
}
// By x[2], x[V], x[16].
template <int Phase>
inline void phase_jacobian(const Args& in, double* out) {
    const double phi = network::phase_angle<Phase>(in.x[kTheta]);
    out[0] = -std::cos(phi);
    out[1] = 1.0;
    out[2] = std::sin(phi) * in.x[kAmp];
}

template <int Phase>
inline constexpr Equation phase_equation(Range r, IndexList pattern) {
    return {.form = Form::NonlinearAlgebraic,
            .range = r,
            .pattern = pattern,
            .residual = method<phase_residual<Phase>>,
            .jacobian = method<phase_jacobian<Phase>>};
}

inline constexpr Range kNodeRange{36, 8, 36, 22};

inline constexpr Equation equations[] = {
    {.form = Form::LinearDifferential,
     .range = {34, 8, 34, 22},
     .pattern = list<3>,
     .coefficients = angle_row,
     .derivative_coefficients = method<angle_derivative_coefficient>,
     .derivatives = list<16>},
    {.form = Form::LinearAlgebraic, .range = kNodeRange, .pattern = list<4, 7, 10>,
     .coefficients = network::node_difference_row<N, 4, 7, 10>},
    {.form = Form::LinearAlgebraic, .range = kNodeRange, .pattern = list<5, 8, 11>,
     .coefficients = network::node_difference_row<N, 5, 8, 11>},
    {.form = Form::LinearAlgebraic, .range = kNodeRange, .pattern = list<6, 9, 12>,
     .coefficients = network::node_difference_row<N, 6, 9, 12>},
    phase_equation<0>({37, 8, 37, 28}, list<2, 10, 16>),
    phase_equation<1>({38, 8, 38, 35}, list<2, 11, 16>),
    phase_equation<2>({39, 8, 39, 35}, list<2, 12, 16>),
};

// The constant divisor 3 of the phase shift in equation 5.
inline constexpr Assertion assertions[] = {{Check::NonZero, {38, 34, 38, 35}}};

inline constexpr Component component{
    .qualified_name = "Brivane.controlled_voltage",
    .n_variables = N,
    .variables = variables,
    .parameters = network::node_parameters,
    .equations = equations,
    .modes = {1, method<network::constant_divisor_mode>},
    .assertions = assertions,
    .assert_results = method<network::constant_divisor_result>,
};

}  // namespace controlled_voltage
