// What the controlled three-phase voltage sources share: the phase shifts of a
// balanced set, the node-difference rows of the phase voltages, the node
// parameters and the constant divisor check of the phase shift 2pi/3.
#pragma once

#include "three_phase_nodes.hpp"
#include "zel/checks.hpp"
#include "zel/component.hpp"

namespace network {

inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kPhaseShift = 2.0943951023931953;  // 2pi/3

// The angle of phase 1, 2, 3 (Phase = 0, 1, 2): theta, theta - 2pi/3,
// theta + 2pi/3, each formed once.
template <int Phase>
inline double phase_angle(double theta) {
    static_assert(Phase >= 0 && Phase < 3, "three phases");
    if constexpr (Phase == 0) return theta;
    else if constexpr (Phase == 1) return theta - kPhaseShift;
    else return theta + kPhaseShift;
}

// Phase voltage x[V] = x[Second] - x[First]:  x[First] - x[Second] + x[V] = 0.
template <int32_t N, int32_t First, int32_t Second, int32_t V>
inline void node_difference_row(const double*, double* row) {
    zel::clear_row<N>(row);
    row[First] = 1.0;
    row[Second] = -1.0;
    row[V] = 1.0;
}

// Thermal and leakage parameters of the two nodes; looked up, read by no method.
inline constexpr zel::Parameter node_parameters[] = {
    {"n.Temperature", 1, "K", "temperature of the n node; stored, read by no method", false},
    {"n.GMIN", 1, "1/Ohm", "leakage conductance of the n node; stored, read by no method", false},
    {"p.Temperature", 1, "K", "temperature of the p node; stored, read by no method", false},
    {"p.GMIN", 1, "1/Ohm", "leakage conductance of the p node; stored, read by no method", false},
};

// The phase shift divides by the constant 3: its non-zero check keeps its
// assertion, with a constant mode that always holds.
inline constexpr double kShiftDivisor = 3.0;
inline void constant_divisor_mode(const zel::Args&, int32_t* m) { m[0] = zel::is_nonzero(kShiftDivisor); }
inline void constant_divisor_result(const zel::Args& in, int32_t* r) { r[0] = zel::check_everywhere(in.mode[0]); }

}  // namespace network
