// Tresvale.sm, electrical part (equations 0-13): phase-current sum, stator and
// rotor-winding voltage equations, flux-current relations and torque.
//
// The stator currents enter through id and iq, the projections of the negated
// phase currents, so they carry the opposite sign to the rotor currents in the
// flux and torque relations. Jacobian entries are written in pattern order,
// each as the product the per-unit derivatives give (kappa in place of 1/base).
#pragma once

#include "sm_per_unit.hpp"

namespace sm {

// ---- linear rows -------------------------------------------------------------
// 0: the phase currents sum to zero.
inline void row_current_sum(const double*, double* row) {
    clear_row<N>(row);
    row[kI0 + 0] = -1.0;
    row[kI0 + 1] = -1.0;
    row[kI0 + 2] = -1.0;
}

// 3: field winding, oneOverOmega * der(psifd) = efd - Rfd * ifd (per unit).
inline void row_field_winding(const double* p, double* row) {
    clear_row<N>(row);
    const InverseBases k = inverse_bases(p);
    row[kFdP] = k.efd;
    row[kFdN] = -k.efd;
    row[kIfd] = -(p[kRfd] * k.ifd);
}

// 4-6: damper windings, oneOverOmega * der(psi) = -R * i.
inline void row_damper_1d(const double* p, double* row) {
    clear_row<N>(row);
    row[kI1d] = -p[kR1d];
}
inline void row_damper_1q(const double* p, double* row) {
    clear_row<N>(row);
    row[kI1q] = -p[kR1q];
}
inline void row_damper_2q(const double* p, double* row) {
    clear_row<N>(row);
    row[kI2q] = -p[kR2q];
}

// Derivative coefficient of equations 1-6: oneOverOmega as supplied.
inline double one_over_omega(const Args& a) { return a.p[kOneOverOmega]; }

// ---- stator voltage equations (1, 2) -------------------------------------------
// oneOverOmega * der(psid) = vd + w * psiq + Ra * id
inline double stator_d(const Args& a) {
    const PerUnit q = per_unit(a.x, a.p);
    return q.vd + a.x[kPsiQ] * a.x[kSpeed] + a.p[kRa] * q.id;
}
// pattern 2, 8, 9, 10, 11, 12, 13, 15, 25
inline void stator_d_jacobian(const Args& a, double* out) {
    const PerUnit q = per_unit(a.x, a.p);
    const double Ra = a.p[kRa], kv = q.kappa.v, ki = q.kappa.i;
    *out++ = a.x[kPsiQ];
    for (int k = 0; k < 3; ++k) *out++ = kTwoThirds * q.c[k] * kv;
    for (int k = 0; k < 3; ++k) *out++ = -Ra * kTwoThirds * q.c[k] * ki;
    *out++ = a.x[kSpeed];
    *out = q.p * q.Vq * kv + Ra * q.p * q.Iq * ki;
}

// oneOverOmega * der(psiq) = vq - w * psid + Ra * iq
inline double stator_q(const Args& a) {
    const PerUnit q = per_unit(a.x, a.p);
    return q.vq - a.x[kPsiD] * a.x[kSpeed] + a.p[kRa] * q.iq;
}
// pattern 2, 8, 9, 10, 11, 12, 13, 14, 25
inline void stator_q_jacobian(const Args& a, double* out) {
    const PerUnit q = per_unit(a.x, a.p);
    const double Ra = a.p[kRa], kv = q.kappa.v, ki = q.kappa.i;
    *out++ = -a.x[kPsiD];
    for (int k = 0; k < 3; ++k) *out++ = -kTwoThirds * q.s[k] * kv;
    for (int k = 0; k < 3; ++k) *out++ = Ra * kTwoThirds * q.s[k] * ki;
    *out++ = -a.x[kSpeed];
    *out = -q.p * q.Vd * kv - Ra * q.p * q.Id * ki;
}

// ---- flux-current relations (7-12) -------------------------------------------------
// Each residual is the flux linkage minus its combination of currents; ifd,
// id and iq are per unit, the damper currents already are.

// 7: psid = Lad * ifd - Ld * id + Lad * i1d
inline double flux_d(const Args& a) {
    const PerUnit q = per_unit(a.x, a.p);
    const double* p = a.p;
    return a.x[kPsiD] - (p[kLad] * q.ifd - p[kLd] * q.id + p[kLad] * a.x[kI1d]);
}
// pattern 11, 12, 13, 14, 20, 21, 25
inline void flux_d_jacobian(const Args& a, double* out) {
    const PerUnit q = per_unit(a.x, a.p);
    const double Ld = a.p[kLd], Lad = a.p[kLad], ki = q.kappa.i;
    for (int k = 0; k < 3; ++k) *out++ = -Ld * kTwoThirds * q.c[k] * ki;
    *out++ = 1.0;
    *out++ = -Lad * q.kappa.ifd;
    *out++ = -Lad;
    *out = Ld * q.p * q.Iq * ki;
}

// 8: psiq = Laq * i1q - Lq * iq + Laq * i2q
inline double flux_q(const Args& a) {
    const PerUnit q = per_unit(a.x, a.p);
    const double* p = a.p;
    return a.x[kPsiQ] - (p[kLaq] * a.x[kI1q] - p[kLq] * q.iq + p[kLaq] * a.x[kI2q]);
}
// pattern 11, 12, 13, 15, 22, 23, 25
inline void flux_q_jacobian(const Args& a, double* out) {
    const PerUnit q = per_unit(a.x, a.p);
    const double Lq = a.p[kLq], Laq = a.p[kLaq], ki = q.kappa.i;
    for (int k = 0; k < 3; ++k) *out++ = Lq * kTwoThirds * q.s[k] * ki;
    *out++ = 1.0;
    *out++ = -Laq;
    *out++ = -Laq;
    *out = -Lq * q.p * q.Id * ki;
}

// 9: psifd = Lffd * ifd + Lf1d * i1d - Lad * id
inline double flux_field(const Args& a) {
    const PerUnit q = per_unit(a.x, a.p);
    const double* p = a.p;
    return a.x[kPsiFd] - (p[kLffd] * q.ifd + p[kLf1d] * a.x[kI1d] - p[kLad] * q.id);
}
// pattern 11, 12, 13, 16, 20, 21, 25
inline void flux_field_jacobian(const Args& a, double* out) {
    const PerUnit q = per_unit(a.x, a.p);
    const double Lad = a.p[kLad], ki = q.kappa.i;
    for (int k = 0; k < 3; ++k) *out++ = -Lad * kTwoThirds * q.c[k] * ki;
    *out++ = 1.0;
    *out++ = -a.p[kLffd] * q.kappa.ifd;
    *out++ = -a.p[kLf1d];
    *out = Lad * q.p * q.Iq * ki;
}

// 10: psi1d = Lf1d * ifd + L11d * i1d - Lad * id
inline double flux_damper_1d(const Args& a) {
    const PerUnit q = per_unit(a.x, a.p);
    const double* p = a.p;
    return a.x[kPsi1d] - (p[kLf1d] * q.ifd + p[kL11d] * a.x[kI1d] - p[kLad] * q.id);
}
// pattern 11, 12, 13, 17, 20, 21, 25
inline void flux_damper_1d_jacobian(const Args& a, double* out) {
    const PerUnit q = per_unit(a.x, a.p);
    const double Lad = a.p[kLad], ki = q.kappa.i;
    for (int k = 0; k < 3; ++k) *out++ = -Lad * kTwoThirds * q.c[k] * ki;
    *out++ = 1.0;
    *out++ = -a.p[kLf1d] * q.kappa.ifd;
    *out++ = -a.p[kL11d];
    *out = Lad * q.p * q.Iq * ki;
}

// 11: psi1q = L11q * i1q + Laq * i2q - Laq * iq
inline double flux_damper_1q(const Args& a) {
    const PerUnit q = per_unit(a.x, a.p);
    const double* p = a.p;
    return a.x[kPsi1q] - (p[kL11q] * a.x[kI1q] + p[kLaq] * a.x[kI2q] - p[kLaq] * q.iq);
}
// pattern 11, 12, 13, 18, 22, 23, 25
inline void flux_damper_1q_jacobian(const Args& a, double* out) {
    const PerUnit q = per_unit(a.x, a.p);
    const double Laq = a.p[kLaq], ki = q.kappa.i;
    for (int k = 0; k < 3; ++k) *out++ = Laq * kTwoThirds * q.s[k] * ki;
    *out++ = 1.0;
    *out++ = -a.p[kL11q];
    *out++ = -Laq;
    *out = -Laq * q.p * q.Id * ki;
}

// 12: psi2q = Laq * i1q + L22q * i2q - Laq * iq
inline double flux_damper_2q(const Args& a) {
    const PerUnit q = per_unit(a.x, a.p);
    const double* p = a.p;
    return a.x[kPsi2q] - (p[kLaq] * a.x[kI1q] + p[kL22q] * a.x[kI2q] - p[kLaq] * q.iq);
}
// pattern 11, 12, 13, 19, 22, 23, 25
inline void flux_damper_2q_jacobian(const Args& a, double* out) {
    const PerUnit q = per_unit(a.x, a.p);
    const double Laq = a.p[kLaq], ki = q.kappa.i;
    for (int k = 0; k < 3; ++k) *out++ = Laq * kTwoThirds * q.s[k] * ki;
    *out++ = 1.0;
    *out++ = -Laq;
    *out++ = -a.p[kL22q];
    *out = -Laq * q.p * q.Id * ki;
}

// ---- torque (13) -----------------------------------------------------------------
// torque = base_torque * (psid * iq - psiq * id), in physical units.
inline double torque(const Args& a) {
    const PerUnit q = per_unit(a.x, a.p);
    return a.x[kTorque] - a.p[kBaseTorque] * (q.iq * a.x[kPsiD] - q.id * a.x[kPsiQ]);
}
// pattern 11, 12, 13, 14, 15, 24, 25. The flux entries carry the values iq
// and id (guarded divisor), the current and angle entries kappa_i.
inline void torque_jacobian(const Args& a, double* out) {
    const PerUnit q = per_unit(a.x, a.p);
    const double bt = a.p[kBaseTorque], ki = q.kappa.i;
    const double psid = a.x[kPsiD], psiq = a.x[kPsiQ];
    for (int k = 0; k < 3; ++k) *out++ = -bt * kTwoThirds * ki * (q.s[k] * psid + q.c[k] * psiq);
    *out++ = -bt * q.iq;
    *out++ = bt * q.id;
    *out++ = 1.0;
    *out = bt * q.p * ki * (q.Id * psid + q.Iq * psiq);
}

}  // namespace sm
