// Brivane.flux_linkage_upd: the flux model of a salient permanent-magnet
// machine in the stator frame. From the rotor angle theta = x[2] and the
// current pair x[3], x[4] it gives the flux pair x[5], x[6]:
//   psi1 = (L + dL cos 2theta) i1 - dL sin 2theta i2 + flux_pm sin theta
//   psi2 = (L - dL cos 2theta) i2 - dL sin 2theta i1 + flux_pm cos theta
// L is the mean inductance, dL the modulation at twice the angle. Two
// nonlinear algebraic equations; no division, so no modes or checks. The
// methods read x[2] .. x[6] only and write no coefficient row, so the model
// does not fix the number of variables.
#pragma once

#include <cmath>

#include "zel/component.hpp"

namespace flux_linkage_upd {
using namespace zel;

inline constexpr int32_t kHighestIndexRead = 6;

inline constexpr Variable variables[] = {
    {2, "theta", VarKind::Input, "rad", "rotor angle, electrical", 1.0},
    {3, "i1", VarKind::Input, "A", "stator current, component 1", 10.0},
    {4, "i2", VarKind::Input, "A", "stator current, component 2", 10.0},
    {5, "psi1", VarKind::Output, "Wb", "stator flux linkage, component 1 (the magnet enters it with sin theta)", 0.1},
    {6, "psi2", VarKind::Output, "Wb", "stator flux linkage, component 2 (the magnet enters it with cos theta)", 0.1},
};

inline constexpr Parameter parameters[] = {
    {"L", 1, "H", "mean of the axis inductances, (Ld + Lq)/2"},
    {"dL", 1, "H", "modulation of the inductance at twice the angle, (Lq - Ld)/2"},
    {"flux_pm", 1, "Wb", "flux linkage of the permanent magnet with the stator"},
};
inline constexpr int32_t kL = slot_of(parameters, "L");
inline constexpr int32_t kDL = slot_of(parameters, "dL");
inline constexpr int32_t kFluxPm = slot_of(parameters, "flux_pm");

// Flux component 1 from the angle and the currents, in the model's own
// operation order: (c2 dL + L) i1 - s2 dL i2 + sin(theta) flux_pm.
inline double flux1(const double* p, double theta, double i1, double i2) {
    const double c2 = std::cos(2.0 * theta), s2 = std::sin(2.0 * theta);
    return (c2 * p[kDL] + p[kL]) * i1 - s2 * p[kDL] * i2 + std::sin(theta) * p[kFluxPm];
}

// Flux component 2: (L - c2 dL) i2 - s2 dL i1 + cos(theta) flux_pm.
inline double flux2(const double* p, double theta, double i1, double i2) {
    const double c2 = std::cos(2.0 * theta), s2 = std::sin(2.0 * theta);
    return (p[kL] - c2 * p[kDL]) * i2 - s2 * p[kDL] * i1 + std::cos(theta) * p[kFluxPm];
}

inline double flux1_residual(const Args& a) { return a.x[5] - flux1(a.p, a.x[2], a.x[3], a.x[4]); }
inline double flux2_residual(const Args& a) { return a.x[6] - flux2(a.p, a.x[2], a.x[3], a.x[4]); }

// d/d(theta, i1, i2, psi1) of psi1 - flux1.
inline void flux1_jacobian(const Args& a, double* out) {
    const double L = a.p[kL], dL = a.p[kDL], pm = a.p[kFluxPm];
    const double th = a.x[2], c2 = std::cos(2.0 * th), s2 = std::sin(2.0 * th);
    out[0] = -(std::cos(th) * pm - 2.0 * dL * s2 * a.x[3] - 2.0 * dL * c2 * a.x[4]);
    out[1] = -(c2 * dL + L);
    out[2] = s2 * dL;
    out[3] = 1.0;
}

// d/d(theta, i1, i2, psi2) of psi2 - flux2.
inline void flux2_jacobian(const Args& a, double* out) {
    const double L = a.p[kL], dL = a.p[kDL], pm = a.p[kFluxPm];
    const double th = a.x[2], c2 = std::cos(2.0 * th), s2 = std::sin(2.0 * th);
    out[0] = -(-std::sin(th) * pm + 2.0 * dL * s2 * a.x[4] - 2.0 * dL * c2 * a.x[3]);
    out[1] = s2 * dL;
    out[2] = -(L - c2 * dL);
    out[3] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::NonlinearAlgebraic,
     .range = {26, 4, 26, 91},
     .pattern = list<2, 3, 4, 5>,
     .residual = method<flux1_residual>,
     .jacobian = method<flux1_jacobian>},
    {.form = Form::NonlinearAlgebraic,
     .range = {27, 4, 27, 91},
     .pattern = list<2, 3, 4, 6>,
     .residual = method<flux2_residual>,
     .jacobian = method<flux2_jacobian>},
};

inline constexpr Component component{
    .qualified_name = "Brivane.flux_linkage_upd",
    .n_variables = 0,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .highest_index_read = kHighestIndexRead,
};

}  // namespace flux_linkage_upd
