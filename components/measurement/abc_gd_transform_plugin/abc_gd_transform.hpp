// Brivane.Dovlet.abc_gd_transform: the amplitude-invariant transform between
// three phase quantities and two orthogonal components plus a zero-sequence
// component, in both directions, with fixed constants.
//   forward  (x[2], x[3], x[4]) -> (x[11], x[12], x[13]):
//     g = (2/3)*a - (1/3)*b - (1/3)*c,   d = (b - c) / sqrt(3),   z = (a + b + c) / 3
//   backward (x[5], x[6], x[7]) -> (x[8], x[9], x[10]):
//     a = g + z,   b = -g/2 + (sqrt(3)/2)*d + z,   c = -g/2 - (sqrt(3)/2)*d + z
// Six linear algebraic equations; no angle, no parameters, no variable read by
// any method. The constants sqrt(3) and the constant divisors carry the checks
// of numeric constants, with fixed modes except "sqrt(3) is non-zero", which is
// evaluated on the computed root.
#pragma once

#include <cstdint>

#include "fixed_checks.hpp"
#include "zel/checks.hpp"
#include "zel/component.hpp"

namespace abc_gd_transform {
using namespace zel;
using namespace measurement;

inline constexpr int32_t N = 14;

// The transform is linear with fixed constants: every quantity keeps the unit
// of what is transformed (a current, a voltage, a flux); "1" stands for it.
inline constexpr Variable variables[] = {
    {2, "a", VarKind::Input, "1", "phase 0 quantity to transform forward (any unit)", 1.0},
    {3, "b", VarKind::Input, "1", "phase 1 quantity to transform forward", 1.0},
    {4, "c", VarKind::Input, "1", "phase 2 quantity to transform forward", 1.0},
    {5, "g_in", VarKind::Input, "1", "first orthogonal component to transform back (on phase 0)", 1.0},
    {6, "d_in", VarKind::Input, "1", "second orthogonal component to transform back (90 degrees ahead)", 1.0},
    {7, "z_in", VarKind::Input, "1", "zero-sequence component to transform back", 1.0},
    {8, "a_out", VarKind::Output, "1", "phase 0 quantity of g_in, d_in, z_in: g_in + z_in", 1.0},
    {9, "b_out", VarKind::Output, "1", "phase 1 quantity of g_in, d_in, z_in", 1.0},
    {10, "c_out", VarKind::Output, "1", "phase 2 quantity of g_in, d_in, z_in", 1.0},
    {11, "g", VarKind::Output, "1", "first orthogonal component of a, b, c (on phase 0): (2a - b - c)/3", 1.0},
    {12, "d", VarKind::Output, "1", "second orthogonal component of a, b, c: (b - c)/sqrt(3)", 1.0},
    {13, "z", VarKind::Output, "1", "zero-sequence component of a, b, c: (a + b + c)/3", 1.0},
};

inline constexpr double kTwoThirds = 2.0 / 3.0;  // 0.6666666666666666
inline constexpr double kOneThird = 1.0 / 3.0;   // 0.3333333333333333

// ---- modes -------------------------------------------------------------------
enum Mode : int32_t {
    kRootArgOk = 0,          // 3 >= -1e-9                         (fixed 1)
    kHalfDivisorNonZero = 1, // the divisor 2 of the backward rows  (fixed 1)
    kThirdDivisorNonZero = 2,// the divisor 3 of the forward rows   (fixed 1)
    kSqrt3NonZero = 3,       // sqrt(3) != 0 on the computed root (NaN counts as non-zero)
    kRootArgTooNeg = 4,      // 3 < -1e-9                          (fixed 0)
    kRootArgNonNeg = 5,      // 3 >= 0                             (fixed 1)
    kModes = 6,
};

inline constexpr FixedMode fixed_modes[] = {
    {kRootArgOk, 1},
    {kHalfDivisorNonZero, 1},
    {kThirdDivisorNonZero, 1},
    {kRootArgTooNeg, 0},
    {kRootArgNonNeg, 1},
};
static_assert(sqrt_arg_ok(kRootArgument) == 1 && sqrt_arg_too_negative(kRootArgument) == 0 &&
                  sqrt_arg_nonneg(kRootArgument) == 1 && is_nonzero(2.0) == 1 && is_nonzero(3.0) == 1,
              "the fixed modes are the checks of their constant operands");

// Reads nothing but the constants.
inline void modes(const Args&, int32_t* m) {
    write_fixed_modes(fixed_modes, m);
    m[kSqrt3NonZero] = is_nonzero(sqrt3());
}

// ---- assertions ------------------------------------------------------------------
inline constexpr Range kRootOfThree{21, 25, 21, 26};  // the argument 3 of sqrt(3)
inline constexpr Assertion assertions[] = {
    {Check::NonNegative, kRootOfThree},
    {Check::NonZero, {25, 19, 25, 20}},  // constant divisor of the backward rows
    {Check::NonZero, {20, 20, 20, 21}},  // constant divisor of the forward rows
    {Check::NonZero, {21, 20, 21, 26}},  // sqrt(3) as the divisor of d
    {Check::SmallNegative, kRootOfThree},
};

inline void assert_results(const Args& a, int32_t* r) {
    const int32_t* m = a.mode;
    r[0] = check_everywhere(m[kRootArgOk]);
    r[1] = check_everywhere(m[kHalfDivisorNonZero]);
    r[2] = check_everywhere(m[kThirdDivisorNonZero]);
    r[3] = check_everywhere(m[kSqrt3NonZero]);
    r[4] = sqrt_warning(m[kRootArgNonNeg], m[kRootArgTooNeg]);
}

// ---- forward rows ----------------------------------------------------------------
// x[11] = (2/3)*x[2] - (1/3)*x[3] - (1/3)*x[4]
inline void g_row(const double*, double* row) {
    clear_row<N>(row);
    row[2] = -kTwoThirds;
    row[3] = kOneThird;
    row[4] = kOneThird;
    row[11] = 1.0;
}
// x[12] = (x[3] - x[4]) / sqrt(3), through the guarded reciprocal of sqrt(3).
inline void d_row(const double*, double* row) {
    clear_row<N>(row);
    const double r = inv_sqrt3();
    row[3] = -r;
    row[4] = r;
    row[12] = 1.0;
}
// x[13] = (x[2] + x[3] + x[4]) / 3
inline void z_row(const double*, double* row) {
    clear_row<N>(row);
    row[2] = -kOneThird;
    row[3] = -kOneThird;
    row[4] = -kOneThird;
    row[13] = 1.0;
}

// ---- backward rows -----------------------------------------------------------------
// x[8] = x[5] + x[7]
inline void a_row(const double*, double* row) {
    clear_row<N>(row);
    row[5] = -1.0;
    row[7] = -1.0;
    row[8] = 1.0;
}
// x[9] = -0.5*x[5] + (sqrt(3)/2)*x[6] + x[7]
inline void b_row(const double*, double* row) {
    clear_row<N>(row);
    const double h = half_sqrt3();
    row[5] = 0.5;
    row[6] = -h;
    row[7] = -1.0;
    row[9] = 1.0;
}
// x[10] = -0.5*x[5] - (sqrt(3)/2)*x[6] + x[7]
inline void c_row(const double*, double* row) {
    clear_row<N>(row);
    const double h = half_sqrt3();
    row[5] = 0.5;
    row[6] = h;
    row[7] = -1.0;
    row[10] = 1.0;
}

// ---- equations ---------------------------------------------------------------------
inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = {20, 4, 20, 55}, .pattern = list<2, 3, 4, 11>, .coefficients = g_row},
    {.form = Form::LinearAlgebraic, .range = {21, 4, 21, 54}, .pattern = list<3, 4, 12>, .coefficients = d_row},
    {.form = Form::LinearAlgebraic, .range = {22, 4, 22, 55}, .pattern = list<2, 3, 4, 13>, .coefficients = z_row},
    {.form = Form::LinearAlgebraic, .range = {24, 4, 24, 36}, .pattern = list<5, 7, 8>, .coefficients = a_row},
    {.form = Form::LinearAlgebraic, .range = {25, 4, 25, 62}, .pattern = list<5, 6, 7, 9>, .coefficients = b_row},
    {.form = Form::LinearAlgebraic, .range = {26, 4, 26, 62}, .pattern = list<5, 6, 7, 10>, .coefficients = c_row},
};

inline constexpr Component component{
    .qualified_name = "Brivane.Dovlet.abc_gd_transform",
    .n_variables = N,
    .variables = variables,
    .parameters = {},
    .equations = equations,
    .modes = {kModes, method<modes, false>},
    .assertions = assertions,
    .assert_results = method<assert_results, false>,
};

}  // namespace abc_gd_transform
