// Zel.Basic.Electrical.StarPointGround: joins the three phases of a node in
// a star point and earths it through the resistance R_g (0: solidly
// earthed). The phase currents flow from the node into the star point:
//     n_a = n_b = n_c = v_s,   i_g = i_a + i_b + i_c,   v_s = R_g i_g.
#pragma once

#include "basic.hpp"

namespace basic_star_ground {
using namespace zel;

inline constexpr int32_t N = 10;
inline constexpr int32_t kI = 5, kVs = 8, kIg = 9;

inline constexpr Variable variables[] = {
    {2, "n_a", VarKind::Across, "V", "node, phase a", 100.0},
    {3, "n_b", VarKind::Across, "V", "node, phase b", 100.0},
    {4, "n_c", VarKind::Across, "V", "node, phase c", 100.0},
    {5, "i_a", VarKind::ThroughIn, "A", "phase a current from the node into the star point", 10.0},
    {6, "i_b", VarKind::ThroughIn, "A", "phase b current from the node into the star point", 10.0},
    {7, "i_c", VarKind::ThroughIn, "A", "phase c current from the node into the star point", 10.0},
    {kVs, "v_s", VarKind::Output, "V", "star-point voltage", 1.0},
    {kIg, "i_g", VarKind::Output, "A", "current from the star point to earth", 1.0},
};

inline constexpr Parameter parameters[] = {{"R_g", 1, "Ohm", "earthing resistance of the star point"}};
inline constexpr int32_t kRg = slot_of(parameters, "R_g");

// | # | equation                   | form             |
// | 1 | n_a = v_s                  | linear algebraic |
// | 2 | n_b = v_s                  | linear algebraic |
// | 3 | n_c = v_s                  | linear algebraic |
// | 4 | i_g = i_a + i_b + i_c      | linear algebraic |
// | 5 | v_s = R_g i_g              | linear algebraic |
inline void earth_voltage_row(const double* p, double* row) {
    clear_row<N>(row);
    row[kVs] = 1.0;
    row[kIg] = -p[kRg];
}

inline constexpr Equation equations[] = {
    {.form = Form::LinearAlgebraic, .range = basic::row(1), .pattern = list<2, kVs>,
     .coefficients = basic::equal_row<N, 2, kVs>},
    {.form = Form::LinearAlgebraic, .range = basic::row(2), .pattern = list<3, kVs>,
     .coefficients = basic::equal_row<N, 3, kVs>},
    {.form = Form::LinearAlgebraic, .range = basic::row(3), .pattern = list<4, kVs>,
     .coefficients = basic::equal_row<N, 4, kVs>},
    {.form = Form::LinearAlgebraic, .range = basic::row(4), .pattern = list<5, 6, 7, kIg>,
     .coefficients = basic::phase_total_row<N, kI, kIg>},
    {.form = Form::LinearAlgebraic, .range = basic::row(5), .pattern = list<kVs, kIg>,
     .coefficients = earth_voltage_row},
};

inline constexpr Component component{
    .qualified_name = "Zel.Basic.Electrical.StarPointGround",
    .n_variables = N,
    .variables = variables,
    .parameters = parameters,
    .equations = equations,
};

}  // namespace basic_star_ground
