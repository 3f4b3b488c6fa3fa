// The three-phase elements of the basic library: the branch layout (two
// three-phase nodes and the phase currents from the first node to the
// second) and the sinusoidal sources' layout, angle and phase angles.
#pragma once

#include <array>
#include <cmath>

#include "../network/three_phase_source.hpp"
#include "basic.hpp"

namespace basic {

// ---- branches: n1_a..c = x[2..4], n2_a..c = x[5..7], i_a..c = x[8..10] ---------
inline constexpr int32_t kN1 = 2, kN2 = 5, kI = 8;

// L der(x[I]) = x[N1] - x[N2] - R x[I] - x[Vc] (Vc < 0: no capacitor voltage).
template <int32_t N, int32_t Phase, int32_t RSlot, int32_t Vc>
inline void branch_voltage_row(const double* p, double* row) {
    zel::clear_row<N>(row);
    row[kN1 + Phase] = 1.0;
    row[kN2 + Phase] = -1.0;
    row[kI + Phase] = -p[RSlot];
    if constexpr (Vc >= 0) row[Vc + Phase] = -1.0;
}

inline constexpr std::array<zel::Variable, 9> branch_variables{{
    {2, "n1_a", zel::VarKind::Across, "V", "first node, phase a", 100.0},
    {3, "n1_b", zel::VarKind::Across, "V", "first node, phase b", 100.0},
    {4, "n1_c", zel::VarKind::Across, "V", "first node, phase c", 100.0},
    {5, "n2_a", zel::VarKind::Across, "V", "second node, phase a", 100.0},
    {6, "n2_b", zel::VarKind::Across, "V", "second node, phase b", 100.0},
    {7, "n2_c", zel::VarKind::Across, "V", "second node, phase c", 100.0},
    {8, "i_a", zel::VarKind::ThroughIn, "A", "phase a current, first node to second (differentiated)", 10.0},
    {9, "i_b", zel::VarKind::ThroughIn, "A", "phase b current, first node to second (differentiated)", 10.0},
    {10, "i_c", zel::VarKind::ThroughIn, "A", "phase c current, first node to second (differentiated)", 10.0},
}};

// ---- sources: amp x[2], freq x[3], n1 x[4..6], n2 x[7..9], v x[10..12],
// ---- i x[13..15], theta x[16] (the layout of the network sources, with currents)
inline constexpr int32_t kSourceN = 17;
inline constexpr int32_t kAmp = 2, kFreq = 3, kSrcN1 = 4, kSrcN2 = 7, kSrcV = 10, kSrcI = 13, kTheta = 16;

// Every source variable but the amplitude, whose unit is the source's.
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
inline void source_angle_row(const double*, double* row) {
    zel::clear_row<kSourceN>(row);
    row[kFreq] = -network::kTwoPi;
}
inline double minus_one(const zel::Args&) { return -1.0; }

inline constexpr zel::Equation source_angle_equation{.form = zel::Form::LinearDifferential,
                                                     .range = row(1),
                                                     .pattern = zel::list<kFreq>,
                                                     .coefficients = source_angle_row,
                                                     .derivative_coefficients = zel::method<minus_one, false>,
                                                     .derivatives = zel::list<kTheta>};

// Phase voltage v = n2 - n1:  n1 - n2 + v = 0.
template <int Phase>
inline constexpr zel::Equation source_voltage_equation{
    .form = zel::Form::LinearAlgebraic,
    .range = row(2 + Phase),
    .pattern = zel::list<kSrcN1 + Phase, kSrcN2 + Phase, kSrcV + Phase>,
    .coefficients = network::node_difference_row<kSourceN, kSrcN1 + Phase, kSrcN2 + Phase, kSrcV + Phase>};

// amp cos(phase angle) and its partial derivatives by amp and theta.
template <int Phase>
struct Sinusoid {
    double value, by_amp, by_theta;
    explicit Sinusoid(const double* x) {
        const double phi = network::phase_angle<Phase>(x[kTheta]);
        by_amp = std::cos(phi);
        value = by_amp * x[kAmp];
        by_theta = -std::sin(phi) * x[kAmp];
    }
};

}  // namespace basic
