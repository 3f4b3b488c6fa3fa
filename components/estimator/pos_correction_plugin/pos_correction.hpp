// Brivane.pos_correction: one Newton step on the rotor angle of a salient
// permanent-magnet machine. The flux model (mean inductance L, modulation dL
// at twice the angle, magnet flux flux_pm) maps a current pair to a flux pair;
// for each flux component the flux change that the inductance matrix gives for
// the current difference (second pair minus first pair) is divided by the
// angle derivative of that flux component at the first pair. The two
// corrections are averaged and added to the angle estimate:
//   x[8]  = N0 / D0,  x[9] = N1 / D1       (nonlinear, guarded divisions)
//   x[10] = (x[8] + x[9]) / 2,  x[7] = x[2] + x[10]  (linear)
// D0 and D1 carry only the division guard; the constant divisor of the mean
// carries a check that always holds (mode 0, assertion 0).
#pragma once

#include <cmath>

#include "zel/checks.hpp"
#include "zel/component.hpp"
#include "zel/guarded.hpp"

namespace pos_correction {
using namespace zel;

inline constexpr int32_t N = 11;

inline constexpr Variable variables[] = {
    {2, "theta", VarKind::Input, "rad", "rotor angle estimate, electrical", 1.0},
    {3, "i1_a", VarKind::Input, "A", "first current pair, component 1 (the angle sensitivity is taken here)", 10.0},
    {4, "i2_a", VarKind::Input, "A", "first current pair, component 2", 10.0},
    {5, "i1_b", VarKind::Input, "A", "second current pair, component 1", 10.0},
    {6, "i2_b", VarKind::Input, "A", "second current pair, component 2", 10.0},
    {7, "theta_corr", VarKind::Output, "rad", "corrected angle, theta + dtheta", 1.0},
    {8, "dtheta1", VarKind::Internal, "rad", "angle correction from flux component 1", 0.1},
    {9, "dtheta2", VarKind::Internal, "rad", "angle correction from flux component 2", 0.1},
    {10, "dtheta", VarKind::Output, "rad", "mean of the two angle corrections", 0.1},
};

inline constexpr Parameter parameters[] = {
    {"L", 1, "H", "mean of the axis inductances, (Ld + Lq)/2"},
    {"dL", 1, "H", "modulation of the inductance at twice the angle, (Lq - Ld)/2"},
    {"flux_pm", 1, "Wb", "flux linkage of the permanent magnet with the stator"},
};
inline constexpr int32_t kL = slot_of(parameters, "L");
inline constexpr int32_t kDL = slot_of(parameters, "dL");
inline constexpr int32_t kFluxPm = slot_of(parameters, "flux_pm");

// The quantities both corrections share, from theta and the two pairs.
struct Point {
    double L, dL, pm;
    double th, s2, c2;
    double i1, i2;  // first pair
    double d1, d2;  // first pair minus second pair
};
inline Point point(const Args& a) {
    Point q{};
    q.L = a.p[kL];
    q.dL = a.p[kDL];
    q.pm = a.p[kFluxPm];
    q.th = a.x[2];
    q.s2 = std::sin(2.0 * q.th);
    q.c2 = std::cos(2.0 * q.th);
    q.i1 = a.x[3];
    q.i2 = a.x[4];
    q.d1 = a.x[3] - a.x[5];
    q.d2 = a.x[4] - a.x[6];
    return q;
}

// Flux component 1: numerator (flux change for the current difference) and
// denominator (its angle derivative at the first pair).
inline double n0(const Point& q) { return q.d2 * (q.s2 * q.dL) - q.d1 * (q.c2 * q.dL + q.L); }
inline double d0(const Point& q) {
    return -2.0 * q.dL * q.i1 * q.s2 - 2.0 * q.dL * q.i2 * q.c2 + q.pm * std::cos(q.th);
}
// Flux component 2.
inline double n1(const Point& q) { return q.d1 * (q.s2 * q.dL) - (q.L - q.c2 * q.dL) * q.d2; }
inline double d1(const Point& q) {
    return 2.0 * q.dL * q.i2 * q.s2 - 2.0 * q.dL * q.i1 * q.c2 - q.pm * std::sin(q.th);
}

inline double correction1_residual(const Args& a) {
    const Point q = point(a);
    return a.x[8] - guarded_div(n0(q), d0(q));
}
inline double correction2_residual(const Args& a) {
    const Point q = point(a);
    return a.x[9] - guarded_div(n1(q), d1(q));
}

// -(dN D - N dD) / (D D), the division guarded; with dD = 0 the N dD term is
// left out. Exact wherever D * D != 0.
inline double quotient_entry(double dN, double D, double N, double dD) {
    return -guarded_div(dN * D - N * dD, D * D);
}
inline double quotient_entry(double dN, double D) { return -guarded_div(dN * D, D * D); }

// d/d(theta, x[3], x[4], x[5], x[6], x[8]) of the residual of equation 0.
inline void correction1_jacobian(const Args& a, double* out) {
    const Point q = point(a);
    const double N0 = n0(q), D0 = d0(q);
    const double dN_th = 2.0 * q.dL * q.c2 * q.d2 + 2.0 * q.dL * q.s2 * q.d1;
    const double dD_th = -4.0 * q.dL * q.i1 * q.c2 + 4.0 * q.dL * q.i2 * q.s2 - q.pm * std::sin(q.th);
    out[0] = quotient_entry(dN_th, D0, N0, dD_th);
    out[1] = quotient_entry(-(q.c2 * q.dL + q.L), D0, N0, -2.0 * q.dL * q.s2);
    out[2] = quotient_entry(q.s2 * q.dL, D0, N0, -2.0 * q.dL * q.c2);
    out[3] = quotient_entry(q.c2 * q.dL + q.L, D0);
    out[4] = quotient_entry(-q.s2 * q.dL, D0);
    out[5] = 1.0;
}

// d/d(theta, x[3], x[4], x[5], x[6], x[9]) of the residual of equation 1.
inline void correction2_jacobian(const Args& a, double* out) {
    const Point q = point(a);
    const double N1 = n1(q), D1 = d1(q);
    const double dN_th = 2.0 * q.dL * q.c2 * q.d1 - 2.0 * q.dL * q.s2 * q.d2;
    const double dD_th = 4.0 * q.dL * q.i2 * q.c2 + 4.0 * q.dL * q.i1 * q.s2 - q.pm * std::cos(q.th);
    out[0] = quotient_entry(dN_th, D1, N1, dD_th);
    out[1] = quotient_entry(q.s2 * q.dL, D1, N1, -2.0 * q.dL * q.c2);
    out[2] = quotient_entry(-(q.L - q.c2 * q.dL), D1, N1, 2.0 * q.dL * q.s2);
    out[3] = quotient_entry(-q.s2 * q.dL, D1);
    out[4] = quotient_entry(q.L - q.c2 * q.dL, D1);
    out[5] = 1.0;
}

// x[10] = 0.5 (x[8] + x[9]):  -0.5 x[8] - 0.5 x[9] + x[10] = 0.
inline void mean_row(const double*, double* row) {
    clear_row<N>(row);
    row[8] = -0.5;
    row[9] = -0.5;
    row[10] = 1.0;
}

// x[7] = x[2] + x[10]:  -x[2] + x[7] - x[10] = 0.
inline void corrected_angle_row(const double*, double* row) {
    clear_row<N>(row);
    row[2] = -1.0;
    row[7] = 1.0;
    row[10] = -1.0;
}

// Mode 0: the constant divisor of the mean is non-zero.
inline void modes(const Args&, int32_t* out) { out[0] = 1; }

inline constexpr Assertion assertions[] = {{Check::NonZero, {41, 31, 41, 32}}};
inline void assert_results(const Args& a, int32_t* out) { out[0] = check_everywhere(a.mode[0]); }

inline constexpr Equation equations[] = {
    {.form = Form::NonlinearAlgebraic,
     .range = {37, 8, 38, 88},
     .pattern = list<2, 3, 4, 5, 6, 8>,
     .residual = method<correction1_residual>,
     .jacobian = method<correction1_jacobian>},
    {.form = Form::NonlinearAlgebraic,
     .range = {39, 8, 40, 88},
     .pattern = list<2, 3, 4, 5, 6, 9>,
     .residual = method<correction2_residual>,
     .jacobian = method<correction2_jacobian>},
    {.form = Form::LinearAlgebraic, .range = {41, 8, 41, 32}, .pattern = list<8, 9, 10>, .coefficients = mean_row},
    {.form = Form::LinearAlgebraic,
     .range = {42, 8, 42, 33},
     .pattern = list<2, 7, 10>,
     .coefficients = corrected_angle_row},
};

inline constexpr Component component{
    .qualified_name = "Brivane.pos_correction",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {1, method<modes>},
    .assertions = assertions,
    .assert_results = method<assert_results>,
};

}  // namespace pos_correction
