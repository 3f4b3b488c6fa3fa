// Brivane.Cable: a three-phase cable between two nodes, a resistance per phase
// R = L_r * L_len. Each phase current is the voltage drop (first node minus
// second node) divided by R; the coefficient 1/R is the guarded quotient
// R / (R * R), so a zero R gives the conductance 0 and the divisor check fails.
// Six linear algebraic equations, one mode, one assertion.
#pragma once

#include "three_phase_nodes.hpp"
#include "zel/checks.hpp"
#include "zel/component.hpp"
#include "zel/guarded.hpp"

namespace cable {
using namespace zel;

inline constexpr int32_t N = 14;

// One current per phase: it enters the cable from the first node and leaves
// it into the second node.
inline constexpr Variable variables[] = {
    network::node_potential(2, network::Node::First, 0),
    network::node_potential(3, network::Node::First, 1),
    network::node_potential(4, network::Node::First, 2),
    network::node_potential(5, network::Node::Second, 0),
    network::node_potential(6, network::Node::Second, 1),
    network::node_potential(7, network::Node::Second, 2),
    {8, "i_a", VarKind::ThroughIn, "A", "phase a current, counted into the cable at n1_a (it leaves at n2_a)",
     network::kNominalCurrent},
    {9, "i_b", VarKind::ThroughIn, "A", "phase b current, counted into the cable at n1_b (it leaves at n2_b)",
     network::kNominalCurrent},
    {10, "i_c", VarKind::ThroughIn, "A", "phase c current, counted into the cable at n1_c (it leaves at n2_c)",
     network::kNominalCurrent},
    {11, "dv_a", VarKind::Internal, "V", "voltage drop n1_a - n2_a", 1.0},
    {12, "dv_b", VarKind::Internal, "V", "voltage drop n1_b - n2_b", 1.0},
    {13, "dv_c", VarKind::Internal, "V", "voltage drop n1_c - n2_c", 1.0},
};

inline constexpr Parameter parameters[] = {
    {"L_len", 1, "m", "cable length; only R = L_r * L_len matters, so any length unit shared with L_r will do"},
    {"L_r", 1, "Ohm/m", "resistance per unit length of each phase conductor"},
    // Node parameters: looked up, read by no method.
    {"P.Temperature", 1, "K", "temperature of the P node; stored, read by no method", false},
    {"P.GMIN", 1, "1/Ohm", "leakage conductance of the P node; stored, read by no method", false},
    {"N.Temperature", 1, "K", "temperature of the N node; stored, read by no method", false},
    {"N.GMIN", 1, "1/Ohm", "leakage conductance of the N node; stored, read by no method", false},
};
inline constexpr int32_t kLen = slot_of(parameters, "L_len");
inline constexpr int32_t kR = slot_of(parameters, "L_r");

// R = L_r * L_len, in this order.
inline double resistance(const double* p) { return p[kR] * p[kLen]; }
// 1/R in the quotient-rule form R / (R * R).
inline double conductance(const double* p) {
    const double r = resistance(p);
    return guarded_div(r, r * r);
}

// Phase current x[I] = g * x[D]:  x[I] - g * x[D] = 0.
template <int32_t I, int32_t D>
inline void current_row(const double* p, double* row) {
    clear_row<N>(row);
    row[I] = 1.0;
    row[D] = -conductance(p);
}

// Voltage drop x[D] = x[First] - x[Second]:  -x[First] + x[Second] + x[D] = 0.
template <int32_t First, int32_t Second, int32_t D>
inline void drop_row(const double*, double* row) {
    clear_row<N>(row);
    row[First] = -1.0;
    row[Second] = 1.0;
    row[D] = 1.0;
}

inline void modes(const Args& in, int32_t* m) { m[0] = is_nonzero(resistance(in.p)); }
inline void assert_results(const Args& in, int32_t* r) { r[0] = check_everywhere(in.mode[0]); }

inline constexpr Range kCurrentRange{31, 12, 31, 20};
inline constexpr Range kDropRange{32, 12, 32, 26};

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = kCurrentRange, .pattern = list<8, 11>, .coefficients = current_row<8, 11>},
    {.form = Form::LinearAlgebraic, .range = kCurrentRange, .pattern = list<9, 12>, .coefficients = current_row<9, 12>},
    {.form = Form::LinearAlgebraic, .range = kCurrentRange, .pattern = list<10, 13>, .coefficients = current_row<10, 13>},
    {.form = Form::LinearAlgebraic, .range = kDropRange, .pattern = list<2, 5, 11>, .coefficients = drop_row<2, 5, 11>},
    {.form = Form::LinearAlgebraic, .range = kDropRange, .pattern = list<3, 6, 12>, .coefficients = drop_row<3, 6, 12>},
    {.form = Form::LinearAlgebraic, .range = kDropRange, .pattern = list<4, 7, 13>, .coefficients = drop_row<4, 7, 13>},
};

// The divisor R of the current equations.
inline constexpr Assertion assertions[] = {{Check::NonZero, {31, 19, 31, 20}}};

inline constexpr Component component{
    .qualified_name = "Brivane.Cable",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
    .modes = {1, method<modes>},
    .assertions = assertions,
    .assert_results = method<assert_results>,
};

}  // namespace cable
