// Tresvale.sm, mechanical part (equations 14, 15): rotor angle and per-unit
// rotor speed.
#pragma once

#include "sm_per_unit.hpp"

namespace sm {

// 14: -der(angle) = -w1 + w2, i.e. the rotor turns at w1 - w2.
inline void row_angle(const double*, double* row) {
    clear_row<N>(row);
    row[kW1] = -1.0;
    row[kW2] = 1.0;
}
inline double angle_derivative_coefficient(const Args&) { return -1.0; }

// 15: w_pu = kappa_w * (w1 - w2). With a zero base_wMechanical the velocity
// entries are 0.0 and the row forces w_pu = 0.
inline void row_speed(const double* p, double* row) {
    clear_row<N>(row);
    const double kw = inverse_bases(p).w;
    row[kSpeed] = 1.0;
    row[kW1] = -kw;
    row[kW2] = kw;
}

}  // namespace sm
