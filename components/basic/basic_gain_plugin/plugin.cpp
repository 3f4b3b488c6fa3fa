/*
 * Hands the linear gain component to ZEL_PLUGIN for this plug-in.
 */
#include "gain.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_gain::component)
