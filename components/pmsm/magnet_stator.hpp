// Stator voltage equations and air-gap torque of the permanent-magnet machine
// without damper windings, in the rotor frame of rotor_frame.hpp:
//
//     Ld * d(id)/dt = Pd(v) - Rs*id + omega*Lq*iq
//     Lq * d(iq)/dt = Pq(v) - Rs*iq - omega*(Ld*id + psi)
//     torque        = 1.5 * p * (psi*iq + (Ld - Lq)*id*iq)
//
// The machines differ only in where omega comes from (an interface velocity
// difference or the rotor's own speed) and in the sign convention of the
// torque variable; both are passed in.
#pragma once

#include "rotor_frame.hpp"

namespace pmsm {

// Parameter slots of the stator besides those of the Layout.
struct StatorSlots {
    int32_t psi, ld, lq, rs;
};

// Partial derivatives of a stator residual: by the three phase voltages, by
// the d and q currents, by the rotor angle, and by the mechanical speed
// (omega = p * speed, so this entry is p * dF/domega).
struct StatorPartials {
    double v[3];
    double id, iq, angle, speed;
};

// F_d = Pd(v) - (Rs*id - omega*Lq*iq).
inline double d_stator(double vd, double rs, double id, double omega, double lq, double iq) {
    return vd - (rs * id - omega * lq * iq);
}
// F_q = Pq(v) - ((Ld*id + psi)*omega + Rs*iq).
inline double q_stator(double vq, double ld, double id, double psi, double omega, double rs, double iq) {
    return vq - ((ld * id + psi) * omega + rs * iq);
}

template <Layout L, StatorSlots S>
StatorPartials d_stator_partials(const Frame<L>& f, const double* p, double omega) {
    StatorPartials d{};
    d_gains(f.theta, f.s, d.v);
    d.id = -p[S.rs];
    d.iq = omega * p[S.lq];
    d.angle = f.p * f.vq();
    d.speed = f.p * p[S.lq] * f.x[L.iq];
    return d;
}
template <Layout L, StatorSlots S>
StatorPartials q_stator_partials(const Frame<L>& f, const double* p, double omega) {
    StatorPartials d{};
    q_gains(f.theta, f.s, d.v);
    d.id = -(omega * p[S.ld]);
    d.iq = -p[S.rs];
    d.angle = -(f.p * f.vd());
    d.speed = -(f.p * (p[S.ld] * f.x[L.id] + p[S.psi]));
    return d;
}

// The torque bracket (Ld*id + psi)*iq - iq*Lq*id and the torque equation
// F = x[t] - bracket * (p * c), c = -1.5 when x[t] is minus the torque and
// +1.5 when it is the torque itself.
inline double torque_bracket(double ld, double lq, double psi, double id, double iq) {
    return (ld * id + psi) * iq - iq * lq * id;
}
template <Layout L, StatorSlots S, int32_t T, const double& C>
double torque_residual(const zel::Args& a) {
    const double* p = a.p;
    const double* x = a.x;
    return x[T] - torque_bracket(p[S.ld], p[S.lq], p[S.psi], x[L.id], x[L.iq]) * (p[L.pole_pairs] * C);
}
// By x[id], x[iq], x[t]: -c*p*(Ld - Lq)*iq, -c*p*(Ld*id + psi - Lq*id), 1.
template <Layout L, StatorSlots S, int32_t T, const double& C>
void torque_jacobian(const zel::Args& a, double* out) {
    const double* p = a.p;
    const double* x = a.x;
    const double g = -C * p[L.pole_pairs];
    out[0] = g * (p[S.ld] - p[S.lq]) * x[L.iq];
    out[1] = g * (p[S.ld] * x[L.id] + p[S.psi] - p[S.lq] * x[L.id]);
    out[2] = 1.0;
}
template <Layout L, int32_t T>
inline constexpr zel::IndexList torque_pattern = zel::list<L.id, L.iq, T>;

}  // namespace pmsm
