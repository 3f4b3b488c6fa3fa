/*
 * Passes the speed source, a single algebraic constraint, to the plugin macro.
 */
#include "speed_source.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_speed_source::component)
