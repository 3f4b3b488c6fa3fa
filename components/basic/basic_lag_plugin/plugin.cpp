/*
 * Hands the first-order lag component to ZEL_PLUGIN for this plug-in.
 */
#include "lag.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_lag::component)
