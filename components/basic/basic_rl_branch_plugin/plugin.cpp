/*
 * Passes the three-phase R-L branch, one equation per phase, to the plugin macro.
 */
#include "rl_branch.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_rl_branch::component)
