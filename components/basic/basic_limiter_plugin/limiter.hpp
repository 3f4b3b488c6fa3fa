// Zel.Basic.Signal.Limiter: y = u clamped to [lo, hi]; above hi it is hi,
// below lo it is lo (for lo > hi the upper limit wins). The two limits are
// modes with their zero-crossings, so the host locates where u reaches them.
#pragma once

#include "basic.hpp"
#include "zel/checks.hpp"

namespace basic_limiter {
using namespace zel;

inline constexpr int32_t N = 4;
inline constexpr int32_t kU = 2, kY = 3;

inline constexpr Variable variables[] = {
    {kU, "u", VarKind::Input, "1", "input signal", 1.0},
    {kY, "y", VarKind::Output, "1", "output, u clamped to [lo, hi]", 1.0},
};

inline constexpr Parameter parameters[] = {
    {"lo", 1, "1", "lower limit"},
    {"hi", 1, "1", "upper limit"},
};
inline constexpr int32_t kLo = slot_of(parameters, "lo");
inline constexpr int32_t kHi = slot_of(parameters, "hi");

// ---- modes and zero-crossings ---------------------------------------------------
// | mode | condition | signal  | kind   |
// | 0    | u > hi    | u - hi  | strict |
// | 1    | lo > u    | lo - u, 0 while u > hi | strict |
enum Mode : int32_t { kAbove = 0, kBelow = 1, kModes = 2 };

inline void modes(const Args& a, int32_t* m) {
    m[kAbove] = is_gt(a.x[kU], a.p[kHi]);
    m[kBelow] = is_gt(a.p[kLo], a.x[kU]);
}

inline constexpr ZeroCrossing zero_crossings[] = {{ZcKind::Strict, {basic::row(1)}},
                                                  {ZcKind::Strict, {basic::row(1)}}};
inline void signals(const Args& a, double* z) {
    z[0] = a.x[kU] - a.p[kHi];
    z[1] = signal_in_branch(!a.mode[kAbove], a.p[kLo] - a.x[kU]);  // selects only below the upper limit
}

// ---- equation -----------------------------------------------------------------
// | # | equation                                 | form                |
// | 1 | y = hi if u > hi, lo if u < lo, else u   | nonlinear algebraic |
inline double limit_residual(const Args& a) {
    if (a.mode[kAbove]) return a.x[kY] - a.p[kHi];
    if (a.mode[kBelow]) return a.x[kY] - a.p[kLo];
    return a.x[kY] - a.x[kU];
}
// By u, y.
inline void limit_jacobian(const Args& a, double* out) {
    out[0] = (a.mode[kAbove] || a.mode[kBelow]) ? 0.0 : -1.0;
    out[1] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::NonlinearAlgebraic, .range = basic::row(1), .pattern = list<kU, kY>,
     .residual = method<limit_residual>, .jacobian = method<limit_jacobian>},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Signal.Limiter",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {kModes, method<modes>},
    .zero_crossings = zero_crossings,
    .zc_signals = method<signals>,
};

}  // namespace basic_limiter
