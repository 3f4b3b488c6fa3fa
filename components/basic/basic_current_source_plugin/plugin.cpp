/*
 * Hands the three-phase current source component to ZEL_PLUGIN for this plug-in.
 */
#include "current_source.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_current_source::component)
