// Brivane.Rotational_Friction_Torque: friction between two rotating members as
// a function of their relative angular velocity w = x[4] - x[3].
//
// Inside the band |w| <= vel_thr the torque is linear in w,
//     x[5] = w * brkwy_trq_th / vel_thr;
// outside it is viscous plus a signed Coulomb term that rises exponentially
// towards the breakaway torque as |w| falls,
//     x[5] = visc_coef * w + sign(w) * (Col_trq + exp(-|w| * trans_coef) * (brkwy_trq - Col_trq)).
// x[2] carries the torque with the opposite sign. The branch, |w| and sign(w)
// are taken from modes; the division by vel_thr is guarded and checked for a
// zero divisor wherever the linear law applies.
#pragma once

#include <cmath>

#include "torque_pair.hpp"
#include "zel/checks.hpp"
#include "zel/component.hpp"
#include "zel/guarded.hpp"

namespace friction {
using namespace zel;

inline constexpr int32_t N = mechanical::kTorquePairN;

inline constexpr Parameter parameters[] = {
    {"brkwy_trq", 1, "N*m", "breakaway torque, approached by the Coulomb term as |w| falls to the band edge"},
    {"Col_trq", 1, "N*m", "Coulomb friction torque, the signed term at large |w|"},
    {"visc_coef", 1, "N*m*s/rad", "viscous friction coefficient: torque per unit of w = w2 - w1"},
    {"trans_coef", 1, "s/rad", "rate at which the Coulomb term falls from breakaway to Coulomb torque with |w|"},
    {"vel_thr", 1, "rad/s", "half width of the velocity band |w| <= vel_thr in which the torque is linear in w"},
    {"brkwy_trq_th", 1, "N*m", "torque of the linear law at the band edge w = vel_thr"},
    // Accepted for compatibility with the source model.
    {"Break", 1, "1", "switch of the source model; stored, read by no method", false},
};
inline constexpr int32_t kTb = slot_of(parameters, "brkwy_trq");
inline constexpr int32_t kTc = slot_of(parameters, "Col_trq");
inline constexpr int32_t kCv = slot_of(parameters, "visc_coef");
inline constexpr int32_t kCt = slot_of(parameters, "trans_coef");
inline constexpr int32_t kWt = slot_of(parameters, "vel_thr");
inline constexpr int32_t kKb = slot_of(parameters, "brkwy_trq_th");

// ---- modes -------------------------------------------------------------------
enum Mode : int32_t {
    kInBand = 0,       // vel_thr >= |w|: the linear law applies
    kPositive = 1,     // w > 0
    kNegative = 2,     // w < 0
    kNonNegative = 3,  // w >= 0: |w| = w
    kWtNonZero = 4,    // vel_thr != 0 (true for NaN)
    kModes
};

inline void modes(const Args& in, int32_t* m) {
    const double w = mechanical::relative_velocity(in.x);
    const double wt = in.p[kWt];
    m[kInBand] = is_ge(wt, abs_direct(w));
    m[kPositive] = is_gt(w, 0.0);
    m[kNegative] = is_gt(0.0, w);
    m[kNonNegative] = is_ge(w, 0.0);
    m[kWtNonZero] = is_nonzero(wt);
}

// ---- zero-crossings ------------------------------------------------------------
inline constexpr Range kBandRange{77, 16, 77, 33};
inline constexpr Range kAbsRange{84, 73, 84, 78};
inline constexpr Range kSignRange{84, 84, 84, 90};

inline constexpr ZeroCrossing zero_crossings[] = {
    {ZcKind::NonStrict, {kBandRange}},             // vel_thr >= |w|
    {ZcKind::NonStrict, {kAbsRange, kSignRange}},  // w >= 0 and w > 0, outside the band
    {ZcKind::Strict, {kUnlocated}},                // vel_thr != 0 wherever the band applies
    {ZcKind::Strict, {kSignRange}},                // w < 0, outside the band and for w <= 0
};

inline void signals(const Args& in, double* z) {
    const double w = mechanical::relative_velocity(in.x);
    const double wt = in.p[kWt];
    const int32_t in_band = in.mode[kInBand];
    z[0] = wt - abs_direct(w);
    z[1] = signal_in_branch(!in_band, w);
    // OR of "outside the band" (|w| > vel_thr) and the divisor check |vel_thr| > 0.
    z[2] = or_signal(nonzero_signal(wt), abs_direct(w) - wt);
    z[3] = signal_in_branch(!in_band && !in.mode[kPositive], -w);
}

// ---- assertions ----------------------------------------------------------------
inline constexpr Assertion assertions[] = {{Check::NonZero, {79, 45, 79, 52}}};

inline void assert_results(const Args& in, int32_t* r) { r[0] = check_in_branch(in.mode[kInBand], in.mode[kWtNonZero]); }

// ---- equation 0: the friction law ---------------------------------------------
// exp(-(|w| * trans_coef)), |w| from mode 3.
inline double transition(const Args& in, double w) {
    return std::exp(-(abs_by_mode(w, in.mode[kNonNegative]) * in.p[kCt]));
}

inline double torque_residual(const Args& in) {
    const double* p = in.p;
    const double w = mechanical::relative_velocity(in.x);
    if (in.mode[kInBand]) return in.x[5] - guarded_div(w * p[kKb], p[kWt]);
    const double s = sign_by_modes(in.mode[kPositive], in.mode[kNegative]);
    const double e = transition(in, w);
    return in.x[5] - (p[kCv] * w + s * (p[kTc] + e * (p[kTb] - p[kTc])));
}

// By x[3], x[4], x[5]. In the band the quotient rule with the guard on
// vel_thr^2, so both velocity entries are 0 for vel_thr = 0; outside it
// sign(w) is a constant and d|w|/dw = +-1 from mode 3.
inline void torque_jacobian(const Args& in, double* out) {
    const double* p = in.p;
    const double w = mechanical::relative_velocity(in.x);
    if (in.mode[kInBand]) {
        const double wt = p[kWt];
        out[0] = guarded_div(p[kKb] * wt, wt * wt);
        out[1] = -guarded_div(p[kKb] * wt, wt * wt);
    } else {
        const double s = sign_by_modes(in.mode[kPositive], in.mode[kNegative]);
        const double sigma = abs_slope_by_mode(in.mode[kNonNegative]);
        const double e = transition(in, w);
        const double coulomb = sigma * p[kCt] * e * (p[kTb] - p[kTc]) * s;
        out[0] = p[kCv] - coulomb;
        out[1] = coulomb - p[kCv];
    }
    out[2] = 1.0;
}

inline constexpr Equation equations[] = {
    {.form = Form::NonlinearAlgebraic,
     .range = {77, 15, 84, 90},
     .pattern = list<3, 4, 5>,
     .residual = method<torque_residual>,
     .jacobian = method<torque_jacobian>},
    {.form = Form::LinearAlgebraic,
     .range = {86, 12, 86, 29},
     .pattern = mechanical::opposite_torque_pattern,
     .coefficients = mechanical::opposite_torque_row},
};

inline constexpr Component component{
    .qualified_name = "Brivane.Rotational_Friction_Torque",
    .n_variables = N,
    .variables = mechanical::torque_pair_variables<mechanical::TorqueEnters::AtW2>,
    .parameters = parameters,
    .equations = equations,
    .modes = {kModes, method<modes>},
    .zero_crossings = zero_crossings,
    .zc_signals = method<signals>,
    .assertions = assertions,
    .assert_results = method<assert_results>,
};

}  // namespace friction
