// Tresvale.sm: modes, zero-crossing signal and assertion results. No equation
// reads a mode; they watch the square root of equation 16 and the divisions by
// the mechanical and rotor-circuit bases.
#pragma once

#include "sm_voltage.hpp"
#include "zel/checks.hpp"

namespace sm {

enum Mode : int32_t {
    kRootOk = 0,          // W >= -1e-9
    kBaseWNonZero = 1,    // base_wMechanical != 0
    kBaseEfdNonZero = 2,  // base_rotor_circuit_efd != 0
    kBaseIfdNonZero = 3,  // base_rotor_circuit_ifd != 0
    kRootTooNegative = 4, // W < -1e-9
    kRootNonNegative = 5, // W >= 0
    kModes = 6,
};

// The six conditions from the square-root argument W and the parameter block.
inline void modes_of(double W, const double* p, int32_t* m) {
    m[kRootOk] = sqrt_arg_ok(W);
    m[kBaseWNonZero] = is_nonzero(p[kBaseW]);
    m[kBaseEfdNonZero] = is_nonzero(p[kBaseEfd]);
    m[kBaseIfdNonZero] = is_nonzero(p[kBaseIfd]);
    m[kRootTooNegative] = sqrt_arg_too_negative(W);
    m[kRootNonNegative] = sqrt_arg_nonneg(W);
}

inline void modes(const Args& a, int32_t* m) { modes_of(voltage_square(per_unit(a.x, a.p)), a.p, m); }

// z0 = W + 1e-9 (kind 0: mode 0 holds where z0 >= 0).
inline double root_signal(const Args& a) { return sqrt_signal(voltage_square(per_unit(a.x, a.p))); }

// Results 0-3 are the error checks of modes 0-3; result 4 the small-negative
// warning of W, which fails exactly for -1e-9 <= W < 0.
inline void assert_results(const Args& a, int32_t* r) {
    const int32_t* m = a.mode;
    r[0] = m[kRootOk] ? 1 : 0;
    r[1] = m[kBaseWNonZero] ? 1 : 0;
    r[2] = m[kBaseEfdNonZero] ? 1 : 0;
    r[3] = m[kBaseIfdNonZero] ? 1 : 0;
    r[4] = sqrt_warning(m[kRootNonNegative], m[kRootTooNegative]);
}

}  // namespace sm
