// What the elements of the basic library share.
//
// Source ranges name the element and point at a row of its equation table
// (line = row number from 1, column 1); a zero-crossing points at the row of
// the equation whose branch it decides.
//
// Ports follow the node balance of the netlists: a through variable of kind
// ThroughIn is counted from the node into the element (for a two-terminal
// branch: from the first node through the element into the second), one of
// kind ThroughOut from the element into the node.
#pragma once

#include <array>
#include <cstddef>

#include "zel/component.hpp"

namespace basic {

inline constexpr zel::Range row(int64_t r) { return {r, 1, r, 1}; }

// A command variable switches at this value: open (breaker) or on (fault)
// from 0.5 on.
inline constexpr double kCommandThreshold = 0.5;

// x[A] - x[B] = 0.
template <int32_t N, int32_t A, int32_t B>
inline void equal_row(const double*, double* row) {
    zel::clear_row<N>(row);
    row[A] = 1.0;
    row[B] = -1.0;
}

// x[A] + x[B] = 0.
template <int32_t N, int32_t A, int32_t B>
inline void opposite_row(const double*, double* row) {
    zel::clear_row<N>(row);
    row[A] = 1.0;
    row[B] = 1.0;
}

// x[Sum] = x[First] + x[First + 1] + x[First + 2]: the total of three phase currents.
template <int32_t N, int32_t First, int32_t Sum>
inline void phase_total_row(const double*, double* row) {
    zel::clear_row<N>(row);
    row[First] = -1.0;
    row[First + 1] = -1.0;
    row[First + 2] = -1.0;
    row[Sum] = 1.0;
}

// Two variable tables as one, in order.
template <std::size_t A, std::size_t B>
constexpr std::array<zel::Variable, A + B> join(const std::array<zel::Variable, A>& a,
                                                const std::array<zel::Variable, B>& b) {
    std::array<zel::Variable, A + B> r{};
    for (std::size_t k = 0; k < A; ++k) r[k] = a[k];
    for (std::size_t k = 0; k < B; ++k) r[A + k] = b[k];
    return r;
}

// The derivative coefficient of a differential equation: a parameter slot, or 1.
template <int32_t Slot>
inline double slot_coefficient(const zel::Args& a) { return a.p[Slot]; }
inline double unit_coefficient(const zel::Args&) { return 1.0; }

}  // namespace basic
