/*
 * Passes the two-input weighted sum to the plugin macro.
 */
#include "sum.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_sum::component)
