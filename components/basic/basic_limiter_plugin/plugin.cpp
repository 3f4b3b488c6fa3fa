/*
 * Passes basic_limiter::component to the plugin macro; no model equations are written here.
 */
#include "limiter.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_limiter::component)
