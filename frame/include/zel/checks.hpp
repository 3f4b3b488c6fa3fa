// Conditions, modes and the quantities derived from them.
//
// GRP_MODES evaluates every condition of a component once and writes it as an
// int32 0/1; residuals, Jacobians, signals and assertions only read modes.
// Comparisons follow IEEE rules: an ordered comparison with NaN is false, a
// test y != 0 is true for NaN.
#pragma once

#include <cstdint>

#include "zel/guarded.hpp"

namespace zel {

inline constexpr int32_t mode_of(bool condition) { return condition ? 1 : 0; }

// ---- conditions as GRP_MODES evaluates them --------------------------------
inline constexpr int32_t is_nonzero(double y) { return mode_of(!(y == 0.0)); }  // true for NaN
inline constexpr int32_t is_ge(double a, double b) { return mode_of(a >= b); }
inline constexpr int32_t is_gt(double a, double b) { return mode_of(a > b); }
// The three modes of a square-root argument x.
inline constexpr int32_t sqrt_arg_ok(double x) { return mode_of(x >= -kSqrtTolerance); }      // error check
inline constexpr int32_t sqrt_arg_nonneg(double x) { return mode_of(x >= 0.0); }               // warning, part 1
inline constexpr int32_t sqrt_arg_too_negative(double x) { return mode_of(x < -kSqrtTolerance); }  // warning, part 2

// ---- quantities read from modes --------------------------------------------
// |y| from the mode of y >= 0.
inline constexpr double abs_by_mode(double y, int32_t ge_zero) { return ge_zero ? y : -y; }
// d|y|/dy from the mode of y >= 0.
inline constexpr double abs_slope_by_mode(int32_t ge_zero) { return ge_zero ? 1.0 : -1.0; }
// sign(y) from the modes of y > 0 and y < 0 (0 when neither is set).
inline constexpr double sign_by_modes(int32_t gt_zero, int32_t lt_zero) {
    return gt_zero ? 1.0 : (lt_zero ? -1.0 : 0.0);
}

// ---- assertion results ------------------------------------------------------
// A check that applies everywhere: its mode.
inline constexpr int32_t check_everywhere(int32_t check) { return check ? 1 : 0; }
// A check that applies only inside a branch holds wherever the branch is inactive.
inline constexpr int32_t check_in_branch(int32_t branch_active, int32_t check) { return branch_active ? (check ? 1 : 0) : 1; }
// The small-negative warning of a square-root argument fails exactly for -1e-9 <= x < 0.
inline constexpr int32_t sqrt_warning(int32_t nonneg, int32_t too_negative) { return (nonneg || too_negative) ? 1 : 0; }

// ---- zero-crossing signals --------------------------------------------------
// Signal of a divisor check y != 0 (strict part).
inline double nonzero_signal(double y) { return y >= 0.0 ? y : -y; }
// Signal of a square-root check x >= -1e-9 (kind 0).
inline constexpr double sqrt_signal(double x) { return x + kSqrtTolerance; }
// OR of two conditions: the larger signal; b only when strictly larger, so a
// NaN in either operand yields a.
inline constexpr double or_signal(double a, double b) { return b > a ? b : a; }
// A condition that only selects inside a branch: its signal s while the branch
// is active, 0.0 while it is not.
inline constexpr double signal_in_branch(int32_t branch_active, double s) { return branch_active ? s : 0.0; }

// ---- values computed directly (GRP_MODES and GRP_ZC, never residuals) --------
// |y| from y itself: y when y >= 0, else -y (NaN stays NaN, -0.0 stays -0.0).
inline constexpr double abs_direct(double y) { return y >= 0.0 ? y : -y; }

}  // namespace zel
