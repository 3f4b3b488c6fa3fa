// Tresvale.sm, equation 16: the per-unit magnitude of the stator voltage,
// v_pu = sqrt(vd^2 + vq^2), with guarded squares and root.
#pragma once

#include "sm_per_unit.hpp"

namespace sm {

// The square-root argument W = vd^2 + vq^2. Each square is clamped to 1.7e308
// on its own; their sum may still overflow to +infinity.
inline double voltage_square(const PerUnit& q) { return guarded_pow(q.vd, 2.0) + guarded_pow(q.vq, 2.0); }

inline double voltage_magnitude(const Args& a) {
    const PerUnit q = per_unit(a.x, a.p);
    return guarded_sqrt(voltage_square(q)) - a.x[kVmag];
}

// pattern 3, 8, 9, 10, 25. d sqrt(W) = h * dW with h = 0.5 / g(sqrt(W)) (5e15
// at W = 0), d P2(u) = 2 * P1(u) * du.
inline void voltage_magnitude_jacobian(const Args& a, double* out) {
    const PerUnit q = per_unit(a.x, a.p);
    const double h = guarded_sqrt_slope(voltage_square(q));
    const double vd = guarded_pow(q.vd, 1.0), vq = guarded_pow(q.vq, 1.0), kv = q.kappa.v;
    *out++ = -1.0;
    for (int k = 0; k < 3; ++k)
        *out++ = h * (2.0 * vd * kTwoThirds * q.c[k] * kv - 2.0 * vq * kTwoThirds * q.s[k] * kv);
    *out = h * (2.0 * vd * q.p * q.Vq * kv - 2.0 * vq * q.p * q.Vd * kv);
}

}  // namespace sm
