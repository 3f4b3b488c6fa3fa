/*
 * Hands the rotating inertia component to ZEL_PLUGIN for this plug-in.
 */
#include "inertia.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_inertia::component)
