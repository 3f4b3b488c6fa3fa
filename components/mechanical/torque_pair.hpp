// The rotational two-ports of this subsystem share one variable layout: a
// torque x[5] acting between the angular velocities x[3] and x[4], passed on
// to x[2] with the opposite sign.
#pragma once

#include "zel/component.hpp"

namespace mechanical {

inline constexpr int32_t kTorquePairN = 6;

inline constexpr zel::Variable torque_pair_variables[] = {
    {2, "tau_opp"},  // torque with the opposite sign of x[5]
    {3, "w1"},       // first angular velocity
    {4, "w2"},       // second angular velocity
    {5, "tau"},      // torque of the element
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
