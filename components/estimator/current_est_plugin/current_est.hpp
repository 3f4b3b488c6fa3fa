// Brivane.Dovlet.current_est: the currents of a salient permanent-magnet
// machine from its stator-frame flux pair, by inverting the angle-dependent
// inductance relation with axis inductances Ld, Lq and magnet flux flux_pm.
// With the mean Lm = (Lq + Ld)/2, the half difference Lh = (Lq - Ld)/2, the
// determinant G = Lm^2 - Lh^2 (= Ld Lq) and the magnet coefficient
// K = (Lh + Lm) flux_pm (= Lq flux_pm), at an angle a:
//   i1 = ((Lm - Lh cos 2a) psi1 + Lh sin 2a psi2 - K sin a) / G
//   i2 = ((Lh cos 2a + Lm) psi2 + Lh sin 2a psi1 - K cos a) / G
// Both currents are stated at the angle x[4] and again at the angle x[5]:
// four nonlinear algebraic equations. The division by G is guarded and
// checked (mode 1, assertion 1); a constant divisor of the source carries a
// check that always holds (mode 0, assertion 0). The methods read x[2] .. x[7]
// only and write no coefficient row, so the model does not fix the number of
// variables.
#pragma once

#include <cmath>

#include "zel/checks.hpp"
#include "zel/component.hpp"
#include "zel/guarded.hpp"

namespace current_est {
using namespace zel;

inline constexpr int32_t kHighestIndexRead = 7;

inline constexpr Variable variables[] = {
    {2, "psi1", VarKind::Input, "Wb", "stator flux linkage, component 1 (the magnet enters it with sin of the angle)",
     0.1},
    {3, "psi2", VarKind::Input, "Wb", "stator flux linkage, component 2 (the magnet enters it with cos of the angle)",
     0.1},
    {4, "theta1", VarKind::Input, "rad", "first rotor angle, electrical", 1.0},
    {5, "theta2", VarKind::Input, "rad", "second rotor angle, electrical", 1.0},
    {6, "i1", VarKind::Output, "A", "stator current, component 1, of the flux pair at either angle", 10.0},
    {7, "i2", VarKind::Output, "A", "stator current, component 2, of the flux pair at either angle", 10.0},
};

inline constexpr Parameter parameters[] = {
    {"flux_pm", 1, "Wb", "flux linkage of the permanent magnet with the stator"},
    {"Ld", 1, "H", "d-axis (magnet axis) inductance"},
    {"Lq", 1, "H", "q-axis inductance"},
};
inline constexpr int32_t kFluxPm = slot_of(parameters, "flux_pm");
inline constexpr int32_t kLd = slot_of(parameters, "Ld");
inline constexpr int32_t kLq = slot_of(parameters, "Lq");

// The inductance quantities, recomputed from the parameter block on every call.
struct Inductances {
    double Lm;  // (Lq + Ld) * 0.5
    double Lh;  // (Lq - Ld) * 0.5
    double G;   // Lm^2 - Lh^2, the divisor
    double K;   // (Lh + Lm) * flux_pm, the magnet coefficient
};
inline Inductances inductances(const double* p) {
    Inductances q{};
    q.Lm = (p[kLq] + p[kLd]) * 0.5;
    q.Lh = (p[kLq] - p[kLd]) * 0.5;
    q.G = guarded_pow(q.Lm, 2.0) - guarded_pow(q.Lh, 2.0);
    q.K = (q.Lh + q.Lm) * p[kFluxPm];
    return q;
}

// Numerator of current 1 at angle a.
inline double numerator1(const Inductances& q, double psi1, double psi2, double a) {
    const double c2 = std::cos(2.0 * a), s2 = std::sin(2.0 * a);
    return (q.Lm - q.Lh * c2) * psi1 + q.Lh * s2 * psi2 - q.K * std::sin(a);
}
// Numerator of current 2 at angle a.
inline double numerator2(const Inductances& q, double psi1, double psi2, double a) {
    const double c2 = std::cos(2.0 * a), s2 = std::sin(2.0 * a);
    return (q.Lh * c2 + q.Lm) * psi2 + q.Lh * s2 * psi1 - q.K * std::cos(a);
}

// Current 1 and 2 at angle a, as the residuals divide.
inline double current1(const double* p, double psi1, double psi2, double a) {
    const Inductances q = inductances(p);
    return guarded_div(numerator1(q, psi1, psi2, a), q.G);
}
inline double current2(const double* p, double psi1, double psi2, double a) {
    const Inductances q = inductances(p);
    return guarded_div(numerator2(q, psi1, psi2, a), q.G);
}

// Residuals of the equations at the angle x[Angle].
template <int32_t Angle>
double current1_residual(const Args& in) {
    return in.x[6] - current1(in.p, in.x[2], in.x[3], in.x[Angle]);
}
template <int32_t Angle>
double current2_residual(const Args& in) {
    return in.x[7] - current2(in.p, in.x[2], in.x[3], in.x[Angle]);
}

// A Jacobian entry -(d numerator) / G with G a parameter constant:
// -(d * G) / (G * G), the division guarded. Exact wherever G * G != 0.
inline double scaled_entry(double d, double G) { return guarded_div(-d * G, G * G); }

// d/d(psi1, psi2, angle, i1) of the residual of current 1.
template <int32_t Angle>
void current1_jacobian(const Args& in, double* out) {
    const Inductances q = inductances(in.p);
    const double psi1 = in.x[2], psi2 = in.x[3], a = in.x[Angle];
    const double c2 = std::cos(2.0 * a), s2 = std::sin(2.0 * a);
    out[0] = scaled_entry(q.Lm - q.Lh * c2, q.G);
    out[1] = scaled_entry(q.Lh * s2, q.G);
    out[2] = scaled_entry(2.0 * q.Lh * c2 * psi2 + 2.0 * q.Lh * s2 * psi1 - q.K * std::cos(a), q.G);
    out[3] = 1.0;
}

// d/d(psi1, psi2, angle, i2) of the residual of current 2.
template <int32_t Angle>
void current2_jacobian(const Args& in, double* out) {
    const Inductances q = inductances(in.p);
    const double psi1 = in.x[2], psi2 = in.x[3], a = in.x[Angle];
    const double c2 = std::cos(2.0 * a), s2 = std::sin(2.0 * a);
    out[0] = scaled_entry(q.Lh * s2, q.G);
    out[1] = scaled_entry(q.Lh * c2 + q.Lm, q.G);
    out[2] = scaled_entry(2.0 * q.Lh * c2 * psi1 - 2.0 * q.Lh * s2 * psi2 + q.K * std::sin(a), q.G);
    out[3] = 1.0;
}

// Mode 0: the constant divisor is non-zero. Mode 1: G != 0 (true for NaN).
inline constexpr int32_t kModes = 2;
inline void modes(const Args& in, int32_t* out) {
    out[0] = 1;
    out[1] = is_nonzero(inductances(in.p).G);
}

inline constexpr Assertion assertions[] = {
    {Check::NonZero, {27, 20, 27, 21}},  // the constant divisor
    {Check::NonZero, {31, 16, 31, 26}},  // G
};
inline void assert_results(const Args& in, int32_t* out) {
    out[0] = check_everywhere(in.mode[0]);
    out[1] = check_everywhere(in.mode[1]);
}

inline constexpr Equation equations[] = {
    {.form = Form::NonlinearAlgebraic,
     .range = {30, 8, 31, 27},
     .pattern = list<2, 3, 4, 6>,
     .residual = method<current1_residual<4>>,
     .jacobian = method<current1_jacobian<4>>},
    {.form = Form::NonlinearAlgebraic,
     .range = {30, 8, 31, 27},
     .pattern = list<2, 3, 5, 6>,
     .residual = method<current1_residual<5>>,
     .jacobian = method<current1_jacobian<5>>},
    {.form = Form::NonlinearAlgebraic,
     .range = {32, 8, 33, 27},
     .pattern = list<2, 3, 4, 7>,
     .residual = method<current2_residual<4>>,
     .jacobian = method<current2_jacobian<4>>},
    {.form = Form::NonlinearAlgebraic,
     .range = {32, 8, 33, 27},
     .pattern = list<2, 3, 5, 7>,
     .residual = method<current2_residual<5>>,
     .jacobian = method<current2_jacobian<5>>},
};

inline constexpr Component component{
    .qualified_name = "Brivane.Dovlet.current_est",
    .n_variables = 0,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {kModes, method<modes>},
    .assertions = assertions,
    .assert_results = method<assert_results>,
    .highest_index_read = kHighestIndexRead,
};

}  // namespace current_est
