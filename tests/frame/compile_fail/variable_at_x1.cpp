// Must not compile: the variable table puts "omega" at x[1], which belongs to
// the host. The frame's message names the variable (tests/CMakeLists.txt,
// frame.variable_at_x1_refused).
#include "zel/plugin.hpp"

namespace {
using namespace zel;

void row(const double*, double* r) {
    clear_row<4>(r);
    r[2] = 1.0;
    r[3] = -1.0;
}

#ifndef OMEGA_INDEX
#define OMEGA_INDEX 1  // the test compiles it once more at 4, where it is sound
#endif
constexpr Variable variables[] = {{2, "w"}, {OMEGA_INDEX, "omega"}, {3, "v"}};
constexpr Equation equations[] = {{.form = Form::LinearAlgebraic, .range = {1, 1, 1, 9}, .pattern = list<2, 3>, .coefficients = row}};
constexpr Component component{.qualified_name = "Test.AtX1", .n_variables = 4, .variables = variables, .equations = equations};
}  // namespace

ZEL_PLUGIN(component)
