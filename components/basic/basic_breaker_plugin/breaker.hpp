// Zel.Basic.Electrical.Breaker: a three-pole circuit breaker between two
// three-phase nodes. The open command cmd is a variable; from cmd >= 0.5 on,
// each pole goes on conducting until its current next passes through zero
// and opens there. cmd < 0.5 closes every pole at once.
//
// A closed pole is the resistance R_closed, an open one the conductance
// G_open (give it a small positive value where the pole is in series with
// an inductance, so that the open pole leaves the current a path).
//
// A plug-in keeps no state, so each pole keeps its own in two latch
// variables that its modes set and GRP_MODES reads back: s (1 closed, 0 open)
// and arm (the sign of the current whose zero the pole waits for, 0 when not
// waiting). Between events the latches and the modes stay frozen.
#pragma once

#include "basic.hpp"
#include "zel/checks.hpp"

namespace basic_breaker {
using namespace zel;

inline constexpr int32_t N = 18;
inline constexpr int32_t kCmd = 2, kN1 = 3, kN2 = 6, kI = 9, kS = 12, kArm = 15;

inline constexpr Variable variables[] = {
    {kCmd, "cmd", VarKind::Input, "1", "open command: the poles open from cmd >= 0.5 on, each at its next current zero", 1.0},
    {3, "n1_a", VarKind::Across, "V", "first node, phase a", 100.0},
    {4, "n1_b", VarKind::Across, "V", "first node, phase b", 100.0},
    {5, "n1_c", VarKind::Across, "V", "first node, phase c", 100.0},
    {6, "n2_a", VarKind::Across, "V", "second node, phase a", 100.0},
    {7, "n2_b", VarKind::Across, "V", "second node, phase b", 100.0},
    {8, "n2_c", VarKind::Across, "V", "second node, phase c", 100.0},
    {9, "i_a", VarKind::ThroughIn, "A", "pole a current, first node to second", 10.0},
    {10, "i_b", VarKind::ThroughIn, "A", "pole b current, first node to second", 10.0},
    {11, "i_c", VarKind::ThroughIn, "A", "pole c current, first node to second", 10.0},
    {12, "s_a", VarKind::Internal, "1", "pole a latch: 1 closed, 0 open", 1.0},
    {13, "s_b", VarKind::Internal, "1", "pole b latch: 1 closed, 0 open", 1.0},
    {14, "s_c", VarKind::Internal, "1", "pole c latch: 1 closed, 0 open", 1.0},
    {15, "arm_a", VarKind::Internal, "1", "pole a latch: sign of the current it waits to pass zero, 0 none", 1.0},
    {16, "arm_b", VarKind::Internal, "1", "pole b latch: sign of the current it waits to pass zero, 0 none", 1.0},
    {17, "arm_c", VarKind::Internal, "1", "pole c latch: sign of the current it waits to pass zero, 0 none", 1.0},
};

inline constexpr Parameter parameters[] = {
    {"R_closed", 1, "Ohm", "resistance of a closed pole"},
    {"G_open", 1, "S", "conductance of an open pole"},
};
inline constexpr int32_t kRc = slot_of(parameters, "R_closed");
inline constexpr int32_t kGo = slot_of(parameters, "G_open");

// ---- modes: three per pole, pole k at 3k ---------------------------------------
// | mode   | condition                                              |
// | 3k     | pole k conducts                                        |
// | 3k + 1 | pole k waits for its positive current to pass zero     |
// | 3k + 2 | pole k waits for its negative current to pass zero     |
enum PoleMode : int32_t { kClosed = 0, kArmedPositive = 1, kArmedNegative = 2, kModesPerPole = 3 };
inline constexpr int32_t kModes = 3 * kModesPerPole;

struct Pole {
    int32_t closed, armed_positive, armed_negative;
    friend constexpr bool operator==(const Pole&, const Pole&) = default;
};

// A pole's next state from the command, its latches (as the last event left
// them) and its current. A NaN current opens an armed pole.
constexpr Pole next_pole(bool open_commanded, double latch_closed, double latch_arm, double i) {
    constexpr Pole closed{1, 0, 0}, open{0, 0, 0}, wait_positive{1, 1, 0}, wait_negative{1, 0, 1};
    if (!open_commanded) return closed;
    if (!(latch_closed >= 0.5)) return open;                             // an open pole stays open
    if (latch_arm >= 0.5) return i > 0.0 ? wait_positive : open;         // opens once its current has passed zero
    if (latch_arm <= -0.5) return i < 0.0 ? wait_negative : open;
    if (i > 0.0) return wait_positive;                                   // just commanded
    if (i < 0.0) return wait_negative;
    return open;                                                         // no current to wait for
}

inline bool open_commanded(const double* x) { return x[kCmd] >= basic::kCommandThreshold; }

inline void modes(const Args& a, int32_t* m) {
    const bool open = open_commanded(a.x);
    for (int32_t k = 0; k < 3; ++k) {
        const Pole p = next_pole(open, a.x[kS + k], a.x[kArm + k], a.x[kI + k]);
        m[kModesPerPole * k + kClosed] = p.closed;
        m[kModesPerPole * k + kArmedPositive] = p.armed_positive;
        m[kModesPerPole * k + kArmedNegative] = p.armed_negative;
    }
}

// ---- zero-crossings ------------------------------------------------------------
// | # | signal                                   | kind       | condition            |
// | 0 | cmd - 0.5                                | non-strict | cmd >= 0.5           |
// | k | +-i_k while pole k waits, else 0         | strict     | the current's sign   |
inline constexpr ZeroCrossing zero_crossings[] = {
    {ZcKind::NonStrict, {basic::row(1)}},
    {ZcKind::Strict, {basic::row(1)}},
    {ZcKind::Strict, {basic::row(2)}},
    {ZcKind::Strict, {basic::row(3)}},
};

inline double waiting_signal(const int32_t* m, double i) {
    if (m[kArmedPositive]) return i;
    return signal_in_branch(m[kArmedNegative], -i);
}

inline void signals(const Args& a, double* z) {
    z[0] = a.x[kCmd] - basic::kCommandThreshold;
    for (int32_t k = 0; k < 3; ++k) z[1 + k] = waiting_signal(a.mode + kModesPerPole * k, a.x[kI + k]);
}

// ---- equations -------------------------------------------------------------------
// | #     | equation                                                          | form                |
// | 1-3   | closed: n1_k - n2_k = R_closed i_k;  open: i_k = G_open (n1_k - n2_k) | nonlinear algebraic |
// | 4-6   | s_k = 1 while pole k conducts, else 0                             | nonlinear algebraic |
// | 7-9   | arm_k = +1 / -1 while pole k waits for a positive / negative zero | nonlinear algebraic |
template <int32_t K>
inline double pole_residual(const Args& a) {
    const double drop = a.x[kN1 + K] - a.x[kN2 + K], i = a.x[kI + K];
    if (a.mode[kModesPerPole * K + kClosed]) return drop - a.p[kRc] * i;
    return i - a.p[kGo] * drop;
}
// By n1_k, n2_k, i_k.
template <int32_t K>
inline void pole_jacobian(const Args& a, double* out) {
    if (a.mode[kModesPerPole * K + kClosed]) {
        out[0] = 1.0;
        out[1] = -1.0;
        out[2] = -a.p[kRc];
    } else {
        out[0] = -a.p[kGo];
        out[1] = a.p[kGo];
        out[2] = 1.0;
    }
}

// A mode is set when non-zero.
inline double set(int32_t mode) { return mode ? 1.0 : 0.0; }

template <int32_t K>
inline double state_latch_residual(const Args& a) {
    return a.x[kS + K] - set(a.mode[kModesPerPole * K + kClosed]);
}
template <int32_t K>
inline double arm_latch_residual(const Args& a) {
    const int32_t* m = a.mode + kModesPerPole * K;
    return a.x[kArm + K] - (set(m[kArmedPositive]) - set(m[kArmedNegative]));
}
inline void unit_jacobian(const Args&, double* out) { out[0] = 1.0; }

template <int32_t K>
inline constexpr Equation pole_equation{.form = Form::NonlinearAlgebraic,
                                        .range = basic::row(1 + K),
                                        .pattern = list<kN1 + K, kN2 + K, kI + K>,
                                        .residual = method<pole_residual<K>>,
                                        .jacobian = method<pole_jacobian<K>>};
template <int32_t K>
inline constexpr Equation state_latch_equation{.form = Form::NonlinearAlgebraic,
                                               .range = basic::row(4 + K),
                                               .pattern = list<kS + K>,
                                               .residual = method<state_latch_residual<K>>,
                                               .jacobian = method<unit_jacobian>};
template <int32_t K>
inline constexpr Equation arm_latch_equation{.form = Form::NonlinearAlgebraic,
                                             .range = basic::row(7 + K),
                                             .pattern = list<kArm + K>,
                                             .residual = method<arm_latch_residual<K>>,
                                             .jacobian = method<unit_jacobian>};

inline constexpr Equation equations[] = {
    pole_equation<0>,        pole_equation<1>,        pole_equation<2>,
    state_latch_equation<0>, state_latch_equation<1>, state_latch_equation<2>,
    arm_latch_equation<0>,   arm_latch_equation<1>,   arm_latch_equation<2>,
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Electrical.Breaker",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {kModes, method<modes>},
    .zero_crossings = zero_crossings,
    .zc_signals = method<signals>,
};

}  // namespace basic_breaker
