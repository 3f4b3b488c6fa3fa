/*
 * Passes the spring-damper, whose twist is a state, to the plugin macro.
 */
#include "spring_damper.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_spring_damper::component)
