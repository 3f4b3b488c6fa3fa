// Tresvale.sm: a three-phase wound-field synchronous machine in per-unit rotor
// (d, q) coordinates, with a field winding between fd_p and fd_n, one d-axis
// and two q-axis damper windings, rotor speed and angle, and the per-unit
// stator voltage magnitude. 26 variables, 17 equations (7 linear), 6 modes,
// 1 zero-crossing, 5 assertions, a 47-slot parameter block.
//
// Layout in sm_layout.hpp, per-unit quantities in sm_per_unit.hpp, formulas
// in sm_electrical.hpp (0-13), sm_mechanical.hpp (14, 15), sm_voltage.hpp
// (16) and the checks in sm_checks.hpp.
#pragma once

#include "sm_checks.hpp"
#include "sm_electrical.hpp"
#include "sm_mechanical.hpp"
#include "sm_voltage.hpp"

namespace sm {

inline constexpr Equation equations[] = {
    // 0: ia + ib + ic = 0
    {.form = Form::LinearAlgebraic, .range = {150, 8, 150, 31}, .pattern = list<11, 12, 13>,
     .coefficients = row_current_sum},
    // 1, 2: stator voltage equations, carrying der(psid) and der(psiq)
    {.form = Form::NonlinearDifferential, .range = {177, 12, 177, 78},
     .pattern = list<2, 8, 9, 10, 11, 12, 13, 15, 25>, .residual = method<stator_d>,
     .jacobian = method<stator_d_jacobian>, .derivative_coefficients = method<one_over_omega>,
     .derivatives = list<kPsiD>},
    {.form = Form::NonlinearDifferential, .range = {178, 12, 178, 78},
     .pattern = list<2, 8, 9, 10, 11, 12, 13, 14, 25>, .residual = method<stator_q>,
     .jacobian = method<stator_q_jacobian>, .derivative_coefficients = method<one_over_omega>,
     .derivatives = list<kPsiQ>},
    // 3-6: field and damper windings, carrying der(psifd), der(psi1d), der(psi1q), der(psi2q)
    {.form = Form::LinearDifferential, .range = {181, 12, 181, 88}, .pattern = list<4, 5, 20>,
     .coefficients = row_field_winding, .derivative_coefficients = method<one_over_omega>,
     .derivatives = list<kPsiFd>},
    {.form = Form::LinearDifferential, .range = {182, 12, 182, 74}, .pattern = list<21>,
     .coefficients = row_damper_1d, .derivative_coefficients = method<one_over_omega>,
     .derivatives = list<kPsi1d>},
    {.form = Form::LinearDifferential, .range = {183, 12, 183, 74}, .pattern = list<22>,
     .coefficients = row_damper_1q, .derivative_coefficients = method<one_over_omega>,
     .derivatives = list<kPsi1q>},
    {.form = Form::LinearDifferential, .range = {184, 12, 184, 74}, .pattern = list<23>,
     .coefficients = row_damper_2q, .derivative_coefficients = method<one_over_omega>,
     .derivatives = list<kPsi2q>},
    // 7-12: flux-current relations
    {.form = Form::NonlinearAlgebraic, .range = {187, 12, 187, 72}, .pattern = list<11, 12, 13, 14, 20, 21, 25>,
     .residual = method<flux_d>, .jacobian = method<flux_d_jacobian>},
    {.form = Form::NonlinearAlgebraic, .range = {188, 12, 188, 72}, .pattern = list<11, 12, 13, 15, 22, 23, 25>,
     .residual = method<flux_q>, .jacobian = method<flux_q_jacobian>},
    {.form = Form::NonlinearAlgebraic, .range = {191, 12, 191, 75}, .pattern = list<11, 12, 13, 16, 20, 21, 25>,
     .residual = method<flux_field>, .jacobian = method<flux_field_jacobian>},
    {.form = Form::NonlinearAlgebraic, .range = {192, 12, 192, 75}, .pattern = list<11, 12, 13, 17, 20, 21, 25>,
     .residual = method<flux_damper_1d>, .jacobian = method<flux_damper_1d_jacobian>},
    {.form = Form::NonlinearAlgebraic, .range = {193, 12, 193, 75}, .pattern = list<11, 12, 13, 18, 22, 23, 25>,
     .residual = method<flux_damper_1q>, .jacobian = method<flux_damper_1q_jacobian>},
    {.form = Form::NonlinearAlgebraic, .range = {194, 12, 194, 75}, .pattern = list<11, 12, 13, 19, 22, 23, 25>,
     .residual = method<flux_damper_2q>, .jacobian = method<flux_damper_2q_jacobian>},
    // 13: electromagnetic torque
    {.form = Form::NonlinearAlgebraic, .range = {197, 12, 197, 69}, .pattern = list<11, 12, 13, 14, 15, 24, 25>,
     .residual = method<torque>, .jacobian = method<torque_jacobian>},
    // 14: rotor angle, carrying der(angle)
    {.form = Form::LinearDifferential, .range = {198, 12, 198, 52}, .pattern = list<6, 7>,
     .coefficients = row_angle, .derivative_coefficients = method<angle_derivative_coefficient>,
     .derivatives = list<kAngle>},
    // 15: per-unit rotor speed
    {.form = Form::LinearAlgebraic, .range = {201, 12, 201, 62}, .pattern = list<2, 6, 7>,
     .coefficients = row_speed},
    // 16: per-unit stator voltage magnitude
    {.form = Form::NonlinearAlgebraic, .range = {202, 12, 202, 50}, .pattern = list<3, 8, 9, 10, 25>,
     .residual = method<voltage_magnitude>, .jacobian = method<voltage_magnitude_jacobian>},
};

// The square-root check of equation 16 is generated: its signal has no source location.
inline constexpr ZeroCrossing zero_crossings[] = {{ZcKind::NonStrict, {kUnlocated}}};

// Errors first, then the warning of the square root; the ranges of the two
// square-root checks coincide.
inline constexpr Range kRootArgument{202, 32, 202, 49};
inline constexpr Assertion assertions[] = {
    {Check::NonNegative, kRootArgument},   // W of equation 16
    {Check::NonZero, {201, 46, 201, 62}},  // base_wMechanical, equation 15
    {Check::NonZero, {173, 39, 173, 61}},  // base_rotor_circuit_efd, equation 3
    {Check::NonZero, {174, 39, 174, 61}},  // base_rotor_circuit_ifd, equations 3, 7, 9, 10
    {Check::SmallNegative, kRootArgument},
};

inline constexpr Component component{
    .qualified_name = "Tresvale.sm",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {kModes, method<modes>},
    .zero_crossings = zero_crossings,
    .zc_signals = method<root_signal>,
    .assertions = assertions,
    .assert_results = method<assert_results>,
};

}  // namespace sm
