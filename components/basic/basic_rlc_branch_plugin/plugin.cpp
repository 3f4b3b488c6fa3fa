/*
 * Passes the series R-L-C branch, with six differential equations, to the plugin macro.
 */
#include "rlc_branch.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_rlc_branch::component)
