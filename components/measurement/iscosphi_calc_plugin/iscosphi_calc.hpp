// Brivane.IsCosPhi_Calculation: from three phase currents x[2], x[3], x[4] and a
// frequency x[5] it integrates the angle x[7] (der(x[7]) = 2*pi*x[5]) and gives
// the current component x[6] in phase with that angle. No parameters; the one
// check is that of the constant divisor of 2/3, with its fixed mode.
#pragma once

#include <cstdint>

#include "fixed_checks.hpp"
#include "phase_projection.hpp"
#include "zel/checks.hpp"
#include "zel/component.hpp"

namespace iscosphi_calc {
using namespace zel;
using namespace measurement;

inline constexpr int32_t N = 8;
inline constexpr int32_t kProjection = 6, kAngle = 7;

inline constexpr Variable variables[] = {
    measured_inputs[0], measured_inputs[1], measured_inputs[2], measured_inputs[3],
    in_phase_current(kProjection), reference_angle(kAngle),
};

// ---- mode and assertion: the divisor 3 of 2/3 is non-zero ---------------------------
enum Mode : int32_t { kDivisorNonZero = 0, kModes = 1 };

inline constexpr FixedMode fixed_modes[] = {{kDivisorNonZero, 1}};
static_assert(is_nonzero(3.0) == 1, "the fixed mode is the check of its constant operand");

inline void modes(const Args&, int32_t* m) { write_fixed_modes(fixed_modes, m); }

inline constexpr Assertion assertions[] = {{Check::NonZero, {22, 23, 22, 24}}};

inline void assert_results(const Args& a, int32_t* r) { r[0] = check_everywhere(a.mode[kDivisorNonZero]); }

// ---- equations ---------------------------------------------------------------------
inline constexpr Equation equations[] = {
    {.form = Form::LinearDifferential,
     .range = {21, 8, 21, 22},
     .pattern = angle_pattern,
     .coefficients = angle_row<N>,
     .derivative_coefficients = method<angle_derivative_coefficient, false>,
     .derivatives = list<kAngle>},
    {.form = Form::NonlinearAlgebraic,
     .range = {22, 8, 22, 111},
     .pattern = projection_pattern<kProjection, kAngle>,
     .residual = method<projection_residual<kProjection, kAngle>, false>,
     .jacobian = method<projection_jacobian<kProjection, kAngle>, false>},
};

inline constexpr Component component{
    .qualified_name = "Brivane.IsCosPhi_Calculation",
    .n_variables = N,
    .variables = variables,
    .parameters = {},
    .equations = equations,
    .modes = {kModes, method<modes, false>},
    .assertions = assertions,
    .assert_results = method<assert_results, false>,
};

}  // namespace iscosphi_calc
