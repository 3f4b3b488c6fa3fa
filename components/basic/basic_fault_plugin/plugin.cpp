/*
 * Hands the switched phase-to-ground fault component to ZEL_PLUGIN for this plug-in.
 */
#include "fault.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_fault::component)
