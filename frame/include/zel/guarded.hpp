// Guarded arithmetic: every division, power and square root of a method goes
// through these, so no method ever faults or produces a NaN from a zero divisor
// or a slightly negative root argument. Domain errors are reported separately
// through modes and assertions (see checks.hpp).
#pragma once

#include <cmath>

namespace zel {

inline constexpr double kDivisorSubstitute = 1e-16;
inline constexpr double kSubstituteReciprocal = 1e16;  // == 1 / 1e-16
inline constexpr double kPowClamp = 1.7e308;
inline constexpr double kSqrtTolerance = 1e-9;

// a / b, with an exactly zero divisor (+0.0 or -0.0) replaced by 1e-16.
// Any other divisor, however small, and a NaN divisor are used unchanged.
inline double guarded_div(double a, double b) { return a / (b == 0.0 ? kDivisorSubstitute : b); }

// pow with a sign-preserving odd extension for negative bases with a
// non-integer exponent, clamped to +-1.7e308. NaN results stay NaN.
inline double guarded_pow(double b, double e) {
    double r;
    if (b < 0.0 && (std::isnan(e) || std::floor(e) != e)) {
        r = -std::pow(-b, e);
    } else {
        r = std::pow(b, e);
    }
    if (r >= kPowClamp) return kPowClamp;
    if (r <= -kPowClamp) return -kPowClamp;
    return r;
}

// Square root that keeps the sign of its argument: -sqrt(-x) for x < 0.
// NaN gives NaN and -0.0 gives -0.0.
inline double guarded_sqrt(double x) { return x < 0.0 ? -std::sqrt(-x) : std::sqrt(x); }

// Derivative factor of guarded_sqrt(u) by u: 0.5 / guarded_sqrt(u), guarded,
// so 5e15 at u = 0 rather than infinity.
inline double guarded_sqrt_slope(double u) { return guarded_div(0.5, guarded_sqrt(u)); }

}  // namespace zel
