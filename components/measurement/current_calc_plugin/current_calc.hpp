// Brivane.Current_Calculation: from three phase currents x[2], x[3], x[4] and a
// frequency x[5] it integrates the angle x[9] (der(x[9]) = 2*pi*x[5]), gives the
// projection x[6] of the currents on that angle, the angular frequency
// x[8] = 2*pi*x[5], and the magnitude x[7] of the current vector
//     u1 = (2*i0 - i1 - i2) * (1/3),   u2 = (i1 - i2) / sqrt(3),
//     x[7] = sqrt(u1^2 + u2^2).
// No parameters. The root is the sign-preserving guarded_sqrt, watched by the
// checks of its argument W = u1^2 + u2^2; the constant sqrt(3) and the
// constant divisor of 2/3 carry the checks of numeric constants.
#pragma once

#include <cstdint>

#include "fixed_checks.hpp"
#include "phase_projection.hpp"
#include "zel/checks.hpp"
#include "zel/component.hpp"
#include "zel/guarded.hpp"

namespace current_calc {
using namespace zel;
using namespace measurement;

inline constexpr int32_t N = 10;
inline constexpr int32_t kProjection = 6, kMagnitude = 7, kOmega = 8, kAngle = 9;

inline constexpr Variable variables[] = {
    measured_inputs[0],
    measured_inputs[1],
    measured_inputs[2],
    measured_inputs[3],
    in_phase_current(kProjection),
    {kMagnitude, "i_abs", VarKind::Output, "A", "magnitude of the current space vector", kNominalCurrent},
    {kOmega, "omega", VarKind::Output, "rad/s", "angular frequency 2pi * f", 314.0},
    reference_angle(kAngle),
};

// ---- modes -------------------------------------------------------------------
enum Mode : int32_t {
    kRootArgOk = 0,         // 3 >= -1e-9                (fixed 1)
    kWOk = 1,               // W >= -1e-9
    kDivisorNonZero = 2,    // the divisor 3 of 2/3 != 0 (fixed 1)
    kSqrt3NonZero = 3,      // sqrt(3) != 0, on the computed root (NaN counts as non-zero)
    kRootArgTooNeg = 4,     // 3 < -1e-9                 (fixed 0)
    kRootArgNonNeg = 5,     // 3 >= 0                    (fixed 1)
    kWTooNeg = 6,           // W < -1e-9
    kWNonNeg = 7,           // W >= 0
    kModes = 8,
};

inline constexpr FixedMode fixed_modes[] = {
    {kRootArgOk, 1},
    {kDivisorNonZero, 1},
    {kRootArgTooNeg, 0},
    {kRootArgNonNeg, 1},
};
static_assert(sqrt_arg_ok(kRootArgument) == 1 && sqrt_arg_too_negative(kRootArgument) == 0 &&
                  sqrt_arg_nonneg(kRootArgument) == 1 && is_nonzero(3.0) == 1,
              "the fixed modes are the checks of their constant operands");

// ---- magnitude formulas ------------------------------------------------------------
inline double gp2(double u) { return guarded_pow(u, 2.0); }
inline double gp1(double u) { return guarded_pow(u, 1.0); }

inline double u1(const double* x) { return (2.0 * x[kCurrent0] - x[kCurrent1] - x[kCurrent2]) * kOneThird; }
inline double u2(const double* x) { return (x[kCurrent1] - x[kCurrent2]) * inv_sqrt3(); }

// The root argument: a sum of two clamped squares.
inline double root_argument(const double* x) { return gp2(u1(x)) + gp2(u2(x)); }

inline void modes(const Args& a, int32_t* m) {
    write_fixed_modes(fixed_modes, m);
    const double w = root_argument(a.x);
    m[kWOk] = sqrt_arg_ok(w);
    m[kSqrt3NonZero] = is_nonzero(sqrt3());
    m[kWTooNeg] = sqrt_arg_too_negative(w);
    m[kWNonNeg] = sqrt_arg_nonneg(w);
}

// ---- zero-crossing: W >= -1e-9 --------------------------------------------------
inline constexpr ZeroCrossing zero_crossings[] = {{ZcKind::NonStrict, {kUnlocated}}};

inline void signals(const Args& a, double* z) { z[0] = sqrt_signal(root_argument(a.x)); }

// ---- assertions ------------------------------------------------------------------
inline constexpr Range kRootOfThree{23, 25, 23, 26};  // the argument 3 of sqrt(3)
inline constexpr Range kRootOfW{28, 20, 28, 40};
inline constexpr Assertion assertions[] = {
    {Check::NonNegative, kRootOfThree},
    {Check::NonNegative, kRootOfW},
    {Check::NonZero, {26, 23, 26, 24}},  // the divisor 3 of 2/3 in the projection
    {Check::NonZero, {23, 20, 23, 26}},  // sqrt(3) as the divisor of u2
    {Check::SmallNegative, kRootOfThree},
    {Check::SmallNegative, kRootOfW},
};

inline void assert_results(const Args& a, int32_t* r) {
    const int32_t* m = a.mode;
    r[0] = check_everywhere(m[kRootArgOk]);
    r[1] = check_everywhere(m[kWOk]);
    r[2] = check_everywhere(m[kDivisorNonZero]);
    r[3] = check_everywhere(m[kSqrt3NonZero]);
    r[4] = sqrt_warning(m[kRootArgNonNeg], m[kRootArgTooNeg]);
    r[5] = sqrt_warning(m[kWNonNeg], m[kWTooNeg]);
}

// ---- equation 2: x[8] = 2*pi*x[5] ------------------------------------------------
inline void omega_row(const double*, double* row) {
    clear_row<N>(row);
    row[kFrequency] = -kTwoPi;
    row[kOmega] = 1.0;
}

// ---- equation 3: x[7] = S(W) -------------------------------------------------------
inline double magnitude_residual(const Args& a) { return guarded_sqrt(root_argument(a.x)) - a.x[kMagnitude]; }

// By x[2], x[3], x[4], x[7]. The square differentiates to 2*P1(u)*u', the root
// to h*W' with h = 0.5 / S guarded (5e15 at S = 0, so all-zero currents give 0).
inline void magnitude_jacobian(const Args& a, double* j) {
    const double v1 = u1(a.x), v2 = u2(a.x);
    const double r = inv_sqrt3();
    const double h = guarded_div(0.5, guarded_sqrt(gp2(v1) + gp2(v2)));
    j[0] = h * (2.0 * gp1(v1) * kTwoThirds);
    j[1] = h * (2.0 * gp1(v1) * -kOneThird + 2.0 * gp1(v2) * r);
    j[2] = h * (2.0 * gp1(v1) * -kOneThird - 2.0 * gp1(v2) * r);
    j[3] = -1.0;
}

// ---- equations ---------------------------------------------------------------------
inline constexpr Equation equations[] = {
    {.form = Form::LinearDifferential,
     .range = {25, 8, 25, 22},
     .pattern = angle_pattern,
     .coefficients = angle_row<N>,
     .derivative_coefficients = method<angle_derivative_coefficient, false>,
     .derivatives = list<kAngle>},
    {.form = Form::NonlinearAlgebraic,
     .range = {26, 8, 26, 111},
     .pattern = projection_pattern<kProjection, kAngle>,
     .residual = method<projection_residual<kProjection, kAngle>, false>,
     .jacobian = method<projection_jacobian<kProjection, kAngle>, false>},
    {.form = Form::LinearAlgebraic, .range = {27, 8, 27, 18}, .pattern = list<kFrequency, kOmega>, .coefficients = omega_row},
    {.form = Form::NonlinearAlgebraic,
     .range = {28, 8, 28, 41},
     .pattern = list<kCurrent0, kCurrent1, kCurrent2, kMagnitude>,
     .residual = method<magnitude_residual, false>,
     .jacobian = method<magnitude_jacobian, false>},
};

inline constexpr Component component{
    .qualified_name = "Brivane.Current_Calculation",
    .n_variables = N,
    .variables = variables,
    .parameters = {},
    .equations = equations,
    .modes = {kModes, method<modes, false>},
    .zero_crossings = zero_crossings,
    .zc_signals = method<signals, false>,
    .assertions = assertions,
    .assert_results = method<assert_results, false>,
};

}  // namespace current_calc
