// Zel.Basic.Electrical.VoltageSource1: a single-phase sinusoidal voltage
// source behind a series resistance R, amplitude and frequency as inputs,
// its current as a variable:
//     der(theta) = 2 pi freq,   v = n2 - n1 = amp cos(theta) - R i.
// R = 0 is an ideal source.
#pragma once

#include "circuit.hpp"

namespace basic_voltage_source_1ph {
using namespace zel;
using namespace basic;

inline constexpr SourceLayout L = kSinglePhaseSource;
inline constexpr int32_t N = L.n;

inline constexpr Variable variables[] = {
    {L.amp, "amp", VarKind::Input, "V", "peak voltage", 100.0},
    {L.freq, "freq", VarKind::Input, "Hz", "frequency", 50.0},
    {L.n1, "n1", VarKind::Across, "V", "first node", 100.0},
    {L.n2, "n2", VarKind::Across, "V", "second node (terminal)", 100.0},
    {L.v, "v", VarKind::Output, "V", "voltage, second node minus first", 100.0},
    {L.i, "i", VarKind::ThroughIn, "A", "current, first node through the source to the second", 10.0},
    {L.theta, "theta", VarKind::State, "rad", "phase angle, der(theta) = 2 pi freq", 1.0},
};

inline constexpr Parameter parameters[] = {{"R", 1, "Ohm", "series resistance"}};
inline constexpr int32_t kR = slot_of(parameters, "R");

// | # | equation                     | form                |
// | 1 | der(theta) = 2 pi freq       | linear differential |
// | 2 | v = n2 - n1                  | linear algebraic    |
// | 3 | v = amp cos(theta) - R i     | nonlinear algebraic |
inline constexpr Equation equations[] = {source_angle_equation<L>, source_voltage_equation<L, 0>,
                                         emf_equation<L, 0, kR, 3>};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Electrical.VoltageSource1",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_voltage_source_1ph
