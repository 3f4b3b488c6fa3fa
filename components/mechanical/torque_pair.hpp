// The rotational two-ports of this subsystem share one variable layout: a
// torque x[5] acting between the angular velocities x[3] and x[4], passed on
// to x[2] with the opposite sign.
//
// As ports: x[3] (w1) and x[4] (w2) are the angular velocities of the two
// flanges; the element passes its torque from one flange to the other, so
// the torque entering it at one flange leaves it at the other. x[5] is
// counted into the element at the flange named by TorqueEnters and x[2] into
// it at the other flange. The flange follows from the element's law: with
// that counting the power the element takes in, x[5]*w_in + x[2]*w_other,
// is what it dissipates (a damper takes in alpha*(w1 - w2)^2 when x[5]
// enters at w1; friction takes in torque times w2 - w1 when x[5] enters at w2).
#pragma once

#include "zel/component.hpp"

namespace mechanical {

inline constexpr int32_t kTorquePairN = 6;

// Typical magnitudes of a drive shaft.
inline constexpr double kNominalTorque = 10.0;     // N*m
inline constexpr double kNominalVelocity = 100.0;  // rad/s

enum class TorqueEnters { AtW1, AtW2 };

template <TorqueEnters E>
inline constexpr zel::Variable torque_pair_variables[] = {
    {2, "tau_opp", zel::VarKind::ThroughIn, "N*m",
     E == TorqueEnters::AtW1 ? "-tau: the element's torque counted into it at the w2 flange"
                             : "-tau: the element's torque counted into it at the w1 flange",
     kNominalTorque},
    {3, "w1", zel::VarKind::Across, "rad/s", "angular velocity of the first flange", kNominalVelocity},
    {4, "w2", zel::VarKind::Across, "rad/s", "angular velocity of the second flange", kNominalVelocity},
    {5, "tau", zel::VarKind::ThroughIn, "N*m",
     E == TorqueEnters::AtW1 ? "torque of the element, counted into it at the w1 flange (it leaves at w2)"
                             : "torque of the element, counted into it at the w2 flange (it leaves at w1)",
     kNominalTorque},
};

// Relative angular velocity w = x[4] - x[3].
inline double relative_velocity(const double* x) { return x[4] - x[3]; }

// x[2] = -x[5]:  -x[2] - x[5] = 0.
inline void opposite_torque_row(const double*, double* row) {
    zel::clear_row<kTorquePairN>(row);
    row[2] = -1.0;
    row[5] = -1.0;
}
inline constexpr zel::IndexList opposite_torque_pattern = zel::list<2, 5>;

}  // namespace mechanical
