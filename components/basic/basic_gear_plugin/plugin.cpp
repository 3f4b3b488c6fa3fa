/*
 * Hands the ideal gear component to ZEL_PLUGIN for this plug-in.
 */
#include "gear.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_gear::component)
