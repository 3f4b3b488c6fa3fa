/*
 * Passes the single-phase R-L branch, one differential equation, to the plugin macro.
 */
#include "rl_branch_1ph.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_rl_branch_1ph::component)
