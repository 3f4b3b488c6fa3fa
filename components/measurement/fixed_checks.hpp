// Checks whose operands are numeric constants, and the constant sqrt(3).
//
// A check on a numeric constant (the argument 3 of sqrt(3), a constant
// divisor) keeps its assertion, but its condition cannot change: its modes are
// table data with their fixed values, written by GRP_MODES as they stand and
// without a zero-crossing. Only "sqrt(3) is non-zero" is evaluated at each
// call, on the computed root.
//
// sqrt(3) and the quantities made from it (1/sqrt(3), sqrt(3)/2) are computed
// from std::sqrt(3.0), never stored as decimal literals.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "zel/guarded.hpp"

namespace measurement {

struct FixedMode {
    int32_t mode;   // index in the mode vector
    int32_t value;  // 0 or 1, fixed by the constant operands
};

inline void write_fixed_modes(std::span<const FixedMode> table, int32_t* m) {
    for (const FixedMode& f : table) m[f.mode] = f.value;
}

// The root argument of sqrt(3).
inline constexpr double kRootArgument = 3.0;

// A square root of a non-negative numeric constant is a plain sqrt.
inline double sqrt3() { return std::sqrt(kRootArgument); }

// 1/sqrt(3): the reciprocal through the guarded division (1e16 if the root were 0).
inline double inv_sqrt3() { return zel::guarded_div(1.0, sqrt3()); }

// sqrt(3)/2, written as sqrt(3) * 0.5.
inline double half_sqrt3() { return sqrt3() * 0.5; }

}  // namespace measurement
