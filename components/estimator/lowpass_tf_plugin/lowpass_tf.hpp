// Brivane.Discrete_TF_LowPass: the coefficients of the discrete second-order
// low-pass filter obtained from
//
//   H(s) = w^2 / (s^2 + 2*z*w*s + w^2)
//
// by the bilinear (Tustin) substitution s = (2/t)*(1 - q^-1)/(1 + q^-1),
// numerator and denominator multiplied by t^2*(1 + q^-1)^2 and normalised by
// the leading denominator coefficient. With W = w*t:
//
//   b0, b1, b2 = W^2, 2*W^2, W^2
//   a0, a1, a2 = W^2 + 4*z*W + 4, 2*W^2 - 8, W^2 - 4*z*W + 4
//
// x[3..8] = b0/a0, b1/a0, b2/a0, a0/a0, a1/a0, a2/a0 for the natural angular
// frequency w = x[2], sample time t and damping ratio z. Six nonlinear
// algebraic equations; no modes, zero-crossings or assertions. A vanishing a0
// divides by the substitute 1e-16. The model does not fix the number of
// variables: the methods read x[2] .. x[8].
#pragma once

#include "zel/component.hpp"
#include "zel/guarded.hpp"

namespace lowpass_tf {
using namespace zel;

inline constexpr Variable variables[] = {
    {2, "w", VarKind::Input, "rad/s", "natural angular frequency of the filter", 100.0},
    {3, "b0", VarKind::Output, "1", "numerator coefficient of q^0, normalised by a0", 1.0},
    {4, "b1", VarKind::Output, "1", "numerator coefficient of q^-1, normalised by a0", 1.0},
    {5, "b2", VarKind::Output, "1", "numerator coefficient of q^-2, normalised by a0", 1.0},
    {6, "a0", VarKind::Output, "1", "denominator coefficient of q^0, normalised by a0 (so 1)", 1.0},
    {7, "a1", VarKind::Output, "1", "denominator coefficient of q^-1, normalised by a0", 1.0},
    {8, "a2", VarKind::Output, "1", "denominator coefficient of q^-2, normalised by a0", 1.0},
};

inline constexpr Parameter parameters[] = {
    {"t", 1, "s", "sample time"},
    {"z", 1, "1", "damping ratio"},
};
inline constexpr int32_t kT = slot_of(parameters, "t");
inline constexpr int32_t kZ = slot_of(parameters, "z");

inline double gp2(double y) { return guarded_pow(y, 2.0); }
inline double gp1(double y) { return guarded_pow(y, 1.0); }

// The terms of the transformed polynomial, in the order they are formed.
struct Terms {
    double w2;  // gp2(w)
    double t2;  // gp2(t)
    double P;   // W^2 = gp2(w) * gp2(t)
    double M;   // 4*z*W = z*4*t*w
    double D;   // a0 = (M + 4) + P
    double dD;  // dD/dw = gp1(w)*2*gp2(t) + z*4*t
};

inline Terms terms(const Args& a) {
    const double w = a.x[2], t = a.p[kT], z = a.p[kZ];
    Terms s{};
    s.w2 = gp2(w);
    s.t2 = gp2(t);
    s.P = s.w2 * s.t2;
    s.M = z * 4.0 * t * w;
    s.D = (s.M + 4.0) + s.P;
    s.dD = gp1(w) * 2.0 * s.t2 + z * 4.0 * t;
    return s;
}

// Numerators of the six results and their slopes by w.
inline double num_b0(const Terms& s) { return s.P; }  // also b2
inline double num_b1(const Terms& s) { return s.w2 * (s.t2 * 2.0); }
inline double num_a0(const Terms& s) { return s.D; }
inline double num_a1(const Terms& s) { return s.t2 * 2.0 * s.w2 - 8.0; }
inline double num_a2(const Terms& s) { return (s.P - s.M) + 4.0; }

inline double slope_b0(const Args& a, const Terms& s) { return gp1(a.x[2]) * 2.0 * s.t2; }
inline double slope_b1(const Args& a, const Terms& s) { return gp1(a.x[2]) * 2.0 * (s.t2 * 2.0); }
inline double slope_a0(const Args&, const Terms& s) { return s.dD; }
inline double slope_a1(const Args& a, const Terms& s) { return gp1(a.x[2]) * 2.0 * (s.t2 * 2.0); }
inline double slope_a2(const Args& a, const Terms& s) {
    return gp1(a.x[2]) * 2.0 * s.t2 - a.p[kZ] * 4.0 * a.p[kT];
}

// x[k] - N / D.
template <int32_t K, double (*Num)(const Terms&)>
double residual(const Args& a) {
    const Terms s = terms(a);
    return a.x[K] - guarded_div(Num(s), s.D);
}

// d/dw of x[k] - N/D by the guarded quotient rule (D*D = 0 gives the
// substitute 1e-16, so the slope vanishes where the residual divides by it),
// then d/dx[k] = 1.
template <double (*Num)(const Terms&), double (*Slope)(const Args&, const Terms&)>
void jacobian(const Args& a, double* j) {
    const Terms s = terms(a);
    j[0] = -guarded_div(Slope(a, s) * s.D - Num(s) * s.dD, s.D * s.D);
    j[1] = 1.0;
}

// b0/a0 and b2/a0 are the same quotient, so one Jacobian serves both.
inline constexpr MethodFn kJacB0B2 = method<jacobian<num_b0, slope_b0>>;

inline constexpr Equation equations[] = {
    {.form = Form::NonlinearAlgebraic, .range = {26, 8, 26, 21}, .pattern = list<2, 3>,
     .residual = method<residual<3, num_b0>>, .jacobian = kJacB0B2},
    {.form = Form::NonlinearAlgebraic, .range = {26, 8, 26, 27}, .pattern = list<2, 4>,
     .residual = method<residual<4, num_b1>>, .jacobian = method<jacobian<num_b1, slope_b1>>},
    {.form = Form::NonlinearAlgebraic, .range = {26, 8, 26, 33}, .pattern = list<2, 5>,
     .residual = method<residual<5, num_b0>>, .jacobian = kJacB0B2},
    {.form = Form::NonlinearAlgebraic, .range = {27, 8, 27, 21}, .pattern = list<2, 6>,
     .residual = method<residual<6, num_a0>>, .jacobian = method<jacobian<num_a0, slope_a0>>},
    {.form = Form::NonlinearAlgebraic, .range = {27, 8, 27, 27}, .pattern = list<2, 7>,
     .residual = method<residual<7, num_a1>>, .jacobian = method<jacobian<num_a1, slope_a1>>},
    {.form = Form::NonlinearAlgebraic, .range = {27, 8, 27, 33}, .pattern = list<2, 8>,
     .residual = method<residual<8, num_a2>>, .jacobian = method<jacobian<num_a2, slope_a2>>},
};

inline constexpr Component component{
    .qualified_name = "Brivane.Discrete_TF_LowPass",
    .n_variables = 0,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .highest_index_read = 8,
};

}  // namespace lowpass_tf
