// Tresvale.sm: the per-unit d/q quantities that every method computes afresh
// from its inputs.
//
// Values divide by the guarded divisor g(b) (b itself, 1e-16 for a zero b), so
// a zero base scales a value by 1e16. Partial derivatives and coefficient rows
// use the inverse-base factor kappa(b) = b / g(b*b) instead: the quotient rule
// with the guard on b*b, which is 1/b for an ordinary non-zero b and 0.0 for a
// zero b.
#pragma once

#include <cmath>

#include "sm_layout.hpp"
#include "zel/guarded.hpp"

namespace sm {

inline constexpr double kTwoThirds = 2.0 / 3.0;  // 0.6666666666666666

inline double kappa(double base) { return guarded_div(base, base * base); }

// Inverse-base factors: all that the coefficient rows need.
struct InverseBases {
    double v;    // base_v
    double i;    // base_i
    double efd;  // base_rotor_circuit_efd
    double ifd;  // base_rotor_circuit_ifd
    double w;    // base_wMechanical
};

inline InverseBases inverse_bases(const double* p) {
    return {kappa(p[kBaseV]), kappa(p[kBaseI]), kappa(p[kBaseEfd]), kappa(p[kBaseIfd]), kappa(p[kBaseW])};
}

// The stator quantities in the rotor frame.
struct PerUnit {
    double p;            // pole pairs
    double c[3], s[3];   // cos and sin of theta + shift_k, theta = p * angle
    double Vd, Vq;       // voltage projections, physical units
    double Id, Iq;       // projections of the negated phase currents, physical units
    double vd, vq;       // Vd, Vq / g(base_v)
    double id, iq;       // Id, Iq / g(base_i)
    double ifd;          // field current / g(base_rotor_circuit_ifd)
    InverseBases kappa;  // factors for derivatives
};

inline PerUnit per_unit(const double* x, const double* p) {
    PerUnit q;
    q.p = p[kPolePairs];
    const double theta = q.p * x[kAngle];
    for (int k = 0; k < 3; ++k) {
        q.c[k] = std::cos(theta + p[kShift + k]);
        q.s[k] = std::sin(theta + p[kShift + k]);
    }
    const double* v = x + kV0;
    const double* i = x + kI0;
    q.Vd = kTwoThirds * (q.c[0] * v[0] + q.c[1] * v[1] + q.c[2] * v[2]);
    q.Vq = -kTwoThirds * (q.s[0] * v[0] + q.s[1] * v[1] + q.s[2] * v[2]);
    q.Id = -kTwoThirds * (q.c[0] * i[0] + q.c[1] * i[1] + q.c[2] * i[2]);
    q.Iq = kTwoThirds * (q.s[0] * i[0] + q.s[1] * i[1] + q.s[2] * i[2]);
    q.vd = guarded_div(q.Vd, p[kBaseV]);
    q.vq = guarded_div(q.Vq, p[kBaseV]);
    q.id = guarded_div(q.Id, p[kBaseI]);
    q.iq = guarded_div(q.Iq, p[kBaseI]);
    q.ifd = guarded_div(x[kIfd], p[kBaseIfd]);
    q.kappa = inverse_bases(p);
    return q;
}

}  // namespace sm
