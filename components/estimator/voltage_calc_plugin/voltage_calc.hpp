// Brivane.Voltage_Calculation_Scalar: scalar converter voltages and the power
// factor from an in-phase current a = x[2], a current magnitude b = x[3] and a
// speed x[4]. With the internal voltage E = x[4] * pm_flux_linkage, a source E
// behind a resistance R carrying a current of magnitude b at power factor a/b
// needs the terminal voltage U = R*a + sqrt((R*a)^2 + E^2 - (R*b)^2), the
// larger root of U^2 - 2*R*a*U + (R*b)^2 - E^2 = 0 (law of cosines).
//
//   x[5] = Rs*a + sqrt(Ws)
//   x[6] = Rs*a + sqrt(Ws)          while t_sys = 0 (mode 0)
//        = R_tot*a + sqrt(Wt)       otherwise
//   x[7] = R_tot*a + sqrt(We)       (sqrt(We) = |E|)
//   x[8] = a / b
//
// Four nonlinear algebraic equations. Every root is the sign-preserving
// guarded_sqrt, watched by an error check (argument below -1e-9) and a
// small-negative warning (argument in [-1e-9, 0)); the checks on the two
// branches of x[6] apply only while their branch is selected. The model does
// not fix the number of variables: the methods read x[2] .. x[8].
#pragma once

#include "zel/checks.hpp"
#include "zel/component.hpp"
#include "zel/guarded.hpp"

namespace voltage_calc {
using namespace zel;

inline constexpr Variable variables[] = {
    {2, "a", VarKind::Input, "A", "current component in phase with the internal voltage E", 10.0},
    {3, "b", VarKind::Input, "A", "current magnitude", 10.0},
    {4, "w", VarKind::Input, "rad/s", "electrical angular speed; E = w * pm_flux_linkage", 100.0},
    {5, "U_Rs", VarKind::Output, "V", "terminal voltage of E behind Rs carrying the current", 100.0},
    {6, "U_sel", VarKind::Output, "V", "terminal voltage of E behind Rs (t_sys = 0) or behind R_tot (otherwise)",
     100.0},
    {7, "U_E", VarKind::Output, "V", "R_tot * a + |E|", 100.0},
    {8, "pf", VarKind::Output, "1", "power factor a / b", 1.0},
};

inline constexpr Parameter parameters[] = {
    {"t_sys", 1, "1", "system selector: 0 takes Rs for U_sel, any other value R_tot"},
    {"Rs", 1, "Ohm", "stator resistance"},
    {"pm_flux_linkage", 1, "Wb", "flux linkage of the permanent magnet with the stator"},
    {"L_len", 1, "m", "cable length; stored, read by no method (R_tot arrives whole)", false},
    {"L_r", 1, "Ohm/m", "cable resistance per unit length; stored, read by no method", false},
    {"R_tot", 1, "Ohm", "total resistance of the second branch, machine and cable"},
};
inline constexpr int32_t kTsys = slot_of(parameters, "t_sys");
inline constexpr int32_t kRs = slot_of(parameters, "Rs");
inline constexpr int32_t kPsi = slot_of(parameters, "pm_flux_linkage");
inline constexpr int32_t kRtot = slot_of(parameters, "R_tot");
// L_len and L_r are looked up and stored; no method reads them.

// ---- modes -------------------------------------------------------------------
enum Mode : int32_t {
    kTsysZero = 0,   // t_sys = 0: x[6] uses Rs
    kWsOk = 1,       // Ws >= -1e-9
    kZ2Zero = 2,     // signal 2 is exactly 0
    kWtOk = 3,       // Wt >= -1e-9
    kWeOk = 4,       // We >= -1e-9
    kWsTooNeg = 5,   // Ws < -1e-9
    kWsNonneg = 6,   // Ws >= 0
    kWtTooNeg = 7,   // Wt < -1e-9
    kWtNonneg = 8,   // Wt >= 0
    kWeTooNeg = 9,   // We < -1e-9
    kWeNonneg = 10,  // We >= 0
    kModes = 11,
};

// ---- zero-crossings ------------------------------------------------------------
inline constexpr ZeroCrossing zero_crossings[] = {
    {ZcKind::NonStrict, {kUnlocated}},                // We >= -1e-9
    {ZcKind::NonStrict, {kUnlocated}},                // t_sys = 0 or Wt >= -1e-9
    {ZcKind::Mixed, {kUnlocated}},                    // t_sys != 0 or Ws >= -1e-9
    {ZcKind::NonStrict, {kUnlocated, {44, 39, 44, 86}}},  // Ws >= -1e-9
};

// ---- assertions ------------------------------------------------------------------
inline constexpr Range kRootEq0{42, 38, 42, 85};       // root of x[5]
inline constexpr Range kRootEq1Rs{44, 39, 44, 86};     // root of x[6], Rs branch
inline constexpr Range kRootEq1Rtot{46, 42, 46, 95};   // root of x[6], R_tot branch
inline constexpr Range kRootEq2{48, 37, 48, 58};       // root of x[7]
inline constexpr Assertion assertions[] = {
    {Check::NonNegative, kRootEq0},     {Check::NonNegative, kRootEq1Rs},
    {Check::NonNegative, kRootEq1Rtot}, {Check::NonNegative, kRootEq2},
    {Check::SmallNegative, kRootEq0},   {Check::SmallNegative, kRootEq1Rs},
    {Check::SmallNegative, kRootEq1Rtot}, {Check::SmallNegative, kRootEq2},
};

// ---- formulas --------------------------------------------------------------------
inline double gp2(double y) { return guarded_pow(y, 2.0); }
inline double gp1(double y) { return guarded_pow(y, 1.0); }

// The larger of p and q: p only when strictly larger, so q when either is NaN.
inline constexpr double max_pq(double p, double q) { return p > q ? p : q; }

// Root arguments, each summed left to right.
inline double root_arg(const Args& a, double r) {
    return gp2(a.x[4] * a.p[kPsi]) + gp2(a.x[2] * r) - gp2(a.x[3] * r);
}
inline double ws(const Args& a) { return root_arg(a, a.p[kRs]); }
inline double wt(const Args& a) { return root_arg(a, a.p[kRtot]); }
inline double we(const Args& a) { return gp2(a.x[4] * a.p[kPsi]); }

// Signal 2: OR of t_sys != 0 (strict, |t_sys|) and Ws >= -1e-9 (non-strict).
inline double z2(const Args& a) { return max_pq(abs_direct(a.p[kTsys]), sqrt_signal(ws(a))); }

inline void modes(const Args& a, int32_t* m) {
    const double s = ws(a), t = wt(a), e = we(a);
    m[kTsysZero] = mode_of(a.p[kTsys] == 0.0);
    m[kWsOk] = sqrt_arg_ok(s);
    m[kZ2Zero] = mode_of(z2(a) == 0.0);
    m[kWtOk] = sqrt_arg_ok(t);
    m[kWeOk] = sqrt_arg_ok(e);
    m[kWsTooNeg] = sqrt_arg_too_negative(s);
    m[kWsNonneg] = sqrt_arg_nonneg(s);
    m[kWtTooNeg] = sqrt_arg_too_negative(t);
    m[kWtNonneg] = sqrt_arg_nonneg(t);
    m[kWeTooNeg] = sqrt_arg_too_negative(e);
    m[kWeNonneg] = sqrt_arg_nonneg(e);
}

inline void signals(const Args& a, double* z) {
    z[0] = sqrt_signal(we(a));
    z[1] = max_pq(-abs_direct(a.p[kTsys]), sqrt_signal(wt(a)));
    z[2] = z2(a);
    z[3] = sqrt_signal(ws(a));
}

inline void assert_results(const Args& a, int32_t* r) {
    const int32_t* m = a.mode;
    const int32_t rs_branch = m[kTsysZero] ? 1 : 0;
    const int32_t rtot_branch = m[kTsysZero] ? 0 : 1;
    r[0] = check_everywhere(m[kWsOk]);
    r[1] = check_in_branch(rs_branch, m[kWsOk]);
    r[2] = check_in_branch(rtot_branch, m[kWtOk]);
    r[3] = check_everywhere(m[kWeOk]);
    r[4] = sqrt_warning(m[kWsNonneg], m[kWsTooNeg]);
    r[5] = check_in_branch(rs_branch, sqrt_warning(m[kWsNonneg], m[kWsTooNeg]));
    r[6] = check_in_branch(rtot_branch, sqrt_warning(m[kWtNonneg], m[kWtTooNeg]));
    r[7] = sqrt_warning(m[kWeNonneg], m[kWeTooNeg]);
}

// U - (R*a + s(W)) for the voltage held in x[k].
inline double voltage_residual(const Args& a, int32_t k, double r, double w) {
    return a.x[k] - (a.x[2] * r + guarded_sqrt(w));
}

// d/d(a, b, w, U) of U - (R*a + s(W)), with the root factor 0.5/s(W) guarded
// (5e15 at W = 0). For W < 0 the factor is negative, so the root parts carry
// the opposite sign from the derivative of -sqrt(-W).
inline void voltage_jacobian(const Args& a, double r, double w, double* j) {
    const double psi = a.p[kPsi];
    const double k = guarded_div(0.5, guarded_sqrt(w));
    j[0] = -(gp1(a.x[2] * r) * 2.0 * r * k + r);
    j[1] = gp1(a.x[3] * r) * 2.0 * r * k;
    j[2] = -(gp1(a.x[4] * psi) * 2.0 * psi * k);
    j[3] = 1.0;
}

inline double eq0_residual(const Args& a) { return voltage_residual(a, 5, a.p[kRs], ws(a)); }
inline void eq0_jacobian(const Args& a, double* j) { voltage_jacobian(a, a.p[kRs], ws(a), j); }

// The branch of x[6] is the mode's, never re-decided from t_sys here.
inline double eq1_residual(const Args& a) {
    if (a.mode[kTsysZero]) return voltage_residual(a, 6, a.p[kRs], ws(a));
    return voltage_residual(a, 6, a.p[kRtot], wt(a));
}
inline void eq1_jacobian(const Args& a, double* j) {
    if (a.mode[kTsysZero]) voltage_jacobian(a, a.p[kRs], ws(a), j);
    else voltage_jacobian(a, a.p[kRtot], wt(a), j);
}

inline double eq2_residual(const Args& a) { return voltage_residual(a, 7, a.p[kRtot], we(a)); }
inline void eq2_jacobian(const Args& a, double* j) {
    const double psi = a.p[kPsi];
    const double k = guarded_div(0.5, guarded_sqrt(we(a)));
    j[0] = -a.p[kRtot];
    j[1] = -(gp1(a.x[4] * psi) * 2.0 * psi * k);
    j[2] = 1.0;
}

// x[8] = a / b; b = 0 divides by 1e-16 and has no check.
inline double eq3_residual(const Args& a) { return a.x[8] - guarded_div(a.x[2], a.x[3]); }
inline void eq3_jacobian(const Args& a, double* j) {
    const double b = a.x[3];
    j[0] = -guarded_div(b, b * b);
    j[1] = guarded_div(a.x[2], b * b);
    j[2] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::NonlinearAlgebraic, .range = {42, 8, 42, 85}, .pattern = list<2, 3, 4, 5>,
     .residual = method<eq0_residual>, .jacobian = method<eq0_jacobian>},
    {.form = Form::NonlinearAlgebraic, .range = {43, 11, 46, 95}, .pattern = list<2, 3, 4, 6>,
     .residual = method<eq1_residual>, .jacobian = method<eq1_jacobian>},
    {.form = Form::NonlinearAlgebraic, .range = {48, 8, 48, 59}, .pattern = list<2, 4, 7>,
     .residual = method<eq2_residual>, .jacobian = method<eq2_jacobian>},
    {.form = Form::NonlinearAlgebraic, .range = {49, 8, 49, 29}, .pattern = list<2, 3, 8>,
     .residual = method<eq3_residual>, .jacobian = method<eq3_jacobian>},
};

inline constexpr Component component{
    .qualified_name = "Brivane.Voltage_Calculation_Scalar",
    .n_variables = 0,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {kModes, method<modes>},
    .zero_crossings = zero_crossings,
    .zc_signals = method<signals>,
    .assertions = assertions,
    .assert_results = method<assert_results>,
    .highest_index_read = 8,
};

}  // namespace voltage_calc
