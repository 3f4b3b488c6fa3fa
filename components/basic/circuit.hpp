// The branches and sinusoidal sources of the basic library: the three-phase
// branch layout (two three-phase nodes and the phase currents from the first
// node to the second), the R-L equation, the sources' layouts, angle, phase
// angles and the voltage behind a source's resistance.
#pragma once

#include <array>
#include <cmath>

#include "../network/three_phase_source.hpp"
#include "basic.hpp"

namespace basic {

// ---- branches: n1_a..c = x[2..4], n2_a..c = x[5..7], i_a..c = x[8..10] ---------
inline constexpr int32_t kN1 = 2, kN2 = 5, kI = 8;

// L der(x[I]) = x[N1] - x[N2] - R x[I] - x[Vc] (Vc < 0: no capacitor voltage).
template <int32_t N, int32_t N1, int32_t N2, int32_t I, int32_t RSlot, int32_t Vc = -1>
inline void branch_voltage_row(const double* p, double* row) {
    zel::clear_row<N>(row);
    row[N1] = 1.0;
    row[N2] = -1.0;
    row[I] = -p[RSlot];
    if constexpr (Vc >= 0) row[Vc] = -1.0;
}

// The R-L equation of one phase, in table row Row.
template <int32_t N, int32_t N1, int32_t N2, int32_t I, int32_t RSlot, int32_t LSlot, int64_t Row>
inline constexpr zel::Equation rl_equation{.form = zel::Form::LinearDifferential,
                                           .range = row(Row),
                                           .pattern = zel::list<N1, N2, I>,
                                           .coefficients = branch_voltage_row<N, N1, N2, I, RSlot>,
                                           .derivative_coefficients = zel::method<slot_coefficient<LSlot>>,
                                           .derivatives = zel::list<I>};

inline constexpr std::array<zel::Variable, 9> branch_variables{{
    {2, "n1_a", zel::VarKind::Across, "V", "first node, phase a", 100.0},
    {3, "n1_b", zel::VarKind::Across, "V", "first node, phase b", 100.0},
    {4, "n1_c", zel::VarKind::Across, "V", "first node, phase c", 100.0},
    {5, "n2_a", zel::VarKind::Across, "V", "second node, phase a", 100.0},
    {6, "n2_b", zel::VarKind::Across, "V", "second node, phase b", 100.0},
    {7, "n2_c", zel::VarKind::Across, "V", "second node, phase c", 100.0},
    {8, "i_a", zel::VarKind::ThroughIn, "A", "phase a current, first node to second (a state)", 10.0},
    {9, "i_b", zel::VarKind::ThroughIn, "A", "phase b current, first node to second (a state)", 10.0},
    {10, "i_c", zel::VarKind::ThroughIn, "A", "phase c current, first node to second (a state)", 10.0},
}};

// ---- sources -------------------------------------------------------------------
// Where a source keeps its variables; the three-phase layout is that of the
// network sources with the currents added, x[13..15].
struct SourceLayout {
    int32_t n, amp, freq, n1, n2, v, i, theta;
};
inline constexpr SourceLayout kThreePhaseSource{17, 2, 3, 4, 7, 10, 13, 16};
inline constexpr SourceLayout kSinglePhaseSource{9, 2, 3, 4, 5, 6, 7, 8};

// Every variable of the three-phase sources but the amplitude, whose unit is the source's.
inline constexpr std::array<zel::Variable, 14> source_variables{{
    {3, "freq", zel::VarKind::Input, "Hz", "frequency", 50.0},
    {4, "n1_a", zel::VarKind::Across, "V", "first node (star point side), phase a", 100.0},
    {5, "n1_b", zel::VarKind::Across, "V", "first node (star point side), phase b", 100.0},
    {6, "n1_c", zel::VarKind::Across, "V", "first node (star point side), phase c", 100.0},
    {7, "n2_a", zel::VarKind::Across, "V", "second node (terminal), phase a", 100.0},
    {8, "n2_b", zel::VarKind::Across, "V", "second node (terminal), phase b", 100.0},
    {9, "n2_c", zel::VarKind::Across, "V", "second node (terminal), phase c", 100.0},
    {10, "v_a", zel::VarKind::Output, "V", "phase a voltage, second node minus first", 100.0},
    {11, "v_b", zel::VarKind::Output, "V", "phase b voltage, second node minus first", 100.0},
    {12, "v_c", zel::VarKind::Output, "V", "phase c voltage, second node minus first", 100.0},
    {13, "i_a", zel::VarKind::ThroughIn, "A", "phase a current, first node through the source to the second", 10.0},
    {14, "i_b", zel::VarKind::ThroughIn, "A", "phase b current, first node through the source to the second", 10.0},
    {15, "i_c", zel::VarKind::ThroughIn, "A", "phase c current, first node through the source to the second", 10.0},
    {16, "theta", zel::VarKind::State, "rad", "phase angle of phase a, der(theta) = 2 pi freq", 1.0},
}};

// -der(theta) = -2 pi freq.
template <SourceLayout L>
inline void source_angle_row(const double*, double* row) {
    zel::clear_row<L.n>(row);
    row[L.freq] = -network::kTwoPi;
}
inline double minus_one(const zel::Args&) { return -1.0; }

template <SourceLayout L>
inline constexpr zel::Equation source_angle_equation{.form = zel::Form::LinearDifferential,
                                                     .range = row(1),
                                                     .pattern = zel::list<L.freq>,
                                                     .coefficients = source_angle_row<L>,
                                                     .derivative_coefficients = zel::method<minus_one, false>,
                                                     .derivatives = zel::list<L.theta>};

// Phase voltage v = n2 - n1:  n1 - n2 + v = 0.
template <SourceLayout L, int Phase>
inline constexpr zel::Equation source_voltage_equation{
    .form = zel::Form::LinearAlgebraic,
    .range = row(2 + Phase),
    .pattern = zel::list<L.n1 + Phase, L.n2 + Phase, L.v + Phase>,
    .coefficients = network::node_difference_row<L.n, L.n1 + Phase, L.n2 + Phase, L.v + Phase>};

// amp cos(phase angle) and its partial derivatives by amp and theta.
template <SourceLayout L, int Phase>
struct Sinusoid {
    double value, by_amp, by_theta;
    explicit Sinusoid(const double* x) {
        const double phi = network::phase_angle<Phase>(x[L.theta]);
        by_amp = std::cos(phi);
        value = by_amp * x[L.amp];
        by_theta = -std::sin(phi) * x[L.amp];
    }
};

// The voltage behind the series resistance of a voltage source, in table row Row:
// v = amp cos(phase angle) - R i,  F = v - amp cos(phi) + R i.
template <SourceLayout L, int Phase, int32_t RSlot>
inline double emf_residual(const zel::Args& a) {
    return a.x[L.v + Phase] - Sinusoid<L, Phase>(a.x).value + a.p[RSlot] * a.x[L.i + Phase];
}
// By amp, v, i, theta.
template <SourceLayout L, int Phase, int32_t RSlot>
inline void emf_jacobian(const zel::Args& a, double* out) {
    const Sinusoid<L, Phase> s(a.x);
    out[0] = -s.by_amp;
    out[1] = 1.0;
    out[2] = a.p[RSlot];
    out[3] = -s.by_theta;
}
template <SourceLayout L, int Phase, int32_t RSlot, int64_t Row>
inline constexpr zel::Equation emf_equation{.form = zel::Form::NonlinearAlgebraic,
                                            .range = row(Row),
                                            .pattern = zel::list<L.amp, L.v + Phase, L.i + Phase, L.theta>,
                                            .residual = zel::method<emf_residual<L, Phase, RSlot>>,
                                            .jacobian = zel::method<emf_jacobian<L, Phase, RSlot>>};

}  // namespace basic
