// The measurement blocks that integrate a frequency into an angle and project
// three phase currents on it. Both use the layout
//     x[2], x[3], x[4]  phase currents of phases 0, 1, 2
//     x[5]              frequency f; the angle advances at 2*pi*f
// with the projection and the angle at indices of their own.
//
// Projection on the angle theta (amplitude-invariant, phases 120 degrees apart):
//     i_p = (2/3) * (cos(theta)*i0 + cos(theta - d)*i1 + cos(theta + d)*i2),  d = 2*pi/3,
// so balanced currents of amplitude 1 in phase with theta give i_p = 1.
#pragma once

#include <cmath>
#include <cstdint>

#include "zel/component.hpp"

namespace measurement {

inline constexpr double kTwoThirds = 2.0 / 3.0;            // 0.6666666666666666
inline constexpr double kOneThird = 1.0 / 3.0;             // 0.3333333333333333
inline constexpr double kPhaseShift = 2.0943951023931953;  // 2*pi/3
inline constexpr double kTwoPi = 6.283185307179586;

inline constexpr int32_t kCurrent0 = 2, kCurrent1 = 3, kCurrent2 = 4;
inline constexpr int32_t kFrequency = 5;

// The measured signals of the layout, x[2] .. x[5], and the angle. The
// currents are read, not carried: a measurement takes them as inputs (joined
// to a branch's current variables), so it adds nothing to a node balance.
inline constexpr double kNominalCurrent = 10.0;  // A
inline constexpr zel::Variable measured_inputs[] = {
    {kCurrent0, "i0", zel::VarKind::Input, "A", "measured current of phase 0", kNominalCurrent},
    {kCurrent1, "i1", zel::VarKind::Input, "A", "measured current of phase 1", kNominalCurrent},
    {kCurrent2, "i2", zel::VarKind::Input, "A", "measured current of phase 2", kNominalCurrent},
    {kFrequency, "f", zel::VarKind::Input, "Hz", "frequency of the reference angle", 50.0},
};
constexpr zel::Variable reference_angle(int32_t index) {
    return {index, "theta", zel::VarKind::State, "rad", "reference angle, the time integral of 2pi * f", 1.0};
}
constexpr zel::Variable in_phase_current(int32_t index) {
    return {index, "i_p", zel::VarKind::Output, "A",
            "current component in phase with theta: (2/3) sum of cos(theta - k 2pi/3) i_k", kNominalCurrent};
}

// ---- the angle: der(theta) = 2*pi*f ------------------------------------------
// Row -2*pi on f with the derivative coefficient -1.0 of theta:
// -der(theta) = -2*pi*f.
template <int32_t N>
inline void angle_row(const double*, double* row) {
    zel::clear_row<N>(row);
    row[kFrequency] = -kTwoPi;
}
inline void angle_derivative_coefficient(const zel::Args&, double* m) { m[0] = -1.0; }
inline constexpr zel::IndexList angle_pattern = zel::list<kFrequency>;

// ---- the projection: F = x[Out] - i_p(x[Angle]) -------------------------------
template <int32_t Out, int32_t Angle>
inline double projection_residual(const zel::Args& a) {
    const double* x = a.x;
    const double t = x[Angle];
    return x[Out] -
           kTwoThirds * (std::cos(t) * x[kCurrent0] + std::cos(t - kPhaseShift) * x[kCurrent1] +
                         std::cos(t + kPhaseShift) * x[kCurrent2]);
}

// By x[2], x[3], x[4], x[Out], x[Angle] (Out < Angle): the exact partials.
template <int32_t Out, int32_t Angle>
inline void projection_jacobian(const zel::Args& a, double* j) {
    static_assert(kCurrent2 < Out && Out < Angle, "pattern order 2, 3, 4, Out, Angle");
    const double* x = a.x;
    const double t = x[Angle];
    j[0] = -kTwoThirds * std::cos(t);
    j[1] = -kTwoThirds * std::cos(t - kPhaseShift);
    j[2] = -kTwoThirds * std::cos(t + kPhaseShift);
    j[3] = 1.0;
    j[4] = kTwoThirds * (std::sin(t) * x[kCurrent0] + std::sin(t - kPhaseShift) * x[kCurrent1] +
                         std::sin(t + kPhaseShift) * x[kCurrent2]);
}

template <int32_t Out, int32_t Angle>
inline constexpr zel::IndexList projection_pattern = zel::list<kCurrent0, kCurrent1, kCurrent2, Out, Angle>;

}  // namespace measurement
