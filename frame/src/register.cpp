// register_group, setup and cleanup, shared by every plug-in.
#include "zel/plugin.hpp"

namespace zel {

// The result is one byte, so the store goes through unsigned char; an int-sized store would
// overwrite the bytes behind it. The inputs go unused and may therefore be null.
void write_flag_one(const EvalInputs*, void* out) { *static_cast<unsigned char*>(out) = 1; }
void write_flag_zero(const EvalInputs*, void* out) { *static_cast<unsigned char*>(out) = 0; }

namespace {

// ranges is the table for the whole group, not one entry; index picks this equation's range and
// must match its position in the declaration.
void declare_equation(GroupHandle g, const Equation& e, const SourceRange* ranges, int32_t index) {
    const bool linear = is_linear(e.form);
    const bool differential = is_differential(e.form);
    EquationHandle eq = ne_eqn_group_add_equation(g);
    ne_eqn_add_range(eq, ranges, index);
    ne_eqn_set_switched_linear(eq, linear ? 1 : 0);
    if (linear) ne_eqn_set_param_method(eq, EQN_PARAM_LINEAR_COEFFS, e.coefficients);
    // Slots in ascending order; which ones the form installs is fixed.
    if (differential) ne_eqn_set_method(eq, EQN_DERIV_VALUES, e.derivative_coefficients);
    ne_eqn_set_method(eq, EQN_PATTERN_1, empty_list.write);
    if (!linear) {
        ne_eqn_set_method(eq, EQN_RESIDUAL, e.residual);
        ne_eqn_set_method(eq, EQN_RESIDUAL_FLAG, &write_flag_one);
    }
    if (differential) ne_eqn_set_method(eq, EQN_DERIV_FLAG, &write_flag_zero);
    // A linear equation reports an empty Jacobian pattern here and gives its variables through
    // EQN_DEP_PATTERN alone. A nonlinear one writes the same list to both.
    ne_eqn_set_method(eq, EQN_JAC_PATTERN, linear ? empty_list.write : e.pattern.write);
    if (!linear) ne_eqn_set_method(eq, EQN_JAC_VALUES, e.jacobian);
    ne_eqn_set_method(eq, EQN_PATTERN_9, empty_list.write);
    ne_eqn_set_method(eq, EQN_DEP_PATTERN, e.pattern.write);
}

void declare_group_method(GroupHandle g, GroupMethod slot, int32_t size, MethodFn fn) {
    ne_eqn_group_set_method_size(g, slot, size);
    ne_eqn_group_set_method(g, slot, fn);
}

}  // namespace

// The host pointers come from d's static tables, and equations are added in declaration order so
// that index i fits both the table and the host's numbering. A method slot is declared with its
// size first.
GroupHandle register_declaration(const Declaration& d, BuilderHandle b) {
    const Component& c = *d.component;
    GroupHandle g = ne_builder_add_group(b);
    ne_eqn_group_set_zc_ranges(g, d.zc_ranges, d.n_zc_ranges, d.zc_infos, d.n_zc_infos);
    ne_eqn_group_set_zc_types(g, d.zc_infos, d.n_zc_infos);
    ne_eqn_group_set_assert_info(g, d.assert_ranges, d.n_asserts, d.assert_infos, d.n_asserts);
    for (std::size_t i = 0; i < c.equations.size(); ++i)
        declare_equation(g, c.equations[i], d.equation_ranges, static_cast<int32_t>(i));
    if (d.n_zc_infos > 0) declare_group_method(g, GRP_ZC, static_cast<int32_t>(d.n_zc_infos), c.zc_signals);
    if (c.modes.size > 0) declare_group_method(g, GRP_MODES, c.modes.size, c.modes.fn);
    if (d.n_asserts > 0) declare_group_method(g, GRP_ASSERTS, static_cast<int32_t>(d.n_asserts), c.assert_results);
    // Installed for every group, even one without modes, zero-crossings or assertions, which skips
    // the three calls above.
    declare_group_method(g, GRP_PATTERN_15, 0, empty_list.write);
    // Setup and cleanup are either both null or both set, so testing one is enough.
    if (d.setup != nullptr) ne_eqn_group_set_setup_cleanup_fcn(g, d.setup, d.cleanup);
    return g;
}

}  // namespace zel
